/*
 * Checks the Thrift binary protocol code in three stages: cutting one whole message out of a byte
 * stream, reading its header and arguments, and writing replies. Inputs are built piece by piece
 * with ThriftMsg, so broken messages are as easy to make as valid ones, and failures are compared
 * by their full error text, which makes that wording part of the contract. Framing tests use
 * frame_from_bytes or drive ThriftFramer by hand, while most reader tests hand bytes straight to
 * ThriftReader and so reach input the framer would refuse. A last round trip passes a written
 * reply through framer and reader.
 */
#include "launcher/dovi/protocol.hpp"

#include <gtest/gtest.h>

#include "tests/support/dovi_fixtures.hpp"

namespace velmar::dovi {
namespace {

using velmar::testing::ThriftMsg;

// Gives two lowercase digits per byte, high half first, so 0x2e becomes "2e". The golden strings
// below are lowercase too, and the comparison is exact.
std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// ---- framing ---------------------------------------------------------------------------------

struct FrameCase {
    const char* label;
    ThriftMsg msg;
    std::string error;  // empty: frames whole
};

// Leaves the argument struct open: the caller adds fields and must end with stop(), unless a
// truncated message is wanted. The 1 is the sequence id.
ThriftMsg header(std::string_view name = "m") { return ThriftMsg().begin(name, 1); }

// Opens the given number of structs inside each other, closes each with its own STOP, then closes
// the argument struct with one more. That outer struct counts as a level too, so levels = 63 makes
// 64 in all.
ThriftMsg nested_structs(int levels) {
    ThriftMsg m = header();
    for (int i = 0; i < levels; ++i) m.field(kStruct, 1);
    for (int i = 0; i < levels; ++i) m.stop();
    return m.stop();
}

// The field itself is the first list, the loop adds levels - 1 lists of one element each, and the
// innermost is an empty i32 list. With levels = 2 that is a list holding one empty list. List
// headers carry no STOP, so a single stop() ends the body.
ThriftMsg nested_lists(int levels) {
    ThriftMsg m = header();
    m.field(kList, 1);
    for (int i = 1; i < levels; ++i) m.u8(kList).i32(1);
    m.u8(kI32).i32(0);
    return m.stop();
}

TEST(ThriftFraming, TableOfFrames) {
    std::vector<FrameCase> cases;
    cases.push_back({"name of 256 bytes", header(std::string(256, 'n')).stop(), ""});
    cases.push_back({"name of 257 bytes", header(std::string(257, 'n')).stop(), "thrift: method name length absurd: 257"});
    // Written by hand because the length must disagree with the data. The word has to be read as
    // unsigned: as a signed number it would be -1 and slip under an upper limit of 256.
    cases.push_back({"name length all ones", ThriftMsg().u8(0x80).u8(1).u8(0).u8(1).i32(0xFFFFFFFF),
                     "thrift: method name length absurd: 4294967295"});
    cases.push_back({"empty name", header("").stop(), ""});
    cases.push_back({"every scalar",
                     header()
                         .field(kBool, 1).u8(1)
                         .field(kByte, 2).u8(7)
                         .field(kI16, 3).i16(-2)
                         .field(kI32, 4).i32(5)
                         .field(kI64, 5).i32(0).i32(9)
                         .field(kDouble, 6).i32(0).i32(0)
                         .sfield(7, "text")
                         .stop(),
                     ""});
    // Each struct value ends with its own STOP, so "b" maps to an empty struct made of that one
    // byte. The last stop() closes the arguments.
    cases.push_back({"map of string to struct",
                     header().field(kMap, 1).u8(kString).u8(kStruct).i32(2)
                         .str("a").sfield(1, "x").stop()
                         .str("b").stop()
                         .stop(),
                     ""});
    cases.push_back({"set of i64", header().field(kSet, 1).u8(kI64).i32(2).i32(0).i32(1).i32(0).i32(2).stop(), ""});
    cases.push_back({"map of i32 to bool", header().field(kMap, 1).u8(kI32).u8(kBool).i32(1).i32(3).u8(1).stop(), ""});
    // Every inner list repeats its own element type and count, so the two elements may hold
    // different types: one string, then no bytes.
    cases.push_back({"list of lists", header().field(kList, 1).u8(kList).i32(2)
                                          .u8(kString).i32(1).str("q")
                                          .u8(kByte).i32(0)
                                          .stop(),
                     ""});
    // An element type is judged only when there is an element to read. Type 0 passes with count 0
    // and fails in the next case with count 1.
    cases.push_back({"empty list of type 0", header().field(kList, 1).u8(0).i32(0).stop(), ""});
    cases.push_back({"list of type 0 with one element", header().field(kList, 1).u8(0).i32(1).stop(),
                     "thrift: unknown field type 0"});
    cases.push_back({"field of type 5", header().field(5, 1).stop(), "thrift: unknown field type 5"});
    cases.push_back({"field of type 16", header().field(16, 1).stop(), "thrift: unknown field type 16"});
    cases.push_back({"map with an invalid value type", header().field(kMap, 1).u8(kI32).u8(1).i32(1).i32(0).stop(),
                     "thrift: unknown field type 1"});
    // Only the length word is present, so the refusal must come from the length alone, before any
    // string data is asked for.
    cases.push_back({"string longer than the limit", header().field(kString, 1).i32(16777217),
                     "thrift: string too long: 16777217"});
    // The argument struct is level one, so 63 more reach the limit of 64 exactly and the 64th
    // nested one goes over. The list cases below share the same count.
    cases.push_back({"structs 63 deep inside the body", nested_structs(63), ""});
    cases.push_back({"structs 64 deep inside the body", nested_structs(64), "thrift: nesting deeper than 64 levels"});
    cases.push_back({"lists 63 deep", nested_lists(63), ""});
    cases.push_back({"lists 64 deep", nested_lists(64), "thrift: nesting deeper than 64 levels"});
    // The size of fixed-width elements follows from the count, so the message is refused without
    // waiting for data: 4294967295 elements of 4 bytes are far over the cap. The product must not
    // wrap in 32 bits, or it would look small.
    cases.push_back({"huge count of fixed-width elements", header().field(kList, 1).u8(kI32).i32(0xFFFFFFFF),
                     "thrift: message too large: more than 16842752 bytes"});
    // 0x00400000 is 4194304 pairs of 16 bytes, which makes 67108864 bytes against a cap of
    // 16842752.
    cases.push_back({"huge map of fixed-width pairs", header().field(kMap, 1).u8(kI64).u8(kI64).i32(0x00400000),
                     "thrift: message too large: more than 16842752 bytes"});
    cases.push_back({"body cut short", header().sfield(1, "abc"), "end of stream"});
    // Strings have no fixed width, so this count is not turned into a size up front. The framer
    // takes elements one at a time and fails when the bytes run out after "a".
    cases.push_back({"huge count of strings, stream ends", header().field(kList, 1).u8(kString).i32(0xFFFFFFFF).str("a"),
                     "end of stream"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::size_t consumed = 0;
        auto r = frame_from_bytes(c.msg.bytes(), &consumed);
        if (c.error.empty()) {
            // The value is dereferenced below, so a failure here has to leave the test; the cases
            // after it then do not run.
            ASSERT_TRUE(r.ok()) << r.error().full();
            // The frame must be the input unchanged, with its header and final STOP, since the
            // reader parses the same bytes again.
            EXPECT_EQ(consumed, c.msg.bytes().size());
            EXPECT_EQ(*r, c.msg.bytes());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().full(), c.error);
        }
    }
}

TEST(ThriftFraming, StopsAtTheEndOfTheFirstMessage) {
    ThriftMsg first = header("first").sfield(1, "x").field(kList, 2).u8(kI16).i32(3).i16(1).i16(2).i16(3).stop();
    ThriftMsg second = header("second").stop();
    Bytes both = first.bytes();
    both.insert(both.end(), second.bytes().begin(), second.bytes().end());

    std::size_t consumed = 0;
    auto r = frame_from_bytes(both, &consumed);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(consumed, first.bytes().size());
    EXPECT_EQ(*r, first.bytes());
}

TEST(ThriftFraming, FramerAsksForExactCounts) {
    // The framer must never ask for bytes beyond the message: a reader feeding it exactly what it asks
    // leaves the following byte untouched.
    ThriftMsg m = header("abc").sfield(1, "hello").stop();
    ThriftFramer f;
    std::vector<std::size_t> asked;
    std::size_t pos = 0;
    while (!f.done()) {
        // need() is recorded before feed(), because feeding moves the framer on to its next
        // request. The position then advances by the recorded count.
        asked.push_back(f.need());
        ASSERT_TRUE(f.feed(std::span(m.bytes()).subspan(pos, f.need())).ok());
        pos += asked.back();
    }
    // In order: version word, name length, "abc", sequence id, field type, field id, string
    // length, "hello", STOP. They add up to 28, the whole message.
    EXPECT_EQ(asked, (std::vector<std::size_t>{4, 4, 3, 4, 1, 2, 4, 5, 1}));
}

TEST(ThriftFraming, StringOfExactlyTheLimitFrames) {
    // The accepted side of the string limit. It also shows that the message cap leaves room for
    // the header and field bytes around a string of the largest size.
    std::string big(kMaxStringBytes, 'z');
    ThriftMsg m = header().sfield(1, big).stop();
    auto r = frame_from_bytes(m.bytes());
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->size(), m.bytes().size());
}

TEST(ThriftFraming, TwoLargeStringsExceedTheMessageCap) {
    // Each string of 9437184 bytes is within the string limit, but together they make 18874368,
    // over the cap of 16842752. The cap therefore has to apply to the running total.
    std::string big(9 * 1024 * 1024, 'z');
    ThriftMsg m = header().sfield(1, big).sfield(2, big).stop();
    auto r = frame_from_bytes(m.bytes());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "thrift: message too large: more than 16842752 bytes");
}

// ---- reading ---------------------------------------------------------------------------------

TEST(ThriftReader, MessageBeginVersions) {
    // The first two bytes must be 0x80 0x01, the third is ignored (0x07 passes), and the fourth is
    // the message type, returned as it stands. The error prints all four bytes as one word.
    struct Case {
        std::uint8_t b[4];
        std::string error;
        std::uint8_t type;
    } cases[] = {
        {{0x80, 0x01, 0x00, 0x01}, "", 1},
        {{0x80, 0x01, 0x07, 0x01}, "", 1},
        {{0x80, 0x01, 0x00, 0x04}, "", 4},
        {{0x80, 0x02, 0x00, 0x01}, "thrift: bad protocol version: 0x80020001", 0},
        {{0x00, 0x00, 0x00, 0x01}, "thrift: bad protocol version: 0x00000001", 0},
        {{0xAB, 0xCD, 0xEF, 0x12}, "thrift: bad protocol version: 0xabcdef12", 0},
    };
    for (const auto& c : cases) {
        ThriftMsg m;
        m.u8(c.b[0]).u8(c.b[1]).u8(c.b[2]).u8(c.b[3]).str("connect").i32(-5).stop();
        ThriftReader r(m.bytes());
        auto mb = r.read_message_begin();
        if (c.error.empty()) {
            ASSERT_TRUE(mb.ok()) << mb.error().full();
            EXPECT_EQ(mb->name, "connect");
            EXPECT_EQ(mb->type, c.type);
            EXPECT_EQ(mb->seqid, -5);
            // Only the header is consumed: the cursor rests on the STOP byte, where an argument
            // reader would begin.
            EXPECT_EQ(r.cursor(), m.bytes().size() - 1);
        } else {
            ASSERT_FALSE(mb.ok());
            EXPECT_EQ(mb.error().full(), c.error);
        }
    }
}

TEST(ThriftReader, UnderrunNamesNeedCursorAndLength) {
    ThriftMsg m;
    // Type, id and length take 1 + 2 + 4 bytes, which puts the cursor at 7. The string claims 10
    // bytes but 3 remain, and len is the size of the whole buffer.
    m.u8(kString).i16(1).i32(10).raw("abc");
    ThriftReader r(m.bytes());
    auto a = read_connect_args(r);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().full(), "thrift: underrun: need 10 bytes at cursor 7 (len 10)");

    // A struct cut before its STOP.
    ThriftMsg cut;
    // The field takes 1 + 2 + 4 + 1 = 8 bytes, so what is missing is the next type byte. Having
    // found the wanted field does not excuse a missing STOP.
    cut.sfield(1, "k");
    ThriftReader r2(cut.bytes());
    auto b = read_string_field(r2, 1);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().full(), "thrift: underrun: need 1 bytes at cursor 8 (len 8)");

    ThriftMsg two;
    two.u8(kI16);
    ThriftReader r3(two.bytes());
    ASSERT_TRUE(r3.read_byte().ok());
    EXPECT_EQ(r3.read_i16().error().full(), "thrift: underrun: need 2 bytes at cursor 1 (len 1)");
}

TEST(ThriftReader, StringLengthWordIsUnsigned) {
    ThriftMsg m;
    // Read as signed, this length would be -1. The reader applies no string limit of its own here,
    // so the fault is reported as an underrun.
    m.i32(0xFFFFFFFF).raw("ab");
    ThriftReader r(m.bytes());
    EXPECT_EQ(r.read_string().error().full(), "thrift: underrun: need 4294967295 bytes at cursor 4 (len 6)");
}

TEST(ThriftReader, Utf8Validation) {
    // Text that stops inside a character is "incomplete"; a wrong byte makes it "invalid". The
    // byte count covers the part that was still well formed: F0 9F 98 followed by q gives 3, while
    // E2 followed by 28 gives 1.
    struct Case {
        std::string text;
        std::string why;
    } cases[] = {
        {"plain", ""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
        {"a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong
        {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xE2\x28\xA1", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
        {"x\xF0\x9F\x98q", "invalid utf-8 sequence of 3 bytes from index 1"},
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_error(c.text), c.why) << hex(Bytes(c.text.begin(), c.text.end()));
        ThriftMsg m;
        m.str(c.text);
        ThriftReader r(m.bytes());
        auto s = r.read_string();
        if (c.why.empty()) {
            ASSERT_TRUE(s.ok());
            EXPECT_EQ(*s, c.text);
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().full(), "thrift: invalid utf-8 string: " + c.why);
        }
    }
}

TEST(ThriftReader, ArgumentReaderRules) {
    // Missing fields keep defaults, a repeated field takes its last value, a known id with another
    // type is skipped, unknown scalars, strings and structs are skipped, bytes after STOP are ignored.
    ThriftMsg m;
    m.sfield(1, "first")
        .field(kI32, 2).i32(99)              // id 2 is a string: skipped
        .sfield(1, "second")
        .field(kStruct, 9).field(kStruct, 1).sfield(2, "deep").stop().field(kI64, 3).i32(0).i32(1).stop()
        .field(kDouble, 7).i32(0).i32(0)
        .field(kBool, 8).u8(1)
        .sfield(3, "not an int")              // id 3 is an i32: skipped
        .stop()
        .u8(0xEE);                            // trailing byte: not examined
    ThriftReader r(m.bytes());
    auto a = read_connect_args(r);
    ASSERT_TRUE(a.ok()) << a.error().full();
    EXPECT_EQ(a->arg1, "second");
    // Also shows that the "deep" string, which has id 2 inside the skipped struct, does not leak
    // into the outer arguments.
    EXPECT_EQ(a->arg2, "");
    EXPECT_EQ(a->instance_id, 0);
    EXPECT_EQ(a->arg4, "");
    EXPECT_EQ(r.cursor(), m.bytes().size() - 1);

    ThriftMsg t;
    t.sfield(1, "key").ifield(2, 4).ifield(3, -7).ifield(3, 8).stop();
    ThriftReader rt(t.bytes());
    auto w = read_game_token_window_args(rt);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->session_key, "key");
    EXPECT_EQ(w->arg2, 4);
    EXPECT_EQ(w->arg3, 8);

    ThriftMsg s;
    // Fields are matched by id and not by position: id 2 comes first here and still lands in
    // setting_key.
    s.sfield(2, "setting").sfield(1, "session").sfield(3, "x").stop();
    ThriftReader rs(s.bytes());
    auto g = read_settings_get_args(rs);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->session_key, "session");
    EXPECT_EQ(g->setting_key, "setting");
}

TEST(ThriftReader, ArgumentReadFailures) {
    struct Case {
        const char* label;
        ThriftMsg args;
        std::string error;
    };
    // The framer accepts lists, maps and sets, but skipping a field does not. The containers are
    // empty, so the type alone causes the failure. Skipped strings are still checked as UTF-8, and
    // a skipped struct applies the same rules to its own fields.
    std::vector<Case> cases;
    cases.push_back({"unknown list field", ThriftMsg().field(kList, 5).u8(kI32).i32(0).stop(),
                     "thrift: skip unsupported field type 15"});
    cases.push_back({"unknown map field", ThriftMsg().field(kMap, 5).u8(kI32).u8(kI32).i32(0).stop(),
                     "thrift: skip unsupported field type 13"});
    cases.push_back({"known id sent as a set", ThriftMsg().field(kSet, 1).u8(kI32).i32(0).stop(),
                     "thrift: skip unsupported field type 14"});
    cases.push_back({"invalid type byte", ThriftMsg().field(5, 1).stop(), "thrift: skip unsupported field type 5"});
    cases.push_back({"unknown string field not utf-8", ThriftMsg().sfield(6, "\xFE").stop(),
                     "thrift: invalid utf-8 string: invalid utf-8 sequence of 1 bytes from index 0"});
    cases.push_back({"list inside a skipped struct", ThriftMsg().field(kStruct, 6).field(kList, 1).u8(kI32).i32(0).stop().stop(),
                     "thrift: skip unsupported field type 15"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        ThriftReader r(c.args.bytes());
        auto a = read_connect_args(r);
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.error().full(), c.error);
    }
}

TEST(ThriftReader, SkipOfDeepStructsIsBounded) {
    // A hand-made frame deeper than any framed message: skipping fails instead of recursing.
    ThriftMsg m;
    // Id 1 is wanted as a string, so the struct is skipped as a mismatch. No STOP follows, so
    // without a depth limit the skip would go down 10000 levels before running out of bytes.
    for (int i = 0; i < 10000; ++i) m.field(kStruct, 1);
    ThriftReader r(m.bytes());
    auto a = read_string_field(r, 1);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().full(), "thrift: nesting deeper than 64 levels");
}

// ---- writing ---------------------------------------------------------------------------------

TEST(ThriftWriters, GoldenBytes) {
    struct Case {
        const char* label;
        Bytes out;
        std::string hex;
    };
    // Gives every case a fresh buffer, so its expected text starts at the message's first byte.
    auto make = [](auto fn) {
        Bytes b;
        fn(b);
        return b;
    };
    // The hex is split by message part: version and type, name length, name, sequence id, then
    // fields and STOP. A result is field 0, and a void reply has only the STOP. The error reply
    // puts a struct in field 1 with the code (2001 is 0x7d1) and text, hence its two closing
    // STOPs. An application exception is message type 3 with its text in field 1 and a code in
    // field 2.
    Case cases[] = {
        {"string reply",
         make([](Bytes& b) { write_string_reply(b, "doviVersion_get", 7, "1.2.0"); }),
         "80010002" "0000000f" "646f766956657273696f6e5f676574" "00000007" "0b0000" "00000005" "312e322e30" "00"},
        {"void reply",
         make([](Bytes& b) { write_void_reply(b, "settings_set", 1); }),
         "80010002" "0000000c" "73657474696e67735f736574" "00000001" "00"},
        {"bool reply false",
         make([](Bytes& b) { write_bool_reply(b, "doviMustUpdate_get", -1, false); }),
         "80010002" "00000012" "646f76694d7573745570646174655f676574" "ffffffff" "020000" "00" "00"},
        {"bool reply true",
         make([](Bytes& b) { write_bool_reply(b, "x", 2, true); }),
         "80010002" "00000001" "78" "00000002" "020000" "01" "00"},
        {"error reply",
         make([](Bytes& b) { write_error_reply(b, "auth_getGameToken", 3, 2001, "launcher session expired"); }),
         "80010002" "00000011" "617574685f67657447616d65546f6b656e" "00000003"
         "0c0001" "080001" "000007d1" "0b0002" "00000018" "6c61756e636865722073657373696f6e2065787069726564" "00" "00"},
        {"application exception",
         make([](Bytes& b) { write_application_exception(b, "foo", 9, "unknown method: foo"); }),
         "80010003" "00000003" "666f6f" "00000009"
         "0b0001" "00000013" "756e6b6e6f776e206d6574686f643a20666f6f" "080002" "00000006" "00"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.out), c.hex) << c.label;
}

TEST(ThriftWriters, RepliesReadBackThroughTheReader) {
    Bytes b;
    write_string_reply(b, "connect", 42, "K3y");
    auto framed = frame_from_bytes(b);
    ASSERT_TRUE(framed.ok());
    ThriftReader r(*framed);
    auto mb = r.read_message_begin();
    ASSERT_TRUE(mb.ok());
    EXPECT_EQ(mb->type, kReply);
    EXPECT_EQ(mb->seqid, 42);
    EXPECT_EQ(mb->name, "connect");
    // The header must be read first, as this starts at the cursor. Id 0 is where a reply keeps its
    // result.
    auto f0 = read_string_field(r, 0);
    ASSERT_TRUE(f0.ok());
    EXPECT_EQ(*f0, "K3y");
}

}  // namespace
}  // namespace velmar::dovi
