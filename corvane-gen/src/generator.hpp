// The synthetic snapshot generator: from a seed and a few settings it writes
// schema-3 snapshots whose phases mix the transfer patterns a compiler meets.
// It knows only the snapshot format, none of the scheduling libraries, and
// every choice comes from its own integer random source, so one seed gives
// the same bytes on every machine.
#pragma once

#include <cstdint>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_gen {

enum class Pattern { PointToPoint, AllToAll, Broadcast, Paired, Repeat, Hazard, RandomP2P };

struct PatternName {
  std::string_view name;
  Pattern pattern;
};

inline constexpr PatternName kPatternNames[] = {
    {"point-to-point", Pattern::PointToPoint}, {"all-to-all", Pattern::AllToAll}, {"broadcast", Pattern::Broadcast},
    {"paired", Pattern::Paired},               {"repeat", Pattern::Repeat},       {"hazard", Pattern::Hazard},
    {"random-p2p", Pattern::RandomP2P},
};

// The patterns a name that stands for several expands to. "mixed" keeps its
// original six so that its snapshots stay byte for byte what they were;
// "random-mixed" is the same rotation with random pairs in place of the
// point-to-point shifts.
struct PatternGroup {
  std::string_view name;
  std::array<Pattern, 6> patterns;
};

inline constexpr PatternGroup kPatternGroups[] = {
    {"mixed",
     {{Pattern::PointToPoint, Pattern::AllToAll, Pattern::Broadcast, Pattern::Paired, Pattern::Repeat, Pattern::Hazard}}},
    {"random-mixed",
     {{Pattern::RandomP2P, Pattern::AllToAll, Pattern::Broadcast, Pattern::Paired, Pattern::Repeat, Pattern::Hazard}}},
};

// The largest payload a snapshot transfer may carry, in words. The generator
// stands apart from the libraries, so it names the reader's limit itself.
inline constexpr std::uint32_t kMaxPayloadWords = 4148;

struct Settings {
  std::uint64_t seed = 1;
  std::uint32_t tiles = 1472;
  std::uint32_t phases = 1;
  std::uint32_t first_phase = 0;
  std::uint64_t transfers = 1000;  // per phase
  std::vector<Pattern> patterns{Pattern::PointToPoint};
  std::uint32_t group_size = 16;
  std::uint32_t fan_out = 32;
  std::uint32_t pairs = 2;
  std::uint32_t repeat_iterations = 4;
  std::uint32_t min_words = 1;
  std::uint32_t max_words = kMaxPayloadWords;
  bool paired64 = false;
};

// The first setting that no valid snapshot can satisfy, as a message; empty
// when the settings are usable.
std::string check_settings(const Settings& settings);

// Writes the snapshot; false when the stream reported a write error.
bool write_snapshot(const Settings& settings, std::FILE* out);

}  // namespace corvane_gen
