// --explain on snapshots whose answer is known: fixtures built so that one
// cause must hold the second transfer back, a dependency chain, and every
// golden case, whose explanation must add up (attribution = horizon, no
// negative part, endpoint bound <= chain bound <= horizon, the memory rule
// named only for cycles it cost, the gap split's busy and idle cycles =
// horizon); each link names the tile it waited on, a memory wait where the
// accesses met.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "command_runner.hpp"

namespace corvane {
namespace {

rapidjson::Document explained(std::vector<std::string> arguments) {
  arguments.push_back("--explain");
  return json_run(std::move(arguments));
}

// The checks every explained phase must pass; returns its attribution sum.
std::uint64_t expect_consistent(const rapidjson::Value& phase, const std::string& what) {
  const auto& e = phase["explain"];
  const std::uint64_t horizon = phase["horizonCycles"].GetUint64();
  std::uint64_t sum = 0;
  for (const auto& part : e["attribution"].GetObject()) {
    EXPECT_TRUE(part.value.IsUint64()) << what << " " << part.name.GetString();
    sum += part.value.GetUint64();
  }
  EXPECT_EQ(sum, horizon) << what;
  const std::uint64_t endpoint = e["bounds"]["endpointLowerBoundCycles"].GetUint64();
  const std::uint64_t chain = e["bounds"]["chainLowerBoundCycles"].GetUint64();
  EXPECT_EQ(endpoint, phase["endpointLowerBoundCycles"].GetUint64()) << what;
  EXPECT_LE(endpoint, chain) << what;
  EXPECT_LE(chain, horizon) << what;
  EXPECT_FALSE(e["chain"].Empty()) << what;
  // The tile side that sets the endpoint bound: busy at least its items, and
  // busy plus idle is the horizon.
  const auto& gap = e["gap"];
  std::uint64_t gap_sum = gap["busyCycles"].GetUint64();
  for (const auto& part : gap["idle"].GetObject()) gap_sum += part.value.GetUint64();
  EXPECT_EQ(gap_sum, horizon) << what;
  EXPECT_GE(gap["busyCycles"].GetUint64(), endpoint) << what;
  // A tile side names its tile; a transfer or a chain names none.
  const std::string set_by = e["bounds"]["setBy"].GetString();
  EXPECT_EQ(e["bounds"]["setByTile"].IsUint(), set_by.starts_with("tile ")) << what << " " << set_by;
  if (set_by.starts_with("tile "))
    EXPECT_EQ(set_by, "tile " + std::to_string(e["bounds"]["setByTile"].GetUint()) + " " +
                          e["bounds"]["setBySide"].GetString())
        << what;
  // Only the start waited on no tile.
  for (const auto& link : e["chain"].GetArray())
    EXPECT_EQ(link["tile"].IsNull(), std::string(link["cause"].GetString()) == "start") << what;
  // The memory rule is named only for cycles it cost, and only it names a culprit.
  for (const auto& link : e["chain"].GetArray()) {
    const auto& beyond = link["beyond"];
    const bool memory = std::string(beyond["cause"].GetString()) == "memory";
    const std::string at = what + " transfer " + std::to_string(link["transfer"].GetUint());
    EXPECT_TRUE(!memory || beyond["cycles"].GetUint() > 0) << at;
    EXPECT_TRUE(memory || beyond["after"].IsNull()) << at;
  }
  return sum;
}

struct CauseCase {
  const char* fixture;
  const char* cause;
  // Where the link waited.
  unsigned tile;
  const char* side;
};

TEST(Explain, ChainHoldsTheCauseBuiltIntoTheFixture) {
  const CauseCase cases[] = {
      {"hazard", "hazard", 1, "send"},                     // a buffer received by tile 1, then forwarded
      {"sender_busy", "sender-busy", 0, "send"},           // two large sends from tile 0
      {"receiver_busy", "receiver-busy", 2, "receive"},    // two large sends to tile 2
      {"partner_busy", "partner-busy", 1, "send"},         // a paired send whose partner, tile 1, is sending
  };
  for (const CauseCase& c : cases) {
    const auto d = explained({std::string("tests/fixtures/explain/") + c.fixture + ".json"});
    const auto& phase = d["phases"][0];
    expect_consistent(phase, c.fixture);
    bool found = false;
    for (const auto& link : phase["explain"]["chain"].GetArray()) {
      if (std::string(link["cause"].GetString()) != c.cause) continue;
      // Each fixture has two transfers: the link waited for the other one.
      ASSERT_TRUE(link["after"].IsUint()) << c.fixture;
      EXPECT_EQ(link["after"].GetUint(), 1 - link["transfer"].GetUint()) << c.fixture;
      ASSERT_TRUE(link["tile"].IsUint()) << c.fixture;
      EXPECT_EQ(link["tile"].GetUint(), c.tile) << c.fixture;
      EXPECT_EQ(std::string(link["side"].GetString()), c.side) << c.fixture;
      found = true;
    }
    EXPECT_TRUE(found) << c.fixture << ": no link with cause " << c.cause;
  }
}

TEST(Explain, ChainBoundCoversADependencyChain) {
  const auto d = explained({"tests/fixtures/explain/dependency_chain.json"});
  const auto& phase = d["phases"][0];
  expect_consistent(phase, "dependency_chain");
  const auto& chain = phase["explain"]["chain"];
  // Five transfers, each forwarding what the one before delivered.
  ASSERT_EQ(chain.Size(), 5u);
  std::uint64_t sum_d = 0;
  for (const auto& link : chain.GetArray()) sum_d += link["end"].GetUint64() - link["offset"].GetUint64();
  EXPECT_GE(phase["explain"]["bounds"]["chainLowerBoundCycles"].GetUint64(), sum_d);
  EXPECT_GT(phase["explain"]["bounds"]["chainLowerBoundCycles"].GetUint64(),
            phase["endpointLowerBoundCycles"].GetUint64());
}

// Generated hazard triples where the memory rule pushes two placements of
// the chain: one 49 cycles past every other limit, one only up to a busy
// sender, which therefore costs the memory rule nothing.
TEST(Explain, MemoryIsNamedOnlyForTheCyclesItCost) {
  const auto d = explained({"tests/fixtures/explain/memory_push.json"});
  const auto& phase = d["phases"][0];
  expect_consistent(phase, "memory_push");
  std::vector<std::pair<std::string, std::uint32_t>> beyond;
  for (const auto& link : phase["explain"]["chain"].GetArray())
    beyond.emplace_back(link["beyond"]["cause"].GetString(), link["beyond"]["cycles"].GetUint());
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"fabric", 0}, {"memory", 49}, {"fabric", 0}, {"fabric", 0}, {"fabric", 0}, {"fabric", 0}};
  EXPECT_EQ(beyond, expected);
  EXPECT_EQ(phase["explain"]["attribution"]["memory"].GetUint(), 49u);
}

struct MemoryCase {
  const char* fixture;
  unsigned transfer;  // the link pushed by the memory rule
  unsigned after;     // the transfer whose access pushed it
  unsigned tile;
  unsigned element;
  bool upper;
  std::pair<unsigned, unsigned> range, after_range;
};

// A memory wait names where the two accesses met: the tile, the element
// they share and both byte ranges, which need not overlap.
TEST(Explain, MemoryWaitNamesTileElementAndBothRanges) {
  const MemoryCase cases[] = {
      // Tile 2 writes 0x4000..0x4640 of tile 0 while tile 0 sends from
      // 0x4800: no byte in common, one 16 KiB element.
      {"memory_element", 0, 1, 0, 1, false, {0x4000, 0x4640}, {0x4800, 0x4e40}},
      // Tile 1 forwards 0x80010.. while transfer 10 writes 0x80110..: the
      // first 32 KiB element of the upper region.
      {"memory_push", 7, 10, 1, 0, true, {0x80010, 0x80110}, {0x80110, 0x80180}},
  };
  for (const MemoryCase& c : cases) {
    const auto d = explained({std::string("tests/fixtures/explain/") + c.fixture + ".json"});
    const auto& phase = d["phases"][0];
    expect_consistent(phase, c.fixture);
    const rapidjson::Value* beyond = nullptr;
    for (const auto& link : phase["explain"]["chain"].GetArray())
      if (link["transfer"].GetUint() == c.transfer) beyond = &link["beyond"];
    ASSERT_NE(beyond, nullptr) << c.fixture;
    const auto& b = *beyond;
    EXPECT_EQ(std::string(b["cause"].GetString()), "memory") << c.fixture;
    EXPECT_EQ(b["after"].GetUint(), c.after) << c.fixture;
    EXPECT_EQ(b["tile"].GetUint(), c.tile) << c.fixture;
    EXPECT_EQ(b["element"]["index"].GetUint(), c.element) << c.fixture;
    EXPECT_EQ(b["element"]["upper"].GetBool(), c.upper) << c.fixture;
    EXPECT_EQ(std::pair(b["range"]["begin"].GetUint(), b["range"]["end"].GetUint()), c.range) << c.fixture;
    EXPECT_EQ(std::pair(b["afterRange"]["begin"].GetUint(), b["afterRange"]["end"].GetUint()), c.after_range)
        << c.fixture;
  }
  // The text line says the same.
  const Outcome o = run({"tests/fixtures/explain/memory_element.json", "--explain"});
  EXPECT_NE(o.out.find(" memoryAfter=1 tile=none side=none memoryTile=0 memoryElement=lower:1 "
                       "memoryRange=0x4000..0x4640 memoryAfterRange=0x4800..0x4e40\n"),
            std::string::npos)
      << o.out;
}

// Every golden case, with its own options, explained.
TEST(Explain, EveryGoldenCaseAddsUp) {
  const auto cases = golden_cases();
  for (const GoldenCase& c : cases) {
    const auto d = explained(c.arguments);
    std::uint64_t total = 0;
    for (const auto& phase : d["phases"].GetArray()) total += expect_consistent(phase, c.name);
    // The run's attribution sums the phases'.
    std::uint64_t run_total = 0;
    for (const auto& part : d["explain"]["attribution"].GetObject()) run_total += part.value.GetUint64();
    EXPECT_EQ(run_total, total) << c.name;
    // So does its gap split, busy and idle.
    std::uint64_t run_gap = d["explain"]["gap"]["busyCycles"].GetUint64();
    for (const auto& part : d["explain"]["gap"]["idle"].GetObject()) run_gap += part.value.GetUint64();
    EXPECT_EQ(run_gap, total) << c.name;
  }
  EXPECT_GT(cases.size(), 10u);
}

// The lines form carries the same objects: per phase record, and the run's
// attribution on the total record.
TEST(Explain, LinesFormCarriesThePhaseAndRunObjects) {
  const Outcome o = run({"tests/fixtures/explain/sender_busy.json", "--explain", "--format", "jsonl"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::istringstream lines(o.out);
  std::string line;
  int phases = 0, totals = 0;
  while (std::getline(lines, line)) {
    rapidjson::Document d;
    d.Parse(line.c_str());
    ASSERT_FALSE(d.HasParseError()) << line;
    const std::string record = d["record"].GetString();
    if (record == "phase") {
      expect_consistent(d, "jsonl");
      ++phases;
    } else if (record == "total") {
      std::uint64_t sum = 0;
      for (const auto& part : d["explain"]["attribution"].GetObject()) sum += part.value.GetUint64();
      EXPECT_EQ(sum, 4169u);
      ++totals;
    }
  }
  EXPECT_EQ(phases, 1);
  EXPECT_EQ(totals, 1);
  // Without --explain no record names it.
  const Outcome plain = run({"tests/fixtures/explain/sender_busy.json", "--format", "jsonl"});
  EXPECT_EQ(plain.out.find("\"explain\""), std::string::npos);
  EXPECT_EQ(plain.out.find("\"attribution\""), std::string::npos);
}

TEST(Explain, TextAddsOnlyExplainLinesAfterTheReportLine) {
  const Outcome plain = run({"tests/fixtures/explain/hazard.json"});
  const Outcome explained = run({"tests/fixtures/explain/hazard.json", "--explain"});
  ASSERT_EQ(explained.status, 0) << explained.err;
  std::istringstream a(plain.out), b(explained.out);
  std::string pa, pb;
  while (std::getline(b, pb)) {
    if (pb.starts_with("explain ")) continue;
    ASSERT_TRUE(std::getline(a, pa));
    // Only the timings may differ between two runs.
    const auto untimed = [](const std::string& l) {
      return l.starts_with("totalMs=") ? std::string("totalMs=") : l.substr(0, l.find(" scheduleCodegen"));
    };
    EXPECT_EQ(untimed(pa), untimed(pb));
  }
  EXPECT_FALSE(std::getline(a, pa));
  EXPECT_NE(explained.out.find("\nexplain attribution "), std::string::npos);
  // Tile 1 waited to forward what it received; the gap split is tile 0's
  // send side: 140 cycles before its one send, 400 sending, then the rest.
  EXPECT_NE(explained.out.find(" cause=hazard after=0 beyond=fabric beyondCycles=0 tile=1 side=send\n"),
            std::string::npos);
  EXPECT_NE(explained.out.find("\nexplain gap tile=0 side=send busyCycles=400 hazard=0 senderBusy=0 receiverBusy=0 "
                               "partnerBusy=0 memory=0 fabric=0 start=140 tail=597\n"),
            std::string::npos)
      << explained.out;
  // The endpoint bound, when it sets the chain bound, is named by its tile.
  EXPECT_NE(run({"tests/fixtures/explain/sender_busy.json", "--explain"}).out.find(" setBy=tile 0 send\n"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane
