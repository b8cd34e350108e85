#pragma once
// The game client's wire format: strict Thrift binary messages, unframed on the TCP stream.
// Three pieces: the framer (finds where one message ends by walking its structure), the reader
// (parses a frame from memory, every read bounds-checked) and the reply writers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velmar::dovi {

using Bytes = std::vector<std::uint8_t>;

enum MessageType : std::uint8_t { kCall = 1, kReply = 2, kException = 3, kOneway = 4 };

enum TType : std::uint8_t {
    kStop = 0,
    kBool = 2,
    kByte = 3,
    kDouble = 4,
    kI16 = 6,
    kI32 = 8,
    kI64 = 10,
    kString = 11,
    kStruct = 12,
    kMap = 13,
    kSet = 14,
    kList = 15,
};

inline constexpr std::uint32_t kMaxNameBytes = 256;
inline constexpr std::uint32_t kMaxStringBytes = 16u * 1024 * 1024;
// A whole message may hold one maximal string plus its header and a few small fields.
inline constexpr std::size_t kMaxFrameBytes = kMaxStringBytes + 64 * 1024;
// Structs and containers inside one message, the body struct counting as the first level.
inline constexpr std::size_t kMaxNestingDepth = 64;
inline constexpr std::size_t kInitialBufferBytes = 256;

// The declared error of the game-token methods.
struct DoviError {
    std::int32_t code = 0;
    std::string message;
    bool operator==(const DoviError&) const = default;
};

// Walks one message's structure as its bytes arrive. The caller asks need() for the exact number
// of bytes to read next and hands them to feed(); it never asks for more than the message holds,
// so the next message stays in the stream. Nesting is tracked on an explicit stack, never on the
// call stack.
class ThriftFramer {
public:
    ThriftFramer();

    // Bytes the next feed() takes; 0 once the message is complete.
    std::size_t need() const { return need_; }
    bool done() const { return need_ == 0 && !failed_; }
    // Takes exactly need() bytes. A framing error leaves the framer unusable.
    Status feed(std::span<const std::uint8_t> bytes);
    // Zero-copy form of feed(): grows the frame by need() bytes for the caller to fill, then
    // commit() walks them.
    Result<std::span<std::uint8_t>> prepare();
    Status commit();

    // The message's bytes exactly as received, header included.
    Bytes& frame() { return frame_; }

private:
    enum class Step : std::uint8_t {
        Version, NameLen, Name, Seqid, FieldType, FieldId, Fixed, StringLen, StringBody,
        MapHeader, ListHeader, Bulk, Done
    };
    struct Level {
        bool is_struct;
        std::uint8_t key_type;    // containers only
        std::uint8_t value_type;  // containers only; for sets and lists the element type
        bool is_map;
        std::uint64_t remaining;  // container values still to walk (a map counts keys and values)
    };

    Status walk(const std::uint8_t* p, std::size_t n);
    Status fail(Error e);
    Status begin_value(std::uint8_t type);
    Status next_in_container();
    Status push(Level level);
    void expect(Step step, std::size_t n) { step_ = step; need_ = n; }

    Bytes frame_;
    std::vector<Level> stack_;
    Step step_ = Step::Version;
    std::size_t need_ = 4;
    std::uint8_t field_type_ = 0;
    std::uint64_t bulk_left_ = 0;
    bool failed_ = false;
};

// Frames one message out of bytes already in memory (tests and tools). Fails with
// "end of stream" when the bytes stop before the message does; consumed tells how many were used.
Result<Bytes> frame_from_bytes(std::span<const std::uint8_t> bytes, std::size_t* consumed = nullptr);

struct MessageBegin {
    std::string name;
    std::uint8_t type = 0;
    std::int32_t seqid = 0;
};

// A read-only view over one frame with a cursor.
class ThriftReader {
public:
    explicit ThriftReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t cursor() const { return cursor_; }

    Result<std::uint8_t> read_byte();
    Result<std::int16_t> read_i16();
    Result<std::int32_t> read_i32();
    Result<std::string> read_string();
    Result<MessageBegin> read_message_begin();
    Status skip_field(std::uint8_t type);

private:
    Status check(std::size_t need) const;
    Result<std::string_view> string_view_at_cursor();

    std::span<const std::uint8_t> bytes_;
    std::size_t cursor_ = 0;
};

// Argument records of the method shapes; absent fields keep these defaults.
struct ConnectArgs {
    std::string arg1;
    std::string arg2;
    std::int32_t instance_id = 0;
    std::string arg4;
};
struct SettingsGetArgs {
    std::string session_key;
    std::string setting_key;
};
struct SettingsSetArgs {
    std::string arg1;
    std::string arg2;
    std::string arg3;
};
struct GameTokenArgs {
    std::string session_key;
    std::int32_t arg2 = 0;
};
struct GameTokenWindowArgs {
    std::string session_key;
    std::int32_t arg2 = 0;
    std::int32_t arg3 = 0;
};

Result<ConnectArgs> read_connect_args(ThriftReader& reader);
Result<std::string> read_string_field(ThriftReader& reader, std::int16_t id);
Result<SettingsGetArgs> read_settings_get_args(ThriftReader& reader);
Result<SettingsSetArgs> read_settings_set_args(ThriftReader& reader);
Result<GameTokenArgs> read_game_token_args(ThriftReader& reader);
Result<GameTokenWindowArgs> read_game_token_window_args(ThriftReader& reader);

// Writers append one whole message; they cannot fail.
void write_message_begin(Bytes& out, std::string_view name, std::int32_t seqid, std::uint8_t type);
void write_string_reply(Bytes& out, std::string_view name, std::int32_t seqid, std::string_view text);
void write_bool_reply(Bytes& out, std::string_view name, std::int32_t seqid, bool value);
void write_void_reply(Bytes& out, std::string_view name, std::int32_t seqid);
void write_error_reply(Bytes& out, std::string_view name, std::int32_t seqid, std::int32_t code,
                       std::string_view message);
void write_application_exception(Bytes& out, std::string_view name, std::int32_t seqid, std::string_view message);

// Describes the first invalid UTF-8 sequence of text, or returns an empty string when it is valid.
std::string utf8_error(std::string_view text);

}  // namespace velmar::dovi
