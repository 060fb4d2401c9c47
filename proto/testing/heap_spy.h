// Test-only: a view of what the code under test allocates and frees on the
// calling thread, and a way to make one of its allocations fail. It works
// through the replaced global operator new/delete in heap_spy.cpp, the only
// replacement in any test or benchmark binary; they count, inspect and fail
// only while a `HeapSpy` is alive on the thread.
#pragma once

#include <cstddef>
#include <new>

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

  // The `n`-th allocation from now on (1: the next one) fails, as operator
  // new fails when memory runs out; 0 lets every allocation through.
  void fail_nth_allocation(std::size_t n) { fail_countdown_ = n; }
  bool failed_an_allocation() const { return failed_; }

  // Called by the replaced operators only. `admit` is asked before each
  // allocation and says whether it may go ahead.
  bool admit();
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
  std::size_t fail_countdown_ = 0;
  bool failed_ = false;
};

// Runs `action` with its `n`-th allocation failing. Returns whether the
// failure was reached: `action` then ended with std::bad_alloc, and whatever
// it changed shows what a failed allocation leaves behind.
template <class Action>
bool fails_at_allocation(std::size_t n, Action&& action) {
  HeapSpy spy;
  spy.fail_nth_allocation(n);
  try {
    action();
  } catch (const std::bad_alloc&) {
    return true;
  }
  return spy.failed_an_allocation();
}

}  // namespace quorvel::proto::testing
