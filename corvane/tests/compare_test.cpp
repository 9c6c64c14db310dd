// corvane-compare on documents of real corvane runs, some of them edited to
// show a change: a grown horizon or a slower median fails, identical runs
// pass, shards join into one run, and runs of different snapshots are refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "command_runner.hpp"

namespace corvane {
namespace {

class Compare : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("corvane-compare-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The JSON document of a corvane run, saved under `name`.
  std::string document(const std::string& name, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--format", "json"});
    const Outcome o = run(arguments);
    EXPECT_EQ(o.status, 0) << o.err;
    return save(name, o.out);
  }

  // A copy of document `from` with `edit` applied to each phase record.
  std::string edited(const std::string& from, const std::string& name,
                     const std::function<void(rapidjson::Value&, rapidjson::Document::AllocatorType&)>& edit) {
    rapidjson::Document doc;
    doc.Parse(slurp(from).c_str());
    for (auto& phase : doc["phases"].GetArray()) edit(phase, doc.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    return save(name, buffer.GetString());
  }

  Outcome compare(const std::vector<std::string>& arguments) { return run_program(CORVANE_COMPARE_BINARY, arguments); }

private:
  std::string save(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(Compare, IdenticalRunsPassAndAGrownHorizonFails) {
  const std::string a = document("a.json", {"tests/fixtures/mixed.json"});
  const std::string b = document("b.json", {"tests/fixtures/mixed.json"});
  const Outcome same = compare({a, b});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_NE(same.out.find("phase=1 horizonCycles=493->493 (+0) lowerBoundGapCycles=429->429 (+0) endpointLowerBoundCycles=64->64 "
                          "rowWords=45->45 (+0) maximumRowWords=7->7 (+0)"),
            std::string::npos)
      << same.out;
  EXPECT_NE(same.out.find("fingerprint=same"), std::string::npos);
  EXPECT_TRUE(same.out.ends_with("result=PASS\n"));

  const std::string grown = edited(b, "grown.json", [](rapidjson::Value& phase, auto&) {
    if (phase["phase"].GetUint() == 1) {
      phase["horizonCycles"].SetUint(phase["horizonCycles"].GetUint() + 10);
      phase["rowFingerprint"].SetString("0000000000000000");
    }
  });
  const Outcome worse = compare({a, grown});
  EXPECT_EQ(worse.status, 1);
  EXPECT_NE(worse.out.find("phase=1 horizonCycles=493->503 (+10)"), std::string::npos) << worse.out;
  EXPECT_NE(worse.out.find("fingerprint=CHANGED HORIZON-GREW"), std::string::npos);
  EXPECT_NE(worse.out.find("result=REGRESSION (phase 1 horizon grew from 493 to 503 cycles)"), std::string::npos);
  // A shorter horizon is an improvement.
  EXPECT_EQ(compare({grown, a}).status, 0);
}

TEST_F(Compare, SlowerMedianFailsOnlyWhenAskedAndTimedOftenEnough) {
  auto doubled = [](rapidjson::Value& phase, auto&) {
    for (auto& ns : phase["scheduleCodegenNs"].GetArray()) ns.SetUint64(ns.GetUint64() * 2 + 1000);
  };
  struct Case {
    std::string iterations;
    std::vector<std::string> option;
    int status;
  };
  const std::vector<Case> cases = {
      {"5", {"--fail-on-regression", "50"}, 1},  // five runs each: judged
      {"5", {}, 0},                              // not asked
      {"4", {"--fail-on-regression", "50"}, 0},  // too few runs for a median to count
  };
  for (const Case& c : cases) {
    const std::string base = document("base" + c.iterations + ".json", {"--iterations", c.iterations, "tests/fixtures/mixed.json"});
    const std::string slow = edited(base, "slow" + c.iterations + ".json", doubled);
    std::vector<std::string> arguments = {base, slow};
    arguments.insert(arguments.end(), c.option.begin(), c.option.end());
    const Outcome o = compare(arguments);
    EXPECT_EQ(o.status, c.status) << c.iterations << " " << o.out << o.err;
    EXPECT_EQ(o.out.find("SLOWER") != std::string::npos, c.status == 1) << o.out;
  }
}

TEST_F(Compare, ShardsJoinIntoOneRun) {
  const std::string whole = document("whole.json", {"tests/fixtures/five_phases.json"});
  const std::string s0 = document("s0.json", {"--shard", "0/2", "tests/fixtures/five_phases.json"});
  const std::string s1 = document("s1.json", {"--shard", "1/2", "tests/fixtures/five_phases.json"});
  const Outcome joined = compare({"--baseline", whole, "--candidate", s0, s1});
  EXPECT_EQ(joined.status, 0) << joined.out << joined.err;
  EXPECT_NE(joined.out.find("total matchedPhases=5 "), std::string::npos) << joined.out;

  const Outcome lost = compare({whole, s0});
  EXPECT_EQ(lost.status, 1);
  EXPECT_NE(lost.out.find("phase=3 missing from the candidate"), std::string::npos) << lost.out;

  const Outcome twice = compare({"--candidate", s0, s0, "--baseline", whole});
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("appears twice"), std::string::npos) << twice.err;
}

TEST_F(Compare, RefusesRunsOfDifferentSnapshots) {
  const std::string a = document("a.json", {"tests/fixtures/two_phases.json"});
  const std::string b = document("b.json", {"tests/fixtures/mixed.json"});
  const Outcome o = compare({a, b});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("runs of different snapshots"), std::string::npos) << o.err;
  EXPECT_EQ(compare({a}).status, 2);
  EXPECT_EQ(compare({a, "tests/fixtures/absent.json"}).status, 2);
}

}  // namespace
}  // namespace corvane
