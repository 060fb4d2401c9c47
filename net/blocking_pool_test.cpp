#include "net/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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

// Makes threads as the system would, after refusing the first `refusals`
// starts as a process at its thread limit does.
BlockingPool::StartThread refusing_first(std::shared_ptr<std::atomic<int>> refusals) {
  return [refusals](std::move_only_function<void()> body) {
    if (refusals->fetch_sub(1) > 0) return false;
    return BlockingPool::start_detached_thread(std::move(body));
  };
}

// A start that fails leaves the job queued, not lost; the pool tries again
// on the runtime's timer, so the job runs once threads can be made, with
// no later submission to try for it.
TEST(BlockingPool, AJobWhoseThreadCouldNotStartRunsOnceOneCan) {
  struct Case {
    const char* name;
    int refusals;
  };
  const Case cases[] = {{"one refused start", 1}, {"several refused starts", 4}};
  for (const Case& c : cases) {
    auto io = IoRuntime::start(1);
    ASSERT_TRUE(io) << c.name;
    auto refusals = std::make_shared<std::atomic<int>>(c.refusals);
    BlockingPool pool("quorvel-io", 1, 10s, (*io)->executor(), refusing_first(refusals));
    std::promise<void> ran;
    pool.submit([&ran]() { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready) << c.name;
    EXPECT_LE(refusals->load(), 0) << c.name;

    // The pool works on as before.
    std::promise<void> again;
    pool.submit([&again]() { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(30s), std::future_status::ready) << c.name;
  }
}

// Without a runtime to retry on, the next submission tries again and
// finds the job that waited.
TEST(BlockingPool, WithoutRetriesTheNextSubmissionStartsTheThread) {
  auto refusals = std::make_shared<std::atomic<int>>(1);
  BlockingPool pool("quorvel-io", 1, 10s, {}, refusing_first(refusals));
  std::latch both(2);
  pool.submit([&both]() { both.count_down(); });
  EXPECT_EQ(pool.thread_count(), 0u);
  pool.submit([&both]() { both.count_down(); });
  both.wait();
}

// The end of a pool thread runs what its jobs asked for, once, after the
// thread's last job.
TEST(BlockingPool, AThreadRunsItsEndAfterItsLastJob) {
  static std::atomic<int> ends{0};
  ends = 0;
  BlockingPool pool("quorvel-io", 1, 20ms);
  std::promise<void> ran;
  pool.submit([&ran]() {
    BlockingPool::at_thread_end([] { ++ends; });
    ran.set_value();
  });
  ran.get_future().wait();
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (ends.load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ends.load(), 1);
}

}  // namespace
}  // namespace quorvel::net
