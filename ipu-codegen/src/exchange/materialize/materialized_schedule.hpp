// MaterializedSchedule: a phase's tile programs as transfers are placed one
// at a time, with the bookkeeping the schedulers read back: when each tile's
// transmit and receive sides become free, the timed SRAM accesses that the
// memory-hazard rule checks, the activities of every tile, the placement
// order and, per transfer, its completion cycle and the transfer that made
// it late.
//
// `append` is the inner step of every schedule the order search evaluates:
// it assembles the transfer's rows, asks the program builder for the
// earliest offset, lets the memory-hazard rule push it later until both
// agree, and commits it.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <vector>

#include "exchange/model/exchange_activity.hpp"
#include "exchange/support/lowering_error.hpp"
#include "exchange/model/pending_transfer.hpp"
#include "exchange/model/placement.hpp"
#include "exchange/model/transfer_table.hpp"
#include "exchange/materialize/arena_tiles.hpp"
#include "exchange/materialize/assembled_rows.hpp"
#include "exchange/materialize/memory_safe_offset.hpp"
#include "exchange/materialize/tile_memory_schedule.hpp"
#include "lib/builder/phase_program_builder.hpp"
#include "lib/fabric/topology.hpp"

namespace ipu_codegen::exchange {

// The cycles from which a tile's transmit side and its receive side are free
// for a new transfer.
struct TileReady {
  std::uint32_t send_free = 0;
  std::uint32_t receive_free = 0;

  friend bool operator==(const TileReady&, const TileReady&) = default;
};

// Per tile, the last transfer placed that transmits from it (as source or
// paired partner) and the last one it receives. One list serves a whole run
// of appends; it starts with every entry empty.
struct TileLastPlaced {
  std::optional<std::uint32_t> transmit;
  std::optional<std::uint32_t> receive;
};
using LastPlaced = std::vector<TileLastPlaced>;

// The validation work the builder may spend on one phase: the sum over tiles
// of (s + r) * (s + 3r + 1) times 4, with s the transfers a tile sends and r
// the destinations on it, saturating, and at least 2^29.
std::uint64_t materialization_work_budget(std::uint16_t tile_count, std::span<const PendingTransfer> pending);

// What an explained placement learns of its offset search: the accepted
// offset, the rows' timing there, and whether the memory-hazard rule pushed
// a candidate (with the access that pushed the last one furthest).
struct OffsetRecord {
  std::uint32_t offset = 0;
  ipu_exchange::PhaseTransferTiming timing;
  bool memory_pushed = false;
  MemoryConflict conflict;
};

class MaterializedSchedule {
public:
  // Empty per-tile lists for `tile_count` tiles, one empty placement per
  // pending transfer, and a builder holding the phase's work budget.
  MaterializedSchedule(std::uint16_t tile_count, std::span<const PendingTransfer> pending);
  // The same from the packed list.
  MaterializedSchedule(std::uint16_t tile_count, const TransferTable& pending);
  // The same, taking each transfer's rows from `rows` where it has them:
  // rows a finished schedule of the same phase handed on (ignored when they
  // are not of `pending`'s length).
  MaterializedSchedule(std::uint16_t tile_count, const TransferTable& pending,
                       std::shared_ptr<const AssembledRows> rows);

  // The rows of every transfer once all are placed, for the next
  // materialization of the same phase; null before.
  std::shared_ptr<const AssembledRows> assembled_rows() const;

  // Asks for what placing pending transfer `index` reads first, for a
  // caller that knows it is coming: its record and its handed-on rows.
  void prefetch(const TransferTable& pending, std::size_t index) const {
    pending.prefetch(index);
    if (known_rows_) known_rows_->prefetch(index);
  }

  // Places pending transfer `index` no earlier than `bound` and returns its
  // completion cycle. `incoming_bases` and `receiver_counts` are the
  // phase's receive configuration. With `incremental_validation` every
  // candidate offset is encoded and checked as it is found. On error the
  // schedule may hold partial updates and must be dropped.
  LoweringResult<std::uint32_t> append(const ipu_exchange::Topology& topology, const TransferTable& pending,
                                       std::span<const std::uint32_t> incoming_bases,
                                       std::span<const std::uint64_t> receiver_counts, std::size_t index,
                                       std::uint32_t bound, bool incremental_validation, LastPlaced& last_placed);
  // The same, also filling `offset_record`: the replay that explains a
  // chosen schedule, never an order search.
  LoweringResult<std::uint32_t> append_recorded(const ipu_exchange::Topology& topology, const TransferTable& pending,
                                                std::span<const std::uint32_t> incoming_bases,
                                                std::span<const std::uint64_t> receiver_counts, std::size_t index,
                                                std::uint32_t bound, bool incremental_validation,
                                                LastPlaced& last_placed, OffsetRecord& offset_record);

  ipu_exchange::PhaseProgramBuilder builder;
  std::vector<TileReady> tile_ready;
  PhaseMemorySchedule tile_memory;
  // Per tile, in placement order.
  ArenaTiles<std::pmr::vector<ExchangeActivity>> activities;
  // Transfer positions in placement order.
  std::vector<std::uint32_t> order;
  // Per transfer; empty until it is placed.
  std::vector<std::optional<Placement>> placements;
  // The builder's event cycles once the last transfer is placed; 0 before.
  std::uint32_t horizon = 0;
  // Whether every placement was encoded and checked as it was found (the
  // placement an alignment failure retries with).
  bool incremental_validation = false;

private:
  MaterializedSchedule(std::uint16_t tile_count, std::size_t transfer_count, const TileRoles& roles);

  // The transfer at hand with its lists.
  struct TransferView {
    const TransferRecord& record;
    std::span<const TransferDestination> destinations;
    std::span<const ExchangeMemoryElement> source_elements;
  };
  // The cache lines an append writes, asked for ahead of the writes.
  struct WriteAhead;

  // The rules of `append`, in the order they apply.
  std::optional<std::uint32_t> critical_predecessor(const TransferView& t, std::uint32_t bound,
                                                    LastPlaced& last_placed);
  // Inlined: it runs on every placement, mostly to copy handed-on rows.
  [[gnu::always_inline]] inline LoweringResult<void> settle_rows(const ipu_exchange::Topology& topology,
                                                                 const TransferView& t, std::size_t index,
                                                                 std::span<const std::uint32_t> incoming_bases,
                                                                 std::span<const std::uint64_t> receiver_counts);
  static LoweringResult<std::uint32_t> payload_items(const TransferView& t);
  LoweringResult<void> assemble_rows(const ipu_exchange::Topology& topology, const TransferView& t,
                                     std::span<const std::uint32_t> incoming_bases,
                                     std::span<const std::uint64_t> receiver_counts);
  // `Recorded` is a compile-time choice so that the search's own appends
  // carry no recording at all.
  template <bool Recorded>
  LoweringResult<std::uint32_t> append_impl(const ipu_exchange::Topology& topology, const TransferTable& pending,
                                            std::span<const std::uint32_t> incoming_bases,
                                            std::span<const std::uint64_t> receiver_counts, std::size_t index,
                                            std::uint32_t bound, bool incremental_validation, LastPlaced& last_placed,
                                            OffsetRecord* offset_record);
  template <bool Recorded>
  LoweringResult<std::uint32_t> settle_offset(const TransferView& t, std::uint32_t bound,
                                              bool incremental_validation, OffsetRecord* offset_record);
  LoweringResult<std::uint32_t> record(std::size_t index, const TransferView& t, std::uint32_t offset,
                                       std::optional<std::uint32_t> predecessor, LastPlaced& last_placed);

  // Reused by every append: the destination tiles of the transfer at hand,
  // its rows and the timing of its candidate offset.
  std::vector<std::uint16_t> receivers_;
  AssembledTransfer assembled_;
  ipu_exchange::PhaseTransferTiming timing_;
  // The elements of the receive span at hand.
  std::vector<ExchangeMemoryElement> span_elements_;
  // Rows handed on from an earlier schedule, read only.
  std::shared_ptr<const AssembledRows> known_rows_;
  // The rows this schedule assembles, when it has none handed on. A copy
  // starts without them, so that no two schedules write one list.
  struct OwnRows {
    OwnRows() = default;
    OwnRows(const OwnRows&) {}
    OwnRows& operator=(const OwnRows&) {
      rows.reset();
      return *this;
    }
    OwnRows(OwnRows&&) noexcept = default;
    OwnRows& operator=(OwnRows&&) noexcept = default;
    std::shared_ptr<AssembledRows> rows;
  };
  OwnRows own_rows_;
};

}  // namespace ipu_codegen::exchange
