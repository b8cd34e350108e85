/*
 * Checks the conversion between a Manifest in memory and its JSON text in both directions, along
 * with the object ids inside it. One manifest is held twice, as records and as exact text, and
 * writing, reading and writing again must join the two byte for byte. Text helpers produce a small
 * valid manifest with one place changed, so that a refusal can be tied to that change. Generated
 * manifests of tens of thousands of files drive the owned-text reader and the piecewise writer,
 * whose results are compared with those of the plain calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hash.hpp"
#include "common/manifest.hpp"

namespace {

using velmar::Manifest;
using velmar::parse_manifest_json;
using velmar::Platform;
using velmar::serialize_manifest;

// Well-formed ids: the prefix and 64 lower-case hex digits, 67 characters in all. They must stay
// above kGolden, which is built from them, because globals of one file are initialised from top to
// bottom.
const std::string kA = "b3:" + std::string(64, 'a');
const std::string kB = "b3:" + std::string(64, 'b');
const std::string kC = "b3:" + std::string(64, 'c');

// The writer's exact layout: 2-space indent, "[]" for empty lists, options left out, no final newline.
const std::string kGolden = R"({
  "version": "1.4.0",
  "createdAt": "2025-03-14T09:26:53Z",
  "platforms": [
    "windows",
    "macos"
  ],
  "chunkStoreBase": "https://cdn.example/store/",
  "totals": {
    "windows": {
      "bytes": 1048586,
      "files": 2
    },
    "macos": {
      "bytes": 10,
      "files": 1
    }
  },
  "blobs": [
    {
      "hash": ")" + kA + R"(",
      "size": 1048576,
      "chunks": [
        ")" + kB + R"(",
        ")" + kB + R"("
      ],
      "destinations": [
        {
          "platform": "windows",
          "path": "app/Vavur.exe",
          "mode": 33261
        }
      ]
    },
    {
      "hash": ")" + kB + R"(",
      "size": 10,
      "bundle": ")" + kC + R"(",
      "destinations": [
        {
          "platform": "windows",
          "path": "app/a \"q\" \\ é\n",
          "mode": 33188
        },
        {
          "platform": "macos",
          "path": "Vavur.app/Contents/Resources/a",
          "mode": 33188
        }
      ]
    },
    {
      "hash": ")" + kC + R"(",
      "size": 0,
      "chunks": [],
      "destinations": []
    }
  ],
  "bundles": [
    {
      "hash": ")" + kC + R"(",
      "size": 10,
      "members": [
        {
          "name": "a",
          "size": 10,
          "offset": 0
        },
        {
          "name": "empty",
          "size": 0,
          "offset": 10
        }
      ]
    }
  ]
})";

// The records that kGolden spells out as text. The two must be edited together, since the writer
// tests compare them in both directions.
Manifest golden_manifest() {
    Manifest m;
    m.version = "1.4.0";
    m.created_at = "2025-03-14T09:26:53Z";
    m.platforms = {Platform::Windows, Platform::Macos};
    m.chunk_store_base = "https://cdn.example/store/";
    // The same chunk stands in the list twice, so a reader or writer that merged repeated ids
    // would fail here.
    velmar::Blob big{kA, 1048576, std::vector<std::string>{kB, kB}, std::nullopt,
                     {{Platform::Windows, "app/Vavur.exe", 33261}}};
    // An unset chunk list leaves the key out of the text. The first path needs escapes for the
    // quotes, the backslash and the line feed, while the two bytes of é are written as they are.
    velmar::Blob small{kB, 10, std::nullopt, kC,
                       {{Platform::Windows, "app/a \"q\" \\ \xc3\xa9\n", 33188},
                        {Platform::Macos, "Vavur.app/Contents/Resources/a", 33188}}};
    // A chunk list that is set but empty is written as "[]", unlike the unset one above, so the
    // difference has to survive a round trip.
    velmar::Blob empty{kC, 0, std::vector<std::string>{}, std::nullopt, {}};
    m.blobs = {big, small, empty};
    // The second member starts at 10, where the 10 bytes of the first end; having no bytes itself,
    // it may begin at the very end of the bundle.
    m.bundles = {{kC, 10, {{"a", 10, 0}, {"empty", 0, 10}}}};
    // Must come after the blobs are in place. Windows gets 1048576 + 10 = 1048586 bytes in 2 files
    // and macOS 10 bytes in 1; the third blob has no destination and counts for neither.
    m.totals = velmar::compute_totals(m.blobs);
    return m;
}

TEST(ManifestWriter, WritesExactLayout) {
    auto text = serialize_manifest(golden_manifest());
    ASSERT_TRUE(text.ok()) << text.error().full();
    EXPECT_EQ(*text, kGolden);
}

// Comparing the records as well as the text matters: a field lost by both reader and writer would
// show in one of the two comparisons.
TEST(ManifestWriter, RoundTripIsByteExact) {
    auto parsed = parse_manifest_json(kGolden);
    ASSERT_TRUE(parsed.ok()) << parsed.error().full();
    EXPECT_EQ(*parsed, golden_manifest());
    auto again = serialize_manifest(*parsed);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, kGolden);
}

TEST(ManifestWriter, EmptyListsAndControlCharacters) {
    Manifest m;
    m.version = std::string("a\x01\x1f\t", 4);
    auto text = serialize_manifest(m);
    ASSERT_TRUE(text.ok());
    // Both platforms are written in the totals with zeros, although the list of platforms is
    // empty.
    EXPECT_EQ(*text, R"({
  "version": "a\u0001\u001f\t",
  "createdAt": "",
  "platforms": [],
  "chunkStoreBase": "",
  "totals": {
    "windows": {
      "bytes": 0,
      "files": 0
    },
    "macos": {
      "bytes": 0,
      "files": 0
    }
  },
  "blobs": [],
  "bundles": []
})");
    auto back = parse_manifest_json(*text);
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_EQ(*back, m);
}

// The byte 0xff occurs nowhere in UTF-8. The writer reports an error for it instead of handing out
// text that the reader would refuse.
TEST(ManifestWriter, RefusesTextThatIsNotUtf8) {
    Manifest m;
    m.version = "\xff";
    EXPECT_FALSE(serialize_manifest(m).ok());
}

// The text with the first occurrence of `from` replaced by `to`.
std::string swap_in(std::string text, const std::string& from, const std::string& to) {
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. If the text
    // to replace is missing, the test is marked as failed and the input comes back unchanged.
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A compact manifest with one hole to fill, so that each reader case changes a single thing.
std::string with_blob(const std::string& blob, const std::string& totals = R"({"windows":{"bytes":1,"files":1}})",
                      const std::string& tail = "") {
    // The blob and totals go in as raw JSON, and the tail lands behind the closing brace, which is
    // how the trailing-text cases are made. The one bundle is fixed at 5 bytes under kC, matching
    // the default of blob_with.
    return R"({"version":"1","createdAt":"t","platforms":["windows"],"chunkStoreBase":"u","totals":)" + totals +
           R"(,"blobs":[)" + blob + R"(],"bundles":[{"hash":")" + kC +
           R"(","size":5,"members":[{"name":"n","size":5,"offset":0}]}]})" + tail;
}
std::string dest(const std::string& platform = "windows", const std::string& mode = "33188") {
    // The mode is put in without quotes. The default text also serves as a search key when a case
    // swaps the whole destination for another, so it has to match what blob_with embeds.
    return R"({"platform":")" + platform + R"(","path":"app/x","mode":)" + mode + "}";
}
std::string blob_with(const std::string& size = "5", const std::string& extra = R"(,"bundle":")" + kC + "\"") {
    // The size is pasted in unquoted, so a case can pass more than a number: 5,"size":5 makes a
    // duplicate key. Text given as extra has to begin with its own comma, or be empty.
    return R"({"hash":")" + kA + R"(","size":)" + size + extra + R"(,"destinations":[)" + dest() + "]}";
}

TEST(ManifestReader, AcceptsEquivalentForms) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"plain", with_blob(blob_with())},
        {"unknown keys at every level",
         swap_in(with_blob(R"({"x":[1,{"y":null}],"hash":")" + kA + R"(","size":5,"bundle":")" + kC +
                   R"(","destinations":[{"platform":"windows","extra":1,"path":"app/x","mode":33188}]})",
                   R"({"windows":{"bytes":1,"files":1,"z":2}})", ""),
                 R"({"version")", R"({"other":{"version":"9"},"version")")},
        {"null chunks", with_blob(blob_with("5", R"(,"chunks":null,"bundle":")" + kC + "\""))},
        {"array forms",
         R"(["1","t",["windows"],"u",[[1,1]],[[")" + kA + R"(",5,null,")" + kC + R"(",[["windows","app/x",33188]]]],[[")" +
             kC + R"(",5,[["n",5,0]]]]])"},
        {"trailing white space", with_blob(blob_with(), R"({"windows":{"bytes":1,"files":1}})", " \r\n\t\n")},
        {"escaped key", swap_in(with_blob(blob_with()), R"("createdAt")", R"("created\u0041t")")},
    };
    auto expected = parse_manifest_json(cases[0].text);
    ASSERT_TRUE(expected.ok()) << expected.error().full();
    // The reference is checked by itself first; otherwise the loop would only prove that the forms
    // agree with each other, even if they were all read wrongly.
    EXPECT_EQ(expected->blobs.at(0).bundle, kC);
    EXPECT_FALSE(expected->blobs.at(0).chunks.has_value());
    EXPECT_EQ(expected->totals.windows.bytes, 1u);
    for (const auto& c : cases) {
        auto m = parse_manifest_json(c.text);
        ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().full();
        EXPECT_EQ(*m, *expected) << c.name;
    }
}

TEST(ManifestReader, TotalsDefaultToZeros) {
    // An empty object, an empty array, an object naming only the other platform, and explicit
    // zeros all give the same Windows totals. Leaving a member out is allowed, whereas a null in
    // its place is refused in the broken-input cases.
    const std::string forms[] = {"{}", "[]", R"({"macos":{"bytes":3,"files":1}})", "[[0,0]]"};
    for (const auto& t : forms) {
        auto m = parse_manifest_json(with_blob(blob_with(), t));
        ASSERT_TRUE(m.ok()) << t << ": " << m.error().full();
        EXPECT_EQ(m->totals.windows, velmar::PlatformTotals{}) << t;
    }
}

TEST(ManifestReader, RefusesBrokenInput) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // expected start of the description
    };
    // The right length and prefix, but with upper-case hex digits, which the reader does not take
    // as an id.
    const std::string upper = "b3:" + std::string(64, 'A');
    // The numbers sit just past their limits: 4294967296 is 2^32, one more than a 32-bit mode
    // holds, and 18446744073709551616 is 2^64. A blob written as an array needs 5 elements and a
    // destination 3, so 4 is too short for one and too long for the other. Cutting the text at 40
    // bytes ends it inside the key "platforms". The tail with a NUL is given its length of 5, as a
    // plain literal would end before it.
    const Case cases[] = {
        {"missing size", with_blob(R"({"hash":")" + kA + R"(","destinations":[]})"), "missing field `size` at line 1"},
        {"missing mode", swap_in(with_blob(blob_with()), R"(,"mode":33188)", ""), "missing field `mode`"},
        {"missing offset", swap_in(with_blob(blob_with()), R"(,"offset":0)", ""), "missing field `offset`"},
        {"duplicate size", with_blob(blob_with("5,\"size\":5")), "duplicate field `size`"},
        {"duplicate top-level key", swap_in(with_blob(blob_with()), R"("createdAt":"t")", R"("createdAt":"t","createdAt":"t")"),
         "duplicate field `createdAt`"},
        {"platform case", swap_in(with_blob(blob_with()), R"("platform":"windows")", R"("platform":"Windows")"),
         "unknown variant `Windows`"},
        {"mode too wide", swap_in(with_blob(blob_with()), "33188", "4294967296"), "invalid value: integer `4294967296`"},
        {"negative size", with_blob(blob_with("-5")), "invalid value: integer `-5`"},
        {"fractional size", with_blob(blob_with("1.0")), "invalid type: floating point `1.0`"},
        {"exponent size", with_blob(blob_with("5e0")), "invalid type: floating point `5e0`"},
        {"size past 64 bits", with_blob(blob_with("18446744073709551616")), "invalid value: integer"},
        {"size as text", with_blob(blob_with("\"5\"")), "invalid type: string \"5\""},
        {"null totals member", with_blob(blob_with(), R"({"windows":null})"), "invalid type: null"},
        {"null destinations", with_blob(R"({"hash":")" + kA + R"(","size":5,"destinations":null})"), "invalid type: null"},
        {"short array record", with_blob(R"([")" + kA + R"(",5,null,null])"), "invalid length 4"},
        {"long array record", swap_in(with_blob(blob_with()), dest(), R"(["windows","app/x",1,2])"), "invalid length 4"},
        {"long totals array", with_blob(blob_with(), "[[0,0],[0,0],[0,0]]"), "invalid length 3"},
        {"second value", with_blob(blob_with(), R"({"windows":{"bytes":1,"files":1}})", " {}"), "trailing characters"},
        {"other trailing text", with_blob(blob_with(), R"({"windows":{"bytes":1,"files":1}})", "x"), "trailing characters"},
        {"NUL and junk after it", with_blob(blob_with(), R"({"windows":{"bytes":1,"files":1}})", std::string("\0junk", 5)),
         "trailing characters"},
        {"byte-order mark", "\xef\xbb\xbf" + with_blob(blob_with()), "expected value at line 1 column 1"},
        {"upper-case id", swap_in(with_blob(blob_with()), kA, upper), "invalid value: string \"" + upper},
        {"id with a path in it", with_blob(blob_with("5", R"(,"bundle":"b3:../../../x")")), "invalid value: string"},
        {"doubled prefix", with_blob(blob_with("5", R"(,"chunks":["b3:)" + kB + R"("])")), "invalid value: string"},
        {"empty input", "", "EOF while parsing a value at line 1 column 0"},
        {"truncated", with_blob(blob_with()).substr(0, 40), "EOF while parsing"},
        {"raw control character", swap_in(with_blob(blob_with()), "app/x", "app/\x01"), "control character"},
        {"invalid UTF-8", swap_in(with_blob(blob_with()), "app/x", "app/\xc3"), "invalid unicode code point"},
        {"lone surrogate", swap_in(with_blob(blob_with()), "app/x", "app/\\ud800"), "unexpected end of hex escape"},
        {"leading zero", with_blob(blob_with("05")), "invalid number"},
        {"top-level list", "[]", "invalid length 0, expected struct Manifest"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest_json(c.text);
        ASSERT_FALSE(m.ok()) << c.name;
        // Searching backwards from position 0 can match only at the start, so this is a test for a
        // prefix; the rest of the message, such as the place, is left open.
        EXPECT_EQ(m.error().message().rfind(c.error, 0), 0u) << c.name << ": " << m.error().message();
    }
}

TEST(ManifestReader, ReportsLineAndColumn) {
    auto m = parse_manifest_json("{\n  \"version\": 1\n}");
    ASSERT_FALSE(m.ok());
    // In the second line two spaces, nine characters of quoted key, a colon and a space come
    // before the 1, which makes it column 14, counted from 1.
    EXPECT_EQ(m.error().message(), "invalid type: integer `1`, expected a string at line 2 column 14");
}

TEST(ManifestReader, NestingLimit) {
    // The manifest itself is level 1; an unknown key's value may go down to level 127 and no further.
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // With the manifest as level 1, 126 nested arrays take levels 2 to 127 and just fit. Skipped
    // values count towards the limit too.
    auto ok = parse_manifest_json(swap_in(with_blob(blob_with()), R"({"version")", R"({"x":)" + nested(126) + R"(,"version")"));
    EXPECT_TRUE(ok.ok()) << ok.error().full();
    // One array more reaches level 128, which has to end in an error even though the value would
    // be thrown away.
    auto deep = parse_manifest_json(swap_in(with_blob(blob_with()), R"({"version")", R"({"x":)" + nested(127) + R"(,"version")"));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message().rfind("recursion limit exceeded", 0), 0u) << deep.error().message();
}

TEST(ManifestReader, ExtraKeysVanishFromTheWrittenForm) {
    auto m = parse_manifest_json(with_blob(R"({"hash":")" + kA + R"(","size":5,"chunks":null,"bundle":")" + kC +
                                           R"(","destinations":[{"platform":"windows","path":"app/x","mode":33188,"z":1}]})"));
    ASSERT_TRUE(m.ok()) << m.error().full();
    auto text = serialize_manifest(*m);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->find("\"z\""), std::string::npos);
    // The search is case-sensitive, so the key "chunkStoreBase", still present in the text, does
    // not match.
    EXPECT_EQ(text->find("chunks"), std::string::npos);
    EXPECT_EQ(text->find("null"), std::string::npos);
    EXPECT_EQ(text->back(), '}');
}

TEST(ObjectIds, UpperCaseNeverMatchesComputed) {
    std::string id = velmar::object_id_of(std::string("abc"));
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-casing also changed the prefix; putting it back leaves the hex digits as the only
    // difference, so the refusal below is about them.
    upper.replace(0, 3, "b3:");
    EXPECT_NE(id, upper);
    EXPECT_TRUE(velmar::is_object_id(id));
    EXPECT_FALSE(velmar::is_object_id(upper));
}

}  // namespace

namespace {

// A release of many small files, as kitpress writes one.
Manifest many_files(std::size_t n) {
    Manifest m;
    m.version = "2.0.0";
    m.created_at = "2025-03-14T09:26:53Z";
    m.platforms = {Platform::Windows, Platform::Macos};
    m.chunk_store_base = "https://cdn.example/store/";
    velmar::Bundle bundle;
    bundle.hash = kC;
    for (std::size_t i = 0; i < n; ++i) {
        // Spreads the files over 40 directories: number 41 becomes content/d1/f41.bin. The running
        // number keeps each path, and with it the id computed from the path, distinct.
        const std::string rel = "content/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin";
        velmar::Blob b;
        b.hash = velmar::object_id_of(rel);
        b.size = 100 + i % 700;
        b.bundle = kC;
        b.destinations = {{Platform::Windows, "app/" + rel, 33188}, {Platform::Macos, "Vavur.app/Contents/Resources/" + rel, 33188}};
        // The bundle size so far is this member's offset, so it must be read before the size is
        // added. The first three files have 100, 101 and 102 bytes and start at 0, 100 and 201.
        bundle.members.push_back({rel, b.size, bundle.size});
        bundle.size += b.size;
        // The blob is moved away here, so its size has to be used before this line.
        m.blobs.push_back(std::move(b));
    }
    // The bundle is copied in once the loop has filled it; members added later would not reach the
    // manifest.
    m.bundles = {bundle};
    m.totals = velmar::compute_totals(m.blobs);
    return m;
}

}  // namespace

// A text handed over whole is read to the same records, and a fault late in it is placed at the same line
// and column, although the text read before it has been given back by then.
TEST(ManifestReader, AnOwnedTextReadsTheSameAndPlacesFaultsTheSame) {
    const Manifest m = many_files(30'000);
    const std::string text = *serialize_manifest(m);
    // Guards the test itself: with a smaller text little or nothing might have been given back
    // before the faults, and the comparison would prove less.
    ASSERT_GT(text.size(), 8u << 20);  // several MiB are given back on the way
    // Passes a copy, because the text is still needed to build the two broken versions.
    auto owned = velmar::parse_manifest_json_owned(std::string(text));
    ASSERT_TRUE(owned.ok()) << owned.error().full();
    EXPECT_TRUE(*owned == m);

    // The size of the last blob but one left out, and a key twice in the last bundle member.
    std::string broken = text;
    // The backward search starts at the "bundles" key, so it finds the last hash in the blobs list
    // and not one of a bundle. The closing quote in the pattern keeps it from matching the
    // "bundle" key of a blob.
    const auto last_blob = broken.rfind("\"hash\": \"b3:", broken.find("\"bundles\""));
    const auto size_at = broken.find("\"size\": ", last_blob);
    // Removes the text up to and including the line feed, with the comma, so the JSON stays well
    // formed and only the field is missing.
    broken.erase(size_at, broken.find('\n', size_at) - size_at + 1);
    std::string twice = text;
    const auto offset_at = twice.rfind("\"offset\": ");
    twice.insert(offset_at, "\"name\": \"again\",\n          ");
    for (const std::string* doc : {&broken, &twice}) {
        auto plain = parse_manifest_json(*doc);
        auto given = velmar::parse_manifest_json_owned(std::string(*doc));
        ASSERT_FALSE(plain.ok());
        ASSERT_FALSE(given.ok());
        EXPECT_EQ(given.error().full(), plain.error().full());
        // Without this, two messages that both lacked a place would count as equal.
        EXPECT_NE(plain.error().full().find(" at line "), std::string::npos) << plain.error().full();
    }
}

// An id lies in the record itself; any text, a longer one too, keeps its bytes through copies and moves.
TEST(ObjectIds, HoldAnyTextAndReadAsText) {
    // Longer than the 72 bytes of the record, so this text cannot lie inside it as an ordinary id
    // does.
    const std::string longer(200, 'x');
    for (const std::string& text : {kA, std::string(), std::string("b3:ab"), longer}) {
        velmar::ObjectId id(text);
        EXPECT_EQ(id, text);
        EXPECT_EQ(id.size(), text.size());
        velmar::ObjectId copy = id;
        velmar::ObjectId moved = std::move(copy);
        EXPECT_EQ(moved, id);
        // Assigning an ordinary id and then the first text again takes the same object through
        // changes of length, for the long text from 200 characters to 67 and back.
        moved = velmar::ObjectId(kB);
        EXPECT_EQ(moved, kB);
        moved = id;
        EXPECT_EQ(std::string(moved), text);
        EXPECT_EQ(fmt::format("<{}>", moved), "<" + text + ">");
    }
    // Pins the size of the record: the 67 characters of an id leave 5 bytes over. A change to the
    // layout that makes each id larger fails here.
    EXPECT_EQ(sizeof(velmar::ObjectId), 72u);
    EXPECT_EQ(velmar::ObjectId(kA).substr(3, 2), "aa");
    EXPECT_LT(velmar::ObjectId(kA), velmar::ObjectId(kB));
}

// Handed out in pieces, the text is the writer's own; a sink that fails ends the writing with its error.
TEST(ManifestWriter, InPiecesTheTextIsTheSame) {
    const Manifest m = many_files(20'000);
    std::string joined;
    std::size_t pieces = 0;
    // The sink appends each piece during the call, so it does not depend on the view staying valid
    // afterwards. An empty Status means success and lets the writing go on.
    ASSERT_TRUE(velmar::write_manifest_text(m, [&](std::string_view piece) -> velmar::Status {
                    joined += piece;
                    ++pieces;
                    return {};
                }).ok());
    EXPECT_EQ(joined, *serialize_manifest(m));
    // Shows that the text really came in parts; a writer that handed it over in one call would
    // pass the comparison above.
    EXPECT_GT(pieces, 2u);
    std::size_t calls = 0;
    auto failed = velmar::write_manifest_text(m, [&](std::string_view) -> velmar::Status {
        ++calls;
        return velmar::Error("No space left on device");
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().full(), "No space left on device");
    // One call means that nothing more was offered to the sink after its first failure.
    EXPECT_EQ(calls, 1u);
}
