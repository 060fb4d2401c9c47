#include "net/wakeup.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "net/async_testing.h"

namespace quorvel::net {
namespace {

using testing::Outcome;

TEST(Wakeup, PermitIsRememberedOnce) {
  asio::io_context io;
  Wakeup wakeup;
  wakeup.notify();
  wakeup.notify();

  Outcome<WaitOutcome> first;
  wakeup.async_wait(first.handler(io));
  io.poll();
  ASSERT_TRUE(first.ready());
  EXPECT_EQ(first.value(), WaitOutcome::Woken);

  // Two wakes made one permit, and the first wait took it.
  Outcome<WaitOutcome> second;
  wakeup.async_wait(second.handler(io));
  io.restart();
  io.poll();
  EXPECT_FALSE(second.ready());

  wakeup.notify();
  io.restart();
  io.poll();
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(second.value(), WaitOutcome::Woken);
  EXPECT_FALSE(wakeup.try_take());
}

TEST(Wakeup, WakeGoesToTheOldestWaiterOnly) {
  asio::io_context io;
  Wakeup wakeup;
  Outcome<WaitOutcome> older;
  Outcome<WaitOutcome> newer;
  wakeup.async_wait(older.handler(io));
  wakeup.async_wait(newer.handler(io));
  wakeup.notify();
  io.poll();
  EXPECT_TRUE(older.ready());
  EXPECT_FALSE(newer.ready());
  EXPECT_FALSE(wakeup.try_take());
}

TEST(Wakeup, CancelledWaitTakesNoPermit) {
  asio::io_context io;
  Wakeup wakeup;
  asio::cancellation_signal signal;
  Outcome<WaitOutcome> waiting;
  wakeup.async_wait(waiting.cancellable_handler(io, signal));
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(waiting.ready());
  EXPECT_EQ(waiting.value(), WaitOutcome::Cancelled);

  // The wake that follows is kept for the next wait, not lost to the
  // cancelled one.
  wakeup.notify();
  EXPECT_TRUE(wakeup.try_take());
}

TEST(Wakeup, DestroyedWakeupReleasesItsWaiter) {
  asio::io_context io;
  Outcome<WaitOutcome> waiting;
  {
    Wakeup wakeup;
    wakeup.async_wait(waiting.handler(io));
  }
  io.run();  // returns: the parked wait no longer holds the loop
  ASSERT_TRUE(waiting.ready());
  EXPECT_EQ(waiting.value(), WaitOutcome::Cancelled);
}

TEST(Notifier, WakesEveryWaiterAndCatchesAnEarlierNotification) {
  asio::io_context io;
  Notifier notifier;
  const std::uint64_t seen = notifier.generation();
  Outcome<WaitOutcome> a;
  Outcome<WaitOutcome> b;
  notifier.async_wait(seen, a.handler(io));
  notifier.async_wait(seen, b.handler(io));
  io.poll();
  EXPECT_FALSE(a.ready());
  notifier.notify_all();
  io.restart();
  io.poll();
  EXPECT_TRUE(a.ready());
  EXPECT_TRUE(b.ready());

  // A notification between reading the generation and waiting is not missed.
  Outcome<WaitOutcome> late;
  notifier.async_wait(seen, late.handler(io));
  io.restart();
  io.poll();
  ASSERT_TRUE(late.ready());
  EXPECT_EQ(late.value(), WaitOutcome::Woken);
}

}  // namespace
}  // namespace quorvel::net
