// Items handed from any thread to one drain at a time, on a blocking pool.
//
// The completions of awaitables must reach Python, and every thread that
// does so first waits for the interpreter. One pool job per completion
// made a burst of completions a burst of threads, all but one waiting. So
// items queue here and a single drain takes them in batches: a push while
// a drain runs joins that drain's next batch instead of starting a thread,
// and the drain pays for one attach however many items it finds.
//
// Invariant: `draining` is true from the push that submits a drain until
// that drain's `take` finds the queue empty, both under the mutex; so at
// most one drain runs, and no item is left queued without one coming.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "net/blocking_pool.h"

namespace quorvel::py {

template <class Item>
class BatchQueue {
 public:
  // Runs on a pool thread, calling `take` until it gives an empty batch.
  using Drain = void (*)(BatchQueue&);

  // The pool must outlive the queue, and the queue every drain it started.
  BatchQueue(net::BlockingPool& pool, Drain drain) : pool_(pool), drain_(drain) {}
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // From any thread.
  void push(Item item) {
    {
      const std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      if (draining_) return;
      draining_ = true;
    }
    pool_.submit([this] { drain_(*this); });
  }

  // The drain's: every item pushed since its last call, oldest first. Empty
  // once none is left, and the drain must then end: the next push starts
  // another.
  std::vector<Item> take() {
    std::vector<Item> batch;
    const std::lock_guard lock(mutex_);
    batch.swap(items_);
    if (batch.empty()) draining_ = false;
    return batch;
  }

 private:
  net::BlockingPool& pool_;
  const Drain drain_;
  std::mutex mutex_;
  std::vector<Item> items_;
  bool draining_ = false;
};

}  // namespace quorvel::py
