#include "common/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/hash.hpp"
#include "common/json_messages.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"

namespace velmar {

std::string_view platform_name(Platform platform) { return platform == Platform::Windows ? "windows" : "macos"; }

namespace {

// ---------------------------------------------------------------------------------------------
// The records read in two passes over the bytes, with no tree between them: the first checks the whole
// text (so a fault of form anywhere is reported before any fault of content, as a reader of a whole tree
// would), the second reads the records straight out of the text.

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
    explicit Reader(std::string_view doc, bool release = false) : doc_(doc), cur_(doc, kRules) {
        if (release) cur_.allow_release();
    }

    Result<Manifest> document() {
        cur_.skip_ws();
        return manifest();
    }

private:
    Error at(std::size_t offset, std::string_view what) const { return cur_.fail_at(offset, what); }

    // What the value here is, for a message; the position is left unchanged.
    std::string describe() {
        const std::size_t start = cur_.pos();
        std::string out;
        switch (cur_.kind()) {
            case JsonKind::null: out = "null"; break;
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
        if (cur_.kind() != JsonKind::string) return invalid_type("a string");
        std::string out;
        (void)cur_.string(&out);
        cur_.skip_ws();
        return out;
    }

    Result<std::string> object_id() {
        const std::size_t start = cur_.pos();
        auto s = VELMAR_TRY(text());
        if (!is_object_id(s))
            return at(start, jsonmsg::invalid_value_found(fmt::format("string \"{}\"", s),
                                                          "an object id (b3: and 64 lowercase hex digits)"));
        return s;
    }

    Result<std::uint64_t> unsigned_int(std::uint64_t max, std::string_view width) {
        const std::size_t start = cur_.pos();
        if (cur_.kind() != JsonKind::number) return invalid_type(width);
        const bool integral = cur_.number().value_or(false);
        const std::string_view token = doc_.substr(start, cur_.pos() - start);
        if (!integral) {
            cur_.seek(start);
            return invalid_type(width);
        }
        const auto out_of_range = [&] {
            return at(start, jsonmsg::invalid_value_found(fmt::format("integer `{}`", token), width));
        };
        if (token[0] == '-') return out_of_range();
        std::uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec != std::errc() || ptr != token.data() + token.size() || v > max) return out_of_range();
        cur_.skip_ws();
        return v;
    }
    Result<std::uint64_t> u64() { return unsigned_int(std::numeric_limits<std::uint64_t>::max(), "u64"); }
    Result<std::uint32_t> u32() {
        return static_cast<std::uint32_t>(VELMAR_TRY(unsigned_int(std::numeric_limits<std::uint32_t>::max(), "u32")));
    }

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
        if (counted) out.reserve(cur_.count_known_elements());
        VELMAR_CHECK(cur_.elements(kRules.list, [&]() -> Status {
            if (passes) cur_.done_before(cur_.pos());
            out.push_back(VELMAR_TRY(element()));
            return {};
        }));
        cur_.skip_ws();
        return out;
    }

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
                if (i == N) {
                    skip();
                    return {};
                }
                if (seen[i]) return at(key_offset, jsonmsg::duplicate_field(key));
                seen[i] = true;
                return assign(i);
            },
            &end_offset));
        cur_.skip_ws();
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && fields[i].required) return at(end_offset, jsonmsg::missing_field(fields[i].key));
        }
        return {};
    }

    Result<PlatformTotals> platform_totals() {
        static constexpr Field kFields[] = {{"bytes", true}, {"files", true}};
        PlatformTotals t;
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
        VELMAR_CHECK(record("Blob", kFields, false, [&](std::size_t i) -> Status {
            switch (i) {
                case 0: b.hash = VELMAR_TRY(object_id()); break;
                case 1: b.size = VELMAR_TRY(u64()); break;
                case 2:
                    if (null_here()) b.chunks.reset();
                    else b.chunks = VELMAR_TRY(list<std::string>([&] { return object_id(); }));
                    break;
                case 3:
                    if (null_here()) b.bundle.reset();
                    else b.bundle = VELMAR_TRY(object_id());
                    break;
                default:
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
        VELMAR_CHECK(record("Manifest", kFields, false, [&](std::size_t i) -> Status {
            switch (i) {
                case 0: m.version = VELMAR_TRY(text()); break;
                case 1: m.created_at = VELMAR_TRY(text()); break;
                case 2: m.platforms = VELMAR_TRY(list<Platform>([&] { return platform(); })); break;
                case 3: m.chunk_store_base = VELMAR_TRY(text()); break;
                case 4: m.totals = VELMAR_TRY(totals()); break;
                case 5: m.blobs = VELMAR_TRY(list<Blob>([&] { return blob(); }, true, true)); break;
                default: m.bundles = VELMAR_TRY(list<Bundle>([&] { return bundle(); }, true, true)); break;
            }
            return {};
        }));
        return m;
    }

    std::string_view doc_;
    StrictJsonCursor cur_;
};

// ---------------------------------------------------------------------------------------------
// Writer.

class Writer {
public:
    Writer() = default;
    // With a sink, the text goes out in pieces of about kPiece bytes as it is made.
    explicit Writer(const ManifestSink* sink) : sink_(sink) {}
    static constexpr std::size_t kPiece = 1 << 20;

    Status text(std::string_view s) {
        if (!is_valid_utf8(s)) return Error("manifest text is not valid UTF-8");
        append_json_string(out_, s);
        return {};
    }
    void number(std::uint64_t v) { out_ += std::to_string(v); }

    void open(char bracket) {
        out_.push_back(bracket);
        ++depth_;
        first_ = true;
    }
    void close(char bracket) {
        --depth_;
        if (!first_) newline();
        out_.push_back(bracket);
        first_ = false;
    }
    // Starts the next element of the innermost list or object.
    void element() {
        if (!first_) out_.push_back(',');
        if (sink_ && out_.size() >= kPiece) spill();
        newline();
        first_ = false;
    }
    // What is left for the sink; the first failure of the sink, or of a piece before.
    Status finish() {
        if (sink_ && !out_.empty()) spill();
        return std::move(sink_status_);
    }
    Status key(std::string_view k) {
        element();
        VELMAR_CHECK(text(k));
        out_ += ": ";
        return {};
    }
    std::string take() { return std::move(out_); }

private:
    void newline() {
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
    }
    void spill() {
        if (sink_status_.ok()) sink_status_ = (*sink_)(out_);
        out_.clear();
    }
    std::string out_;
    int depth_ = 0;
    bool first_ = true;
    const ManifestSink* sink_ = nullptr;
    Status sink_status_;
};

Status write_totals(Writer& w, const PlatformTotals& t) {
    w.open('{');
    VELMAR_CHECK(w.key("bytes"));
    w.number(t.bytes);
    VELMAR_CHECK(w.key("files"));
    w.number(t.files);
    w.close('}');
    return {};
}

Status write_manifest(Writer& w, const Manifest& m) {
    w.open('{');
    VELMAR_CHECK(w.key("version"));
    VELMAR_CHECK(w.text(m.version));
    VELMAR_CHECK(w.key("createdAt"));
    VELMAR_CHECK(w.text(m.created_at));
    VELMAR_CHECK(w.key("platforms"));
    w.open('[');
    for (auto p : m.platforms) {
        w.element();
        VELMAR_CHECK(w.text(platform_name(p)));
    }
    w.close(']');
    VELMAR_CHECK(w.key("chunkStoreBase"));
    VELMAR_CHECK(w.text(m.chunk_store_base));
    VELMAR_CHECK(w.key("totals"));
    w.open('{');
    VELMAR_CHECK(w.key("windows"));
    VELMAR_CHECK(write_totals(w, m.totals.windows));
    VELMAR_CHECK(w.key("macos"));
    VELMAR_CHECK(write_totals(w, m.totals.macos));
    w.close('}');

    VELMAR_CHECK(w.key("blobs"));
    w.open('[');
    for (const auto& b : m.blobs) {
        w.element();
        w.open('{');
        VELMAR_CHECK(w.key("hash"));
        VELMAR_CHECK(w.text(b.hash));
        VELMAR_CHECK(w.key("size"));
        w.number(b.size);
        if (b.chunks) {
            VELMAR_CHECK(w.key("chunks"));
            w.open('[');
            for (const auto& c : *b.chunks) {
                w.element();
                VELMAR_CHECK(w.text(c));
            }
            w.close(']');
        }
        if (b.bundle) {
            VELMAR_CHECK(w.key("bundle"));
            VELMAR_CHECK(w.text(*b.bundle));
        }
        VELMAR_CHECK(w.key("destinations"));
        w.open('[');
        for (const auto& d : b.destinations) {
            w.element();
            w.open('{');
            VELMAR_CHECK(w.key("platform"));
            VELMAR_CHECK(w.text(platform_name(d.platform)));
            VELMAR_CHECK(w.key("path"));
            VELMAR_CHECK(w.text(d.path));
            VELMAR_CHECK(w.key("mode"));
            w.number(d.mode);
            w.close('}');
        }
        w.close(']');
        w.close('}');
    }
    w.close(']');

    VELMAR_CHECK(w.key("bundles"));
    w.open('[');
    for (const auto& b : m.bundles) {
        w.element();
        w.open('{');
        VELMAR_CHECK(w.key("hash"));
        VELMAR_CHECK(w.text(b.hash));
        VELMAR_CHECK(w.key("size"));
        w.number(b.size);
        VELMAR_CHECK(w.key("members"));
        w.open('[');
        for (const auto& mem : b.members) {
            w.element();
            w.open('{');
            VELMAR_CHECK(w.key("name"));
            VELMAR_CHECK(w.text(mem.name));
            VELMAR_CHECK(w.key("size"));
            w.number(mem.size);
            VELMAR_CHECK(w.key("offset"));
            w.number(mem.offset);
            w.close('}');
        }
        w.close(']');
        w.close('}');
    }
    w.close(']');
    w.close('}');
    return {};
}

}  // namespace

Result<Manifest> parse_manifest_json(std::string_view bytes) {
    VELMAR_CHECK(StrictJsonCursor(bytes, kRules).check_document());
    return Reader(bytes).document();
}

Result<Manifest> parse_manifest_json_owned(std::string&& bytes) {
    std::string text = std::move(bytes);
    VELMAR_CHECK(StrictJsonCursor(text, kRules).check_document());
    return Reader(text, true).document();
}

Result<std::string> serialize_manifest(const Manifest& manifest) {
    Writer w;
    VELMAR_CHECK(write_manifest(w, manifest));
    return w.take();
}

Status write_manifest_text(const Manifest& manifest, const ManifestSink& sink) {
    Writer w(&sink);
    Status made = write_manifest(w, manifest);
    Status sent = w.finish();
    if (!made.ok()) return made;
    return sent;
}

Totals compute_totals(const std::vector<Blob>& blobs) {
    Totals t;
    for (const auto& b : blobs) {
        for (const auto& d : b.destinations) {
            auto& p = d.platform == Platform::Windows ? t.windows : t.macos;
            p.bytes += b.size;
            p.files += 1;
        }
    }
    return t;
}

}  // namespace velmar
