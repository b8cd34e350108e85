// Reading the manifest's JSON text, in two passes over the bytes with no tree between them: the first
// checks the whole text (so a fault of form anywhere is reported before any fault of content, as a reader
// of a whole tree would), the second reads the records straight out of the text.
#include "common/manifest.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/hash.hpp"
#include "common/json_messages.hpp"
#include "common/strict_json.hpp"

namespace velmar {

namespace {

// The faults of form in this reader's words; 127 levels, the manifest itself the first.
constexpr StrictJsonRules kRules{
    .max_depth = 127,
    .column = JsonFaultColumn::at_byte,
    .too_deep = "recursion limit exceeded",
    .trailing_characters = "trailing characters",
    .eof_value = "EOF while parsing a value",
    .expected_value = "expected value",
    .bad_literal = "expected ident",
    .literal_fault_at_start = false,
    .invalid_number = "invalid number",
    .eof_in_number = "EOF while parsing a value",
    .leading_zero_refused = true,
    .eof_in_string = "EOF while parsing a string",
    .control_in_string = "control character (\\u0000-\\u001F) found while parsing a string",
    .invalid_escape = "invalid escape",
    .lone_trailing_surrogate = "lone trailing surrogate in hex escape",
    .lone_leading_surrogate = "lone leading surrogate in hex escape",
    .unpaired_leading_surrogate = "unexpected end of hex escape",
    .invalid_utf8 = "invalid unicode code point",
    .list = {.eof_after_element = "EOF while parsing a list",
             .comma_or_close = "expected `,` or `]`",
             .trailing_comma = "trailing comma"},
    .object = {.eof_in_member = "EOF while parsing an object",
               .key_not_string = "key must be a string",
               .expected_colon = "expected `:`",
               .eof_after_member = "EOF while parsing an object",
               .comma_or_close = "expected `,` or `}`",
               .trailing_comma = "trailing comma"},
};

// Pass two: the records, read from the checked text in document order.
class Reader {
public:
    // The text must already have passed check_document under kRules, since the methods below drop
    // the result of reading a string. With `release`, the cursor may give back text it has passed,
    // so that is for a text this reader's caller owns.
    explicit Reader(std::string_view doc, bool release = false) : doc_(doc), cur_(doc, kRules) {
        if (release) cur_.allow_release();
    }

    // Sets the state the value readers expect: the position on the first byte of a value. They
    // leave it after the value and its white space, which is where the cursor looks for a comma or
    // a closing bracket.
    Result<Manifest> document() {
        cur_.skip_ws();
        return manifest();
    }

private:
    Error at(std::size_t offset, std::string_view what) const { return cur_.fail_at(offset, what); }

    // What the value here is, for a message; the position is left unchanged.
    std::string describe() {
        // Reading a string or a number moves the position, so the start is kept here and restored
        // at the end.
        const std::size_t start = cur_.pos();
        std::string out;
        switch (cur_.kind()) {
            case JsonKind::null: out = "null"; break;
            // The first byte is enough to tell the two apart, as the first pass has checked the
            // literal's spelling.
            case JsonKind::boolean: out = fmt::format("boolean `{}`", cur_.peek() == 't' ? "true" : "false"); break;
            case JsonKind::string: {
                std::string text;
                (void)cur_.string(&text);
                out = fmt::format("string \"{}\"", text);
                break;
            }
            case JsonKind::array: out = "sequence"; break;
            case JsonKind::object: out = "map"; break;
            default: {
                // The number is quoted as the text spells it, not converted, so an integer too
                // large for 64 bits is still shown in full.
                bool integral = cur_.number().value_or(true);
                std::string_view token = doc_.substr(start, cur_.pos() - start);
                out = integral ? fmt::format("integer `{}`", token) : fmt::format("floating point `{}`", token);
                break;
            }
        }
        cur_.seek(start);
        return out;
    }

    Error invalid_type(std::string_view expected) {
        const std::size_t at_value = cur_.pos();
        return at(at_value, jsonmsg::invalid_type_found(describe(), expected));
    }

    // Moves past the value and the white space after it.
    void skip() { cur_.skip_known_value(); }

    Result<std::string> text() {
        // The kind is tested before anything is read, so invalid_type still finds the position on
        // the value it has to describe.
        if (cur_.kind() != JsonKind::string) return invalid_type("a string");
        std::string out;
        (void)cur_.string(&out);
        cur_.skip_ws();
        return out;
    }

    Result<std::string> object_id() {
        // Taken before text() moves past the string and its white space, so that a malformed id is
        // reported at its opening quote.
        const std::size_t start = cur_.pos();
        auto s = VELMAR_TRY(text());
        if (!is_object_id(s))
            return at(start, jsonmsg::invalid_value_found(fmt::format("string \"{}\"", s),
                                                          "an object id (b3: and 64 lowercase hex digits)"));
        return s;
    }

    // Reads an integer from 0 to `max`; `width` is the type's name for messages. A value of
    // another kind or a number that is not integral is an invalid type; a negative or too large
    // integer is an invalid value.
    Result<std::uint64_t> unsigned_int(std::uint64_t max, std::string_view width) {
        const std::size_t start = cur_.pos();
        if (cur_.kind() != JsonKind::number) return invalid_type(width);
        const bool integral = cur_.number().value_or(false);
        const std::string_view token = doc_.substr(start, cur_.pos() - start);
        if (!integral) {
            // number() has moved past the token, and invalid_type describes what stands at the
            // position, so go back first.
            cur_.seek(start);
            return invalid_type(width);
        }
        const auto out_of_range = [&] {
            return at(start, jsonmsg::invalid_value_found(fmt::format("integer `{}`", token), width));
        };
        if (token[0] == '-') return out_of_range();
        std::uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        // Two limits meet here: from_chars itself fails above 64 bits (18446744073709551616),
        // while `v > max` catches what fits in 64 bits but not in the field, such as 4294967296
        // for a u32. The pointer test demands that the whole token was used.
        if (ec != std::errc() || ptr != token.data() + token.size() || v > max) return out_of_range();
        cur_.skip_ws();
        return v;
    }
    Result<std::uint64_t> u64() { return unsigned_int(std::numeric_limits<std::uint64_t>::max(), "u64"); }
    Result<std::uint32_t> u32() {
        // The cast loses nothing, because unsigned_int has refused anything above 4294967295.
        return static_cast<std::uint32_t>(VELMAR_TRY(unsigned_int(std::numeric_limits<std::uint32_t>::max(), "u32")));
    }

    // The match is exact, case included: "Windows" is an unknown variant, reported at its opening
    // quote.
    Result<Platform> platform() {
        const std::size_t start = cur_.pos();
        if (cur_.kind() != JsonKind::string) return invalid_type("platform `windows` or `macos`");
        std::string s;
        (void)cur_.string(&s);
        cur_.skip_ws();
        if (s == "windows") return Platform::Windows;
        if (s == "macos") return Platform::Macos;
        return at(start, jsonmsg::unknown_variant(s, "`windows` or `macos`"));
    }

    // Consumes a null and says so; otherwise the position stays put, and the caller can read the
    // value that is there.
    bool null_here() {
        if (cur_.kind() != JsonKind::null) return false;
        skip();
        return true;
    }

    // A list; with `counted`, its length is taken first so that the list is made at its size. With
    // `passes`, the text of each element read is done with (the records of a manifest).
    template <class T, class F>
    Result<std::vector<T>> list(F&& element, bool counted = false, bool passes = false) {
        if (cur_.kind() != JsonKind::array) return invalid_type("a sequence");
        std::vector<T> out;
        // Reserving the exact count spares the vector from growing, when the old and the new
        // storage would be held at once.
        if (counted) out.reserve(cur_.count_known_elements());
        VELMAR_CHECK(cur_.elements(kRules.list, [&]() -> Status {
            // Elements before this one are already copied into records, so their text can go. This
            // holds because the readers seek back no further than the start of the value they are
            // reading; a step that looked back into an earlier element would break it.
            if (passes) cur_.done_before(cur_.pos());
            out.push_back(VELMAR_TRY(element()));
            return {};
        }));
        cur_.skip_ws();
        return out;
    }

    // A field's index in its table is also its place in the array form and the number handed to
    // `assign`, so a table and the code that assigns its fields must keep the same order.
    // `required` counts in the object form only; the array form goes by length.
    struct Field {
        std::string_view key;
        bool required;
    };

    // Reads a record given as an object (keys matched exactly, unknown keys skipped, duplicates refused)
    // or as an array of its values in declaration order. `assign(i)` reads field i at the position.
    // With `short_array_ok`, an array may stop early and the missing fields keep their defaults.
    template <std::size_t N, class F>
    Status record(std::string_view name, const Field (&fields)[N], bool short_array_ok, F&& assign) {
        const std::size_t start = cur_.pos();
        if (cur_.kind() == JsonKind::array) {
            const std::size_t count = cur_.count_known_elements();
            // The length is judged before any element is read, so a wrong one is reported at the
            // opening bracket, ahead of faults inside the elements. It also keeps i below N in the
            // loop that follows. A Destination of two values is refused; Totals, with
            // `short_array_ok`, takes zero, one or two.
            if (count > N || (!short_array_ok && count < N))
                return at(start, jsonmsg::invalid_length(count, fmt::format("struct {} with {} elements", name, N)));
            std::size_t i = 0;
            VELMAR_CHECK(cur_.elements(kRules.list, [&] { return assign(i++); }));
            cur_.skip_ws();
            return {};
        }
        if (cur_.kind() != JsonKind::object) return invalid_type(fmt::format("struct {}", name));
        bool seen[N] = {};
        std::size_t end_offset = 0;
        VELMAR_CHECK(cur_.members(
            kRules.object,
            [&](const std::string& key, std::size_t key_offset) -> Status {
                std::size_t i = 0;
                while (i < N && fields[i].key != key) ++i;
                // The value of an unknown key must still be consumed, or the cursor would not
                // stand at the next comma or brace. Such keys are not recorded, so one given twice
                // passes.
                if (i == N) {
                    skip();
                    return {};
                }
                // Refused before the second value is read, and placed at the repeated key.
                if (seen[i]) return at(key_offset, jsonmsg::duplicate_field(key));
                seen[i] = true;
                return assign(i);
            },
            &end_offset));
        cur_.skip_ws();
        // Runs once the whole object is read, so a fault inside a member is reported before a
        // missing one. The first gap in table order is named: a blob with only `hash` reports
        // `size`, not `destinations`.
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && fields[i].required) return at(end_offset, jsonmsg::missing_field(fields[i].key));
        }
        return {};
    }

    Result<PlatformTotals> platform_totals() {
        static constexpr Field kFields[] = {{"bytes", true}, {"files", true}};
        PlatformTotals t;
        // The object {"bytes": 10, "files": 2} and the array [10, 2] give the same totals.
        VELMAR_CHECK(record("PlatformTotals", kFields, false, [&](std::size_t i) -> Status {
            if (i == 0) t.bytes = VELMAR_TRY(u64());
            else t.files = VELMAR_TRY(u64());
            return {};
        }));
        return t;
    }

    Result<Totals> totals() {
        static constexpr Field kFields[] = {{"windows", false}, {"macos", false}};
        Totals t;
        // A platform left out keeps zero totals: [[10, 2]] sets windows to 10 bytes and 2 files
        // and leaves macos at 0. The figures are taken as written, not summed from the blobs.
        VELMAR_CHECK(record("Totals", kFields, true, [&](std::size_t i) -> Status {
            (i == 0 ? t.windows : t.macos) = VELMAR_TRY(platform_totals());
            return {};
        }));
        return t;
    }

    Result<Destination> destination() {
        static constexpr Field kFields[] = {{"platform", true}, {"path", true}, {"mode", true}};
        Destination d;
        VELMAR_CHECK(record("Destination", kFields, false, [&](std::size_t i) -> Status {
            switch (i) {
                case 0: d.platform = VELMAR_TRY(platform()); break;
                case 1: d.path = VELMAR_TRY(text()); break;
                // The default case is index 2, as record() passes only indexes below the table's
                // size.
                default: d.mode = VELMAR_TRY(u32()); break;
            }
            return {};
        }));
        return d;
    }

    Result<Blob> blob() {
        static constexpr Field kFields[] = {
            {"hash", true}, {"size", true}, {"chunks", false}, {"bundle", false}, {"destinations", true}};
        Blob b;
        // `chunks` and `bundle` may be absent from an object, but an array must have all five
        // values, with null standing for either of them.
        VELMAR_CHECK(record("Blob", kFields, false, [&](std::size_t i) -> Status {
            switch (i) {
                case 0: b.hash = VELMAR_TRY(object_id()); break;
                case 1: b.size = VELMAR_TRY(u64()); break;
                case 2:
                    // Null means the same as an absent key, no list at all, whereas [] gives a
                    // list that is present and empty.
                    if (null_here()) b.chunks.reset();
                    else b.chunks = VELMAR_TRY(list<std::string>([&] { return object_id(); }));
                    break;
                case 3:
                    if (null_here()) b.bundle.reset();
                    else b.bundle = VELMAR_TRY(object_id());
                    break;
                default:
                    // Counted first, so the vector is made at its final size; `chunks` above is
                    // left to grow as it is read.
                    b.destinations = VELMAR_TRY(list<Destination>([&] { return destination(); }, true));
                    break;
            }
            return {};
        }));
        return b;
    }

    Result<BundleMember> member() {
        static constexpr Field kFields[] = {{"name", true}, {"size", true}, {"offset", true}};
        BundleMember m;
        VELMAR_CHECK(record("BundleMember", kFields, false, [&](std::size_t i) -> Status {
            switch (i) {
                case 0: m.name = VELMAR_TRY(text()); break;
                case 1: m.size = VELMAR_TRY(u64()); break;
                default: m.offset = VELMAR_TRY(u64()); break;
            }
            return {};
        }));
        return m;
    }

    Result<Bundle> bundle() {
        static constexpr Field kFields[] = {{"hash", true}, {"size", true}, {"members", true}};
        Bundle b;
        VELMAR_CHECK(record("Bundle", kFields, false, [&](std::size_t i) -> Status {
            switch (i) {
                case 0: b.hash = VELMAR_TRY(object_id()); break;
                case 1: b.size = VELMAR_TRY(u64()); break;
                default: b.members = VELMAR_TRY(list<BundleMember>([&] { return member(); }, true)); break;
            }
            return {};
        }));
        return b;
    }

    Result<Manifest> manifest() {
        static constexpr Field kFields[] = {{"version", true}, {"createdAt", true}, {"platforms", true},
                                            {"chunkStoreBase", true}, {"totals", true}, {"blobs", true},
                                            {"bundles", true}};
        Manifest m;
        // Members may come in any order in the object form; the index follows the key, not its
        // place in the text.
        VELMAR_CHECK(record("Manifest", kFields, false, [&](std::size_t i) -> Status {
            switch (i) {
                case 0: m.version = VELMAR_TRY(text()); break;
                case 1: m.created_at = VELMAR_TRY(text()); break;
                case 2: m.platforms = VELMAR_TRY(list<Platform>([&] { return platform(); })); break;
                case 3: m.chunk_store_base = VELMAR_TRY(text()); break;
                case 4: m.totals = VELMAR_TRY(totals()); break;
                // Only the two top-level record lists let go of text as they advance. The lists
                // inside a blob or a bundle do not, so a record's text stays until the next record
                // starts.
                case 5: m.blobs = VELMAR_TRY(list<Blob>([&] { return blob(); }, true, true)); break;
                default: m.bundles = VELMAR_TRY(list<Bundle>([&] { return bundle(); }, true, true)); break;
            }
            return {};
        }));
        return m;
    }

    // Both members only refer to the text, which must outlive the reader; the records returned
    // hold their own strings.
    std::string_view doc_;
    StrictJsonCursor cur_;
};

}  // namespace

Result<Manifest> parse_manifest_json(std::string_view bytes) {
    // Must come before the reader, which relies on a well-formed text. An error here returns
    // before any record is built.
    VELMAR_CHECK(StrictJsonCursor(bytes, kRules).check_document());
    return Reader(bytes).document();
}

Result<Manifest> parse_manifest_json_owned(std::string&& bytes) {
    // Taking the string over keeps it alive until the reader is done, and leaves nobody else
    // reading bytes that may be given back. The caller's string is used up even when parsing
    // fails.
    std::string text = std::move(bytes);
    VELMAR_CHECK(StrictJsonCursor(text, kRules).check_document());
    // Release is allowed only now, after the check has gone through the whole text, since the
    // second pass starts again from the first byte.
    return Reader(text, true).document();
}

}  // namespace velmar
