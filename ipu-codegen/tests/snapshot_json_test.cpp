// The parser's word-at-a-time scan of plain string bytes against the byte
// by byte rule it stands for: every byte value, at every place in a word.
#include <gtest/gtest.h>

#include <string>

#include "exchange/snapshot/snapshot_json.hpp"

namespace ipu_codegen::exchange {
namespace {

TEST(SnapshotJson, PlainRunStopsWhereTheByteRuleStops) {
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    const bool plain = value >= 0x20 && value < 0x80 && c != '"' && c != '\\';
    for (std::size_t at = 0; at < 20; ++at) {
      // Bytes around the tested one that are plain but close to the stops.
      std::string text(at, ' ');
      for (std::size_t i = 0; i < at; ++i) text[i] = "!#[]~\x7f !"[i % 8];
      text += c;
      text += std::string(5, 'a');
      SCOPED_TRACE("byte " + std::to_string(value) + " at " + std::to_string(at));
      EXPECT_EQ(json_detail::plain_run(text), plain ? text.size() : at);
      // A stop byte just before the end of the text, or none at all.
      EXPECT_EQ(json_detail::plain_run(std::string_view(text).substr(0, at)), at);
    }
  }
  // A quote after a byte below 0x20 (which borrows) is not mistaken for the first stop.
  EXPECT_EQ(json_detail::plain_run(std::string("ab\x01\"cdefgh", 10)), 2u);
  EXPECT_EQ(json_detail::plain_run(std::string("abc\0\"defgh", 10)), 3u);
}

}  // namespace
}  // namespace ipu_codegen::exchange
