// Hand-built phases for the order optimisation tests: pending transfers
// with the dependency edges and endpoint work filled in directly, so each
// test states exactly the graph it needs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "exchange/model/pending_transfer.hpp"
#include "exchange/model/scheduling_problem.hpp"

namespace ipu_codegen::exchange::order::testing {

inline PendingTransfer word_transfer(std::uint16_t source, std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations,
                                     std::uint32_t words) {
  PendingTransfer transfer;
  transfer.source = source;
  transfer.destinations = std::move(destinations);
  transfer.source_addresses = {0};
  transfer.words = words;
  return transfer;
}

// A point-to-point transfer to address 0 of `destination`.
inline PendingTransfer p2p(std::uint16_t source, std::uint16_t destination, std::uint32_t words = 16) {
  return word_transfer(source, {{destination, 0}}, words);
}

inline PendingTransfer paired_transfer(std::uint16_t source, std::uint16_t partner, std::uint16_t destination,
                                       std::uint32_t words) {
  PendingTransfer transfer = word_transfer(source, {{destination, 0}}, words);
  transfer.width = ExchangeItemWidth::Paired64;
  transfer.paired = partner;
  return transfer;
}

// A phase owning its pending list; `problem` borrows it, so a Phase is
// neither copied nor moved once built.
struct Phase {
  std::vector<PendingTransfer> transfers;
  SchedulingProblem problem;

  Phase(std::vector<PendingTransfer> list, std::uint16_t tile_count,
        std::vector<std::pair<std::uint32_t, std::uint32_t>> edges = {})
      : transfers(std::move(list)) {
    problem.transfers = transfers;
    problem.table = TransferTable(transfers, tile_count);
    problem.tile_count = tile_count;
    std::vector<std::uint64_t> packed;
    for (const auto& [earlier, later] : edges) packed.push_back(std::uint64_t{earlier} << 32 | later);
    std::ranges::sort(packed);
    problem.predecessors = TransferLists(transfers.size(), packed, true);
    problem.successors = TransferLists(transfers.size(), packed, false);
    problem.endpoint_work.assign(tile_count, 0);
    problem.receive_work.assign(tile_count, 0);
    for (const PendingTransfer& transfer : transfers) {
      transfer.for_each_tile([&](std::uint16_t tile) { problem.endpoint_work[tile] += transfer.item_count(); });
      for (const auto& [tile, address] : transfer.destinations) problem.receive_work[tile] += transfer.item_count();
    }
  }
  Phase(const Phase&) = delete;
  Phase& operator=(const Phase&) = delete;
};

// True when `order` holds every transfer once and each after all its predecessors.
inline bool is_topological_permutation(const SchedulingProblem& problem, const std::vector<std::uint32_t>& order) {
  const std::size_t n = problem.transfers.size();
  if (order.size() != n) return false;
  std::vector<std::optional<std::size_t>> index(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (order[i] >= n || index[order[i]]) return false;
    index[order[i]] = i;
  }
  for (std::uint32_t t = 0; t < n; ++t)
    for (const std::uint32_t p : problem.predecessors[t])
      if (*index[p] > *index[t]) return false;
  return true;
}

// A small deterministic generator for the randomised order checks.
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  std::uint32_t below(std::uint32_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((state_ >> 33) % bound);
  }

 private:
  std::uint64_t state_;
};

}  // namespace ipu_codegen::exchange::order::testing
