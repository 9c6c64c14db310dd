// Decoding of snapshot files: both record forms, skipped keys, and the
// message and position of every kind of fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "exchange/snapshot/snapshot_reader.hpp"
#include "exchange/snapshot/snapshot_stream.hpp"

namespace ipu_codegen::exchange {
namespace {

const std::string kHead = "{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [{\"phase\": 7, \"transfers\": [\n";
const std::string kTransfer =
    "{\"source\": 0, \"source_addresses\": [4096], \"destinations\": [{\"tile\": 1, \"address\": 8192}], "
    "\"words\": 16, \"width\": \"Word32\"}";
const std::string kTail = "\n]}]}\n";

// The one-transfer snapshot with one piece of its transfer (line 2) replaced.
std::string with_transfer(const std::string& from, const std::string& to) {
  std::string transfer = kTransfer;
  transfer.replace(transfer.find(from), from.size(), to);
  return kHead + transfer + kTail;
}

// The decoded form of kHead + kTransfer + kTail, which both record forms must reproduce exactly.
ExchangeScheduleSnapshot minimal() {
  ExchangeScheduleSnapshot s;
  s.schema_version = 3;
  s.tile_count = 4;
  s.phases.push_back({7, {{0, {4096}, {{1, 8192}}, 16, ExchangeItemWidth::Word32}}});
  return s;
}

// Turns a success into the word decoded, so a fault case that wrongly decodes fails with a
// readable mismatch instead of calling error() on a value.
std::string error_of(std::string_view text) {
  const SnapshotReadResult result = read_snapshot(text);
  if (result) return "decoded";
  return result.error().display();
}

TEST(SnapshotReader, ObjectAndArrayFormsDecodeAlike) {
  const auto object = read_snapshot(kHead + kTransfer + kTail);
  ASSERT_TRUE(object) << object.error().display();
  EXPECT_EQ(*object, minimal());

  // In array form, fields are positional in declared order: snapshot [schema_version, tile_count,
  // phases], phase [phase, transfers], transfer [source, source_addresses, destinations, words,
  // width], destination [tile, address].
  const auto array = read_snapshot(" [3, 4, [[7, [[0, [4096], [[1, 8192]], 16, \"Word32\"]]]]] ");
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(*array, minimal());

  // A destination as the array of tile 5 and address 4096, next to its object form.
  const auto mixed = read_snapshot(with_transfer("{\"tile\": 1, \"address\": 8192}", "[5, 4096], {\"address\": 4096, \"tile\": 5}"));
  ASSERT_TRUE(mixed) << mixed.error().display();
  const auto& destinations = mixed->phases[0].transfers[0].destinations;
  ASSERT_EQ(destinations.size(), 2u);
  EXPECT_EQ(destinations[0], (ExchangeScheduleDestination{5, 4096}));
  EXPECT_EQ(destinations[1], destinations[0]);
}

// Every transfer of a phase appends its lists to arrays shared with its
// neighbours: lists given in any field order, empty or long, must still land
// with their own transfer, and each phase keeps its own arrays.
TEST(SnapshotReader, ListsStayWithTheirTransferWhateverTheFieldOrder) {
  // The first phase gives transfers before phase and mixes three transfers: an object with an
  // unknown skip key, an array with no source addresses and the object width form, and an object
  // with no destinations. The second phase is in array form.
  const std::string text =
      "{\"schema_version\": 3, \"tile_count\": 4, \"phases\": ["
      "{\"transfers\": ["
      "{\"destinations\": [{\"tile\": 1, \"address\": 8}, [2, 16]], \"words\": 2, \"skip\": [9, 9],"
      " \"source_addresses\": [4, 12, 20], \"width\": \"Word32\", \"source\": 0},"
      "[3, [], [[0, 32]], 1, {\"Paired64\": null}],"
      "{\"width\": \"Word32\", \"source_addresses\": [40], \"source\": 2, \"words\": 5,"
      " \"destinations\": []}], \"phase\": 1},"
      "[2, [[1, [44, 48], [[3, 52]], 6, \"Word32\"]]]]}";
  const auto result = read_snapshot(text);
  ASSERT_TRUE(result) << result.error().display();

  ExchangeScheduleSnapshot expected;
  expected.schema_version = 3;
  expected.tile_count = 4;
  expected.phases.push_back({1,
                             {{0, {4, 12, 20}, {{1, 8}, {2, 16}}, 2, ExchangeItemWidth::Word32},
                              {3, {}, {{0, 32}}, 1, ExchangeItemWidth::Paired64},
                              {2, {40}, {}, 5, ExchangeItemWidth::Word32}}});
  expected.phases.push_back({2, {{1, {44, 48}, {{3, 52}}, 6, ExchangeItemWidth::Word32}}});
  EXPECT_EQ(*result, expected);
  // Checked one by one through the views, so a list that lands with a neighbour is reported
  // against the transfer it belongs to.
  const ExchangeScheduleTransfers& first = result->phases[0].transfers;
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], expected.phases[0].transfers[0]);
  EXPECT_TRUE(first[1].source_addresses.empty());
  EXPECT_EQ(first[1].destinations.size(), 1u);
  EXPECT_EQ(first[2].source_addresses.size(), 1u);
  EXPECT_TRUE(first[2].destinations.empty());
}

TEST(SnapshotReader, SkipsUnknownKeysWhateverTheirValue) {
  // The skipped value nests every JSON kind, including a words key inside a map that must not be
  // taken for the transfer's field; it is placed at every record level.
  const std::string comment = "\"comment\": {\"notes\": [1, -2.5e3, \"x\", null, true, [[{}]], {\"words\": \"no\"}]}";
  const std::string text =
      "{" + comment + ", \"schema_version\": 3, \"tile_count\": 4, \"phases\": [{\"phase\": 7, " + comment +
      ", \"transfers\": [{" + comment +
      ", \"source\": 0, \"source_addresses\": [4096], \"destinations\": [{\"tile\": 1, \"x\": \"\", \"address\": 8192}], "
      "\"words\": 16, \"width\": \"Word32\", \"extra\": false}]}], \"trailer\": [1, 2, 3]}";
  const auto result = read_snapshot(text);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, minimal());
}

TEST(SnapshotReader, AcceptsWidthObjectsEscapedKeysRangeLimitsAndEmptyLists) {
  // schema_version and tile_count sit at the u32 and u16 maxima, and the escaped key is compared
  // after unescaping, so it still sets tile_count.
  const auto result = read_snapshot(
      "{\"schema_version\": 4294967295, \"ti\\u006ce_count\": 65535, \"phases\": [{\"phase\": 0, \"transfers\": []},"
      " {\"phase\": 1, \"transfers\": [{\"source\": 65535, \"source_addresses\": [], \"destinations\": [],"
      " \"words\": 0, \"width\": {\"Paired64\": null}}]}]}");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->schema_version, 4294967295u);
  EXPECT_EQ(result->tile_count, 65535);
  ASSERT_EQ(result->phases.size(), 2u);
  EXPECT_TRUE(result->phases[0].transfers.empty());
  ASSERT_EQ(result->phases[1].transfers.size(), 1u);
  const ExchangeScheduleTransferView t = result->phases[1].transfers[0];
  EXPECT_EQ(t.source, 65535);
  EXPECT_TRUE(t.source_addresses.empty());
  EXPECT_TRUE(t.destinations.empty());
  EXPECT_EQ(t.width, ExchangeItemWidth::Paired64);

  // The string form of Paired64 must decode like the object form above.
  const auto paired = read_snapshot(with_transfer("\"Word32\"", "\"Paired64\""));
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->phases[0].transfers[0].width, ExchangeItemWidth::Paired64);
}

// A named input and the exact display text, message and place, that it must produce.
struct FaultCase {
  std::string name;
  std::string text;
  std::string message;
};

TEST(SnapshotReader, RecordFaultsNameTheFieldAndPlace) {
  const std::string destination = "{\"tile\": 1, \"address\": 8192}";
  // Most places point at the last byte of the offending scalar or key, at the opening bracket of a
  // map or sequence of the wrong type, at the closing bracket of a wrong-length array, and at the
  // record's closing brace for a missing field. For example, removing the 19 bytes of the width
  // field leaves the brace at column 102. With two fields absent, the first in declared order is
  // named.
  const std::vector<FaultCase> cases = {
      {"missing width", with_transfer(", \"width\": \"Word32\"", ""), "missing field `width` at line 2 column 102"},
      {"missing fields in declared order", "{\"phases\": [], \"comment\": 1}",
       "missing field `schema_version` at line 1 column 28"},
      {"missing second field", "{\"phases\": [], \"schema_version\": 3}",
       "missing field `tile_count` at line 1 column 35"},
      {"duplicate field", "{\"schema_version\": 3, \"schema_version\": 3, \"tile_count\": 4, \"phases\": []}",
       "duplicate field `schema_version` at line 1 column 38"},
      {"unknown variant", with_transfer("\"Word32\"", "\"Word64\""),
       "unknown variant `Word64`, expected `Word32` or `Paired64` at line 2 column 120"},
      {"unknown variant key", with_transfer("\"Word32\"", "{\"Word64\": null}"),
       "unknown variant `Word64`, expected `Word32` or `Paired64` at line 2 column 121"},
      {"width value not null", with_transfer("\"Word32\"", "{\"Word32\": 1}"),
       "invalid type: integer `1`, expected null at line 2 column 124"},
      {"width empty map", with_transfer("\"Word32\"", "{}"),
       "invalid value: empty map, expected enum ExchangeItemWidth at line 2 column 114"},
      {"width two keys", with_transfer("\"Word32\"", "{\"Word32\": null, \"Paired64\": null}"),
       "invalid value: map with more than one key, expected enum ExchangeItemWidth at line 2 column 139"},
      {"width number", with_transfer("\"Word32\"", "0"),
       "invalid type: integer `0`, expected enum ExchangeItemWidth at line 2 column 113"},
      {"string for u32", "{\"schema_version\": \"x\"}",
       "invalid type: string \"x\", expected u32 at line 1 column 22"},
      {"u16 range", "{\"schema_version\": 3, \"tile_count\": 70000}",
       "invalid value: integer `70000`, expected u16 at line 1 column 41"},
      {"u32 range", with_transfer("\"words\": 16", "\"words\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 2 column 109"},
      {"beyond 64 bits", with_transfer("\"words\": 16", "\"words\": 100000000000000000000"),
       "invalid value: integer `100000000000000000000`, expected u32 at line 2 column 120"},
      {"negative", with_transfer("[4096]", "[4096, -1]"),
       "invalid value: integer `-1`, expected u32 at line 2 column 43"},
      {"fraction", with_transfer("\"source\": 0", "\"source\": 1.5"),
       "invalid type: floating point `1.5`, expected u16 at line 2 column 14"},
      {"exponent", "{\"schema_version\": 3e0}",
       "invalid type: floating point `3e0`, expected u32 at line 1 column 22"},
      {"boolean", "{\"schema_version\": true}", "invalid type: boolean `true`, expected u32 at line 1 column 23"},
      {"null", "{\"schema_version\": null}", "invalid type: null, expected u32 at line 1 column 23"},
      {"map for number", "{\"schema_version\": {\"a\": 1}}", "invalid type: map, expected u32 at line 1 column 20"},
      {"sequence for number", "{\"schema_version\": [3]}",
       "invalid type: sequence, expected u32 at line 1 column 20"},
      {"map for list", "{\"schema_version\": 3, \"tile_count\": 4, \"phases\": {}}",
       "invalid type: map, expected a sequence at line 1 column 50"},
      {"destination too short", with_transfer(destination, "[5]"),
       "invalid length 1, expected struct ExchangeScheduleDestination with 2 elements at line 2 column 62"},
      {"destination too long", with_transfer(destination, "[5, 4096, [1, 2]]"),
       "invalid length 3, expected struct ExchangeScheduleDestination with 2 elements at line 2 column 76"},
      {"destination integer", with_transfer(destination, "5"),
       "invalid type: integer `5`, expected struct ExchangeScheduleDestination at line 2 column 60"},
      {"problem string", "{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [\"p\"]}",
       "invalid type: string \"p\", expected struct ExchangeScheduleProblem at line 1 column 53"},
      {"root integer", "  5\n", "invalid type: integer `5`, expected struct ExchangeScheduleSnapshot at line 1 column 3"},
      {"root empty array", "[]",
       "invalid length 0, expected struct ExchangeScheduleSnapshot with 3 elements at line 1 column 2"},
  };
  // Each case compares the whole display text, so message and position are checked together.
  for (const FaultCase& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.name;
}

TEST(SnapshotReader, TextFaultsNameTheirPlace) {
  const std::string valid = kHead + kTransfer + kTail;
  // End-of-input faults point one column past the last byte, column 9 for the 8-byte truncated
  // list, while a NUL is an ordinary byte that ends neither the text nor a value. Deep nesting
  // fails at column 134, the 128th bracket after the six bytes before them.
  const std::vector<FaultCase> cases = {
      {"empty input", "", "EOF while parsing a value at line 1 column 1"},
      {"whitespace only", " \n ", "EOF while parsing a value at line 2 column 2"},
      {"truncated object", "{\"schema_version\": 3,\n", "EOF while parsing an object at line 2 column 1"},
      {"truncated list", "{\"c\": [1", "EOF while parsing a list at line 1 column 9"},
      {"truncated string", "{\"schema", "EOF while parsing a string at line 1 column 9"},
      {"trailing value", valid + " x", "trailing characters at line 4 column 2"},
      {"trailing after NUL", valid + std::string("\0x", 2), "trailing characters at line 4 column 1"},
      {"NUL inside", std::string("{\"schema_version\": 3\0}", 22), "expected `,` or `}` at line 1 column 21"},
      {"missing comma", "{\"schema_version\": 3 \"tile_count\": 4}", "expected `,` or `}` at line 1 column 22"},
      {"bad token", "{\"comment\": x}", "expected value at line 1 column 13"},
      {"trailing comma", "{\"schema_version\": 3,}", "key must be a string at line 1 column 22"},
      {"bad escape", "{\"c\\q\": 1}", "invalid escape at line 1 column 5"},
      {"control character", "{\"c\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"invalid UTF-8 in skipped key", "{\"comm\xff" "ent\": 1}", "invalid UTF-8 byte sequence at line 1 column 7"},
      {"truncated UTF-8 in skipped value", "{\"c\": [\"\xc3(\"]}", "invalid UTF-8 byte sequence at line 1 column 10"},
      {"lone surrogate", "{\"c\": \"\\udc00\"}", "lone surrogate in hex escape at line 1 column 14"},
      {"deep nesting", "{\"c\": " + std::string(200, '['), "recursion limit exceeded at line 1 column 134"},
  };
  for (const FaultCase& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.name;
}

// A quoted value keeps its first 64 code points and ends in an ellipsis; the
// cut never splits an escape or a multi-byte character, and the position is
// still the value's last byte however long it was.
TEST(SnapshotReader, LongValuesAreCutInMessages) {
  // Columns count bytes, not code points: with 63 a's and two two-byte characters, the closing
  // quote lands at column 88, while the message keeps 64 code points, the 63 a's and one é, before
  // the ellipsis. An escape such as \n counts as one code point and is shown as written.
  const std::string a64(64, 'a');
  const std::string digits70 = "1" + std::string(69, '0');
  const std::vector<FaultCase> cases = {
      {"64 code points whole", with_transfer("\"Word32\"", "\"" + a64 + "\""),
       "unknown variant `" + a64 + "`, expected `Word32` or `Paired64` at line 2 column 178"},
      {"65 code points cut", with_transfer("\"Word32\"", "\"" + a64 + "b\""),
       "unknown variant `" + a64 + "\u2026`, expected `Word32` or `Paired64` at line 2 column 179"},
      {"escape at the cut", with_transfer("\"Word32\"", "\"" + a64.substr(1) + "\\n\\u0001x\""),
       "unknown variant `" + a64.substr(1) + "\\n\u2026`, expected `Word32` or `Paired64` at line 2 column 186"},
      {"two-byte character at the cut", "{\"schema_version\": \"" + a64.substr(1) + "\u00e9\u00e9\"}",
       "invalid type: string \"" + a64.substr(1) + "\u00e9\u2026\", expected u32 at line 1 column 88"},
      {"cut width key", with_transfer("\"Word32\"", "{\"" + a64 + "bc\": null}"),
       "unknown variant `" + a64 + "\u2026`, expected `Word32` or `Paired64` at line 2 column 181"},
      {"long integer", with_transfer("\"words\": 16", "\"words\": " + digits70),
       "invalid value: integer `" + digits70.substr(0, 64) + "\u2026`, expected u32 at line 2 column 169"},
      {"long fraction", "{\"schema_version\": 0." + std::string(100, '5') + "}",
       "invalid type: floating point `0." + std::string(62, '5') + "\u2026`, expected u32 at line 1 column 121"},
      // A key longer than every field name is unknown, and so is its value.
      {"long unknown key", "{\"schema_version" + std::string(1000, 'x') + "\": [1], \"schema_version\": true}",
       "invalid type: boolean `true`, expected u32 at line 1 column 1046"},
  };
  for (const FaultCase& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.name;
}

// A fault far past the first 8 KiB buffer keeps its line and column.
TEST(SnapshotReader, StreamsFilesAcrossBufferRefills) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string text = "{\"comment\": [";
  for (int i = 0; i < 5000; ++i) text += "12345,\n";
  text += "0], \"schema_version\": 3, \"tile_count\": -4, \"phases\": []}";
  std::fwrite(text.data(), 1, text.size(), file);
  std::rewind(file);
  const auto result = read_snapshot(file);
  std::fclose(file);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid value: integer `-4`, expected u16");
  EXPECT_EQ(result.error().line, 5001u);
  EXPECT_EQ(result.error().column, 41u);

  // The same valid text read through a file must decode as it does from a string.
  file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string valid = kHead + kTransfer + kTail;
  std::fwrite(valid.data(), 1, valid.size(), file);
  std::rewind(file);
  const auto decoded = read_snapshot(file);
  std::fclose(file);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(*decoded, minimal());
}

// Runs of string bytes and short integers are taken a buffer at a time, and
// handed over as views of the buffer when they end inside it: a file, whose
// 8 KiB buffer ends at every byte of the values in turn, must decode exactly
// like the same text held whole.
TEST(SnapshotReader, FilesAndTextsAgreeWhereverTheBufferEnds) {
  // Each tail brings a number, a string with escapes or a control byte, or a field list to the
  // boundary; some decode and some fault, and file and text must agree either way.
  const std::vector<std::string> tails = {
      "\"schema_version\": 3, \"tile_count\": 4, \"phases\": [{\"phase\": 123456789, \"transfers\": []}]}",
      "\"schema_version\": 4294967295, \"tile_count\": 65536}",
      "\"schema_version\": 4294967296}",
      "\"schema_version\": 1234567890.5}",
      "\"schema_version\": 12e1}",
      "\"schema_version\": 07}",
      "\"schema_version\": 0, \"tile_count\": 999999999}",
      "\"phases\": [[0, [[0, [0, 99], [[0, 0]], 0, \"Word32\"]]]], \"schema_version\": 0, \"tile_count\": 0}",
      "\"tile_count\": \"Word\u00e932\\n\"}",
      "\"tile_count\": [\"ab\tc\"]}",
  };
  const std::string head = "{\"pad\": \"";
  for (const std::string& tail : tails) {
    for (std::size_t end = 0; end < 48; ++end) {
      // The pad string closes `end` bytes before the buffer ends.
      const std::string text =
          head + std::string(SnapshotStream::kBufferSize - head.size() - 3 - end, 'p') + "\", " + tail;
      std::FILE* file = std::tmpfile();
      ASSERT_NE(file, nullptr);
      std::fwrite(text.data(), 1, text.size(), file);
      std::rewind(file);
      const auto from_file = read_snapshot(file);
      std::fclose(file);
      const auto from_text = read_snapshot(text);
      SCOPED_TRACE(tail + " with the buffer ending " + std::to_string(end) + " bytes in");
      // The outcomes must agree before either value or error is read.
      ASSERT_EQ(from_file.has_value(), from_text.has_value());
      if (from_text)
        EXPECT_EQ(*from_file, *from_text);
      else
        EXPECT_EQ(from_file.error().display(), from_text.error().display());
    }
  }
}

// Each phase and transfer is placed at its opening bracket, in object and
// array form alike; a reader asked for no places records none.
TEST(SnapshotReader, RecordsWherePhasesAndTransfersStart) {
  const std::string text = kHead + kTransfer + ",\n  [2, [4096], [[3, 8192]], 16, \"Word32\"]\n]}, [8, []]]}\n";
  SnapshotLocations locations;
  ASSERT_TRUE(read_snapshot(text, &locations));
  ASSERT_EQ(locations.phases.size(), 2u);
  EXPECT_EQ(locations.phase(0)->line, 1u);
  // find gives a 0-based offset and columns start at 1.
  EXPECT_EQ(locations.phase(0)->column, text.find("{\"phase\"") + 1);
  EXPECT_EQ(locations.transfer(0, 0)->line, 2u);
  EXPECT_EQ(locations.transfer(0, 0)->column, 1u);
  EXPECT_EQ(locations.transfer(0, 1)->line, 3u);
  EXPECT_EQ(locations.transfer(0, 1)->column, 3u);
  EXPECT_EQ(locations.phase(1)->line, 4u);
  EXPECT_EQ(locations.phase(1)->column, 5u);
  // An empty phase records no transfer place, and a phase past the last one yields none either.
  EXPECT_FALSE(locations.transfer(1, 0));
  EXPECT_FALSE(locations.transfer(2, 0));
}

// The steps between places come back exactly: on one line and across lines,
// with steps of one byte and of several, and past 32 bits.
TEST(SnapshotReader, TransferPlacesComeBackFromTheirSteps) {
  const std::vector<SnapshotLocations::LineColumn> places = {
      {1, 60}, {1, 61}, {1, 300}, {2, 1}, {2, 200000}, {9, 3}, {1ull << 40, 7}, {1ull << 40, (1ull << 33) + 5}};
  SnapshotLocations locations;
  locations.start_phase({1, 40});
  for (const auto& at : places) locations.start_transfer(at);
  // A second phase starts its own transfer list, so its first transfer is read back at index 0 of
  // phase 1.
  locations.start_phase({(1ull << 40) + 1, 1});
  locations.start_transfer({(1ull << 40) + 1, 9});
  for (std::size_t i = 0; i < places.size(); ++i) {
    EXPECT_EQ(locations.transfer(0, i)->line, places[i].line) << i;
    EXPECT_EQ(locations.transfer(0, i)->column, places[i].column) << i;
  }
  EXPECT_EQ(locations.transfer(1, 0)->column, 9u);
  // Asking past the last transfer of a phase yields nothing.
  EXPECT_FALSE(locations.transfer(0, places.size()));
}

// A missing field hints at an unknown key of its own record that is close
// to its name, and only then; the message itself never changes.
TEST(SnapshotReader, HintsAtAMisspeltKeyOfTheSameRecord) {
  struct Case {
    std::string from, to, hint;
  };
  // A hint points at the closing quote of the misspelt key: "source_address" spans columns 15 to
  // 30 and "word" columns 91 to 96.
  const std::vector<Case> cases = {
      {"\"source_addresses\"", "\"source_address\"",
       "unknown key `source_address` at line 2 column 30; did you mean `source_addresses`?"},
      {"\"words\"", "\"word\"", "unknown key `word` at line 2 column 96; did you mean `words`?"},
      // Too far from the name to be its misspelling.
      {"\"words\"", "\"count\"", ""},
  };
  for (const Case& c : cases) {
    SnapshotLocations locations;
    const auto read = read_snapshot(with_transfer(c.from, c.to), &locations);
    ASSERT_FALSE(read) << c.to;
    // The hint goes only into locations; the error itself stays the plain missing-field report.
    EXPECT_TRUE(read.error().message.starts_with("missing field")) << read.error().message;
    EXPECT_EQ(locations.hint, c.hint);
  }
  // An unknown key of another record (here the destination's) is no hint.
  std::string transfer = kTransfer;
  // Dropping the 13 bytes of the words field and adding a word key to the destination leaves words
  // missing while the near name sits in another record.
  transfer.replace(transfer.find("\"words\": 16, "), 13, "");
  transfer.replace(transfer.find("8192}"), 5, "8192, \"word\": 1}");
  SnapshotLocations locations;
  ASSERT_FALSE(read_snapshot(kHead + transfer + kTail, &locations));
  EXPECT_EQ(locations.hint, "");
}

}  // namespace
}  // namespace ipu_codegen::exchange
