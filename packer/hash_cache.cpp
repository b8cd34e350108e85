#include "packer/hash_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "common/text.hpp"
#include "packer/fsio.hpp"
#include "packer/store.hpp"
#include "packer/text.hpp"

namespace kitpress {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxDepth = 128;

// A small strict reader for the cache's own shape, with line and column in its messages.
class CacheReader {
public:
    explicit CacheReader(std::string_view text) : s_(text) {}

    velmar::Result<HashCache> read() {
        HashCache cache;
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() != '{') return fail("invalid type: " + describe_here() + ", expected a map");
        if (!enter()) return fail("recursion limit exceeded");
        ++i_;
        skip_ws();
        if (peek_is('}')) {
            ++i_;
        } else {
            for (;;) {
                skip_ws();
                std::string key;
                if (!peek_is('"')) return at_end() ? fail("EOF while parsing an object") : fail("key must be a string");
                if (!read_string(key)) return error_;
                skip_ws();
                if (!peek_is(':')) return at_end() ? fail("EOF while parsing an object") : fail("expected `:`");
                ++i_;
                skip_ws();
                CachedFile file;
                if (!read_cached_file(file)) return error_;
                cache.insert_or_assign(std::move(key), std::move(file));  // a repeated key keeps its later value
                skip_ws();
                if (peek_is(',')) {
                    ++i_;
                    continue;
                }
                if (peek_is('}')) {
                    ++i_;
                    break;
                }
                return at_end() ? fail("EOF while parsing an object") : fail("expected `,` or `}`");
            }
        }
        leave();
        skip_ws();
        if (!at_end()) return fail("trailing characters");
        return cache;
    }

private:
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    bool peek_is(char c) const { return !at_end() && s_[i_] == c; }
    void skip_ws() {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool enter() { return ++depth_ <= kMaxDepth; }
    void leave() { --depth_; }

    velmar::Error fail(std::string what) {
        std::size_t line = 1, column = 0;
        std::size_t end = std::min(i_ + 1, s_.size());
        for (std::size_t k = 0; k < end; ++k) {
            if (s_[k] == '\n') {
                ++line;
                column = 0;
            } else {
                ++column;
            }
        }
        error_ = velmar::Error(what + " at line " + std::to_string(line) + " column " + std::to_string(column));
        return error_;
    }

    std::string describe_here() const {
        if (at_end()) return "end of input";
        switch (peek()) {
            case '"': return "string";
            case '[': return "sequence";
            case '{': return "map";
            case 't': case 'f': return "boolean";
            case 'n': return "null";
            default: return "value";
        }
    }

    bool read_cached_file(CachedFile& out) {
        if (at_end()) return fail("EOF while parsing a value"), false;
        if (peek() == '{') {
            if (!enter()) return fail("recursion limit exceeded"), false;
            ++i_;
            bool have_hash = false, have_chunks = false;
            skip_ws();
            if (peek_is('}')) {
                ++i_;
            } else {
                for (;;) {
                    skip_ws();
                    std::string key;
                    if (!peek_is('"')) return at_end() ? fail("EOF while parsing an object") : fail("key must be a string"), false;
                    if (!read_string(key)) return false;
                    skip_ws();
                    if (!peek_is(':')) return fail(at_end() ? "EOF while parsing an object" : "expected `:`"), false;
                    ++i_;
                    skip_ws();
                    if (key == "hash") {
                        if (have_hash) return fail("duplicate field `hash`"), false;
                        if (!read_string_value(out.hash)) return false;
                        have_hash = true;
                    } else if (key == "chunks") {
                        if (have_chunks) return fail("duplicate field `chunks`"), false;
                        if (!read_chunks(out.chunks)) return false;
                        have_chunks = true;
                    } else if (!skip_value()) {
                        return false;
                    }
                    skip_ws();
                    if (peek_is(',')) {
                        ++i_;
                        continue;
                    }
                    if (peek_is('}')) break;
                    return fail(at_end() ? "EOF while parsing an object" : "expected `,` or `}`"), false;
                }
                if (!have_hash) return fail("missing field `hash`"), false;
                if (!have_chunks) return fail("missing field `chunks`"), false;
                ++i_;
            }
            if (!have_hash) return fail("missing field `hash`"), false;
            if (!have_chunks) return fail("missing field `chunks`"), false;
            leave();
            return true;
        }
        if (peek() == '[') {
            if (!enter()) return fail("recursion limit exceeded"), false;
            ++i_;
            skip_ws();
            if (!peek_is('"') && !at_end() && peek() == ']')
                return fail("invalid length 0, expected a hash and a chunk list"), false;
            if (!read_string_value(out.hash)) return false;
            skip_ws();
            if (!peek_is(',')) return fail(at_end() ? "EOF while parsing a list" : "invalid length 1, expected a hash and a chunk list"), false;
            ++i_;
            skip_ws();
            if (!read_chunks(out.chunks)) return false;
            skip_ws();
            if (!peek_is(']')) return fail(at_end() ? "EOF while parsing a list" : "trailing elements in a cached file"), false;
            ++i_;
            leave();
            return true;
        }
        return fail("invalid type: " + describe_here() + ", expected a cached file"), false;
    }

    bool read_chunks(std::vector<std::pair<std::string, std::uint64_t>>& out) {
        if (!peek_is('[')) return fail("invalid type: " + describe_here() + ", expected a chunk list"), false;
        if (!enter()) return fail("recursion limit exceeded"), false;
        ++i_;
        skip_ws();
        if (peek_is(']')) {
            ++i_;
            leave();
            return true;
        }
        for (;;) {
            skip_ws();
            if (!peek_is('[')) return fail("invalid type: " + describe_here() + ", expected a chunk id and length"), false;
            if (!enter()) return fail("recursion limit exceeded"), false;
            ++i_;
            skip_ws();
            std::pair<std::string, std::uint64_t> chunk;
            if (!read_string_value(chunk.first)) return false;
            skip_ws();
            if (!peek_is(',')) return fail(at_end() ? "EOF while parsing a list" : "invalid length 1, expected a chunk id and length"), false;
            ++i_;
            skip_ws();
            if (!read_u64(chunk.second)) return false;
            skip_ws();
            if (!peek_is(']')) return fail(at_end() ? "EOF while parsing a list" : "trailing elements in a chunk"), false;
            ++i_;
            leave();
            out.push_back(std::move(chunk));
            skip_ws();
            if (peek_is(',')) {
                ++i_;
                continue;
            }
            if (peek_is(']')) {
                ++i_;
                break;
            }
            return fail(at_end() ? "EOF while parsing a list" : "expected `,` or `]`"), false;
        }
        leave();
        return true;
    }

    bool read_string_value(std::string& out) {
        if (!peek_is('"')) return fail("invalid type: " + describe_here() + ", expected a string"), false;
        return read_string(out);
    }

    bool read_hex4(unsigned& v) {
        v = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return fail("EOF while parsing a string"), false;
            int h = velmar::hex_digit_value(s_[i_]);
            if (h < 0) return fail("invalid escape"), false;
            v = v * 16 + static_cast<unsigned>(h);
            ++i_;
        }
        return true;
    }

    bool read_string(std::string& out) {
        ++i_;  // opening quote
        for (;;) {
            if (at_end()) return fail("EOF while parsing a string"), false;
            char c = s_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character found while parsing a string"), false;
            if (c != '\\') {
                out.push_back(c);
                ++i_;
                continue;
            }
            ++i_;
            if (at_end()) return fail("EOF while parsing a string"), false;
            char e = s_[i_++];
            if (int simple = velmar::json_simple_escape(e); simple >= 0) {
                out.push_back(static_cast<char>(simple));
                continue;
            }
            if (e != 'u') {
                --i_;
                return fail("invalid escape"), false;
            }
            unsigned v = 0;
            if (!read_hex4(v)) return false;
            char32_t cp = v;
            if (v >= 0xd800 && v <= 0xdbff) {
                if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                    i_ += 2;
                    unsigned lo = 0;
                    if (!read_hex4(lo)) return false;
                    if (lo < 0xdc00 || lo > 0xdfff) return fail("lone leading surrogate in hex escape"), false;
                    cp = 0x10000 + ((v - 0xd800) << 10) + (lo - 0xdc00);
                } else {
                    return fail("lone leading surrogate in hex escape"), false;
                }
            } else if (v >= 0xdc00 && v <= 0xdfff) {
                return fail("lone trailing surrogate in hex escape"), false;
            }
            velmar::append_utf8(out, cp);
        }
    }

    // JSON number grammar; returns false on a malformed number. Sets integral when it has neither
    // fraction nor exponent, negative when it starts with "-".
    bool scan_number(bool& integral, bool& negative, std::size_t& begin, std::size_t& end) {
        begin = i_;
        integral = true;
        negative = false;
        if (peek_is('-')) {
            negative = true;
            ++i_;
        }
        if (at_end() || !(s_[i_] >= '0' && s_[i_] <= '9')) return fail("invalid number"), false;
        if (s_[i_] == '0') {
            ++i_;
        } else {
            while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        if (peek_is('.')) {
            integral = false;
            ++i_;
            if (at_end() || !(s_[i_] >= '0' && s_[i_] <= '9')) return fail("invalid number"), false;
            while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        if (peek_is('e') || peek_is('E')) {
            integral = false;
            ++i_;
            if (peek_is('+') || peek_is('-')) ++i_;
            if (at_end() || !(s_[i_] >= '0' && s_[i_] <= '9')) return fail("invalid number"), false;
            while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        }
        end = i_;
        return true;
    }

    bool read_u64(std::uint64_t& out) {
        if (at_end() || !(peek() == '-' || (peek() >= '0' && peek() <= '9')))
            return fail("invalid type: " + describe_here() + ", expected u64"), false;
        const std::size_t start = i_;
        bool integral = false, negative = false;
        std::size_t b = 0, e = 0;
        if (!scan_number(integral, negative, b, e)) return false;
        if (negative || !integral) {
            i_ = start;
            return fail(std::string("invalid type: ") + (negative ? "negative number" : "floating point number") +
                        ", expected u64"),
                   false;
        }
        auto [ptr, ec] = std::from_chars(s_.data() + b, s_.data() + e, out);
        if (ec != std::errc() || ptr != s_.data() + e) {
            i_ = start;
            return fail("number out of range"), false;
        }
        return true;
    }

    bool expect_literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return fail("expected value"), false;
        i_ += word.size();
        return true;
    }

    // Skips one value of any kind (members the cache does not know).
    bool skip_value() {
        if (at_end()) return fail("EOF while parsing a value"), false;
        char c = peek();
        if (c == '"') {
            std::string ignored;
            return read_string(ignored);
        }
        if (c == 't') return expect_literal("true");
        if (c == 'f') return expect_literal("false");
        if (c == 'n') return expect_literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) {
            bool integral, negative;
            std::size_t b, e;
            return scan_number(integral, negative, b, e);
        }
        if (c == '[' || c == '{') {
            const char close = c == '[' ? ']' : '}';
            if (!enter()) return fail("recursion limit exceeded"), false;
            ++i_;
            skip_ws();
            if (peek_is(close)) {
                ++i_;
                leave();
                return true;
            }
            for (;;) {
                skip_ws();
                if (close == '}') {
                    std::string key;
                    if (!peek_is('"')) return fail(at_end() ? "EOF while parsing an object" : "key must be a string"), false;
                    if (!read_string(key)) return false;
                    skip_ws();
                    if (!peek_is(':')) return fail(at_end() ? "EOF while parsing an object" : "expected `:`"), false;
                    ++i_;
                    skip_ws();
                }
                if (!skip_value()) return false;
                skip_ws();
                if (peek_is(',')) {
                    ++i_;
                    continue;
                }
                if (peek_is(close)) {
                    ++i_;
                    leave();
                    return true;
                }
                return fail(at_end() ? "EOF while parsing a value" : "expected `,` or a closing bracket"), false;
            }
        }
        return fail("expected value"), false;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
    velmar::Error error_;
};

}  // namespace

velmar::Result<HashCache> parse_hash_cache(std::string_view text) {
    if (!is_valid_utf8(text)) return velmar::Error("stream did not contain valid UTF-8");
    return CacheReader(text).read();
}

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
    if (!path) return HashCache{};
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return HashCache{};
    auto text = read_whole_file(*path);
    if (!text.ok()) return std::move(text).error();
    return parse_hash_cache(*text);
}

velmar::Status save_hash_cache(const fs::path& path, const HashCache& cache) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return velmar::Error(ec.message());
    }
    const std::string text = serialize_hash_cache(cache);
    const std::span<const std::uint8_t> parts[] = {as_bytes(text)};
    return write_then_rename(temp_sibling(path), path, parts);
}

velmar::Result<std::uint64_t> mtime_millis(const fs::path& path, std::uint64_t* size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return velmar::file_error(errno);
    if (size) *size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec < 0) return velmar::Error("second time provided was later than self");
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

velmar::Result<std::string> cache_key(const SourceFile& file) {
    std::uint64_t size = 0;
    auto millis = mtime_millis(file.path, &size);
    if (!millis.ok()) return std::move(millis).error();
    return utf8_lossy(file.path.string()) + "|" + std::to_string(size) + "|" + std::to_string(*millis);
}

const CachedFile* reusable_entry(const HashCache& cache, const std::string& key, const fs::path& store,
                                 const std::optional<fs::path>& upstream) {
    auto it = cache.find(key);
    if (it == cache.end()) return nullptr;
    for (const auto& [id, length] : it->second.chunks) {
        (void)length;
        if (has_object(store, id)) continue;
        if (upstream && has_object(*upstream, id)) continue;
        return nullptr;
    }
    return &it->second;
}

}  // namespace kitpress
