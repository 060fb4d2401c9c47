#include "net/task_set.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "net/async_testing.h"

namespace quorvel::net {
namespace {

using testing::Outcome;

asio::awaitable<void> sleep_for_an_hour() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> return_at_once() { co_return; }

asio::awaitable<void> break_an_invariant() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::logic_error("member table out of step");
}

TEST(TaskSet, TellsHowEachTaskEnded) {
  asio::io_context io;
  TaskSet set(io.get_executor());
  std::map<TaskSet::TaskId, TaskOutcome> ended;
  auto record = [&ended](TaskSet::TaskId id, const TaskOutcome& outcome) { ended[id] = outcome; };

  const auto finished = set.spawn(return_at_once(), record);
  const auto aborted = set.spawn(sleep_for_an_hour(), record);
  const auto panicked = set.spawn(break_an_invariant(), record);
  EXPECT_EQ(set.size(), 3u);
  io.poll();
  EXPECT_EQ(set.size(), 1u);  // the sleeper is left
  EXPECT_TRUE(set.abort(aborted));
  io.restart();
  io.run();

  EXPECT_EQ(ended[finished], (TaskOutcome{TaskEnd::Finished, {}}));
  EXPECT_EQ(ended[aborted], (TaskOutcome{TaskEnd::Aborted, {}}));
  EXPECT_EQ(ended[panicked], (TaskOutcome{TaskEnd::Panicked, "member table out of step"}));
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.abort(aborted));
}

TEST(TaskSet, ForgetsFinishedTasksAtOnce) {
  asio::io_context io;
  TaskSet set(io.get_executor());
  int ended = 0;
  for (int i = 0; i < 1000; ++i) {
    set.spawn(return_at_once(), [&](TaskSet::TaskId, const TaskOutcome&) { ++ended; });
  }
  io.run();
  EXPECT_EQ(ended, 1000);
  EXPECT_EQ(set.size(), 0u);
}

TEST(TaskSet, DestroyedSetAbortsItsTasks) {
  asio::io_context io;
  TaskOutcome outcome;
  {
    TaskSet set(io.get_executor());
    set.spawn(sleep_for_an_hour(), [&](TaskSet::TaskId, const TaskOutcome& o) { outcome = o; });
    io.poll();
  }
  io.restart();
  io.run();
  EXPECT_EQ(outcome.end, TaskEnd::Aborted);
}

TEST(TaskHandle, AbortFromAnotherThreadAndJoin) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });

  TaskHandle sleeper = spawn_task(io.get_executor(), sleep_for_an_hour());
  TaskHandle quick = spawn_task(io.get_executor(), return_at_once());
  std::promise<TaskOutcome> joined_quick;
  std::promise<TaskOutcome> joined_sleeper;
  quick.async_join([&](std::error_code, TaskOutcome o) { joined_quick.set_value(o); });
  sleeper.async_join([&](std::error_code, TaskOutcome o) { joined_sleeper.set_value(o); });
  EXPECT_EQ(joined_quick.get_future().get().end, TaskEnd::Finished);
  sleeper.abort();
  EXPECT_EQ(joined_sleeper.get_future().get().end, TaskEnd::Aborted);
  EXPECT_EQ(sleeper.outcome()->end, TaskEnd::Aborted);
  sleeper.abort();  // nothing left to abort

  work.reset();
  for (auto& t : workers) t.join();
}

// A wait for a task's end, cancelled before it could park or while it
// waits, ends at once as aborted; the task runs on, and a later join still
// learns how it ended. Raced against a timer, the join loses promptly.
TEST(TaskHandle, ACancelledJoinEndsAtOnceAndTakesNothing) {
  for (const bool parked_first : {false, true}) {
    SCOPED_TRACE(parked_first ? "cancelled while waiting" : "cancelled at its start");
    asio::io_context io;
    TaskHandle sleeper = spawn_task(io.get_executor(), sleep_for_an_hour());
    io.poll();
    asio::cancellation_signal signal;
    int calls = 0;
    std::error_code error;
    sleeper.async_join(asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(io, [&](std::error_code e, TaskOutcome) {
                                                       ++calls;
                                                       error = e;
                                                     })));
    if (parked_first) {
      io.poll();
      EXPECT_EQ(calls, 0);
    }
    signal.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(error, asio::error::operation_aborted);
    EXPECT_FALSE(sleeper.outcome().has_value()) << "the task runs on";

    std::optional<TaskOutcome> later;
    sleeper.async_join(asio::bind_executor(io, [&](std::error_code, TaskOutcome o) { later = o; }));
    sleeper.abort();
    io.poll();
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->end, TaskEnd::Aborted);
    EXPECT_EQ(calls, 1) << "the cancelled wait is not told again";
  }

  asio::io_context io;
  TaskHandle sleeper = spawn_task(io.get_executor(), sleep_for_an_hour());
  auto race = [](TaskHandle task) -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    auto first = co_await (task.async_join(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    co_return first.index();
  };
  std::future<std::size_t> winner = asio::co_spawn(io, race(sleeper), asio::use_future);
  // Runs until the race is over; a join deaf to cancellation would keep it
  // waiting for the hour-long task.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (winner.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    io.run_one_for(std::chrono::seconds(1));
  }
  ASSERT_EQ(winner.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(winner.get(), 1u);
  EXPECT_FALSE(sleeper.outcome().has_value());
}

// An empty handle stands for no task: an abort does nothing, there is no
// outcome, and a join completes at once, telling so.
TEST(TaskHandle, AnEmptyHandleHasNothingToAbortTellOrWaitFor) {
  asio::io_context io;
  const TaskHandle empty;
  empty.abort();
  EXPECT_FALSE(empty.outcome().has_value());
  std::optional<std::error_code> joined;
  empty.async_join(asio::bind_executor(io, [&](std::error_code error, TaskOutcome) { joined = error; }));
  io.poll();
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, asio::error::invalid_argument);
}

// Handles may outlive the event loop their tasks ran on: a task that ended
// let go of its strand then, and one that the loop's end cut short lets go
// of it with the loop. Used and released afterwards, the handles touch
// nothing of the loop.
TEST(TaskHandle, HandlesOutliveTheirLoop) {
  TaskHandle ended;
  TaskHandle cut_short;
  {
    asio::io_context io;
    ended = spawn_task(io.get_executor(), return_at_once());
    cut_short = spawn_task(io.get_executor(), sleep_for_an_hour());
    io.poll();
  }
  ended.abort();
  cut_short.abort();
  ASSERT_TRUE(ended.outcome().has_value());
  EXPECT_EQ(ended.outcome()->end, TaskEnd::Finished);
  EXPECT_FALSE(cut_short.outcome().has_value());
}

// A join still waiting when the loop goes holds work on the loop and a
// strand of it: it goes with the loop, untold, and the last handle
// released afterwards has nothing of the loop left to touch.
TEST(TaskHandle, AJoinWaitingWhenTheLoopGoesGoesWithIt) {
  TaskHandle task;
  auto told = std::make_shared<bool>(false);
  {
    asio::io_context io;
    task = spawn_task(io.get_executor(), sleep_for_an_hour());
    task.async_join(asio::bind_executor(asio::make_strand(io), [told](std::error_code, TaskOutcome) { *told = true; }));
    io.poll();
  }
  EXPECT_EQ(told.use_count(), 1) << "the join outlived its loop";
  task = {};
  EXPECT_FALSE(*told);
}

// Aborts from another thread while the loop goes: each finds the task's
// strand still there or already let go, never one on its way out. Each
// round gives the race one chance.
TEST(TaskHandle, AbortsRacingWithTheLoopsEndTouchNothingOfIt) {
  constexpr int ROUNDS = 300;
  constexpr int TASKS = 8;
  for (int round = 0; round < ROUNDS; ++round) {
    auto io = std::make_unique<asio::io_context>();
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < TASKS; ++i) tasks.push_back(spawn_task(io->get_executor(), sleep_for_an_hour()));
    io->poll();
    std::atomic<bool> aborting = false;
    std::atomic<bool> done = false;
    std::thread aborter([&] {
      while (!done) {
        for (const TaskHandle& task : tasks) task.abort();
        aborting = true;
      }
    });
    while (!aborting) std::this_thread::yield();
    io.reset();
    done = true;
    aborter.join();
    for (const TaskHandle& task : tasks) EXPECT_FALSE(task.outcome().has_value()) << "round " << round;
  }
}

// The owner of a loop that is about to go aborts every task on it, and
// every task spawned there afterwards (an actor may start a stream task
// while its own abort is on its way); tasks of another loop run on.
TEST(AbortAllTasks, EndsEveryTaskOfTheLoopAndEveryLaterOne) {
  asio::io_context io;
  asio::io_context other;
  auto work = asio::make_work_guard(io);
  std::thread worker([&io] { io.run(); });

  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 10; ++i) tasks.push_back(spawn_task(io.get_executor(), sleep_for_an_hour()));
  const TaskHandle elsewhere = spawn_task(other.get_executor(), sleep_for_an_hour());
  abort_all_tasks(io);
  tasks.push_back(spawn_task(io.get_executor(), sleep_for_an_hour()));

  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto joined = std::make_shared<std::promise<TaskOutcome>>();
    tasks[i].async_join([joined](std::error_code, TaskOutcome outcome) { joined->set_value(outcome); });
    auto outcome = joined->get_future();
    if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "task " << i << " runs on";
      tasks[i].abort();  // so that the worker can be joined
      continue;
    }
    EXPECT_EQ(outcome.get().end, TaskEnd::Aborted) << "task " << i;
  }
  other.poll();
  EXPECT_FALSE(elsewhere.outcome().has_value());
  work.reset();
  worker.join();
}

// Tasks end on two worker threads while another thread aborts every other
// one: each task is reported exactly once, as finished or aborted, and the
// set is empty at the end.
TEST(TaskSet, AbortsRacingWithEnds) {
  constexpr int TASKS = 200;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });

  std::mutex mutex;
  std::map<TaskSet::TaskId, int> reports;
  std::map<TaskEnd, int> ends;
  std::promise<void> all_ended;
  {
    TaskSet set(io.get_executor());
    std::vector<TaskSet::TaskId> ids;
    for (int i = 0; i < TASKS; ++i) {
      auto body = [](int micros) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(micros));
        co_await timer.async_wait(asio::use_awaitable);
      };
      ids.push_back(set.spawn(body(i * 10), [&](TaskSet::TaskId id, const TaskOutcome& outcome) {
        const std::lock_guard lock(mutex);
        ++reports[id];
        ++ends[outcome.end];
        if (static_cast<int>(reports.size()) == TASKS) all_ended.set_value();
      }));
    }
    for (std::size_t i = 0; i < ids.size(); i += 2) set.abort(ids[i]);
    all_ended.get_future().wait();
    EXPECT_EQ(set.size(), 0u);
  }
  work.reset();
  for (auto& t : workers) t.join();

  for (const auto& [id, count] : reports) EXPECT_EQ(count, 1) << "task " << id;
  EXPECT_EQ(ends[TaskEnd::Finished] + ends[TaskEnd::Aborted], TASKS);
  EXPECT_EQ(ends[TaskEnd::Panicked], 0);
  EXPECT_GE(ends[TaskEnd::Finished], TASKS / 2);
}

}  // namespace
}  // namespace quorvel::net
