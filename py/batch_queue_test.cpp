#include "py/batch_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "net/io_runtime.h"

namespace quorvel::py {
namespace {

// What the drains saw; one per test, reached through the drain's plain
// function pointer.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, int>> items;  // (pusher, sequence)
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::atomic<int> drains{0};
};
Seen* seen = nullptr;

void drain(BatchQueue<std::pair<int, int>>& queue) {
  const int now = ++seen->running;
  int most = seen->most_running.load();
  while (now > most && !seen->most_running.compare_exchange_weak(most, now)) {
  }
  ++seen->drains;
  for (auto batch = queue.take(); !batch.empty(); batch = queue.take()) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // a drain that takes time, as attaching does
    const std::lock_guard lock(seen->mutex);
    seen->items.insert(seen->items.end(), batch.begin(), batch.end());
    seen->changed.notify_all();
  }
  --seen->running;
}

bool wait_for_items(std::size_t count) {
  std::unique_lock lock(seen->mutex);
  return seen->changed.wait_for(lock, std::chrono::seconds(30), [count] { return seen->items.size() >= count; });
}

// A drain that delivered everything still takes once more, finds nothing
// and ends; the queue must outlive that.
void wait_until_no_drain_runs() {
  while (seen->running.load() != 0) std::this_thread::yield();
}

TEST(BatchQueue, ABurstFromManyThreadsIsDrainedOnceEachInOrderByOneDrainAtATime) {
  Seen state;
  seen = &state;
  net::BlockingPool pool("batch-test", 8, std::chrono::milliseconds(200));
  BatchQueue<std::pair<int, int>> queue(pool, drain);
  constexpr int PUSHERS = 4;
  constexpr int EACH = 5000;
  std::vector<std::thread> pushers;
  for (int p = 0; p < PUSHERS; ++p) {
    pushers.emplace_back([&queue, p] {
      for (int i = 0; i < EACH; ++i) queue.push({p, i});
    });
  }
  for (std::thread& pusher : pushers) pusher.join();
  ASSERT_TRUE(wait_for_items(PUSHERS * EACH));
  wait_until_no_drain_runs();

  std::vector<int> next(PUSHERS, 0);
  for (const auto& [pusher, sequence] : state.items) {
    ASSERT_EQ(sequence, next[pusher]) << "pusher " << pusher;
    ++next[pusher];
  }
  EXPECT_EQ(state.most_running.load(), 1);
}

TEST(BatchQueue, APushAfterTheDrainEndedStartsAnother) {
  Seen state;
  seen = &state;
  net::BlockingPool pool("batch-test", 8, std::chrono::milliseconds(200));
  BatchQueue<std::pair<int, int>> queue(pool, drain);
  for (int i = 0; i < 3; ++i) {
    queue.push({0, i});
    ASSERT_TRUE(wait_for_items(static_cast<std::size_t>(i) + 1)) << i;
    // The drain ends once it finds the queue empty; the next push must not
    // be left behind by it.
    wait_until_no_drain_runs();
  }
  EXPECT_EQ(state.drains.load(), 3);
}

// A push whose drain finds no thread (the system refused one) must not
// leave the queue waiting for a drain that never runs: the item is drained
// once a thread can be made, with no later push to start it.
TEST(BatchQueue, APushWhoseDrainThreadCouldNotStartIsDrainedOnceOneCan) {
  Seen state;
  seen = &state;
  auto io = net::IoRuntime::start(1);
  ASSERT_TRUE(io);
  auto refused = std::make_shared<std::atomic<bool>>(false);
  net::BlockingPool pool("batch-test", 1, std::chrono::milliseconds(200), (*io)->executor(),
                         [refused](std::move_only_function<void()> body) {
                           if (!refused->exchange(true)) return false;
                           return net::BlockingPool::start_detached_thread(std::move(body));
                         });
  BatchQueue<std::pair<int, int>> queue(pool, drain);
  queue.push({0, 0});
  ASSERT_TRUE(wait_for_items(1));
  queue.push({0, 1});
  ASSERT_TRUE(wait_for_items(2));
  wait_until_no_drain_runs();
  EXPECT_TRUE(refused->load());
}

}  // namespace
}  // namespace quorvel::py
