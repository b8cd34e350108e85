/*
 * Remembers in a JSON file which chunks a source file was cut into, so that an unchanged file need
 * not be read again. cache_key builds the lookup key from path, size and modification time, so a
 * changed size or time simply finds no entry. load_hash_cache gives the map, reusable_entry
 * accepts an entry only while its chunks are still stored, and save_hash_cache replaces the file
 * through a temporary sibling. The reader takes an entry as an object or as a two-value list,
 * while the writer produces only the object form.
 */
#include "packer/hash_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "common/file_io.hpp"
#include "common/json_messages.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "packer/fsio.hpp"
#include "packer/store.hpp"
#include "packer/text.hpp"

namespace kitpress {

namespace fs = std::filesystem;

namespace {

// The faults of form in this reader's words, placed after the byte read last; 128 levels. Values the
// cache does not know are skipped with these texts.
constexpr velmar::StrictJsonRules kRules{
    .max_depth = 128,
    .column = velmar::JsonFaultColumn::after_byte,
    .too_deep = "recursion limit exceeded",
    .trailing_characters = "trailing characters",
    .eof_value = "EOF while parsing a value",
    .expected_value = "expected value",
    .bad_literal = "expected value",
    .literal_fault_at_start = true,
    .invalid_number = "invalid number",
    .eof_in_number = "invalid number",
    .leading_zero_refused = false,
    .eof_in_string = "EOF while parsing a string",
    .control_in_string = "control character found while parsing a string",
    .invalid_escape = "invalid escape",
    .lone_trailing_surrogate = "lone trailing surrogate in hex escape",
    .lone_leading_surrogate = "lone leading surrogate in hex escape",
    .unpaired_leading_surrogate = "lone leading surrogate in hex escape",
    .invalid_utf8 = "stream did not contain valid UTF-8",  // never met here: the whole text is checked first
    .list = {.eof_after_element = "EOF while parsing a value",
             .comma_or_close = "expected `,` or a closing bracket",
             .trailing_comma = ""},
    .object = {.eof_in_member = "EOF while parsing an object",
               .key_not_string = "key must be a string",
               .expected_colon = "expected `:`",
               .eof_after_member = "EOF while parsing a value",
               .comma_or_close = "expected `,` or a closing bracket",
               .trailing_comma = ""},
};

// The cache's own records: the map of entries and an entry given as an object.
constexpr velmar::JsonObjectTexts kRecordTexts{.eof_in_member = "EOF while parsing an object",
                                               .key_not_string = "key must be a string",
                                               .expected_colon = "expected `:`",
                                               .eof_after_member = "EOF while parsing an object",
                                               .comma_or_close = "expected `,` or `}`",
                                               .trailing_comma = ""};
// A text that ends after a chunk is reported as an unfinished list, whereas the same end inside a
// skipped list is reported as an unfinished value.
constexpr velmar::JsonListTexts kChunkListTexts{
    .eof_after_element = "EOF while parsing a list", .comma_or_close = "expected `,` or `]`", .trailing_comma = ""};

// The cache's own shape read in one pass over the text, faults reported in the order they are met.
class CacheReader {
public:
    explicit CacheReader(std::string_view text) : cur_(text, kRules) {}

    velmar::Result<HashCache> read() {
        HashCache cache;
        cur_.skip_ws();
        // An empty or blank text is a fault, not an empty cache; the smallest text accepted is
        // "{}".
        if (cur_.at_end()) return cur_.fail(kRules.eof_value);
        if (cur_.peek() != '{') return cur_.fail(velmar::jsonmsg::invalid_type_found(describe(), "a map"));
        VELMAR_CHECK(cur_.members(kRecordTexts, [&](std::string& key, std::size_t) -> velmar::Status {
            CachedFile file = VELMAR_TRY(cached_file());
            cache.insert_or_assign(std::move(key), std::move(file));  // a repeated key keeps its later value
            return {};
        }));
        // White space may follow the closing brace, but a second value or stray byte there fails
        // the whole read.
        cur_.skip_ws();
        if (!cur_.at_end()) return cur_.fail(kRules.trailing_characters);
        return cache;
    }

private:
    // Names what stands at the cursor for the "found" half of a type fault. Numbers have no case
    // here and come out as "value"; u64() words negative and fractional numbers itself.
    std::string_view describe() const {
        switch (cur_.kind()) {
            case velmar::JsonKind::none: return "end of input";
            case velmar::JsonKind::string: return "string";
            case velmar::JsonKind::array: return "sequence";
            case velmar::JsonKind::object: return "map";
            case velmar::JsonKind::boolean: return "boolean";
            case velmar::JsonKind::null: return "null";
            default: return "value";
        }
    }
    velmar::Error expected(std::string_view what) const {
        return cur_.fail(velmar::jsonmsg::invalid_type_found(describe(), what));
    }
    // The text ends where a list goes on, or something else stands there.
    velmar::Error list_fault(std::string_view otherwise) const {
        // Used where a comma or bracket was due, so that a cut-off text is told apart from a wrong
        // byte.
        return cur_.fail(cur_.at_end() ? "EOF while parsing a list" : otherwise);
    }

    // The list of exactly two values at its opening bracket, each read by its own reader; `what` names the
    // pair in the faults of length. With `empty_named`, an empty list is a fault of length too (else the
    // first reader meets its "]").
    template <class First, class Second>
    velmar::Status two_values(std::string_view what, std::string_view trailing, bool empty_named, First&& first,
                              Second&& second) {
        using velmar::jsonmsg::invalid_length;
        // The pair counts as one level of nesting until leave() below. The early returns skip
        // leave(), which does no harm because a fault ends the whole read.
        if (!cur_.enter()) return cur_.fail(kRules.too_deep);
        // Steps over the bracket without looking at it, so callers must have seen "[" first.
        cur_.advance();
        cur_.skip_ws();
        if (empty_named && cur_.peek_is(']')) return cur_.fail(invalid_length(0, what));
        VELMAR_CHECK(first());
        cur_.skip_ws();
        // For ["a"] the cursor stands at "]" and the fault is a length of 1. The same text is
        // given for ["a" 5], where only the comma is absent.
        if (!cur_.peek_is(',')) return list_fault(invalid_length(1, what));
        cur_.advance();
        cur_.skip_ws();
        VELMAR_CHECK(second());
        cur_.skip_ws();
        // A third value shows up here as a comma: ["a",5,6] stops after the 5 with the trailing
        // text.
        if (!cur_.peek_is(']')) return list_fault(trailing);
        cur_.advance();
        cur_.leave();
        return {};
    }

    velmar::Result<CachedFile> cached_file() {
        CachedFile out;
        if (cur_.at_end()) return cur_.fail(kRules.eof_value);
        if (cur_.peek() == '{') {
            // Presence is tracked apart from the values, since an empty hash string or an empty
            // chunk list is accepted as given.
            bool have_hash = false, have_chunks = false, empty = true;
            std::size_t close = 0;
            VELMAR_CHECK(cur_.members(
                kRecordTexts,
                [&](const std::string& key, std::size_t) -> velmar::Status {
                    empty = false;
                    if (key == "hash") {
                        // Unlike a repeated key in the outer map, a repeated field within one
                        // entry is refused.
                        if (have_hash) return cur_.fail(velmar::jsonmsg::duplicate_field("hash"));
                        out.hash = VELMAR_TRY(string_value());
                        have_hash = true;
                    } else if (key == "chunks") {
                        if (have_chunks) return cur_.fail(velmar::jsonmsg::duplicate_field("chunks"));
                        out.chunks = VELMAR_TRY(chunks());
                        have_chunks = true;
                    } else {
                        // The value of an unknown field must still be well formed, and the field
                        // makes the entry count as not empty.
                        VELMAR_CHECK(cur_.skip_value());
                    }
                    return {};
                },
                &close));
            // An empty entry is faulted past its closing brace, any other at it.
            const std::size_t missing_at = empty ? close + 1 : close;
            // That a field is missing is known only once the object has ended, so the fault is
            // placed by the saved position instead of the cursor's. When both fields are missing,
            // hash is the one named.
            if (!have_hash) return cur_.fail_at(missing_at, velmar::jsonmsg::missing_field("hash"));
            if (!have_chunks) return cur_.fail_at(missing_at, velmar::jsonmsg::missing_field("chunks"));
            return out;
        }
        if (cur_.peek() == '[') {
            // The list form has no field names, so the order alone tells the values apart: hash
            // first, then chunks.
            VELMAR_CHECK(two_values(
                "a hash and a chunk list", "trailing elements in a cached file", true,
                [&]() -> velmar::Status {
                    out.hash = VELMAR_TRY(string_value());
                    return {};
                },
                [&]() -> velmar::Status {
                    out.chunks = VELMAR_TRY(chunks());
                    return {};
                }));
            return out;
        }
        return expected("a cached file");
    }

    // Reads the [id, length] pairs and keeps their order. An empty list is valid and gives an
    // entry without chunks.
    velmar::Result<std::vector<std::pair<std::string, std::uint64_t>>> chunks() {
        if (!cur_.peek_is('[')) return expected("a chunk list");
        std::vector<std::pair<std::string, std::uint64_t>> out;
        VELMAR_CHECK(cur_.elements(kChunkListTexts, [&]() -> velmar::Status {
            // Checked here because two_values takes its opening bracket for granted.
            if (!cur_.peek_is('[')) return expected("a chunk id and length");
            std::pair<std::string, std::uint64_t> chunk;
            VELMAR_CHECK(two_values(
                "a chunk id and length", "trailing elements in a chunk", false,
                [&]() -> velmar::Status {
                    chunk.first = VELMAR_TRY(string_value());
                    return {};
                },
                [&]() -> velmar::Status {
                    chunk.second = VELMAR_TRY(u64());
                    return {};
                }));
            out.push_back(std::move(chunk));
            return {};
        }));
        return out;
    }

    velmar::Result<std::string> string_value() {
        // Tested before the cursor's own string reader runs, so that another kind of value is
        // reported as a type fault.
        if (!cur_.peek_is('"')) return expected("a string");
        std::string out;
        VELMAR_CHECK(cur_.string(&out));
        return out;
    }

    // Lets the cursor check the number's form first, then converts the bytes it passed over. The
    // sign is tested before the fraction, so -1.5 is reported as a negative number.
    velmar::Result<std::uint64_t> u64() {
        if (cur_.kind() != velmar::JsonKind::number) return expected("u64");
        const std::size_t start = cur_.pos();
        const bool integral = VELMAR_TRY(cur_.number());
        const std::string_view token = cur_.text().substr(start, cur_.pos() - start);
        if (token[0] == '-' || !integral) {
            // The cursor is already past the number, so it goes back to make the fault point at
            // the number's start.
            cur_.seek(start);
            const std::string_view found = token[0] == '-' ? "negative number" : "floating point number";
            return cur_.fail(velmar::jsonmsg::invalid_type_found(found, "u64"));
        }
        std::uint64_t out = 0;
        auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
        // from_chars reports overflow through ec: 18446744073709551615 is accepted and
        // 18446744073709551616 is out of range. The pointer test makes sure that the whole token
        // was used.
        if (ec != std::errc() || ptr != token.data() + token.size()) {
            cur_.seek(start);
            return cur_.fail("number out of range");
        }
        return out;
    }

    velmar::StrictJsonCursor cur_;
};

}  // namespace

velmar::Result<HashCache> parse_hash_cache(std::string_view text) {
    // Runs before any parsing, so a bad byte near the end is reported even when a fault of form
    // comes earlier.
    if (!is_valid_utf8(text)) return velmar::Error("stream did not contain valid UTF-8");
    return CacheReader(text).read();
}

// Writes the compact form that parse_hash_cache reads back, such as
// {"k":{"hash":"h","chunks":[["c",5]]}}. Commas go before each item but the first, because the
// reader has to find no trailing one.
std::string serialize_hash_cache(const HashCache& cache) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, file] : cache) {
        if (!first) out.push_back(',');
        first = false;
        velmar::append_json_string(out, key);
        out += ":{\"hash\":";
        velmar::append_json_string(out, file.hash);
        out += ",\"chunks\":[";
        for (std::size_t k = 0; k < file.chunks.size(); ++k) {
            if (k) out.push_back(',');
            // A chunk is written as a list because that is the only form the reader takes for it.
            out.push_back('[');
            velmar::append_json_string(out, file.chunks[k].first);
            out.push_back(',');
            out += std::to_string(file.chunks[k].second);
            out.push_back(']');
        }
        out += "]}";
    }
    out.push_back('}');
    return out;
}

velmar::Result<HashCache> load_hash_cache(const std::optional<fs::path>& path) {
    // Without a path there is nothing to load, and the caller works with an empty cache.
    if (!path) return HashCache{};
    struct stat st {};
    // A file that stat cannot reach counts as an empty cache, which lets a first run start. One
    // that is there but cannot be read or parsed is an error instead.
    if (::stat(path->c_str(), &st) != 0) return HashCache{};
    auto text = read_whole_file(*path);
    if (!text.ok()) return std::move(text).error();
    return parse_hash_cache(*text);
}

velmar::Status save_hash_cache(const fs::path& path, const HashCache& cache) {
    const fs::path parent = path.parent_path();
    // A bare file name has an empty parent, meaning the current directory, and there is nothing to
    // create.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return velmar::file_error(ec);
    }
    // The text needs a name of its own because parts only points into it and must stay valid until
    // the write is done.
    const std::string text = serialize_hash_cache(cache);
    const std::span<const std::uint8_t> parts[] = {as_bytes(text)};
    return write_then_rename(temp_sibling(path), path, parts);
}

velmar::Result<std::uint64_t> mtime_millis(const fs::path& path, std::uint64_t* size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return velmar::file_error(errno);
    // Size and time come from the same stat call, so they describe the file at one moment.
    if (size) *size = static_cast<std::uint64_t>(st.st_size);
    // A time before 1970 is refused, as the cast to unsigned below would turn it into a huge
    // number.
    if (st.st_mtim.tv_sec < 0) return velmar::Error("second time provided was later than self");
    // The rest below a millisecond is dropped: 12 s and 345678901 ns give 12345. Two changes
    // within the same millisecond therefore get equal times.
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

velmar::Result<std::string> cache_key(const SourceFile& file) {
    std::uint64_t size = 0;
    auto millis = mtime_millis(file.path, &size);
    if (!millis.ok()) return std::move(millis).error();
    // A file "a/b.bin" of 10 bytes changed at 12345 ms gets the key "a/b.bin|10|12345". The path
    // is made valid UTF-8 because the loader refuses a cache holding anything else.
    return utf8_lossy(file.path.string()) + "|" + std::to_string(size) + "|" + std::to_string(*millis);
}

// Returns a pointer into the cache, usable only while that entry stays in place, or null when the
// file has to be read. One chunk that neither store holds rejects the whole entry, while an entry
// without chunks is accepted as it stands.
const CachedFile* reusable_entry(const HashCache& cache, const std::string& key, const fs::path& store,
                                 const std::optional<fs::path>& upstream) {
    auto it = cache.find(key);
    if (it == cache.end()) return nullptr;
    for (const auto& [id, length] : it->second.chunks) {
        // Only a whole object counts, in either store: an empty or cut one is written again into the
        // output store, which needs the file read.
        if (holds_object(store, id, length)) continue;
        // The upstream store is asked only when there is one and the output store lacks the chunk.
        if (upstream && holds_object(*upstream, id, length)) continue;
        return nullptr;
    }
    return &it->second;
}

}  // namespace kitpress
