// Chunks: an append-only sequence of elements kept in shared,
// reference-counted chunks of up to 128 that never change once shared.
// Encodings of a growing tile program are built on top of each other: a new
// encoding copies its base, truncates it to a checkpoint, pushes what
// changed and then takes over the end of the old encoding. So a copy, a
// truncation and a push all cost the same however long the sequence is, and
// taking over a range of another sequence costs one slice per chunk of it,
// not one copy per element.
//
// The sequence is a run of slices (a range of one chunk and a shift applied
// to its elements when read) under a persistent tree of fan-out 16 that
// records element counts, followed by a tail chunk that this sequence alone
// may write to. A copy shares the root; a truncation, or a slice added to the
// tree, copies only the tree's right edge. A node or chunk is copied only
// when a holder that shares it changes it; held by one sequence alone it is
// changed in place. Elements enter the tail already shifted.
//
// Invariants: the tree holds exactly `leaf_count_` slices, packed to the
// left: every level is full except along its right edge; `levels_` is the
// tree's height (0 without a tree). Every node records, per child, the
// elements in it and in the children before it. No two neighbouring slices
// are both shorter than kMinShared, so a range of n elements spans at most
// 2 n / kMinShared + 2 of them. The tail holds the elements past the tree, at
// most kChunkSize of them.
//
// Example: 300 pushed elements live in two full slices in the tree and a
// tail of 44. A copy truncated to 200 keeps the first slice and 72 elements
// of the second as a shorter slice; truncated to 150, it copies the 22 left
// of the second into its tail instead. Appending elements [100, 300) of the
// original to an empty sequence copies the 28 left in the first slice into
// the tail, moves that tail into the tree ahead of the shared second slice,
// and copies the 44 of the original's tail into a new tail.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

#include "encoding/block_pool.hpp"

namespace ipu_exchange::encoding {

// The shift of a sequence whose elements are taken over unchanged.
struct Unshifted {
  template <class T>
  T operator()(const T& value) const {
    return value;
  }
  Unshifted then(const Unshifted&) const { return {}; }
};

// `Shift` maps an element read from a slice to its value in this sequence;
// `a.then(b)` is `a` followed by `b`.
template <class T, class Shift = Unshifted>
class Chunks {
  struct Slice;

public:
  static constexpr std::uint64_t kChunkSize = 128;
  // Shorter pieces are copied rather than shared.
  static constexpr std::uint64_t kMinShared = 64;

  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = T;

    const_iterator() = default;
    T operator*() const { return (*owner_)[index_]; }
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

  // Reads elements of one sequence, cheaply when each lies in the tail or
  // in the same slice as the one before: searches keep probing near their
  // last probe. The sequence must not change while it is read.
  class Reader {
  public:
    explicit Reader(const Chunks& chunks) : chunks_(&chunks) {}
    T operator[](std::uint64_t i) {
      return with(i, [](const T& value) { return value; });
    }
    // `f` of element `i`; an element of the tail is passed in place.
    template <class F>
    decltype(auto) with(std::uint64_t i, F&& f) {
      const Chunks& c = *chunks_;
      if (i >= c.tree_len_) return f(c.tail_->items[i - c.tree_len_]);
      if (i - first_ >= count_) {
        const Found found = c.find(i);
        slice_ = found.slice;
        first_ = i - found.offset;
        count_ = found.slice->size;
      }
      return f(slice_->shift(slice_->chunk->items[slice_->begin + (i - first_)]));
    }

  private:
    const Chunks* chunks_;
    const Slice* slice_ = nullptr;
    std::uint64_t first_ = 0;
    std::uint64_t count_ = 0;
  };

  std::uint64_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  T operator[](std::uint64_t i) const {
    if (i >= tree_len_) return tail_->items[i - tree_len_];
    const Found found = find(i);
    return found.slice->shift(found.slice->chunk->items[found.slice->begin + found.offset]);
  }
  T back() const { return (*this)[len_ - 1]; }

  void push(const T& value) {
    // An encoding pushes onto a tail it already made its own.
    if (!tail_ || tail_->size == kChunkSize || tail_.use_count() > 1) [[unlikely]]
      writable_tail();
    std::construct_at(&tail_->items[tail_->size++], value);
    ++len_;
  }

  // Appends the elements [from, to) of `source` (another sequence), each
  // followed by `shift`. Costs a copy of at most about two chunks' worth of
  // elements plus one slice for every further chunk of the range.
  void append(const Chunks& source, std::uint64_t from, std::uint64_t to, const Shift& shift) {
    source.for_each_slice(from, to, [&](Slice slice) {
      slice.shift = slice.shift.then(shift);
      take(std::move(slice));
    });
  }

  // Keeps the first `n` elements; a no-op when there are no more.
  void truncate(std::uint64_t n) {
    if (n >= len_) return;
    if (n >= tree_len_) {
      if (tail_.use_count() > 1)
        tail_ = copy_of(*tail_, n - tree_len_);
      else
        tail_->size = static_cast<std::uint32_t>(n - tree_len_);
    } else {
      truncate_tree(n);
    }
    len_ = n;
  }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, len_}; }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(len_);
    for_each_slice(0, len_, [&](const Slice& slice) {
      const T* in = slice.chunk->items + slice.begin;
      if constexpr (std::is_same_v<Shift, Unshifted>)
        out.insert(out.end(), in, in + slice.size);
      else
        std::transform(in, in + slice.size, std::back_inserter(out), slice.shift);
    });
    return out;
  }

  // Slices in the tree, and the tail when it holds any.
  std::size_t chunk_count() const { return leaf_count_ + (tail_size() > 0 ? 1 : 0); }
  // Identity of the chunk under slice `i`, to tell shared chunks from copies.
  const void* chunk_identity(std::size_t i) const {
    if (i == leaf_count_) return tail_.get();
    const Bottom* node = static_cast<const Bottom*>(descend_to_leaf(i));
    return node->slices[i & (kFanout - 1)].chunk.get();
  }

private:
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

  // One allocation; the elements past `size` are left unconstructed. Only
  // the tail's `size` is read: a slice carries its own range.
  struct Chunk {
    Chunk() {}
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    ~Chunk() {}
    std::uint32_t size = 0;
    union {
      T items[kChunkSize];
    };
  };

  struct Slice {
    std::shared_ptr<const Chunk> chunk;
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
    Shift shift{};
  };

  static constexpr unsigned kBits = 4;
  static constexpr std::uint64_t kFanout = std::uint64_t{1} << kBits;

  // `ends[c]`: the elements in children 0..c. Nodes of height 1 hold
  // slices, those above hold nodes.
  struct Node {
    std::array<std::uint64_t, kFanout> ends{};
    std::uint32_t count = 0;
    std::uint64_t total() const { return count == 0 ? 0 : ends[count - 1]; }
    std::uint64_t start(std::uint32_t c) const { return c == 0 ? 0 : ends[c - 1]; }
    // The child holding element `i` (< total()).
    std::uint32_t child_of(std::uint64_t i) const {
      return static_cast<std::uint32_t>(std::upper_bound(ends.begin(), ends.begin() + count, i) - ends.begin());
    }
  };
  struct Bottom : Node {
    std::array<Slice, kFanout> slices;
  };
  struct Upper : Node {
    std::array<std::shared_ptr<const void>, kFanout> children;
  };

  static const Node& node_at(const void* p, unsigned h) {
    return h == 1 ? static_cast<const Node&>(*static_cast<const Bottom*>(p))
                  : static_cast<const Node&>(*static_cast<const Upper*>(p));
  }

  // How many slices a full subtree of height `h` holds.
  static std::uint64_t capacity(unsigned h) { return std::uint64_t{1} << (kBits * h); }

  std::uint64_t tail_size() const { return tail_ ? tail_->size : 0; }

  static std::shared_ptr<Chunk> copy_of(const Chunk& chunk, std::uint64_t n) {
    auto copy = std::allocate_shared<Chunk>(BlockPool<Chunk>{});
    std::uninitialized_copy_n(chunk.items, n, copy->items);
    copy->size = static_cast<std::uint32_t>(n);
    return copy;
  }

  // Appends the first `n` elements of `slice`, shifted, to `out` (with room).
  static void copy_shifted(const Slice& slice, std::uint64_t n, Chunk& out) {
    const T* in = slice.chunk->items + slice.begin;
    T* to = out.items + out.size;
    for (std::uint64_t i = 0; i < n; ++i) std::construct_at(to + i, slice.shift(in[i]));
    out.size += static_cast<std::uint32_t>(n);
  }

  struct Found {
    const Slice* slice;
    std::uint64_t offset;  // within the slice
    std::uint64_t leaf;    // the slice's index
  };

  // The slice holding tree element `i`.
  Found find(std::uint64_t i) const {
    const void* p = root_.get();
    std::uint64_t leaf = 0;
    for (unsigned h = levels_; h > 1; --h) {
      const Upper& node = *static_cast<const Upper*>(p);
      const std::uint32_t c = node.child_of(i);
      i -= node.start(c);
      leaf = (leaf << kBits) | c;
      p = node.children[c].get();
    }
    const Bottom& node = *static_cast<const Bottom*>(p);
    const std::uint32_t c = node.child_of(i);
    return {&node.slices[c], i - node.start(c), (leaf << kBits) | c};
  }

  // The bottom node holding slice `leaf`.
  const void* descend_to_leaf(std::uint64_t leaf) const {
    const void* p = root_.get();
    for (unsigned h = levels_; h > 1; --h)
      p = static_cast<const Upper*>(p)->children[(leaf >> (kBits * (h - 1))) & (kFanout - 1)].get();
    return p;
  }

  // Calls `f` with the part of every slice (the tail last) within [from, to).
  template <class F>
  void for_each_slice(std::uint64_t from, std::uint64_t to, F&& f) const {
    if (from < to && from < tree_len_) visit(root_.get(), levels_, 0, from, std::min(to, tree_len_), f);
    if (to > tree_len_) {
      const std::uint64_t lo = std::max(from, tree_len_) - tree_len_;
      f(Slice{tail_, static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(to - tree_len_ - lo), Shift{}});
    }
  }

  template <class F>
  static void visit(const void* p, unsigned h, std::uint64_t start, std::uint64_t from, std::uint64_t to, F& f) {
    const Node& node = node_at(p, h);
    for (std::uint32_t c = from > start ? node.child_of(from - start) : 0; c < node.count; ++c) {
      const std::uint64_t lo = start + node.start(c);
      const std::uint64_t hi = start + node.ends[c];
      if (lo >= to) break;
      if (h > 1) {
        visit(static_cast<const Upper*>(p)->children[c].get(), h - 1, lo, from, to, f);
      } else {
        Slice slice = static_cast<const Bottom*>(p)->slices[c];
        const std::uint64_t cut = std::max(from, lo) - lo;
        slice.begin += static_cast<std::uint32_t>(cut);
        slice.size = static_cast<std::uint32_t>(std::min(to, hi) - lo - cut);
        f(std::move(slice));
      }
    }
  }

  // Adds `slice` after the elements so far: a long piece is shared, the
  // tail going into the tree before it; a short one is copied into the tail,
  // and so is any piece while the whole sequence fits into the tail.
  void take(Slice slice) {
    if (slice.size >= kMinShared && (leaf_count_ > 0 || tail_size() + slice.size > kChunkSize)) {
      if (tail_size() > 0) flush_tail();
      len_ += slice.size;
      add_leaf(std::move(slice));
      return;
    }
    if (slice.size == 0) return;
    if (tail_size() + slice.size > kChunkSize) {
      copy_to_tail(slice, kChunkSize - tail_size());
      flush_tail();
    }
    copy_to_tail(slice, slice.size);
  }

  // Moves the first `n` elements of `slice`, shifted, into the tail (with
  // room for them).
  void copy_to_tail(Slice& slice, std::uint64_t n) {
    if (!tail_)
      tail_ = std::allocate_shared<Chunk>(BlockPool<Chunk>{});
    else
      make_tail_unique();
    copy_shifted(slice, n, *tail_);
    slice.begin += static_cast<std::uint32_t>(n);
    slice.size -= static_cast<std::uint32_t>(n);
    len_ += n;
  }

  // Makes room in the tail for one more element. Out of line: pushes are
  // inlined in the encoder's loops and rarely get here.
  [[gnu::noinline]] void writable_tail() {
    if (!tail_) {
      tail_ = std::allocate_shared<Chunk>(BlockPool<Chunk>{});
    } else if (tail_->size == kChunkSize) {
      flush_tail();
      tail_ = std::allocate_shared<Chunk>(BlockPool<Chunk>{});
    } else {
      make_tail_unique();
    }
  }

  // Moves the (non-empty) tail into the tree. A short tail goes in only
  // ahead of a long slice, and joins the last slice when that is short too.
  void flush_tail() {
    const std::uint32_t n = tail_->size;
    if (n < kMinShared && leaf_count_ > 0) {
      const Slice& last =
          static_cast<const Bottom*>(descend_to_leaf(leaf_count_ - 1))->slices[(leaf_count_ - 1) & (kFanout - 1)];
      if (last.size < kMinShared) {
        auto merged = std::allocate_shared<Chunk>(BlockPool<Chunk>{});
        copy_shifted(last, last.size, *merged);
        std::uninitialized_copy_n(tail_->items, n, merged->items + merged->size);
        merged->size += n;
        tail_.reset();
        keep_leaves(leaf_count_ - 1);
        const std::uint32_t size = merged->size;
        add_leaf(Slice{std::move(merged), 0, size, Shift{}});
        return;
      }
    }
    add_leaf(Slice{std::move(tail_), 0, n, Shift{}});
  }

  // A subtree of height `h` holding just `slice`.
  static std::shared_ptr<const void> path_to(Slice slice, unsigned h) {
    const std::uint64_t n = slice.size;
    if (h == 1) {
      auto node = std::allocate_shared<Bottom>(BlockPool<Bottom>{});
      node->slices[0] = std::move(slice);
      node->ends[0] = n;
      node->count = 1;
      return node;
    }
    auto node = std::allocate_shared<Upper>(BlockPool<Upper>{});
    node->children[0] = path_to(std::move(slice), h - 1);
    node->ends[0] = n;
    node->count = 1;
    return node;
  }

  // The node `held` (of type `N`) made writable: itself when no one else
  // holds it.
  template <class N>
  static N& writable(std::shared_ptr<const void>& held) {
    if (held.use_count() == 1) return *const_cast<N*>(static_cast<const N*>(held.get()));
    auto copy = std::allocate_shared<N>(BlockPool<N>{}, *static_cast<const N*>(held.get()));
    N& node = *copy;
    held = std::move(copy);
    return node;
  }

  // Adds `slice` to `held` (height `h`, holding `count` slices, not full).
  static void add_slice(std::shared_ptr<const void>& held, unsigned h, std::uint64_t count, Slice slice) {
    const std::uint64_t n = slice.size;
    if (h == 1) {
      Bottom& node = writable<Bottom>(held);
      node.slices[node.count] = std::move(slice);
      node.ends[node.count] = node.total() + n;
      ++node.count;
      return;
    }
    Upper& node = writable<Upper>(held);
    const std::uint64_t below = capacity(h - 1);
    const std::uint64_t child = count / below;
    if (child < node.count) {
      add_slice(node.children[child], h - 1, count % below, std::move(slice));
      node.ends[child] += n;
    } else {
      node.children[node.count] = path_to(std::move(slice), h - 1);
      node.ends[node.count] = node.total() + n;
      ++node.count;
    }
  }

  void add_leaf(Slice slice) {
    const std::uint64_t n = slice.size;
    if (!root_) {
      root_ = path_to(std::move(slice), 1);
      levels_ = 1;
    } else if (leaf_count_ == capacity(levels_)) {
      auto top = std::allocate_shared<Upper>(BlockPool<Upper>{});
      top->children[0] = std::move(root_);
      top->ends[0] = tree_len_;
      top->children[1] = path_to(std::move(slice), levels_);
      top->ends[1] = tree_len_ + n;
      top->count = 2;
      root_ = std::move(top);
      ++levels_;
    } else {
      add_slice(root_, levels_, leaf_count_, std::move(slice));
    }
    ++leaf_count_;
    tree_len_ += n;
  }

  // The first `count` (> 0, at most all) slices of `held`, of height `h`.
  static std::shared_ptr<const void> first_slices(const std::shared_ptr<const void>& held, unsigned h,
                                                  std::uint64_t count) {
    if (count == capacity(h)) return held;
    if (h == 1) {
      const Bottom& node = *static_cast<const Bottom*>(held.get());
      auto copy = std::allocate_shared<Bottom>(BlockPool<Bottom>{});
      std::copy_n(node.slices.begin(), count, copy->slices.begin());
      std::copy_n(node.ends.begin(), count, copy->ends.begin());
      copy->count = static_cast<std::uint32_t>(count);
      return copy;
    }
    const Upper& node = *static_cast<const Upper*>(held.get());
    auto copy = std::allocate_shared<Upper>(BlockPool<Upper>{});
    const std::uint64_t below = capacity(h - 1);
    const std::uint64_t full = count / below;
    std::copy_n(node.children.begin(), full, copy->children.begin());
    std::copy_n(node.ends.begin(), full, copy->ends.begin());
    copy->count = static_cast<std::uint32_t>(full);
    if (count % below != 0) {
      auto part = first_slices(node.children[full], h - 1, count % below);
      copy->ends[full] = copy->total() + node_at(part.get(), h - 1).total();
      copy->children[full] = std::move(part);
      ++copy->count;
    }
    return copy;
  }

  void keep_leaves(std::uint64_t count) {
    if (count == 0) {
      root_.reset();
      levels_ = 0;
      tree_len_ = 0;
    } else {
      // The kept slices may all lie below the first child of the root.
      while (levels_ > 1 && count <= capacity(levels_ - 1)) {
        root_ = static_cast<const Upper*>(root_.get())->children[0];
        --levels_;
      }
      if (count < leaf_count_) root_ = first_slices(root_, levels_, count);
      tree_len_ = node_at(root_.get(), levels_).total();
    }
    leaf_count_ = count;
  }

  // Truncation to `n` elements, fewer than the tree holds.
  [[gnu::noinline]] void truncate_tree(std::uint64_t n) {
    const Found found = find(n);
    tail_.reset();
    if (found.offset >= kMinShared) {
      // Long enough to stay a slice, cut short.
      Slice kept = *found.slice;
      kept.size = static_cast<std::uint32_t>(found.offset);
      keep_leaves(found.leaf);
      add_leaf(std::move(kept));
    } else {
      if (found.offset != 0) {
        tail_ = std::allocate_shared<Chunk>(BlockPool<Chunk>{});
        copy_shifted(*found.slice, found.offset, *tail_);
      }
      keep_leaves(found.leaf);
    }
  }

  void make_tail_unique() {
    if (tail_.use_count() > 1) tail_ = copy_of(*tail_, tail_->size);
  }

  // The root is changed in place only while no other sequence holds it.
  std::shared_ptr<const void> root_;
  unsigned levels_ = 0;
  std::uint64_t leaf_count_ = 0;
  // Elements in the tree.
  std::uint64_t tree_len_ = 0;
  std::shared_ptr<Chunk> tail_;
  std::uint64_t len_ = 0;
};

}  // namespace ipu_exchange::encoding
