// Test-only: a view of what the code under test allocates and frees on the
// calling thread. It works through the replaced global operator new/delete,
// which live in test_heap_spy.cpp (linked as an object into each test binary
// that uses it); they count and inspect only while a `HeapSpy` is alive on
// the thread.
#pragma once

#include <cstddef>

namespace quorvel::proto::testing {

class HeapSpy {
 public:
  static constexpr std::size_t MAX_WATCHED = 16;

  HeapSpy();
  ~HeapSpy();
  HeapSpy(const HeapSpy&) = delete;
  HeapSpy& operator=(const HeapSpy&) = delete;

  // Allocations made on this thread since the spy started.
  std::size_t allocations() const { return allocations_; }

  // Follows a block that exists already: when it is freed, the spy notes
  // whether every one of its first `len` bytes was zero.
  void watch(const void* block, std::size_t len);
  // Also follows every block of exactly `len` bytes allocated from now on.
  void watch_new_blocks(std::size_t len) { watch_new_len_ = len; }

  std::size_t watched_freed() const { return watched_freed_; }
  std::size_t freed_unwiped() const { return freed_unwiped_; }

  // Called by the replaced operators only.
  void on_allocate(void* block, std::size_t len);
  void on_free(const void* block);

 private:
  struct Watched {
    const void* block;
    std::size_t len;
  };
  Watched watched_[MAX_WATCHED]{};
  std::size_t watched_count_ = 0;
  std::size_t watch_new_len_ = 0;
  std::size_t allocations_ = 0;
  std::size_t watched_freed_ = 0;
  std::size_t freed_unwiped_ = 0;
};

}  // namespace quorvel::proto::testing
