#include "net/blocking_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "net/io_runtime.h"

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, StartsThreadsOnlyForJobsAndNamesThem) {
  BlockingPool pool("quorvel-io", 4, 10s);
  EXPECT_EQ(pool.thread_count(), 0u);

  std::promise<std::string> name;
  pool.submit([&name]() { name.set_value(current_thread_name()); });
  EXPECT_EQ(name.get_future().get(), "quorvel-io");
  EXPECT_EQ(pool.thread_count(), 1u);
}

// Jobs that block all at once need a thread each, up to the maximum; the
// rest wait for a free thread rather than being lost.
TEST(BlockingPool, GrowsToItsMaximumAndQueuesTheRest) {
  constexpr int MAX = 3;
  constexpr int JOBS = 8;
  BlockingPool pool("quorvel-io", MAX, 10s);
  std::latch all_started(MAX);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch done(JOBS);
  for (int i = 0; i < JOBS; ++i) {
    pool.submit([&, i]() {
      if (i < MAX) all_started.count_down();
      released.wait();
      done.count_down();
    });
  }
  all_started.wait();
  EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(MAX));
  release.set_value();
  done.wait();
  EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(MAX));
}

TEST(BlockingPool, IdleThreadsEnd) {
  BlockingPool pool("quorvel-io", 2, 20ms);
  std::promise<void> ran;
  pool.submit([&ran]() { ran.set_value(); });
  ran.get_future().wait();
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (pool.thread_count() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
}  // namespace quorvel::net
