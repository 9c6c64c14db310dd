// BlockPool: an allocator for the shared objects of tile encodings (encoded
// schedules, chunks, tree nodes). The validating offset search builds and
// drops an encoding for every tile a candidate touches, so the same few
// block sizes are freed and requested again all the time; a freed block
// goes onto a per-thread list of its size and the next request of that size
// takes it back, without a trip through the general heap. Only the storage
// is reused: which block comes back never shows in any result.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace ipu_exchange::encoding {

namespace detail {

// The free blocks of one size on this thread, bounded in bytes so that a
// burst of releases (a whole builder dropped) mostly goes back to the heap.
// Work may run on short-lived threads, so the list is emptied when its
// thread ends. It stays usable after that: objects destroyed later (those
// with static storage, on the main thread) hand their blocks straight back.
template <std::size_t Size>
class FreeBlocks {
public:
  static constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
  static constexpr std::size_t kMaxKept = kKeptBytes / Size > 16 ? kKeptBytes / Size : 16;

  void* take() {
    if (head_ == nullptr) return ::operator new(Size);
    --count_;
    return std::exchange(head_, head_->next);
  }

  void give(void* block) {
    if (count_ == kMaxKept || (!open_ && !open())) {
      ::operator delete(block, Size);
      return;
    }
    head_ = ::new (block) Link{head_};
    ++count_;
  }

  static FreeBlocks& local() {
    // Constant-initialized and trivially destructible: no guard on access.
    static thread_local constinit FreeBlocks blocks;
    return blocks;
  }

private:
  struct Link {
    Link* next;
  };
  // Empties the list when the thread's objects are destroyed.
  struct Drain {
    ~Drain() {
      FreeBlocks& blocks = local();
      blocks.open_ = false;
      blocks.closed_ = true;
      while (blocks.head_ != nullptr) ::operator delete(std::exchange(blocks.head_, blocks.head_->next), Size);
      blocks.count_ = 0;
    }
  };

  // Out of line: the first block a thread keeps sets up its drain. Whether
  // the list takes blocks (not once it was emptied for good).
  [[gnu::noinline]] bool open() {
    if (closed_) return false;
    static thread_local Drain drain;
    (void)drain;
    open_ = true;
    return true;
  }

  Link* head_ = nullptr;
  std::size_t count_ = 0;
  bool open_ = false;
  bool closed_ = false;
};

}  // namespace detail

template <class T>
struct BlockPool {
  using value_type = T;

  BlockPool() = default;
  template <class U>
  BlockPool(const BlockPool<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ && sizeof(T) >= sizeof(void*));
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(detail::FreeBlocks<sizeof(T)>::local().take());
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1) {
      ::operator delete(p, n * sizeof(T));
      return;
    }
    detail::FreeBlocks<sizeof(T)>::local().give(p);
  }

  template <class U>
  friend bool operator==(const BlockPool&, const BlockPool<U>&) noexcept {
    return true;
  }
};

}  // namespace ipu_exchange::encoding
