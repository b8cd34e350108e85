/*
 * Finds message boundaries, decodes arguments and encodes replies for strict Thrift binary calls.
 * The framer is a state machine: each step names how many bytes it needs, and walking them chooses
 * the next step, with open structs and containers kept on a stack until the body struct closes. A
 * reader then parses the finished frame from its start, taking the message header first and the
 * argument struct second. The framer judges only structure and size; version, text encoding and
 * field types are checked by the reader. Reply writers append to a caller's buffer and share no
 * state with either.
 */
#include "launcher/dovi/protocol.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "common/text.hpp"

namespace velmar::dovi {
namespace {

// Big-endian: 00 00 01 02 gives 258. Each byte is widened to unsigned before its shift, since it
// would otherwise promote to a signed int, which cannot hold 0x80 shifted by 24.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

void put32(Bytes& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v >> 24));
    out.push_back(std::uint8_t(v >> 16));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

void put_bytes(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Width of a value whose encoding has a fixed size, 0 for the others.
std::size_t fixed_width(std::uint8_t type) {
    // The 0 doubles as a "not fixed" answer, which callers test as a condition, so a new
    // fixed-size type has to be listed here to be walked and skipped.
    switch (type) {
        case kBool:
        case kByte: return 1;
        case kI16: return 2;
        case kI32: return 4;
        case kDouble:
        case kI64: return 8;
        default: return 0;
    }
}

// Large runs of fixed-width container elements are read in pieces of this size.
constexpr std::size_t kBulkPiece = 64 * 1024;

Error too_deep() { return Error(fmt::format("thrift: nesting deeper than {} levels", kMaxNestingDepth)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Framing

ThriftFramer::ThriftFramer() { frame_.reserve(kInitialBufferBytes); }

Status ThriftFramer::push(Level level) {
    // Tested before the push, so level 64 is accepted and level 65 refused.
    if (stack_.size() >= kMaxNestingDepth) return too_deep();
    stack_.push_back(level);
    return {};
}

// Consumes nothing: it only sets the step that will read the value's first bytes. A struct has no
// header of its own, so its level is pushed here, while containers wait for their header.
Status ThriftFramer::begin_value(std::uint8_t type) {
    if (std::size_t w = fixed_width(type)) {
        expect(Step::Fixed, w);
        return {};
    }
    switch (type) {
        case kString: expect(Step::StringLen, 4); return {};
        case kStruct:
            if (auto st = push(Level{true, 0, 0, false, 0}); !st) return st;
            expect(Step::FieldType, 1);
            return {};
        // One byte each for key and value type, then a four-byte count; sets and lists have a
        // single type byte, hence 5.
        case kMap: expect(Step::MapHeader, 6); return {};
        case kSet:
        case kList: expect(Step::ListHeader, 5); return {};
        default: return Error(fmt::format("thrift: unknown field type {}", type));
    }
}

// Moves on after a value has been completed: to the next field of the enclosing struct, the next
// element of the enclosing container, or the end of the message.
Status ThriftFramer::next_in_container() {
    // Finishing a container also finishes a value of its parent, so the loop keeps popping
    // exhausted levels until one still has something to read.
    while (!stack_.empty()) {
        Level& top = stack_.back();
        if (top.is_struct) {
            expect(Step::FieldType, 1);
            return {};
        }
        if (top.remaining == 0) {
            stack_.pop_back();
            continue;
        }
        std::size_t kw = fixed_width(top.key_type);
        std::size_t vw = fixed_width(top.value_type);
        // A map qualifies only when keys and values both have a fixed width, and only at a pair
        // boundary. Three entries of i32 to i64 leave remaining at 6, so the run is 3 * (4 + 8) =
        // 36 bytes.
        bool bulk = top.is_map ? (kw && vw && top.remaining % 2 == 0) : vw != 0;
        if (bulk) {
            // Fixed-width elements need no walk: read them as one run, checked against the size cap.
            std::uint64_t total = top.is_map ? (top.remaining / 2) * (kw + vw) : top.remaining * vw;
            // A huge count is refused here, before its elements are read. The product fits 64
            // bits, as a count has 32 bits and a pair takes at most 16 bytes; the subtraction
            // cannot wrap because walk() never requests bytes beyond the cap.
            if (total > kMaxFrameBytes - frame_.size())
                return Error(fmt::format("thrift: message too large: more than {} bytes", kMaxFrameBytes));
            // Marks the container as used up, so the call made after the last piece pops it.
            top.remaining = 0;
            bulk_left_ = total;
            expect(Step::Bulk, std::min<std::uint64_t>(bulk_left_, kBulkPiece));
            return {};
        }
        std::uint8_t type = top.value_type;
        // Maps count keys and values together, so an even remainder means a key is next: two
        // entries run 4 key, 3 value, 2 key, 1 value.
        if (top.is_map && top.remaining % 2 == 0) type = top.key_type;
        // Must come before begin_value(), which may push a level and reallocate the stack, leaving
        // top dangling.
        --top.remaining;
        return begin_value(type);
    }
    // An empty stack means the body struct has closed; a need of 0 is what done() reports as
    // complete.
    expect(Step::Done, 0);
    return {};
}

// Makes the error permanent: with failed_ set, done() stays false and later feed(), prepare() and
// commit() calls are refused.
Status ThriftFramer::fail(Error e) {
    failed_ = true;
    need_ = 0;
    return e;
}

Status ThriftFramer::feed(std::span<const std::uint8_t> bytes) {
    if (failed_ || need_ == 0 || bytes.size() != need_) return fail(Error("thrift: framer fed out of step"));
    if (frame_.size() + bytes.size() > kMaxFrameBytes)
        return fail(Error(fmt::format("thrift: message too large: more than {} bytes", kMaxFrameBytes)));
    frame_.insert(frame_.end(), bytes.begin(), bytes.end());
    // The pointer is taken after the insert, which may have moved the buffer.
    return walk(frame_.data() + frame_.size() - bytes.size(), bytes.size());
}

// The span points into the frame, so it must be filled before anything else changes the frame, and
// each prepare() needs exactly one commit(). The growth needs no size check, because walk() has
// already tested the pending need against the cap.
Result<std::span<std::uint8_t>> ThriftFramer::prepare() {
    if (failed_ || need_ == 0) return fail(Error("thrift: framer fed out of step")).error();
    std::size_t old = frame_.size();
    frame_.resize(old + need_);
    return std::span<std::uint8_t>(frame_.data() + old, need_);
}

Status ThriftFramer::commit() {
    if (failed_ || need_ == 0 || frame_.size() < need_) return fail(Error("thrift: framer fed out of step"));
    return walk(frame_.data() + frame_.size() - need_, need_);
}

// Interprets the n bytes just taken according to the current step and sets the next one. The size
// test after the switch covers whichever step was chosen, so an oversized string is refused before
// memory is grown for it.
Status ThriftFramer::walk(const std::uint8_t* p, std::size_t n) {
    Status st;
    switch (step_) {
        case Step::Version: expect(Step::NameLen, 4); break;
        case Step::NameLen: {
            std::uint32_t len = be32(p);
            if (len > kMaxNameBytes) {
                st = Error(fmt::format("thrift: method name length absurd: {}", len));
                break;
            }
            // An empty name has no bytes to wait for, and a need of 0 would look like the end of
            // the message, so its step is left out. Empty strings below are treated the same way.
            if (len == 0)
                expect(Step::Seqid, 4);
            else
                expect(Step::Name, len);
            break;
        }
        case Step::Name: expect(Step::Seqid, 4); break;
        case Step::Seqid:
            // The argument or result struct follows the header without a type byte, so its level
            // is opened here.
            st = push(Level{true, 0, 0, false, 0});
            if (st) expect(Step::FieldType, 1);
            break;
        case Step::FieldType:
            if (p[0] == kStop) {
                // The top level is the struct being closed, since a field type is only expected
                // inside one. Its end counts as a completed value for whatever encloses it.
                stack_.pop_back();
                st = next_in_container();
            } else {
                field_type_ = p[0];
                expect(Step::FieldId, 2);
            }
            break;
        case Step::FieldId: st = begin_value(field_type_); break;
        case Step::Fixed:
        case Step::StringBody: st = next_in_container(); break;
        case Step::StringLen: {
            std::uint32_t len = be32(p);
            if (len > kMaxStringBytes) {
                st = Error(fmt::format("thrift: string too long: {}", len));
                break;
            }
            if (len == 0)
                st = next_in_container();
            else
                expect(Step::StringBody, len);
            break;
        }
        case Step::MapHeader:
            // Doubled in 64 bits: a count of 0x80000000 would wrap to 0 in 32. An empty container
            // is popped at once by next_in_container().
            st = push(Level{false, p[0], p[1], true, std::uint64_t(be32(p + 2)) * 2});
            if (st) st = next_in_container();
            break;
        case Step::ListHeader:
            st = push(Level{false, 0, p[0], false, be32(p + 1)});
            if (st) st = next_in_container();
            break;
        case Step::Bulk:
            bulk_left_ -= n;
            if (bulk_left_ == 0)
                st = next_in_container();
            else
                expect(Step::Bulk, std::min<std::uint64_t>(bulk_left_, kBulkPiece));
            break;
        case Step::Done: break;
    }
    if (!st) return fail(std::move(st).error());
    if (need_ != 0 && frame_.size() + need_ > kMaxFrameBytes)
        return fail(Error(fmt::format("thrift: message too large: more than {} bytes", kMaxFrameBytes)));
    return {};
}

Result<Bytes> frame_from_bytes(std::span<const std::uint8_t> bytes, std::size_t* consumed) {
    ThriftFramer framer;
    std::size_t pos = 0;
    while (!framer.done()) {
        std::size_t n = framer.need();
        // pos never passes the end, so the subtraction cannot wrap. On failure consumed is left
        // untouched.
        if (bytes.size() - pos < n) return Error("end of stream");
        if (auto st = framer.feed(bytes.subspan(pos, n)); !st) return std::move(st).error();
        pos += n;
    }
    if (consumed) *consumed = pos;
    return std::move(framer.frame());
}

// ---------------------------------------------------------------------------------------------
// Reading

std::string utf8_error(std::string_view text) {
    for (std::size_t i = 0, bad = 0; i < text.size();) {
        if (std::size_t n = utf8_sequence_at(text, i, bad); n != 0) {
            i += n;
            continue;
        }
        // A lead byte whose sequence runs to the end of the text is cut short, not wrong.
        const auto lead = static_cast<std::uint8_t>(text[i]);
        // Only 0xC2 to 0xF4 can start a multi-byte sequence; other bytes are invalid even at the
        // very end.
        if (lead >= 0xC2 && lead <= 0xF4 && i + bad == text.size())
            return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
    }
    return {};
}

Status ThriftReader::check(std::size_t need) const {
    // Comparing need with the size first keeps the subtraction from wrapping. With 10 bytes and
    // the cursor at 8, a need of 4 fails because 8 > 6.
    if (need > bytes_.size() || cursor_ > bytes_.size() - need)
        return Error(fmt::format("thrift: underrun: need {} bytes at cursor {} (len {})", need, cursor_, bytes_.size()));
    return {};
}

Result<std::uint8_t> ThriftReader::read_byte() {
    VELMAR_CHECK(check(1));
    return bytes_[cursor_++];
}

Result<std::int16_t> ThriftReader::read_i16() {
    VELMAR_CHECK(check(2));
    // Assembled unsigned, then reinterpreted: FF FE becomes 0xFFFE, which is -2.
    auto v = std::uint16_t((bytes_[cursor_] << 8) | bytes_[cursor_ + 1]);
    cursor_ += 2;
    return static_cast<std::int16_t>(v);
}

Result<std::int32_t> ThriftReader::read_i32() {
    VELMAR_CHECK(check(4));
    std::uint32_t v = be32(bytes_.data() + cursor_);
    cursor_ += 4;
    return static_cast<std::int32_t>(v);
}

// The view points into the frame and is valid only as long as those bytes are. A negative length
// turns into a huge unsigned one, which check() then compares with what is left.
Result<std::string_view> ThriftReader::string_view_at_cursor() {
    auto n = static_cast<std::uint32_t>(VELMAR_TRY(read_i32()));
    VELMAR_CHECK(check(n));
    std::string_view text(reinterpret_cast<const char*>(bytes_.data() + cursor_), n);
    if (std::string why = utf8_error(text); !why.empty()) return Error("thrift: invalid utf-8 string: " + why);
    cursor_ += n;
    return text;
}

Result<std::string> ThriftReader::read_string() {
    auto view = VELMAR_TRY(string_view_at_cursor());
    return std::string(view);
}

Result<MessageBegin> ThriftReader::read_message_begin() {
    auto v = static_cast<std::uint32_t>(VELMAR_TRY(read_i32()));
    // The upper half must be 0x8001 and the low byte is the message type, so 0x80010001 is a call.
    // The type is passed on unjudged; the server decides which ones it accepts.
    if ((v >> 16) != 0x8001) return Error(fmt::format("thrift: bad protocol version: 0x{:08x}", v));
    MessageBegin m;
    m.name = VELMAR_TRY(read_string());
    m.seqid = VELMAR_TRY(read_i32());
    m.type = static_cast<std::uint8_t>(v & 0xFF);
    return m;
}

// Skipped strings still have to be valid UTF-8. Maps, sets and lists give an error, although the
// framer can walk them.
Status ThriftReader::skip_field(std::uint8_t type) {
    if (type == kStop) return {};
    if (std::size_t w = fixed_width(type)) {
        VELMAR_CHECK(check(w));
        cursor_ += w;
        return {};
    }
    if (type == kString) {
        VELMAR_TRY(string_view_at_cursor());
        return {};
    }
    if (type != kStruct) return Error(fmt::format("thrift: skip unsupported field type {}", type));
    // Nested structs are skipped with a depth count instead of recursion.
    std::size_t depth = 1;
    while (depth > 0) {
        std::uint8_t t = VELMAR_TRY(read_byte());
        if (t == kStop) {
            --depth;
            continue;
        }
        VELMAR_TRY(read_i16());
        if (t == kStruct) {
            if (++depth > kMaxNestingDepth) return too_deep();
            continue;
        }
        VELMAR_CHECK(skip_field(t));  // a scalar or string: no further nesting
    }
    return {};
}

namespace {

using Slot = std::variant<std::string*, std::int32_t*>;
// The pointer type in the slot decides which wire type the field accepts: string or i32.
struct FieldSpec {
    std::int16_t id;
    Slot slot;
};

// Reads an argument struct: known (id, type) pairs fill their slot, a repeated field takes its last
// value, everything else is skipped.
Status read_fields(ThriftReader& reader, std::initializer_list<FieldSpec> fields) {
    for (;;) {
        std::uint8_t type = VELMAR_TRY(reader.read_byte());
        if (type == kStop) return {};
        std::int16_t id = VELMAR_TRY(reader.read_i16());
        bool taken = false;
        for (const auto& f : fields) {
            if (f.id != id) continue;
            if (auto* s = std::get_if<std::string*>(&f.slot); s && type == kString) {
                **s = VELMAR_TRY(reader.read_string());
                taken = true;
            } else if (auto* i = std::get_if<std::int32_t*>(&f.slot); i && type == kI32) {
                **i = VELMAR_TRY(reader.read_i32());
                taken = true;
            }
            // Ids are unique in a list, so the search ends at the match even if the type differs.
            // An instance_id sent as a string is then skipped and stays 0.
            break;
        }
        if (!taken) VELMAR_CHECK(reader.skip_field(type));
    }
}

}  // namespace

Result<ConnectArgs> read_connect_args(ThriftReader& reader) {
    ConnectArgs a;
    VELMAR_CHECK(read_fields(reader, {{1, &a.arg1}, {2, &a.arg2}, {3, &a.instance_id}, {4, &a.arg4}}));
    return a;
}

// A missing field and an empty one both come back as an empty string.
Result<std::string> read_string_field(ThriftReader& reader, std::int16_t id) {
    std::string s;
    VELMAR_CHECK(read_fields(reader, {{id, &s}}));
    return s;
}

Result<SettingsGetArgs> read_settings_get_args(ThriftReader& reader) {
    SettingsGetArgs a;
    VELMAR_CHECK(read_fields(reader, {{1, &a.session_key}, {2, &a.setting_key}}));
    return a;
}

Result<SettingsSetArgs> read_settings_set_args(ThriftReader& reader) {
    SettingsSetArgs a;
    VELMAR_CHECK(read_fields(reader, {{1, &a.arg1}, {2, &a.arg2}, {3, &a.arg3}}));
    return a;
}

Result<GameTokenArgs> read_game_token_args(ThriftReader& reader) {
    GameTokenArgs a;
    VELMAR_CHECK(read_fields(reader, {{1, &a.session_key}, {2, &a.arg2}}));
    return a;
}

Result<GameTokenWindowArgs> read_game_token_window_args(ThriftReader& reader) {
    GameTokenWindowArgs a;
    VELMAR_CHECK(read_fields(reader, {{1, &a.session_key}, {2, &a.arg2}, {3, &a.arg3}}));
    return a;
}

// ---------------------------------------------------------------------------------------------
// Writing

void write_message_begin(Bytes& out, std::string_view name, std::int32_t seqid, std::uint8_t type) {
    // The first two bytes are the version that read_message_begin() demands; the last of the four
    // carries the type.
    out.push_back(0x80);
    out.push_back(0x01);
    out.push_back(0x00);
    out.push_back(type);
    put32(out, static_cast<std::uint32_t>(name.size()));
    put_bytes(out, name);
    put32(out, static_cast<std::uint32_t>(seqid));
}

void write_string_reply(Bytes& out, std::string_view name, std::int32_t seqid, std::string_view text) {
    write_message_begin(out, name, seqid, kReply);
    // Thrift returns a method's value as field 0 of the result struct: type byte, then a two-byte
    // id.
    out.insert(out.end(), {kString, 0x00, 0x00});
    put32(out, static_cast<std::uint32_t>(text.size()));
    put_bytes(out, text);
    out.push_back(kStop);
}

void write_bool_reply(Bytes& out, std::string_view name, std::int32_t seqid, bool value) {
    write_message_begin(out, name, seqid, kReply);
    out.insert(out.end(), {kBool, 0x00, 0x00, std::uint8_t(value ? 1 : 0), kStop});
}

void write_void_reply(Bytes& out, std::string_view name, std::int32_t seqid) {
    write_message_begin(out, name, seqid, kReply);
    // A void result is a struct without fields, so the stop byte is the whole body.
    out.push_back(kStop);
}

void write_error_reply(Bytes& out, std::string_view name, std::int32_t seqid, std::int32_t code,
                       std::string_view message) {
    write_message_begin(out, name, seqid, kReply);
    // A declared error travels in an ordinary reply, as a struct in field 1 instead of the value
    // in field 0. Inside it, field 1 is the code and field 2 the message.
    out.insert(out.end(), {kStruct, 0x00, 0x01, kI32, 0x00, 0x01});
    put32(out, static_cast<std::uint32_t>(code));
    out.insert(out.end(), {kString, 0x00, 0x02});
    put32(out, static_cast<std::uint32_t>(message.size()));
    put_bytes(out, message);
    out.push_back(kStop);  // end of the error struct
    out.push_back(kStop);  // end of the result struct
}

void write_application_exception(Bytes& out, std::string_view name, std::int32_t seqid, std::string_view message) {
    write_message_begin(out, name, seqid, kException);
    // Here the body itself is the exception struct, with no result struct around it, so a single
    // stop byte ends the message.
    out.insert(out.end(), {kString, 0x00, 0x01});
    put32(out, static_cast<std::uint32_t>(message.size()));
    put_bytes(out, message);
    // Exception type 6 (internal error) for every exception we send.
    out.insert(out.end(), {kI32, 0x00, 0x02, 0x00, 0x00, 0x00, 0x06, kStop});
}

}  // namespace velmar::dovi
