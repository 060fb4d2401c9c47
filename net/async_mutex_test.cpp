/*
 * Checks the hand-over order of queued lock requests and that a cancelled request leaves without
 * the mutex.
 */
#include "net/async_mutex.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "net/async_testing.h"

namespace quorvel::net {
namespace {

using testing::Outcome;

TEST(AsyncMutex, WaitersGetTheMutexInOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  Outcome<WaitOutcome> first;
  Outcome<WaitOutcome> second;
  Outcome<WaitOutcome> third;
  mutex.async_lock(first.handler(io));
  mutex.async_lock(second.handler(io));
  mutex.async_lock(third.handler(io));
  io.poll();
  ASSERT_TRUE(first.ready());
  EXPECT_FALSE(second.ready());
  EXPECT_FALSE(mutex.try_lock());

  mutex.unlock();
  // restart is needed because poll, having run out of work, left the context stopped.
  io.restart();
  io.poll();
  EXPECT_TRUE(second.ready());
  EXPECT_FALSE(third.ready());
  EXPECT_FALSE(mutex.try_lock());  // handed over, never free in between

  mutex.unlock();
  // The previous unlock already handed the mutex to the third request; this one releases it on
  // that request's behalf.
  mutex.unlock();
  io.restart();
  io.poll();
  EXPECT_TRUE(third.ready());
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, CancelledWaiterDoesNotHoldIt) {
  asio::io_context io;
  AsyncMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  asio::cancellation_signal signal;
  Outcome<WaitOutcome> waiting;
  mutex.async_lock(waiting.cancellable_handler(io, signal));
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(waiting.ready());
  EXPECT_EQ(waiting.value(), WaitOutcome::Cancelled);
  // The cancelled request left the queue, so this unlock finds no waiter and frees the mutex.
  mutex.unlock();
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace quorvel::net
