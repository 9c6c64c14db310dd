// The entries of the greedy scheduler's ready queue, one policy per kind:
// how an entry is made from a ready cycle, a work key and a rank, and read
// back. Ranks are positions in the order of the priority chain from
// `kRankFrom` on (ready_transfer.hpp), over every transfer at the start of
// a run. A packed entry keeps the chain's keys before `kRankFrom` and then
// the rank; as the rank is unique, each packed order is the chain itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exchange/greedy/ready_transfer.hpp"
#include "exchange/model/transfer_table.hpp"

namespace ipu_codegen::exchange {

// Phases without a multicast. Nothing consumes remaining work there, so
// every key after the ready cycle is fixed and the rank stands for all of
// them: an entry is the 64-bit (ready, rank), both inverted so that the
// greatest entry is placed first.
struct RankKeys {
  using Entry = std::uint64_t;
  static constexpr PriorityKey kRankFrom = PriorityKey::Work;
  static constexpr bool kMulticast = false;
  static constexpr bool kCarriesWork = false;

  bool tracks_work() const { return false; }

  Entry make(std::uint32_t ready, std::uint64_t, std::uint32_t rank, std::size_t) const {
    return std::uint64_t{~ready} << 32 | std::uint32_t{~rank};
  }
  Entry with(Entry stored, std::uint32_t ready, std::uint64_t) const { return make(ready, 0, rank(stored), 0); }
  static std::uint32_t ready(Entry e) { return ~static_cast<std::uint32_t>(e >> 32); }
  static std::uint64_t work(Entry) { return 0; }
  static std::uint32_t rank(Entry e) { return ~static_cast<std::uint32_t>(e); }
};

// Phases with a multicast. Placements consume remaining work, so the work
// key changes and stays in the entry; the keys after it become the rank. An
// entry is the 128-bit (ready, work, rank), ready and rank inverted: half
// the size of a ReadyTransfer, and one integer comparison.
struct WorkRankKeys {
  using Entry = unsigned __int128;
  static constexpr PriorityKey kRankFrom = PriorityKey::Destinations;
  static constexpr bool kMulticast = true;
  static constexpr bool kCarriesWork = true;

  bool tracks_work() const { return true; }

  Entry make(std::uint32_t ready, std::uint64_t work, std::uint32_t rank, std::size_t) const {
    return Entry{~ready} << 96 | Entry{work} << 32 | std::uint32_t{~rank};
  }
  Entry with(Entry stored, std::uint32_t ready, std::uint64_t work) const { return make(ready, work, rank(stored), 0); }
  static std::uint32_t ready(Entry e) { return ~static_cast<std::uint32_t>(e >> 96); }
  static std::uint64_t work(Entry e) { return static_cast<std::uint64_t>(e >> 32); }
  static std::uint32_t rank(Entry e) { return ~static_cast<std::uint32_t>(e); }
};

// Every key of ReadyTransfer kept in full, for any phase: the reference
// the packed entries are held against. Its ranks only name the transfers
// (ordered as RankKeys orders them, so that a group's members come best
// first); the rank is kept beside the full key. Remaining work is consumed
// only in a phase with a multicast, as in the packed queues.
class FullKeys {
 public:
  struct Entry {
    ReadyTransfer key;
    std::uint32_t rank = 0;

    friend bool operator<(const Entry& a, const Entry& b) { return a.key < b.key; }
    friend bool operator==(const Entry& a, const Entry& b) { return a.key == b.key; }
  };
  static constexpr PriorityKey kRankFrom = PriorityKey::Work;
  static constexpr bool kMulticast = true;
  static constexpr bool kCarriesWork = true;

  FullKeys(const TransferTable& table, bool multicast) : table_(&table), multicast_(multicast) {}

  bool tracks_work() const { return multicast_; }

  Entry make(std::uint32_t ready, std::uint64_t work, std::uint32_t rank, std::size_t index) const {
    const TransferRecord& t = (*table_)[index];
    return {{.work = work,
             .destination_count = t.destination_count,
             .index = index,
             .ready = ready,
             .items = t.items,
             .source = t.source},
            rank};
  }
  Entry with(Entry stored, std::uint32_t ready, std::uint64_t work) const {
    stored.key.ready = ready;
    stored.key.work = work;
    return stored;
  }
  static std::uint32_t ready(const Entry& e) { return e.key.ready; }
  static std::uint64_t work(const Entry& e) { return e.key.work; }
  static std::uint32_t rank(const Entry& e) { return e.rank; }

 private:
  const TransferTable* table_;
  bool multicast_;
};

}  // namespace ipu_codegen::exchange
