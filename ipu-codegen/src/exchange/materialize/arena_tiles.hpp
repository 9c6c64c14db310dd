// ArenaTiles: per-tile lists of one materialization whose final lengths are
// known before placing. All of them come from one arena that is released
// at once, so a schedule allocates once for a kind of list instead of once
// (or, growing, several times) per tile; a large phase materializes several
// schedules of some 1,500 tiles each.
//
// The arena outlives every list that uses it: it is declared first (and so
// destroyed last), and a move assignment drops the old lists before the old
// arena. A copy allocates from the default resource.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <span>
#include <utility>
#include <vector>

namespace ipu_codegen::exchange {

template <class Tile>
class ArenaTiles {
public:
  // Every list starts on its own alignment boundary: room to add per list
  // when sizing the arena.
  static constexpr std::size_t kSlack = alignof(std::max_align_t);

  ArenaTiles() = default;
  // `count` tiles, each built from the arena and then handed to `reserve`,
  // which must not take more than `bytes` in all.
  template <class Reserve>
  ArenaTiles(std::size_t count, std::size_t bytes, Reserve&& reserve)
      : arena_(std::make_unique<std::pmr::monotonic_buffer_resource>(std::max<std::size_t>(bytes, 1))) {
    tiles_.reserve(count);
    for (std::size_t t = 0; t < count; ++t) reserve(t, tiles_.emplace_back(arena_.get()));
  }
  ArenaTiles(ArenaTiles&&) noexcept = default;
  ArenaTiles& operator=(ArenaTiles&& other) noexcept {
    tiles_ = std::move(other.tiles_);
    arena_ = std::move(other.arena_);
    return *this;
  }
  ArenaTiles(const ArenaTiles& other) : tiles_(other.tiles_) {}
  ArenaTiles& operator=(const ArenaTiles& other) {
    tiles_ = other.tiles_;
    return *this;
  }

  std::size_t size() const { return tiles_.size(); }
  Tile& operator[](std::size_t tile) { return tiles_[tile]; }
  const Tile& operator[](std::size_t tile) const { return tiles_[tile]; }
  std::span<const Tile> tiles() const { return tiles_; }
  auto begin() const { return tiles_.begin(); }
  auto end() const { return tiles_.end(); }

  friend bool operator==(const ArenaTiles& a, const ArenaTiles& b) { return a.tiles_ == b.tiles_; }

private:
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena_;
  std::vector<Tile> tiles_;
};

}  // namespace ipu_codegen::exchange
