/*
 * Checks the one-shot reply in four ways: a value completed before or after the wait reaches it, a
 * dropped slot closes the reply, a cancelled wait leaves the value for a later take, and
 * completing after the receiver is gone returns false.
 */
#include "net/reply_slot.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>

#include "net/async_testing.h"

namespace quorvel::net {
namespace {

using testing::Outcome;

TEST(ReplySlot, ValueBeforeAndAfterTheWait) {
  asio::io_context io;
  {
    auto [slot, receiver] = make_reply_slot<std::string>();
    // Before completion the reply reads as Empty, not Closed.
    EXPECT_EQ(receiver.try_take().error(), ReplyError::Empty);
    EXPECT_TRUE(slot.complete("early"));
    Outcome<ReplyResult<std::string>> got;
    receiver.async_wait(got.handler(io));
    io.poll();
    ASSERT_TRUE(got.ready());
    EXPECT_EQ(got.value().value(), "early");
  }
  {
    auto [slot, receiver] = make_reply_slot<std::string>();
    Outcome<ReplyResult<std::string>> got;
    receiver.async_wait(got.handler(io));
    // The earlier poll ran out of work and stopped the io_context, so it must be restarted before
    // it can poll again.
    io.restart();
    io.poll();
    EXPECT_FALSE(got.ready());
    EXPECT_TRUE(slot.complete("late"));
    io.restart();
    io.poll();
    ASSERT_TRUE(got.ready());
    EXPECT_EQ(got.value().value(), "late");
  }
}

TEST(ReplySlot, DroppedSlotClosesTheReply) {
  asio::io_context io;
  auto [slot, receiver] = make_reply_slot<int>();
  Outcome<ReplyResult<int>> got;
  receiver.async_wait(got.handler(io));
  { auto gone = std::move(slot); }
  io.poll();
  ASSERT_TRUE(got.ready());
  EXPECT_EQ(got.value().error(), ReplyError::Closed);
  // After the slot is gone, a take keeps reporting Closed.
  EXPECT_EQ(receiver.try_take().error(), ReplyError::Closed);
}

TEST(ReplySlot, CancelledWaitLeavesTheReplyForLater) {
  asio::io_context io;
  auto [slot, receiver] = make_reply_slot<int>();
  asio::cancellation_signal signal;
  Outcome<ReplyResult<int>> got;
  receiver.async_wait(got.cancellable_handler(io, signal));
  // Terminal cancellation reaches the canceller installed with this wait's ticket.
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(got.ready());
  EXPECT_EQ(got.value().error(), ReplyError::Cancelled);

  EXPECT_TRUE(slot.complete(5));
  // The cancelled wait took nothing, so the value completed afterwards is still there to take.
  EXPECT_EQ(receiver.try_take().value(), 5);
}

TEST(ReplySlot, CompletingForAGoneReceiverReportsIt) {
  auto [slot, receiver] = make_reply_slot<int>();
  EXPECT_FALSE(slot.is_closed());
  { auto gone = std::move(receiver); }
  EXPECT_TRUE(slot.is_closed());
  // The receiver is gone, so complete returns false and the value is dropped.
  EXPECT_FALSE(slot.complete(1));
}

}  // namespace
}  // namespace quorvel::net
