// --explore-exhaustive from the command line: the exhaustive line follows a
// phase's other lines, the JSON record carries the same figures, a phase
// of more than 10 transfers is refused before any phase is timed, and
// --check excludes the option.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "command_runner.hpp"

namespace corvane {
namespace {

// corvane-gen --seed 5 --tiles 8 --phases 3 --transfers 6 --max-words 300
// --pattern hazard: in phase 1 an order 2 cycles shorter than production's.
constexpr const char* kSmall = "tests/fixtures/explore/hazard_small.json";

TEST(ExploreExhaustive, TextLineFollowsThePhaseAndJsonAgrees) {
  const Outcome o = run({kSmall, "--phase", "1", "--explore-exhaustive", "--explain", "--explore", "3"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> lines;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 2],
            "exhaustive phase=1 orders=2 optimalHorizonCycles=740 productionHorizonCycles=742 provenOptimal=true");
  EXPECT_TRUE(lines[lines.size() - 3].starts_with("explore ")) << o.out;

  const auto d = json_run({kSmall, "--explore-exhaustive"});
  const auto& phases = d["phases"];
  ASSERT_EQ(phases.Size(), 3u);
  for (const auto& phase : phases.GetArray()) {
    const auto& e = phase["exhaustive"];
    EXPECT_EQ(e["productionHorizonCycles"].GetUint(), phase["horizonCycles"].GetUint());
    EXPECT_LE(e["optimalHorizonCycles"].GetUint(), e["productionHorizonCycles"].GetUint());
    EXPECT_TRUE(e["provenOptimal"].GetBool());
    EXPECT_GE(e["orders"].GetUint64(), 1u);
  }
  EXPECT_EQ(phases[1]["exhaustive"]["optimalHorizonCycles"].GetUint(), 740u);
  EXPECT_FALSE(json_run({kSmall})["phases"][0].HasMember("exhaustive"));
}

TEST(ExploreExhaustive, RefusesALargePhaseBeforeTimingAndUnderCheck) {
  // improved.json holds one phase of 30 transfers.
  const Outcome large = run({"tests/fixtures/improved.json", "--explore-exhaustive"});
  EXPECT_EQ(large.status, 1);
  EXPECT_EQ(large.out, "");
  EXPECT_TRUE(large.err.starts_with(
      "Error: --explore-exhaustive: phase 1 has 30 transfers, more than the 10 it searches"))
      << large.err;
  const Outcome checked = run({kSmall, "--check", "--explore-exhaustive"});
  EXPECT_EQ(checked.status, 2);
  EXPECT_NE(checked.err.find("--check excludes --explore-exhaustive"), std::string::npos) << checked.err;
}

}  // namespace
}  // namespace corvane
