// An order handed over while it is being built: one thread appends transfer
// positions, another takes them in the same order as they come, so that the
// order can be placed before it is complete. The reader may abandon the
// stream, which tells the writer that the rest is not wanted; the writer may
// withdraw it, which tells the reader that what it took is not wanted.
//
// The count of positions published and the closed and withdrawn flags
// share one atomic word, so a reader that sees a count also sees every
// position below it, and a reader that sees the close also sees the final
// count. Positions are published in batches that double from 64 up to
// 1024: a reader woken for each one would take the core from the writer for
// every position when the two share one, while a reader on a core of its
// own wants the first positions soon.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace ipu_codegen::exchange {

class OrderStream {
public:
  // The most positions a stream can carry: the count must leave room for
  // the closed and withdrawn flags in one word that a thread can wait on.
  static constexpr std::size_t kCapacityLimit = (std::size_t{1} << 29) - 1;

  // Room for `capacity` positions, at most kCapacityLimit: a longer order
  // fills the stream and the writer's next push fails.
  explicit OrderStream(std::size_t capacity) : positions_(std::min(capacity, kCapacityLimit)) {}

  OrderStream(const OrderStream&) = delete;
  OrderStream& operator=(const OrderStream&) = delete;

  // Writer: appends a position; false when the stream is full or closed.
  bool push(std::uint32_t position) {
    if (flags_ != 0 || written_ >= positions_.size()) return false;
    positions_[written_++] = position;
    if (written_ == next_publish_) {
      publish();
      batch_ = std::min(2 * batch_, kLargestBatch);
      next_publish_ += batch_;
    }
    return true;
  }
  // Writer: no more positions follow; publishes the last batch.
  void close() {
    flags_ |= kClosed;
    publish();
  }
  // Writer: closes the stream and ends the reader's: the order written is
  // not wanted after all.
  void withdraw() {
    flags_ |= kClosed | kWithdrawn;
    publish();
  }

  // Reader: the next position, waiting for it, or nullopt once the stream
  // is closed and every position was taken, or it was withdrawn.
  std::optional<std::uint32_t> next() {
    int state = state_.load(std::memory_order_acquire);
    while ((state & kWithdrawn) != 0 || static_cast<std::size_t>(state & kCountMask) <= read_) {
      if ((state & kWithdrawn) != 0) return std::nullopt;
      if ((state & kClosed) != 0) return std::nullopt;
      state_.wait(state, std::memory_order_acquire);
      state = state_.load(std::memory_order_acquire);
    }
    return positions_[read_++];
  }
  // Reader: the positions taken so far.
  std::size_t taken() const { return read_; }
  // Reader: the rest is not wanted.
  void abandon() { abandoned_.store(true, std::memory_order_relaxed); }

  // Writer: whether the reader abandoned the stream.
  bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

private:
  static constexpr int kClosed = 1 << 30;
  static constexpr int kWithdrawn = 1 << 29;
  static constexpr int kCountMask = kWithdrawn - 1;
  static constexpr std::size_t kFirstBatch = 64;
  static constexpr std::size_t kLargestBatch = 1024;

  void publish() {
    state_.store(static_cast<int>(written_) | flags_, std::memory_order_release);
    state_.notify_one();
  }

  std::vector<std::uint32_t> positions_;
  std::atomic<int> state_{0};
  std::atomic<bool> abandoned_{false};
  // The writer's own.
  std::size_t written_ = 0;
  std::size_t batch_ = kFirstBatch;
  std::size_t next_publish_ = kFirstBatch;
  int flags_ = 0;
  // The reader's own.
  std::size_t read_ = 0;
};

}  // namespace ipu_codegen::exchange
