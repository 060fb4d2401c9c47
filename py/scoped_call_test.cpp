/*
 * Drives scoped_call inside one io_context, advancing it by hand with poll() so that each step's
 * effect is settled before the next. The operation waits on a Wakeup, and records whether it saw
 * the wait cancelled. The table test applies two steps per case: finishing the operation, sending
 * the cancel signal, or dropping the sender unsent. Each case then checks the result and whether
 * the operation was stopped. A second test checks that an operation that throws ends the race with
 * no signal at all.
 */
#include "py/scoped_call.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "net/task_set.h"
#include "net/wakeup.h"

namespace quorvel::py {
namespace {

// Finishes with `value` once `go` is notified; records a cancellation.
asio::awaitable<int> operation(net::Wakeup& go, int value, bool& cancelled) {
  const net::WaitOutcome outcome = co_await go.async_wait(asio::use_awaitable);
  if (outcome == net::WaitOutcome::Cancelled) {
    cancelled = true;
    // Throwing ends the stopped operation without a value.
    throw std::system_error(asio::error::operation_aborted);
  }
  co_return value;
}

asio::awaitable<void> run_scoped(net::Wakeup& go, bool& cancelled, CancelReceiver receiver,
                                 std::optional<std::optional<int>>& got) {
  // The outer optional shows that scoped_call returned; an inner nullopt means the caller
  // cancelled first.
  got = co_await scoped_call(operation(go, 7, cancelled), std::move(receiver));
}

TEST(ScopedCall, TheCallerDecidesOnlyBySendingTheSignal) {
  enum class Step { Finish, Cancel, ReleaseSender };
  struct Case {
    const char* name;
    Step first;
    Step second;
    std::optional<int> result;
    bool operation_cancelled;
  };
  const Case cases[] = {
      {"the operation finishes", Step::Finish, Step::Finish, 7, false},
      {"the signal stops a waiting operation", Step::Cancel, Step::Finish, std::nullopt, true},
      {"a released sender is no cancel", Step::ReleaseSender, Step::Finish, 7, false},
      {"a signal after the result changes nothing", Step::Finish, Step::Cancel, 7, false},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    net::Wakeup go;
    bool cancelled = false;
    auto [sender, receiver] = make_cancel_signal();
    // Kept in an optional so reset() can drop the sender without sending.
    std::optional<CancelSender> held(std::move(sender));
    std::optional<std::optional<int>> got;
    net::spawn_task(io.get_executor(), run_scoped(go, cancelled, std::move(receiver), got));
    // Runs until both branches wait; the race must still be open.
    io.poll();
    ASSERT_FALSE(got) << c.name;
    for (const Step step : {c.first, c.second}) {
      switch (step) {
        case Step::Finish:
          go.notify();
          break;
        case Step::Cancel:
          // After Finish has already won, this late signal finds the race over and the result
          // stays 7.
          if (held) held->complete({});
          held.reset();
          break;
        case Step::ReleaseSender:
          held.reset();
          break;
      }
      // Each step is polled to completion before the next step is applied.
      io.poll();
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.result) << c.name;
    EXPECT_EQ(cancelled, c.operation_cancelled) << c.name;
  }
}

asio::awaitable<int> panicking(net::Wakeup& go) {
  co_await go.async_wait(asio::use_awaitable);
  throw std::logic_error("broken");
}

// A panic must end the race at once: the signal may never come, and the
// future would then wait for good.
TEST(ScopedCall, APanicEndsTheRaceWithoutASignal) {
  asio::io_context io;
  net::Wakeup go;
  auto [sender, receiver] = make_cancel_signal();
  std::optional<net::TaskOutcome> outcome;
  net::spawn_task(
      io.get_executor(),
      [](net::Wakeup& go, CancelReceiver receiver) -> asio::awaitable<void> {
        (void)co_await scoped_call(panicking(go), std::move(receiver));
      }(go, std::move(receiver)),
      [&outcome](const net::TaskOutcome& o) { outcome = o; });
  // The sender stays alive and unsent throughout, so only the panic can end the race.
  go.notify();
  io.poll();
  ASSERT_TRUE(outcome);
  // The panic passes through scoped_call and reaches spawn_task's outcome, with its message
  // intact.
  EXPECT_EQ(outcome->end, net::TaskEnd::Panicked);
  EXPECT_EQ(outcome->panic, "broken");
}

}  // namespace
}  // namespace quorvel::py
