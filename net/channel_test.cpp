/*
 * Tests for the channel that make_channel builds as a sender and receiver pair, with a bound or
 * std::nullopt. They cover closing on the last sender, parked senders on a full channel,
 * cancellation, closing from the receiver's side, readiness waits and concurrent producers. Async
 * operations post their completions to the io_context, so each test drives them with io.poll().
 * Every later poll needs io.restart(), because a poll that runs out of work leaves the context
 * stopped. Outcome records the result that a handler receives.
 */
#include "net/channel.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <string>
#include <thread>
#include <vector>

#include "net/async_testing.h"

namespace quorvel::net {
namespace {

using testing::Outcome;

// Every value left in the channel, oldest first, and what ended the reading.
template <class T>
std::pair<std::vector<T>, RecvError> drain(Receiver<T>& receiver) {
  // Pops until try_pop fails and keeps that failure, so a caller can tell whether the channel
  // stayed open (Empty) or had ended (Closed).
  std::vector<T> values;
  for (;;) {
    RecvResult<T> popped = receiver.try_pop();
    if (!popped) return {values, popped.error()};
    values.push_back(std::move(*popped));
  }
}

TEST(Channel, ClosesWhenTheLastSenderGoesAndNotBefore) {
  auto [sender, receiver] = make_channel<int>(std::nullopt);
  // A second sender, held in an optional so that reset() can drop it at a chosen point.
  std::optional<Sender<int>> copy(sender);
  ASSERT_TRUE(sender.try_send(1));
  ASSERT_TRUE(copy->try_send(2));
  {
    // Moving the sender out and dropping it removes one sender. The copy still holds the channel
    // open, so the queue ends in Empty, not Closed.
    Sender<int> gone = std::move(sender);
  }
  // One sender is still there: what is queued comes out, then Empty.
  EXPECT_EQ(drain(receiver), (std::pair{std::vector{1, 2}, RecvError::Empty}));

  ASSERT_TRUE(copy->try_send(3));
  // Drops the last sender while 3 is still queued.
  copy.reset();
  // The last sender went with a value still queued: the value first.
  EXPECT_EQ(drain(receiver), (std::pair{std::vector{3}, RecvError::Closed}));
  // Closed stays the answer once the queue is empty, not only on the first read.
  EXPECT_EQ(receiver.try_pop().error(), RecvError::Closed);
}

TEST(Channel, FullChannelMakesSendersWaitInOrder) {
  asio::io_context io;
  // Bound 2, so "a" and "b" fill it.
  auto [sender, receiver] = make_channel<std::string>(2);
  ASSERT_TRUE(sender.try_send("a"));
  ASSERT_TRUE(sender.try_send("b"));
  // A refused try_send hands the value back with the error, so nothing is lost.
  const auto full = sender.try_send("x");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().error, ChannelError::Full);
  EXPECT_EQ(full.error().value, "x");

  Outcome<SendResult<std::string>> c;
  Outcome<SendResult<std::string>> d;
  // Both sends park in order, c before d.
  sender.async_send("c", c.handler(io));
  sender.async_send("d", d.handler(io));
  io.poll();
  EXPECT_FALSE(c.ready());
  EXPECT_FALSE(d.ready());
  // A try_send may not overtake the parked values.
  EXPECT_EQ(sender.try_send("y").error().error, ChannelError::Full);

  // Popping "a" makes room, and c moves in before d. Its completion is posted, so it only shows
  // after the next poll.
  EXPECT_EQ(receiver.try_pop().value(), "a");
  io.restart();
  io.poll();
  ASSERT_TRUE(c.ready());
  EXPECT_TRUE(c.value().has_value());
  EXPECT_FALSE(d.ready());
  // The queue holds "b" and "c". The parked d does not count toward the size.
  EXPECT_EQ(receiver.size(), 2u);
  // "b", read from neither the queue nor yet by the receiver, still counts.
  EXPECT_EQ(sender.try_send("z").error().error, ChannelError::Full);

  // Draining makes room again and moves d in, so all three arrive in send order.
  EXPECT_EQ(drain(receiver), (std::pair{std::vector<std::string>{"b", "c", "d"}, RecvError::Empty}));
  io.restart();
  io.poll();
  ASSERT_TRUE(d.ready());
  EXPECT_TRUE(d.value().has_value());
}

TEST(Channel, CancelledSendLosesNothing) {
  asio::io_context io;
  // Bound 1, so the parked send below cannot go in.
  auto [sender, receiver] = make_channel<std::string>(1);
  ASSERT_TRUE(sender.try_send("queued"));
  asio::cancellation_signal signal;
  Outcome<SendResult<std::string>> parked;
  sender.async_send("parked", parked.cancellable_handler(io, signal));
  io.poll();
  // A terminal emit takes the parked send out. The poll that follows runs its completion with
  // Cancelled.
  signal.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  ASSERT_TRUE(parked.ready());
  ASSERT_FALSE(parked.value().has_value());
  EXPECT_EQ(parked.value().error().error, ChannelError::Cancelled);
  // The cancelled value comes back to the caller.
  EXPECT_EQ(parked.value().error().value, "parked");
  // The cancelled value did not slip into the queue when room appeared.
  EXPECT_EQ(drain(receiver), (std::pair{std::vector<std::string>{"queued"}, RecvError::Empty}));
}

TEST(Channel, ReceiverCloseRefusesSendsAndKeepsQueuedValues) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<int>(1);
  ASSERT_TRUE(sender.try_send(1));
  Outcome<SendResult<int>> parked;
  sender.async_send(2, parked.handler(io));
  // Closing before any poll still fails the parked send, and it returns its value.
  receiver.close();
  io.poll();
  ASSERT_TRUE(parked.ready());
  EXPECT_EQ(parked.value().error().error, ChannelError::Closed);
  EXPECT_EQ(parked.value().error().value, 2);
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(sender.try_send(3).error().error, ChannelError::Closed);

  Outcome<SendResult<int>> late;
  // A send started after close completes at once with Closed and does not park.
  sender.async_send(4, late.handler(io));
  io.restart();
  io.poll();
  ASSERT_TRUE(late.ready());
  EXPECT_EQ(late.value().error().error, ChannelError::Closed);
  // Values queued before close can still be read, and then reads end in Closed.
  EXPECT_EQ(drain(receiver), (std::pair{std::vector{1}, RecvError::Closed}));
}

TEST(Channel, DroppedReceiverClosesTheChannel) {
  auto [sender, receiver] = make_channel<int>(std::nullopt);
  EXPECT_FALSE(sender.is_closed());
  { Receiver<int> gone = std::move(receiver); }
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(sender.try_send(1).error().error, ChannelError::Closed);
}

TEST(Channel, ReadinessTakesNothing) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<int>(std::nullopt);
  Outcome<WaitOutcome> ready;
  // Waiting on an empty channel parks until something changes.
  receiver.async_wait_ready(ready.handler(io));
  io.poll();
  EXPECT_FALSE(ready.ready());

  ASSERT_TRUE(sender.try_send(7));
  io.restart();
  io.poll();
  ASSERT_TRUE(ready.ready());
  EXPECT_EQ(ready.value(), WaitOutcome::Woken);
  // The wake-up took nothing: the value is still queued.
  EXPECT_EQ(receiver.size(), 1u);

  // Still ready: the value is still there.
  ready.reset();
  // The value is still there, so this wait completes at the first poll.
  receiver.async_wait_ready(ready.handler(io));
  io.restart();
  io.poll();
  EXPECT_TRUE(ready.ready());
  EXPECT_EQ(receiver.try_pop().value(), 7);

  // A cancelled readiness wait, then the last sender's departure.
  asio::cancellation_signal signal;
  Outcome<WaitOutcome> cancelled;
  receiver.async_wait_ready(cancelled.cancellable_handler(io, signal));
  // The emit comes before any poll and still cancels, because the canceller was installed when the
  // wait started.
  signal.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  ASSERT_TRUE(cancelled.ready());
  EXPECT_EQ(cancelled.value(), WaitOutcome::Cancelled);

  Outcome<WaitOutcome> on_close;
  receiver.async_wait_ready(on_close.handler(io));
  { Sender<int> last = std::move(sender); }
  io.restart();
  io.poll();
  ASSERT_TRUE(on_close.ready());
  // Dropping the last sender woke the waiter, and the empty channel now reads as Closed.
  EXPECT_EQ(receiver.try_pop().error(), RecvError::Closed);
}

// Producers on threads of their own push through a small bounded channel
// into one consumer that waits for readiness: every value arrives exactly
// once, each producer's values keep their order, and the channel never
// holds more than its bound.
TEST(Channel, ConcurrentProducersThroughASmallBound) {
  constexpr int PRODUCERS = 4;
  constexpr int EACH = 2000;
  // Bound 4. Each value is a pair of producer number and index within that producer.
  auto [sender, receiver] = make_channel<std::pair<int, int>>(4);

  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    // Each thread gets its own copy of the sender. The channel stays open until the last copy is
    // gone.
    producers.emplace_back([p, sender = sender]() mutable {
      asio::io_context io;
      asio::co_spawn(
          io,
          [p, sender = std::move(sender)]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < EACH; ++i) {
              const SendResult<std::pair<int, int>> sent = co_await sender.async_send({p, i}, asio::use_awaitable);
              // A failed send means the channel is closed, so the producer stops.
              if (!sent) co_return;
            }
          },
          asio::detached);
      io.run();
    });
  }
  { Sender<std::pair<int, int>> ours = std::move(sender); }

  // The test's own sender was dropped just above, so only the producers' copies keep the channel
  // open.
  asio::io_context io;
  std::vector<int> next(PRODUCERS, 0);
  bool in_order = true;
  bool within_bound = true;
  int received = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          RecvResult<std::pair<int, int>> popped = receiver.try_pop();
          if (popped) {
            // After each pop, no more than the bound of 4 may remain queued.
            within_bound = within_bound && receiver.size() <= 4;
            // The index must match the next one expected from that producer, which checks each
            // producer's order.
            in_order = in_order && popped->second == next[popped->first];
            ++next[popped->first];
            ++received;
          } else if (popped.error() == RecvError::Closed) {
            co_return;
          } else {
            // Empty with senders still alive: sleep until a value arrives or the last sender goes.
            co_await receiver.async_wait_ready(asio::use_awaitable);
          }
        }
      },
      asio::detached);
  // Returns once the consumer coroutine ends on Closed.
  io.run();
  for (auto& t : producers) t.join();
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(within_bound);
  // 4 producers times 2000 values each, 8000 in all.
  EXPECT_EQ(received, PRODUCERS * EACH);
}

}  // namespace
}  // namespace quorvel::net
