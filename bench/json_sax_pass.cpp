// The floor under the snapshot reader: one RapidJSON SAX pass with UTF-8
// validation over a file, through an 8 KiB buffer like corvane's own
// stream, with a handler that only counts values. The read rung of the
// benchmark ladder prints its time beside corvane's read and validation.
#include <cstdio>

#include <rapidjson/encodings.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>

namespace {

struct Counter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Counter> {
  unsigned long long values = 0;
  bool Default() {
    ++values;
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: json_sax_pass FILE\n");
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  char buffer[8192];
  rapidjson::FileReadStream stream(file, buffer, sizeof buffer);
  rapidjson::Reader reader;
  Counter counter;
  const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseValidateEncodingFlag>(stream, counter);
  std::fclose(file);
  if (!result) {
    std::fprintf(stderr, "parse error %d at offset %zu\n", static_cast<int>(result.Code()), result.Offset());
    return 1;
  }
  std::printf("%llu values\n", counter.values);
  return 0;
}
