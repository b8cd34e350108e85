#include "common/manifest.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/hash.hpp"
#include "common/text.hpp"

namespace velmar {

std::string_view platform_name(Platform platform) { return platform == Platform::Windows ? "windows" : "macos"; }

namespace {

// ---------------------------------------------------------------------------------------------
// A small strict JSON parser. A general-purpose parser would quietly keep the last of two equal keys,
// so the document is first read into a tree that keeps every member, with byte offsets for messages.

constexpr int kMaxDepth = 127;

struct Node {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    std::size_t offset = 0;      // first byte of the value
    std::size_t end_offset = 0;  // closing bracket of an array or object
    bool boolean = false;
    bool integral = false;  // number without fraction or exponent
    std::string text;       // string value, or the number's token
    std::vector<Node> items;  // array elements, or object member values
    struct Key {
        std::string text;
        std::size_t offset = 0;
    };
    std::vector<Key> keys;  // object member keys, parallel to items
};

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

Position position_of(std::string_view doc, std::size_t offset, bool at_char) {
    Position p;
    std::size_t line_start = 0;
    std::size_t end = offset < doc.size() ? offset : doc.size();
    for (std::size_t i = 0; i < end; ++i) {
        if (doc[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = end - line_start + (at_char && offset < doc.size() ? 1 : 0);
    return p;
}

Error error_at(std::string_view doc, std::size_t offset, std::string_view what) {
    auto p = position_of(doc, offset, true);
    return Error(fmt::format("{} at line {} column {}", what, p.line, p.column));
}

class Parser {
public:
    explicit Parser(std::string_view doc) : doc_(doc) {}

    Result<Node> parse_document() {
        skip_ws();
        Node root;
        VELMAR_CHECK(parse_value(root, 0));
        skip_ws();
        if (pos_ != doc_.size()) return fail("trailing characters");
        return root;
    }

private:
    Error fail(std::string_view what) const { return error_at(doc_, pos_, what); }
    Error fail_eof(std::string_view what) const {
        auto p = position_of(doc_, doc_.size(), false);
        return Error(fmt::format("{} at line {} column {}", what, p.line, p.column));
    }

    bool at_end() const { return pos_ >= doc_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(doc_[pos_]); }

    void skip_ws() {
        while (!at_end()) {
            char c = doc_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    Status parse_value(Node& out, int depth) {
        if (at_end()) return fail_eof("EOF while parsing a value");
        out.offset = pos_;
        switch (peek()) {
            case '{':
                return parse_object(out, depth + 1);
            case '[':
                return parse_array(out, depth + 1);
            case '"':
                out.kind = Node::Kind::String;
                return parse_string(out.text);
            case 't':
                out.kind = Node::Kind::Bool;
                out.boolean = true;
                return parse_literal("true");
            case 'f':
                out.kind = Node::Kind::Bool;
                return parse_literal("false");
            case 'n':
                out.kind = Node::Kind::Null;
                return parse_literal("null");
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(out);
                return fail("expected value");
        }
    }

    Status parse_literal(std::string_view word) {
        for (char c : word) {
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (doc_[pos_] != c) return fail("expected ident");
            ++pos_;
        }
        return {};
    }

    static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

    Status parse_number(Node& out) {
        out.kind = Node::Kind::Number;
        std::size_t start = pos_;
        bool integral = true;
        if (peek() == '-') ++pos_;
        if (at_end()) return fail_eof("EOF while parsing a value");
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && is_digit(peek())) return fail("invalid number");
        } else if (is_digit(peek())) {
            while (!at_end() && is_digit(peek())) ++pos_;
        } else {
            return fail("invalid number");
        }
        if (!at_end() && peek() == '.') {
            integral = false;
            ++pos_;
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (!is_digit(peek())) return fail("invalid number");
            while (!at_end() && is_digit(peek())) ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (!is_digit(peek())) return fail("invalid number");
            while (!at_end() && is_digit(peek())) ++pos_;
        }
        out.integral = integral;
        out.text.assign(doc_.substr(start, pos_ - start));
        return {};
    }

    Result<std::uint32_t> parse_hex4() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail_eof("EOF while parsing a string");
            int h = hex_digit_value(doc_[pos_]);
            if (h < 0) return fail("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
            ++pos_;
        }
        return v;
    }

    Status parse_string(std::string& out) {
        ++pos_;  // opening quote
        out.clear();
        for (;;) {
            if (at_end()) return fail_eof("EOF while parsing a string");
            unsigned char c = peek();
            if (c == '"') {
                ++pos_;
                return {};
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                ++pos_;
                if (at_end()) return fail_eof("EOF while parsing a string");
                char e = doc_[pos_++];
                if (int simple = json_simple_escape(e); simple >= 0) {
                    out.push_back(static_cast<char>(simple));
                    continue;
                }
                if (e != 'u') {
                    --pos_;
                    return fail("invalid escape");
                }
                std::uint32_t cp = VELMAR_TRY(parse_hex4());
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (doc_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
                    pos_ += 2;
                    std::uint32_t lo = VELMAR_TRY(parse_hex4());
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                append_utf8(out, cp);
                continue;
            }
            std::size_t bad = 0;
            std::size_t n = utf8_sequence_at(doc_, pos_, bad);
            if (n == 0) return fail("invalid unicode code point");
            out.append(doc_.substr(pos_, n));
            pos_ += n;
        }
    }

    Status parse_array(Node& out, int depth) {
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        out.kind = Node::Kind::Array;
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == ']') {
            out.end_offset = pos_++;
            return {};
        }
        for (;;) {
            Node item;
            VELMAR_CHECK(parse_value(item, depth));
            out.items.push_back(std::move(item));
            skip_ws();
            if (at_end()) return fail_eof("EOF while parsing a list");
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                if (!at_end() && peek() == ']') return fail("trailing comma");
                continue;
            }
            if (peek() == ']') {
                out.end_offset = pos_++;
                return {};
            }
            return fail("expected `,` or `]`");
        }
    }

    Status parse_object(Node& out, int depth) {
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        out.kind = Node::Kind::Object;
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == '}') {
            out.end_offset = pos_++;
            return {};
        }
        for (;;) {
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (peek() != '"') return fail(peek() == '}' ? "trailing comma" : "key must be a string");
            Node::Key key;
            key.offset = pos_;
            VELMAR_CHECK(parse_string(key.text));
            skip_ws();
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (peek() != ':') return fail("expected `:`");
            ++pos_;
            skip_ws();
            Node value;
            VELMAR_CHECK(parse_value(value, depth));
            out.keys.push_back(std::move(key));
            out.items.push_back(std::move(value));
            skip_ws();
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                continue;
            }
            if (peek() == '}') {
                out.end_offset = pos_++;
                return {};
            }
            return fail("expected `,` or `}`");
        }
    }

    std::string_view doc_;
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Typed conversion of the tree into the records.

class Reader {
public:
    explicit Reader(std::string_view doc) : doc_(doc) {}

    Error at(const Node& n, std::string_view what) const { return error_at(doc_, n.offset, what); }

    static std::string describe(const Node& n) {
        switch (n.kind) {
            case Node::Kind::Null: return "null";
            case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
            case Node::Kind::Number:
                return n.integral ? fmt::format("integer `{}`", n.text) : fmt::format("floating point `{}`", n.text);
            case Node::Kind::String: return fmt::format("string \"{}\"", n.text);
            case Node::Kind::Array: return "sequence";
            case Node::Kind::Object: return "map";
        }
        return "value";
    }

    Error invalid_type(const Node& n, std::string_view expected) const {
        return at(n, fmt::format("invalid type: {}, expected {}", describe(n), expected));
    }

    Result<std::string> text(const Node& n) const {
        if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
        return n.text;
    }

    Result<std::string> object_id(const Node& n) const {
        auto s = VELMAR_TRY(text(n));
        if (!is_object_id(s))
            return at(n, fmt::format("invalid value: string \"{}\", expected an object id (b3: and 64 lowercase hex digits)", s));
        return s;
    }

    Result<std::uint64_t> unsigned_int(const Node& n, std::uint64_t max, std::string_view width) const {
        if (n.kind != Node::Kind::Number || !n.integral) return invalid_type(n, width);
        if (n.text[0] == '-') return at(n, fmt::format("invalid value: integer `{}`, expected {}", n.text, width));
        std::uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
        if (ec != std::errc() || ptr != n.text.data() + n.text.size() || v > max)
            return at(n, fmt::format("invalid value: integer `{}`, expected {}", n.text, width));
        return v;
    }
    Result<std::uint64_t> u64(const Node& n) const {
        return unsigned_int(n, std::numeric_limits<std::uint64_t>::max(), "u64");
    }
    Result<std::uint32_t> u32(const Node& n) const {
        return static_cast<std::uint32_t>(VELMAR_TRY(unsigned_int(n, std::numeric_limits<std::uint32_t>::max(), "u32")));
    }

    Result<Platform> platform(const Node& n) const {
        if (n.kind != Node::Kind::String) return invalid_type(n, "platform `windows` or `macos`");
        if (n.text == "windows") return Platform::Windows;
        if (n.text == "macos") return Platform::Macos;
        return at(n, fmt::format("unknown variant `{}`, expected `windows` or `macos`", n.text));
    }

    template <class T, class F>
    Result<std::vector<T>> list(const Node& n, F&& element) const {
        if (n.kind != Node::Kind::Array) return invalid_type(n, "a sequence");
        std::vector<T> out;
        out.reserve(n.items.size());
        for (const auto& item : n.items) out.push_back(VELMAR_TRY(element(item)));
        return out;
    }

    struct Field {
        std::string_view key;
        bool required;
    };

    // Reads a record given as an object (keys matched exactly, unknown keys skipped, duplicates refused)
    // or as an array of its values in declaration order. `assign(i, node)` converts field i.
    // With `short_array_ok`, an array may stop early and the missing fields keep their defaults.
    template <std::size_t N, class F>
    Status record(const Node& n, std::string_view name, const Field (&fields)[N], bool short_array_ok, F&& assign) const {
        if (n.kind == Node::Kind::Array) {
            if (n.items.size() > N || (!short_array_ok && n.items.size() < N))
                return at(n, fmt::format("invalid length {}, expected struct {} with {} elements", n.items.size(), name, N));
            for (std::size_t i = 0; i < n.items.size(); ++i) VELMAR_CHECK(assign(i, n.items[i]));
            return {};
        }
        if (n.kind != Node::Kind::Object) return invalid_type(n, fmt::format("struct {}", name));
        bool seen[N] = {};
        for (std::size_t k = 0; k < n.keys.size(); ++k) {
            const auto& key = n.keys[k];
            std::size_t i = 0;
            while (i < N && fields[i].key != key.text) ++i;
            if (i == N) continue;
            if (seen[i]) return error_at(doc_, key.offset, fmt::format("duplicate field `{}`", key.text));
            seen[i] = true;
            VELMAR_CHECK(assign(i, n.items[k]));
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && fields[i].required)
                return error_at(doc_, n.end_offset, fmt::format("missing field `{}`", fields[i].key));
        }
        return {};
    }

    Result<PlatformTotals> platform_totals(const Node& n) const {
        static constexpr Field kFields[] = {{"bytes", true}, {"files", true}};
        PlatformTotals t;
        VELMAR_CHECK(record(n, "PlatformTotals", kFields, false, [&](std::size_t i, const Node& v) -> Status {
            if (i == 0) t.bytes = VELMAR_TRY(u64(v));
            else t.files = VELMAR_TRY(u64(v));
            return {};
        }));
        return t;
    }

    Result<Totals> totals(const Node& n) const {
        static constexpr Field kFields[] = {{"windows", false}, {"macos", false}};
        Totals t;
        VELMAR_CHECK(record(n, "Totals", kFields, true, [&](std::size_t i, const Node& v) -> Status {
            (i == 0 ? t.windows : t.macos) = VELMAR_TRY(platform_totals(v));
            return {};
        }));
        return t;
    }

    Result<Destination> destination(const Node& n) const {
        static constexpr Field kFields[] = {{"platform", true}, {"path", true}, {"mode", true}};
        Destination d;
        VELMAR_CHECK(record(n, "Destination", kFields, false, [&](std::size_t i, const Node& v) -> Status {
            switch (i) {
                case 0: d.platform = VELMAR_TRY(platform(v)); break;
                case 1: d.path = VELMAR_TRY(text(v)); break;
                default: d.mode = VELMAR_TRY(u32(v)); break;
            }
            return {};
        }));
        return d;
    }

    Result<Blob> blob(const Node& n) const {
        static constexpr Field kFields[] = {
            {"hash", true}, {"size", true}, {"chunks", false}, {"bundle", false}, {"destinations", true}};
        Blob b;
        VELMAR_CHECK(record(n, "Blob", kFields, false, [&](std::size_t i, const Node& v) -> Status {
            switch (i) {
                case 0: b.hash = VELMAR_TRY(object_id(v)); break;
                case 1: b.size = VELMAR_TRY(u64(v)); break;
                case 2:
                    if (v.kind == Node::Kind::Null) b.chunks.reset();
                    else b.chunks = VELMAR_TRY(list<std::string>(v, [&](const Node& c) { return object_id(c); }));
                    break;
                case 3:
                    if (v.kind == Node::Kind::Null) b.bundle.reset();
                    else b.bundle = VELMAR_TRY(object_id(v));
                    break;
                default:
                    b.destinations = VELMAR_TRY(list<Destination>(v, [&](const Node& d) { return destination(d); }));
                    break;
            }
            return {};
        }));
        return b;
    }

    Result<BundleMember> member(const Node& n) const {
        static constexpr Field kFields[] = {{"name", true}, {"size", true}, {"offset", true}};
        BundleMember m;
        VELMAR_CHECK(record(n, "BundleMember", kFields, false, [&](std::size_t i, const Node& v) -> Status {
            switch (i) {
                case 0: m.name = VELMAR_TRY(text(v)); break;
                case 1: m.size = VELMAR_TRY(u64(v)); break;
                default: m.offset = VELMAR_TRY(u64(v)); break;
            }
            return {};
        }));
        return m;
    }

    Result<Bundle> bundle(const Node& n) const {
        static constexpr Field kFields[] = {{"hash", true}, {"size", true}, {"members", true}};
        Bundle b;
        VELMAR_CHECK(record(n, "Bundle", kFields, false, [&](std::size_t i, const Node& v) -> Status {
            switch (i) {
                case 0: b.hash = VELMAR_TRY(object_id(v)); break;
                case 1: b.size = VELMAR_TRY(u64(v)); break;
                default: b.members = VELMAR_TRY(list<BundleMember>(v, [&](const Node& m) { return member(m); })); break;
            }
            return {};
        }));
        return b;
    }

    Result<Manifest> manifest(const Node& n) const {
        static constexpr Field kFields[] = {{"version", true}, {"createdAt", true}, {"platforms", true},
                                            {"chunkStoreBase", true}, {"totals", true}, {"blobs", true},
                                            {"bundles", true}};
        Manifest m;
        VELMAR_CHECK(record(n, "Manifest", kFields, false, [&](std::size_t i, const Node& v) -> Status {
            switch (i) {
                case 0: m.version = VELMAR_TRY(text(v)); break;
                case 1: m.created_at = VELMAR_TRY(text(v)); break;
                case 2: m.platforms = VELMAR_TRY(list<Platform>(v, [&](const Node& p) { return platform(p); })); break;
                case 3: m.chunk_store_base = VELMAR_TRY(text(v)); break;
                case 4: m.totals = VELMAR_TRY(totals(v)); break;
                case 5: m.blobs = VELMAR_TRY(list<Blob>(v, [&](const Node& b) { return blob(b); })); break;
                default: m.bundles = VELMAR_TRY(list<Bundle>(v, [&](const Node& b) { return bundle(b); })); break;
            }
            return {};
        }));
        return m;
    }

private:
    std::string_view doc_;
};

// ---------------------------------------------------------------------------------------------
// Writer.

class Writer {
public:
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
        newline();
        first_ = false;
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
    std::string out_;
    int depth_ = 0;
    bool first_ = true;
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
    Parser parser(bytes);
    Node root = VELMAR_TRY(parser.parse_document());
    return Reader(bytes).manifest(root);
}

Result<std::string> serialize_manifest(const Manifest& manifest) {
    Writer w;
    VELMAR_CHECK(write_manifest(w, manifest));
    return w.take();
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
