// Chunks: an append-only sequence kept as shared, reference-counted chunks of
// 128 elements. Copying a sequence copies only the list of chunk handles, so
// an encoding and the later encodings built on top of it share every full
// chunk; a chunk is copied only when a holder that shares it changes it
// (which happens only to the last, partial chunk).
//
// Example: 300 elements live in three chunks of 128, 128 and 44. A copy
// truncated to 200 shares the first chunk, copies 72 elements of the second,
// and drops the third; pushing onto the copy then needs no further copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

namespace ipu_exchange::encoding {

template <class T>
class Chunks {
public:
  static constexpr std::uint64_t kChunkSize = 128;

  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const T& operator*() const { return (*owner_)[index_]; }
    const T* operator->() const { return &(*owner_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++index_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

  private:
    friend class Chunks;
    const_iterator(const Chunks* owner, std::uint64_t index) : owner_(owner), index_(index) {}
    const Chunks* owner_ = nullptr;
    std::uint64_t index_ = 0;
  };

  std::uint64_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  const T& operator[](std::uint64_t i) const { return (*chunks_[i / kChunkSize])[i % kChunkSize]; }
  const T& back() const { return (*this)[len_ - 1]; }

  void push(const T& value) {
    if (len_ % kChunkSize == 0) {
      auto chunk = std::make_shared<std::vector<T>>();
      chunk->reserve(kChunkSize);
      chunks_.push_back(std::move(chunk));
    } else {
      make_last_unique();
    }
    chunks_.back()->push_back(value);
    ++len_;
  }

  // Keeps the first `n` elements; a no-op when there are no more.
  void truncate(std::uint64_t n) {
    if (n >= len_) return;
    chunks_.resize((n + kChunkSize - 1) / kChunkSize);
    len_ = n;
    const std::uint64_t tail = n % kChunkSize;
    if (tail != 0 && chunks_.back()->size() != tail) {
      make_last_unique();
      chunks_.back()->resize(tail);
    }
  }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, len_}; }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(len_);
    for (const auto& chunk : chunks_) out.insert(out.end(), chunk->begin(), chunk->end());
    return out;
  }

  std::size_t chunk_count() const { return chunks_.size(); }
  // Identity of chunk `i`, to tell shared chunks from copies.
  const void* chunk_identity(std::size_t i) const { return chunks_[i].get(); }

private:
  void make_last_unique() {
    auto& last = chunks_.back();
    if (last.use_count() > 1) {
      auto copy = std::make_shared<std::vector<T>>();
      copy->reserve(kChunkSize);
      copy->assign(last->begin(), last->end());
      last = std::move(copy);
    }
  }

  std::vector<std::shared_ptr<std::vector<T>>> chunks_;
  std::uint64_t len_ = 0;
};

}  // namespace ipu_exchange::encoding
