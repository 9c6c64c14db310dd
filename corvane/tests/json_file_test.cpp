// The bounded reader of corvane's own JSON documents: files that are no
// files, too large or too deep are refused at once, with a position.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "input/json_file.hpp"

namespace corvane {
namespace {

std::string scratch_path(const char* name) { return ::testing::TempDir() + "corvane_json_file_" + name; }

TEST(JsonFile, RefusesWhatIsNoRegularFileOrTooLarge) {
  const std::string fifo = scratch_path("fifo");
  ::unlink(fifo.c_str());
  // Nothing ever writes to this pipe, so this case can only end if the reader refuses the pipe by
  // its type instead of waiting on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = scratch_path("sparse");
  {
    std::FILE* file = std::fopen(sparse.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // The file is sparse: its size of 2^30 (1073741824, the number in the expected message) is set
    // without writing data, so the size check has to refuse it before reading.
    ASSERT_EQ(::ftruncate(fileno(file), 1LL << 30), 0);
    std::fclose(file);
  }
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/dev/zero", "/dev/zero is a device, not a regular file"},
      {"/tmp", "/tmp is a directory, not a regular file"},
      {fifo, fifo + " is a pipe, not a regular file"},
      {sparse, sparse + " holds 1073741824 bytes, more than the 1000 this command reads"},
      {"/nonexistent/x", "open /nonexistent/x: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // Every case uses the same limit of 1000 bytes, and each must fail with exactly the message
    // listed.
    const auto text = read_bounded_file(c.path, 1000);
    ASSERT_FALSE(text.has_value()) << c.path;
    EXPECT_EQ(text.error(), c.message);
  }
  ::unlink(fifo.c_str());
  ::unlink(sparse.c_str());
}

TEST(JsonFile, ReadsARegularFileWhole) {
  const std::string path = scratch_path("small");
  std::ofstream(path, std::ios::binary) << "{\"a\": [1, 2]}\n";
  const auto text = read_bounded_file(path, 1000);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "{\"a\": [1, 2]}\n");
  // The same 14-byte file is refused under a limit of 5.
  EXPECT_FALSE(read_bounded_file(path, 5).has_value());
  ::unlink(path.c_str());
}

TEST(JsonFile, BoundsDepthWithoutRecursion) {
  rapidjson::Document document;
  // A million levels would overflow a recursive parser's stack.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  auto parsed = parse_bounded_json(deep, document);
  ASSERT_FALSE(parsed.has_value());
  // Column 65 is the 65th '[', the first level past the limit of 64.
  EXPECT_EQ(parsed.error(), "nesting deeper than 64 levels at line 1 column 65");

  const std::string at_limit = std::string(64, '[') + std::string(64, ']');
  // Exactly 64 levels parse, so the limit itself is allowed.
  EXPECT_TRUE(parse_bounded_json(at_limit, document).has_value());

  parsed = parse_bounded_json("{\n  \"a\": 1,\n  \"b\": x\n}", document);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "Invalid value. at line 3 column 8");

  parsed = parse_bounded_json("{} {}", document);
  ASSERT_FALSE(parsed.has_value());
  // The second `{` is at column 4, after `{}` and a space.
  EXPECT_EQ(parsed.error(), "The document root must not be followed by other values. at line 1 column 4");

  // The explicit length of 7 keeps the NUL inside the text instead of ending it there.
  parsed = parse_bounded_json(std::string_view("{\"a\":\0}", 7), document);
  EXPECT_FALSE(parsed.has_value());

  // The same Document still parses correctly after the earlier failed parses into it.
  ASSERT_TRUE(parse_bounded_json("{\"a\": [1, {\"b\": true}]}", document).has_value());
  EXPECT_TRUE(document["a"][1]["b"].GetBool());
}

}  // namespace
}  // namespace corvane
