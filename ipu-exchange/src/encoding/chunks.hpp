// Chunks: an append-only sequence of elements kept in chunks of 128 that are
// shared, reference-counted and never changed once full. Encodings of a
// growing tile program are built on top of each other: a new encoding copies
// its base, truncates it to a checkpoint and pushes the rest, and the
// search tries many such encodings against one base. So a copy, a truncation
// and a push all cost the same however long the sequence is: the full chunks
// hang below a persistent tree of fan-out 32, a copy shares its root, and a
// truncation or a chunk added to the tree copies only the tree's right edge.
// A node or chunk is copied only when a holder that shares it changes it;
// held by one sequence alone it is changed in place.
//
// Invariants: the tree holds exactly `tree_chunks_` full chunks, packed to the
// left: every level is full except along its right edge; `levels_` is the
// tree's height (0 without a tree). The tail chunk holds the elements past
// the tree, at most kChunkSize of them.
//
// Example: 300 elements live in two full chunks in the tree and a tail of 44.
// A copy truncated to 200 shares the first chunk, copies 72 elements of the
// second into its tail, and drops the rest; pushing onto the copy then needs
// no further copy.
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

  const T& operator[](std::uint64_t i) const {
    const std::uint64_t in_tree = tree_chunks_ * kChunkSize;
    if (i >= in_tree) return tail_->items[i - in_tree];
    return chunk_at(i / kChunkSize)->items[i % kChunkSize];
  }
  const T& back() const { return (*this)[len_ - 1]; }

  void push(const T& value) {
    // An encoding pushes onto a tail it already made its own.
    if (!tail_ || tail_->size == kChunkSize || tail_.use_count() > 1) [[unlikely]]
      writable_tail();
    std::construct_at(&tail_->items[tail_->size++], value);
    ++len_;
  }

  // Pushes `map` of the elements [from, to) of `source`.
  template <class Map>
  void append(const Chunks& source, std::uint64_t from, std::uint64_t to, Map map) {
    while (from < to) {
      const std::uint64_t in_tree = source.tree_chunks_ * kChunkSize;
      const Chunk& chunk = from < in_tree ? *source.chunk_at(from / kChunkSize) : *source.tail_;
      std::uint64_t at = from < in_tree ? from % kChunkSize : from - in_tree;
      const std::uint64_t stop = std::min<std::uint64_t>(chunk.size, at + (to - from));
      from += stop - at;
      while (at < stop) {
        writable_tail();
        const std::uint64_t room = std::min<std::uint64_t>(kChunkSize - tail_->size, stop - at);
        T* out = &tail_->items[tail_->size];
        for (std::uint64_t i = 0; i < room; ++i) std::construct_at(out + i, map(chunk.items[at + i]));
        tail_->size += static_cast<std::uint32_t>(room);
        at += room;
        len_ += room;
      }
    }
  }

  // Keeps the first `n` elements; a no-op when there are no more.
  void truncate(std::uint64_t n) {
    if (n >= len_) return;
    const std::uint64_t in_tree = tree_chunks_ * kChunkSize;
    if (n >= in_tree) {
      if (tail_.use_count() > 1)
        tail_ = copy_of(*tail_, n - in_tree);
      else
        tail_->size = static_cast<std::uint32_t>(n - in_tree);
    } else {
      const std::uint64_t kept = n / kChunkSize;
      const std::uint64_t rest = n % kChunkSize;
      if (rest != 0) {
        tail_ = copy_of(*chunk_at(kept), rest);
      } else {
        tail_.reset();
      }
      keep_tree_chunks(kept);
    }
    len_ = n;
  }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, len_}; }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(len_);
    for (std::uint64_t c = 0; c < tree_chunks_; ++c) {
      const Chunk& chunk = *chunk_at(c);
      out.insert(out.end(), chunk.items, chunk.items + chunk.size);
    }
    if (tail_) out.insert(out.end(), tail_->items, tail_->items + tail_->size);
    return out;
  }

  std::size_t chunk_count() const { return tree_chunks_ + (tail_ && tail_->size > 0 ? 1 : 0); }
  // Identity of chunk `i`, to tell shared chunks from copies.
  const void* chunk_identity(std::size_t i) const {
    return i < tree_chunks_ ? static_cast<const void*>(chunk_at(i)) : tail_.get();
  }

private:
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

  // One allocation; the elements past `size` are left unconstructed.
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
  static constexpr unsigned kBits = 5;
  static constexpr std::uint64_t kFanout = std::uint64_t{1} << kBits;

  // Children are chunks on level 1 and nodes above. A node (or chunk) held
  // by one owner only is changed in place, a shared one is copied first.
  struct Node {
    std::array<std::shared_ptr<const void>, kFanout> children;
    std::uint32_t count = 0;
  };
  using NodePtr = std::shared_ptr<Node>;

  // How many chunks a full subtree of height `h` holds.
  static std::uint64_t capacity(unsigned h) { return std::uint64_t{1} << (kBits * h); }

  static std::shared_ptr<Chunk> copy_of(const Chunk& chunk, std::uint64_t n) {
    auto copy = std::allocate_shared<Chunk>(BlockPool<Chunk>{});
    std::uninitialized_copy_n(chunk.items, n, copy->items);
    copy->size = static_cast<std::uint32_t>(n);
    return copy;
  }

  const Chunk* chunk_at(std::uint64_t c) const {
    const Node* node = root_.get();
    for (unsigned h = levels_; h > 1; --h)
      node = static_cast<const Node*>(node->children[(c >> (kBits * (h - 1))) & (kFanout - 1)].get());
    return static_cast<const Chunk*>(node->children[c & (kFanout - 1)].get());
  }

  // Makes room in the tail for one more element.
  void writable_tail() {
    if (!tail_) {
      tail_ = std::allocate_shared<Chunk>(BlockPool<Chunk>{});
    } else if (tail_->size == kChunkSize) {
      add_to_tree(std::move(tail_));
      tail_ = std::allocate_shared<Chunk>(BlockPool<Chunk>{});
    } else {
      make_tail_unique();
    }
  }

  // A subtree of height `h` holding just `chunk`.
  static NodePtr path_to(std::shared_ptr<const void> chunk, unsigned h) {
    auto node = std::allocate_shared<Node>(BlockPool<Node>{});
    node->children[0] = h == 1 ? std::move(chunk) : path_to(std::move(chunk), h - 1);
    node->count = 1;
    return node;
  }

  // `node` made writable: itself when no one else holds it.
  static NodePtr writable(std::shared_ptr<const void>& held) {
    if (held.use_count() == 1) return std::const_pointer_cast<Node>(std::static_pointer_cast<const Node>(held));
    auto copy = std::allocate_shared<Node>(BlockPool<Node>{}, *static_cast<const Node*>(held.get()));
    held = copy;
    return copy;
  }

  // Adds `chunk` to `node` (height `h`, holding `count` chunks, not full).
  static void add_chunk(Node& node, unsigned h, std::uint64_t count, std::shared_ptr<const void> chunk) {
    if (h == 1) {
      node.children[node.count++] = std::move(chunk);
      return;
    }
    const std::uint64_t below = capacity(h - 1);
    const std::uint64_t child = count / below;
    if (child < node.count) {
      NodePtr next = writable(node.children[child]);
      add_chunk(*next, h - 1, count % below, std::move(chunk));
    } else {
      node.children[node.count++] = path_to(std::move(chunk), h - 1);
    }
  }

  void add_to_tree(std::shared_ptr<const void> chunk) {
    if (!root_) {
      root_ = path_to(std::move(chunk), 1);
      levels_ = 1;
    } else if (tree_chunks_ == capacity(levels_)) {
      auto top = std::allocate_shared<Node>(BlockPool<Node>{});
      top->children[0] = std::move(root_);
      top->children[1] = path_to(std::move(chunk), levels_);
      top->count = 2;
      root_ = std::move(top);
      ++levels_;
    } else {
      if (root_.use_count() > 1) root_ = std::allocate_shared<Node>(BlockPool<Node>{}, *root_);
      add_chunk(*root_, levels_, tree_chunks_, std::move(chunk));
    }
    ++tree_chunks_;
  }

  // The first `count` (> 0, at most all) chunks of `node`, of height `h`.
  static std::shared_ptr<const void> first_chunks(const std::shared_ptr<const void>& held, unsigned h,
                                                  std::uint64_t count) {
    if (count == capacity(h)) return held;
    const Node& node = *static_cast<const Node*>(held.get());
    auto copy = std::allocate_shared<Node>(BlockPool<Node>{});
    if (h == 1) {
      std::copy_n(node.children.begin(), count, copy->children.begin());
      copy->count = static_cast<std::uint32_t>(count);
      return copy;
    }
    const std::uint64_t below = capacity(h - 1);
    const std::uint64_t full = count / below;
    std::copy_n(node.children.begin(), full, copy->children.begin());
    copy->count = static_cast<std::uint32_t>(full);
    if (count % below != 0) copy->children[copy->count++] = first_chunks(node.children[full], h - 1, count % below);
    return copy;
  }

  void keep_tree_chunks(std::uint64_t count) {
    if (count == 0) {
      root_.reset();
      levels_ = 0;
    } else {
      // The kept chunks may all lie below the first child of the root.
      while (levels_ > 1 && count <= capacity(levels_ - 1)) {
        std::shared_ptr<const void> first = root_->children[0];
        root_ = std::const_pointer_cast<Node>(std::static_pointer_cast<const Node>(std::move(first)));
        --levels_;
      }
      if (count < tree_chunks_) {
        std::shared_ptr<const void> held = std::move(root_);
        root_ = std::const_pointer_cast<Node>(std::static_pointer_cast<const Node>(first_chunks(held, levels_, count)));
      }
    }
    tree_chunks_ = count;
  }

  void make_tail_unique() {
    if (tail_.use_count() > 1) tail_ = copy_of(*tail_, tail_->size);
  }

  // The root is changed in place only while no other sequence holds it.
  NodePtr root_;
  unsigned levels_ = 0;
  std::uint64_t tree_chunks_ = 0;
  std::shared_ptr<Chunk> tail_;
  std::uint64_t len_ = 0;
};

}  // namespace ipu_exchange::encoding
