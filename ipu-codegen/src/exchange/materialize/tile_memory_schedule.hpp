// Timed SRAM accesses of the transfers placed so far, per tile. The
// placement reads them to keep a send from reading an element while a
// receive writes it on the same tile; they only grow during one
// materialization.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <span>
#include <utility>
#include <vector>

#include "exchange/materialize/arena_tiles.hpp"
#include "exchange/model/memory_element.hpp"

namespace ipu_codegen::exchange {

// The elements of one access. A span of up to 4148 words touches at most two
// elements, so almost every list fits inline and recording an access
// allocates nothing; longer lists (many Repeat buffers) go to the heap.
class MemoryElementList {
public:
  MemoryElementList() = default;
  MemoryElementList(std::initializer_list<ExchangeMemoryElement> elements)
      : MemoryElementList(std::span<const ExchangeMemoryElement>(elements.begin(), elements.size())) {}
  explicit MemoryElementList(std::span<const ExchangeMemoryElement> elements) : size_(elements.size()) {
    if (size_ <= kInline)
      std::copy(elements.begin(), elements.end(), inline_.begin());
    else
      spilled_.assign(elements.begin(), elements.end());
  }

  const ExchangeMemoryElement* begin() const { return size_ <= kInline ? inline_.data() : spilled_.data(); }
  const ExchangeMemoryElement* end() const { return begin() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const MemoryElementList& a, const MemoryElementList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

private:
  static constexpr std::size_t kInline = 4;
  std::size_t size_ = 0;
  std::array<ExchangeMemoryElement, kInline> inline_{};
  std::vector<ExchangeMemoryElement> spilled_;
};

// One timed access of a placed transfer on one tile, over the half-open
// cycle interval [start, end).
struct MemoryAccess {
  MemoryAccess() = default;
  MemoryAccess(MemoryElementList elements, std::uint32_t start, std::uint32_t end)
      : elements(std::move(elements)), start(start), end(end) {}
  // Builds the list in place: recording an access moves nothing.
  MemoryAccess(std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end)
      : elements(elements), start(start), end(end) {}

  MemoryElementList elements;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const MemoryAccess&, const MemoryAccess&) = default;
};

struct TileMemorySchedule {
  TileMemorySchedule() = default;
  // Lists that allocate from `memory`.
  explicit TileMemorySchedule(std::pmr::memory_resource* memory)
      : sends(memory), receives(memory), send_reach(memory), receive_reach(memory) {}

  // Per transfer sent by the tile: its source elements (every Repeat
  // iteration), from the sender's payload start to its horizon.
  std::pmr::vector<MemoryAccess> sends;
  // Per transfer received by the tile: the elements of the destination span,
  // from the receiver's payload start to its horizon.
  std::pmr::vector<MemoryAccess> receives;
  // The latest end among the first k + 1 sends (receives), for every k, so
  // that a search for the accesses still running at some cycle can stop at
  // the first entry from the back whose reach is not past that cycle. Kept
  // by `record_send` and `record_receive`; a list grown otherwise has no
  // reach and is searched whole.
  std::pmr::vector<std::uint32_t> send_reach;
  std::pmr::vector<std::uint32_t> receive_reach;

  // Room for `sends` and `receives` accesses, known before placing.
  void reserve(std::size_t send_count, std::size_t receive_count) {
    sends.reserve(send_count);
    send_reach.reserve(send_count);
    receives.reserve(receive_count);
    receive_reach.reserve(receive_count);
  }
  void record_send(std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end) {
    record(sends, send_reach, elements, start, end);
  }
  void record_receive(std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end) {
    record(receives, receive_reach, elements, start, end);
  }

  friend bool operator==(const TileMemorySchedule&, const TileMemorySchedule&) = default;

private:
  static void record(std::pmr::vector<MemoryAccess>& list, std::pmr::vector<std::uint32_t>& reach,
                     std::span<const ExchangeMemoryElement> elements, std::uint32_t start, std::uint32_t end) {
    list.emplace_back(elements, start, end);
    if (reach.size() + 1 == list.size()) reach.push_back(reach.empty() ? end : std::max(reach.back(), end));
  }
};

// The memory schedules of every tile of one materialization, each tile's
// lists reserved to their final length from one arena.
class PhaseMemorySchedule : public ArenaTiles<TileMemorySchedule> {
public:
  PhaseMemorySchedule() = default;
  // Tile t will record sends[t] sends and receives[t] receives.
  PhaseMemorySchedule(std::span<const std::uint32_t> sends, std::span<const std::uint32_t> receives)
      : ArenaTiles(std::min(sends.size(), receives.size()), bytes(sends, receives),
                   [&](std::size_t t, TileMemorySchedule& tile) {
                     if (sends[t] + receives[t] != 0) tile.reserve(sends[t], receives[t]);
                   }) {}

private:
  static std::size_t bytes(std::span<const std::uint32_t> sends, std::span<const std::uint32_t> receives) {
    std::size_t bytes = 0;
    for (std::size_t t = 0; t < std::min(sends.size(), receives.size()); ++t)
      if (sends[t] + receives[t] != 0)
        bytes += (std::size_t{sends[t]} + receives[t]) * (sizeof(MemoryAccess) + sizeof(std::uint32_t)) + 4 * kSlack;
    return bytes;
  }
};

}  // namespace ipu_codegen::exchange
