#include "common/manifest.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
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
// A small strict JSON reader in two passes over the bytes, with no tree between them: the first checks
// the whole text (so a fault of form anywhere is reported before any fault of content, as a reader of a
// whole tree would), the second reads the records straight out of the text. A general-purpose parser
// would quietly keep the last of two equal keys.

constexpr int kMaxDepth = 127;

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// Lines counted up to an offset of the text, so that a position after it is found without the text
// before it (which a reader that gives its text back as it goes no longer has).
struct LineMark {
    std::size_t offset = 0;
    std::size_t line = 1;
    std::size_t line_start = 0;
};

Position position_of(std::string_view doc, std::size_t offset, bool at_char, const LineMark& mark = {}) {
    Position p;
    const LineMark from = offset >= mark.offset ? mark : LineMark{};
    p.line = from.line;
    std::size_t line_start = from.line_start;
    std::size_t end = offset < doc.size() ? offset : doc.size();
    for (std::size_t i = from.offset; i < end; ++i) {
        if (doc[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = end - line_start + (at_char && offset < doc.size() ? 1 : 0);
    return p;
}

Error error_at(std::string_view doc, std::size_t offset, std::string_view what, const LineMark& mark = {}) {
    auto p = position_of(doc, offset, true, mark);
    return Error(fmt::format("{} at line {} column {}", what, p.line, p.column));
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Reading positions over the text; the checks of form of the first pass.
class Lexer {
public:
    explicit Lexer(std::string_view doc) : doc_(doc) {}

    std::size_t pos() const { return pos_; }
    void seek(std::size_t p) { pos_ = p; }
    bool at_end() const { return pos_ >= doc_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(doc_[pos_]); }
    void advance() { ++pos_; }

    Error fail(std::string_view what) const { return error_at(doc_, pos_, what, mark_); }
    Error fail_eof(std::string_view what) const {
        auto p = position_of(doc_, doc_.size(), false, mark_);
        return Error(fmt::format("{} at line {} column {}", what, p.line, p.column));
    }
    Error fail_at(std::size_t offset, std::string_view what) const { return error_at(doc_, offset, what, mark_); }

    // The text may be given back to the system below this offset: nothing before it is read again, and
    // positions after it are counted from it. Only for a text the reader owns; pages are given back a
    // MiB at a time, never the one holding the text's first byte nor one past its last.
    void allow_release() { release_ = true; }
    void done_before(std::size_t offset) {
        if (!release_ || offset <= mark_.offset) return;
        for (std::size_t i = mark_.offset; i < offset; ++i) {
            if (doc_[i] == '\n') {
                ++mark_.line;
                mark_.line_start = i + 1;
            }
        }
        mark_.offset = offset;
        static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto base = reinterpret_cast<std::uintptr_t>(doc_.data());
        const std::uintptr_t lo = (base + std::max<std::size_t>(released_, 1) + page - 1) / page * page;
        const std::uintptr_t hi = (base + offset) / page * page;
        if (hi <= lo || hi - lo < (1u << 20)) return;
        (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
        released_ = hi - base;
    }

    void skip_ws() {
        while (!at_end()) {
            char c = doc_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    Status literal(std::string_view word) {
        for (char c : word) {
            if (at_end()) return fail_eof("EOF while parsing a value");
            if (doc_[pos_] != c) return fail("expected ident");
            ++pos_;
        }
        return {};
    }

    // A number token; whether it has no fraction and no exponent.
    Result<bool> number() {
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
        return integral;
    }

    Result<std::uint32_t> hex4() {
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

    // A string from its opening quote; its text unescaped into out when out is given.
    Status string(std::string* out) {
        ++pos_;  // opening quote
        if (out) out->clear();
        for (;;) {
            // Plain bytes up to the next quote, backslash, control or non-ASCII byte, taken at once.
            std::size_t run = pos_;
            while (run < doc_.size()) {
                const auto c = static_cast<unsigned char>(doc_[run]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++run;
            }
            if (out) out->append(doc_.substr(pos_, run - pos_));
            pos_ = run;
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
                    if (out) out->push_back(static_cast<char>(simple));
                    continue;
                }
                if (e != 'u') {
                    --pos_;
                    return fail("invalid escape");
                }
                std::uint32_t cp = VELMAR_TRY(hex4());
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (doc_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
                    pos_ += 2;
                    std::uint32_t lo = VELMAR_TRY(hex4());
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                if (out) append_utf8(*out, cp);
                continue;
            }
            std::size_t bad = 0;
            std::size_t n = utf8_sequence_at(doc_, pos_, bad);
            if (n == 0) return fail("invalid unicode code point");
            if (out) out->append(doc_.substr(pos_, n));
            pos_ += n;
        }
    }

    // Pass one: the whole text is one value of the JSON form, nested at most kMaxDepth deep, with only
    // white space after it.
    Status check_document() {
        skip_ws();
        VELMAR_CHECK(check_value(0));
        skip_ws();
        if (pos_ != doc_.size()) return fail("trailing characters");
        return {};
    }

    // Moves past one value that is known to be well formed.
    void skip_value() {
        int depth = 0;
        do {
            skip_ws();
            switch (peek()) {
                case '{':
                case '[':
                    ++depth;
                    ++pos_;
                    break;
                case '}':
                case ']':
                    --depth;
                    ++pos_;
                    break;
                case ',':
                case ':':
                    ++pos_;
                    break;
                case '"':
                    (void)string(nullptr);
                    break;
                case 't': pos_ += 4; break;
                case 'f': pos_ += 5; break;
                case 'n': pos_ += 4; break;
                default:
                    (void)number();
                    break;
            }
            skip_ws();
        } while (depth > 0);
    }

    // The number of values in the well-formed array that starts here; the position is left unchanged.
    std::size_t count_elements() {
        const std::size_t start = pos_;
        ++pos_;
        skip_ws();
        std::size_t n = 0;
        if (peek() != ']') {
            for (;;) {
                skip_value();
                ++n;
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                break;
            }
        }
        pos_ = start;
        return n;
    }

private:
    Status check_value(int depth) {
        if (at_end()) return fail_eof("EOF while parsing a value");
        switch (peek()) {
            case '{':
                return check_object(depth + 1);
            case '[':
                return check_array(depth + 1);
            case '"':
                return string(nullptr);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                if (peek() == '-' || is_digit(peek())) {
                    auto n = number();
                    if (!n.ok()) return std::move(n).error();
                    return {};
                }
                return fail("expected value");
        }
    }

    Status check_array(int depth) {
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return {};
        }
        for (;;) {
            VELMAR_CHECK(check_value(depth));
            skip_ws();
            if (at_end()) return fail_eof("EOF while parsing a list");
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                if (!at_end() && peek() == ']') return fail("trailing comma");
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return {};
            }
            return fail("expected `,` or `]`");
        }
    }

    Status check_object(int depth) {
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return {};
        }
        for (;;) {
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (peek() != '"') return fail(peek() == '}' ? "trailing comma" : "key must be a string");
            VELMAR_CHECK(string(nullptr));
            skip_ws();
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (peek() != ':') return fail("expected `:`");
            ++pos_;
            skip_ws();
            VELMAR_CHECK(check_value(depth));
            skip_ws();
            if (at_end()) return fail_eof("EOF while parsing an object");
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return {};
            }
            return fail("expected `,` or `}`");
        }
    }

    std::string_view doc_;
    std::size_t pos_ = 0;
    bool release_ = false;
    LineMark mark_;
    std::size_t released_ = 0;  // bytes from the text's start given back, as far as whole pages go
};

// ---------------------------------------------------------------------------------------------
// Pass two: the records, read from the checked text in document order.

class Reader {
public:
    explicit Reader(std::string_view doc, bool release = false) : doc_(doc), lex_(doc) {
        if (release) lex_.allow_release();
    }

    Result<Manifest> document() {
        lex_.skip_ws();
        return manifest();
    }

private:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    Kind kind() const {
        switch (lex_.peek()) {
            case '{': return Kind::Object;
            case '[': return Kind::Array;
            case '"': return Kind::String;
            case 't':
            case 'f': return Kind::Bool;
            case 'n': return Kind::Null;
            default: return Kind::Number;
        }
    }

    Error at(std::size_t offset, std::string_view what) const { return lex_.fail_at(offset, what); }

    // What the value here is, for a message; the position is left unchanged.
    std::string describe() {
        const std::size_t start = lex_.pos();
        std::string out;
        switch (kind()) {
            case Kind::Null: out = "null"; break;
            case Kind::Bool: out = fmt::format("boolean `{}`", lex_.peek() == 't' ? "true" : "false"); break;
            case Kind::Number: {
                bool integral = lex_.number().value_or(true);
                std::string_view token = doc_.substr(start, lex_.pos() - start);
                out = integral ? fmt::format("integer `{}`", token) : fmt::format("floating point `{}`", token);
                break;
            }
            case Kind::String: {
                std::string text;
                (void)lex_.string(&text);
                out = fmt::format("string \"{}\"", text);
                break;
            }
            case Kind::Array: out = "sequence"; break;
            case Kind::Object: out = "map"; break;
        }
        lex_.seek(start);
        return out;
    }

    Error invalid_type(std::string_view expected) {
        const std::size_t at_value = lex_.pos();
        return at(at_value, fmt::format("invalid type: {}, expected {}", describe(), expected));
    }

    // Moves past the value and the white space after it.
    void skip() { lex_.skip_value(); }

    Result<std::string> text() {
        if (kind() != Kind::String) return invalid_type("a string");
        std::string out;
        (void)lex_.string(&out);
        lex_.skip_ws();
        return out;
    }

    Result<std::string> object_id() {
        const std::size_t start = lex_.pos();
        auto s = VELMAR_TRY(text());
        if (!is_object_id(s))
            return at(start, fmt::format("invalid value: string \"{}\", expected an object id (b3: and 64 lowercase hex digits)", s));
        return s;
    }

    Result<std::uint64_t> unsigned_int(std::uint64_t max, std::string_view width) {
        const std::size_t start = lex_.pos();
        if (kind() != Kind::Number) return invalid_type(width);
        const bool integral = lex_.number().value_or(false);
        const std::string_view token = doc_.substr(start, lex_.pos() - start);
        if (!integral) {
            lex_.seek(start);
            return invalid_type(width);
        }
        if (token[0] == '-') return at(start, fmt::format("invalid value: integer `{}`, expected {}", token, width));
        std::uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec != std::errc() || ptr != token.data() + token.size() || v > max)
            return at(start, fmt::format("invalid value: integer `{}`, expected {}", token, width));
        lex_.skip_ws();
        return v;
    }
    Result<std::uint64_t> u64() { return unsigned_int(std::numeric_limits<std::uint64_t>::max(), "u64"); }
    Result<std::uint32_t> u32() {
        return static_cast<std::uint32_t>(VELMAR_TRY(unsigned_int(std::numeric_limits<std::uint32_t>::max(), "u32")));
    }

    Result<Platform> platform() {
        const std::size_t start = lex_.pos();
        if (kind() != Kind::String) return invalid_type("platform `windows` or `macos`");
        std::string s;
        (void)lex_.string(&s);
        lex_.skip_ws();
        if (s == "windows") return Platform::Windows;
        if (s == "macos") return Platform::Macos;
        return at(start, fmt::format("unknown variant `{}`, expected `windows` or `macos`", s));
    }

    bool null_here() {
        if (kind() != Kind::Null) return false;
        skip();
        return true;
    }

    // A list; with `counted`, its length is taken first so that the list is made at its size. With
    // `passes`, the text of each element read is done with (the records of a manifest).
    template <class T, class F>
    Result<std::vector<T>> list(F&& element, bool counted = false, bool passes = false) {
        if (kind() != Kind::Array) return invalid_type("a sequence");
        std::vector<T> out;
        if (counted) out.reserve(lex_.count_elements());
        lex_.advance();
        lex_.skip_ws();
        if (lex_.peek() == ']') {
            lex_.advance();
            lex_.skip_ws();
            return out;
        }
        for (;;) {
            if (passes) lex_.done_before(lex_.pos());
            out.push_back(VELMAR_TRY(element()));
            if (lex_.peek() == ',') {
                lex_.advance();
                lex_.skip_ws();
                continue;
            }
            lex_.advance();  // the closing bracket
            lex_.skip_ws();
            return out;
        }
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
        const std::size_t start = lex_.pos();
        if (kind() == Kind::Array) {
            const std::size_t count = lex_.count_elements();
            if (count > N || (!short_array_ok && count < N))
                return at(start, fmt::format("invalid length {}, expected struct {} with {} elements", count, name, N));
            lex_.advance();
            lex_.skip_ws();
            for (std::size_t i = 0; i < count; ++i) {
                VELMAR_CHECK(assign(i));
                lex_.advance();  // "," or the closing bracket
                lex_.skip_ws();
            }
            if (count == 0) {
                lex_.advance();
                lex_.skip_ws();
            }
            return {};
        }
        if (kind() != Kind::Object) return invalid_type(fmt::format("struct {}", name));
        bool seen[N] = {};
        lex_.advance();
        lex_.skip_ws();
        std::string key;
        while (lex_.peek() != '}') {
            const std::size_t key_offset = lex_.pos();
            (void)lex_.string(&key);
            lex_.skip_ws();
            lex_.advance();  // ':'
            lex_.skip_ws();
            std::size_t i = 0;
            while (i < N && fields[i].key != key) ++i;
            if (i == N) {
                skip();
            } else {
                if (seen[i]) return at(key_offset, fmt::format("duplicate field `{}`", key));
                seen[i] = true;
                VELMAR_CHECK(assign(i));
            }
            if (lex_.peek() == ',') {
                lex_.advance();
                lex_.skip_ws();
            }
        }
        const std::size_t end_offset = lex_.pos();
        lex_.advance();
        lex_.skip_ws();
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && fields[i].required) return at(end_offset, fmt::format("missing field `{}`", fields[i].key));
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
    Lexer lex_;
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
    VELMAR_CHECK(Lexer(bytes).check_document());
    return Reader(bytes).document();
}

Result<Manifest> parse_manifest_json_owned(std::string&& bytes) {
    std::string text = std::move(bytes);
    VELMAR_CHECK(Lexer(text).check_document());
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
