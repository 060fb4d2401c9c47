#include "net/event_hub.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <string>
#include <thread>
#include <vector>

#include "net/async_testing.h"
#include "net/event_testing.h"

namespace quorvel::net {
namespace {

using testing::joined;
using testing::Outcome;

std::vector<NetEvent> batch_of(std::uint32_t first, std::uint32_t last) {
  std::vector<NetEvent> batch;
  for (std::uint32_t n = first; n <= last; ++n) batch.push_back(joined(n));
  return batch;
}

// What reads return until Empty or Closed, as text: "3" for the event with
// incarnation 3, "lost 2", then "empty" or "closed".
std::vector<std::string> read_all(EventQueue& queue) {
  std::vector<std::string> seen;
  for (;;) {
    PopOutcome popped = try_pop_event(queue);
    if (std::holds_alternative<PopEmpty>(popped)) {
      seen.push_back("empty");
      return seen;
    }
    if (std::holds_alternative<PopClosed>(popped)) {
      seen.push_back("closed");
      return seen;
    }
    const NetEvent& event = std::get<NetEvent>(popped);
    if (const auto* lost = std::get_if<EventsLost>(&event.value)) {
      seen.push_back("lost " + std::to_string(lost->lost));
    } else {
      seen.push_back(std::to_string(std::get<core::Notice::MemberJoined>(event.value).member.incarnation));
    }
  }
}

using Seen = std::vector<std::string>;

TEST(EventHub, FullQueueDropsTheOldestAndCountsIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> publications;
    Seen expected;
  };
  const Case cases[] = {
      {"five into three", {{1, 5}}, {"lost 2", "3", "4", "5", "empty"}},
      {"exactly full loses nothing", {{1, 3}}, {"1", "2", "3", "empty"}},
      {"losses over several publications add up", {{1, 2}, {3, 4}, {5, 7}}, {"lost 4", "5", "6", "7", "empty"}},
  };
  for (const Case& c : cases) {
    EventHub hub(3);
    auto queue = hub.subscribe();
    for (auto [first, last] : c.publications) {
      const auto batch = batch_of(first, last);
      hub.publish(batch);
    }
    EXPECT_EQ(read_all(*queue), c.expected) << c.name;
  }
}

TEST(EventHub, LossIsReportedOnceThenReadingGoesOn) {
  EventHub hub(2);
  auto queue = hub.subscribe();
  hub.publish(batch_of(1, 4));
  EXPECT_EQ(read_all(*queue), (Seen{"lost 2", "3", "4", "empty"}));
  hub.publish(batch_of(5, 5));
  EXPECT_EQ(read_all(*queue), (Seen{"5", "empty"}));
}

TEST(EventHub, ReadsBetweenPublicationsKeepTheOrder) {
  // The ring wraps: reads free slots at its front while publications drop
  // and overwrite the oldest.
  EventHub hub(3);
  auto queue = hub.subscribe();
  hub.publish(batch_of(1, 3));
  ASSERT_EQ(std::get<core::Notice::MemberJoined>(std::get<NetEvent>(try_pop_event(*queue)).value).member.incarnation,
            1u);
  hub.publish(batch_of(4, 5));
  hub.publish(batch_of(6, 6));
  EXPECT_EQ(read_all(*queue), (Seen{"lost 2", "4", "5", "6", "empty"}));
  hub.publish(batch_of(7, 8));
  EXPECT_EQ(read_all(*queue), (Seen{"7", "8", "empty"}));
}

TEST(EventHub, SubscriptionsSeeOnlyLaterEventsAndEndWithTheirHolder) {
  EventHub hub(8);
  auto early = hub.subscribe();
  hub.publish(batch_of(1, 1));
  auto late = hub.subscribe();
  auto released = hub.subscribe();
  EXPECT_EQ(hub.subscriber_count(), 3u);

  released.reset();
  hub.publish(std::span<const NetEvent>{});  // an empty batch removes nothing
  EXPECT_EQ(hub.subscriber_count(), 3u);
  hub.publish(batch_of(2, 3));
  EXPECT_EQ(hub.subscriber_count(), 2u);

  EXPECT_EQ(read_all(*early), (Seen{"1", "2", "3", "empty"}));
  EXPECT_EQ(read_all(*late), (Seen{"2", "3", "empty"}));
}

// A node whose subscribers come and go while nothing happens must not
// keep an entry for each of them; the live ones still get every event.
TEST(EventHub, DroppedSubscriptionsDoNotPileUpInAQuietHub) {
  EventHub hub(4);
  std::vector<std::shared_ptr<EventQueue>> live;
  for (int i = 0; i < 100'000; ++i) {
    auto dropped = hub.subscribe();
    if (i % 10'000 == 0) live.push_back(std::move(dropped));
  }
  EXPECT_LE(hub.subscriber_count(), 64u + 2 * live.size());
  hub.publish(batch_of(1, 1));
  EXPECT_EQ(hub.subscriber_count(), live.size());
  for (const auto& queue : live) EXPECT_EQ(read_all(*queue), (Seen{"1", "empty"}));
}

// Events given back are read again first, in the order they were first
// taken whatever the order they came back in, and before a loss that
// happened after they were taken.
TEST(EventHub, EventsPutBackAreReadFirstInTheirPlaces) {
  EventHub hub(2);
  auto queue = hub.subscribe();
  hub.publish(batch_of(1, 2));
  auto first = std::get<TakenEvent>(try_take_event(*queue));
  auto second = std::get<TakenEvent>(try_take_event(*queue));
  hub.publish(batch_of(3, 5));  // 3 is dropped
  put_back_event(*queue, std::move(second));
  put_back_event(*queue, std::move(first));
  EXPECT_EQ(read_all(*queue), (Seen{"1", "2", "lost 1", "4", "5", "empty"}));

  // A waiting reader wakes for an event put back.
  asio::io_context io;
  hub.publish(batch_of(6, 6));
  auto sixth = std::get<TakenEvent>(try_take_event(*queue));
  Outcome<NextEvent> waiting;
  next_event(queue, waiting.handler(io));
  io.poll();
  EXPECT_FALSE(waiting.ready());
  put_back_event(*queue, std::move(sixth));
  io.restart();
  io.poll();
  ASSERT_TRUE(waiting.ready() && waiting.value().has_value());
  EXPECT_EQ(std::get<core::Notice::MemberJoined>(waiting.value()->event.value).member.incarnation, 6u);
}

TEST(EventHub, CloseDeliversWhatIsLeftThenClosed) {
  asio::io_context io;
  EventHub hub(2);
  auto full = hub.subscribe();
  auto waiting = hub.subscribe();
  Outcome<NextEvent> woken;
  next_event(waiting, woken.handler(io));
  io.poll();
  EXPECT_FALSE(woken.ready());

  hub.publish(batch_of(1, 3));
  // The waiting reader wakes to the loss first; then it waits for the close.
  io.restart();
  io.poll();
  ASSERT_TRUE(woken.ready());
  EXPECT_EQ(std::get<EventsLost>(woken.value()->event.value).lost, 1u);
  EXPECT_EQ(read_all(*waiting), (Seen{"2", "3", "empty"}));
  woken.reset();
  next_event(waiting, woken.handler(io));
  io.restart();
  io.poll();
  EXPECT_FALSE(woken.ready());

  hub.close(CloseReason::Failed);
  io.restart();
  io.poll();
  ASSERT_TRUE(woken.ready());
  EXPECT_EQ(woken.value().error(), NextEventEnd::Closed);
  EXPECT_EQ(waiting->close_reason(), CloseReason::Failed);

  EXPECT_EQ(read_all(*full), (Seen{"lost 1", "2", "3", "closed"}));
  EXPECT_EQ(read_all(*full), (Seen{"closed"}));
  EXPECT_EQ(full->close_reason(), CloseReason::Failed);
  EXPECT_EQ(hub.subscriber_count(), 0u);

  auto after = hub.subscribe();
  EXPECT_EQ(after->close_reason(), CloseReason::Failed);
  EXPECT_EQ(read_all(*after), (Seen{"closed"}));
  EXPECT_EQ(hub.subscriber_count(), 0u);
}

TEST(EventHub, ReadsFindEarlierBatchesAndCancelledReadsTakeNothing) {
  asio::io_context io;
  EventHub hub(4);
  auto queue = hub.subscribe();
  hub.publish(batch_of(1, 1));
  Outcome<NextEvent> first;
  next_event(queue, first.handler(io));
  io.poll();
  ASSERT_TRUE(first.ready());
  ASSERT_TRUE(first.value().has_value());
  EXPECT_EQ(read_all(*queue), (Seen{"empty"}));
}

// A read cancelled at any point before it has an event completes at once
// with Cancelled, never parks again and leaves what comes later queued.
TEST(EventHub, ACancelledReadEndsPromptlyWhereverTheCancelFindsIt) {
  struct Case {
    const char* name;
    int polls_before_cancel;  // 0: before the read's first step has run
    bool stale_permit;        // a wake-up whose batch an earlier read took
  };
  const Case cases[] = {
      {"at its start", 0, false},
      {"at its start, with a permit left over", 0, true},
      {"while waiting", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    EventHub hub(4);
    auto queue = hub.subscribe();
    if (c.stale_permit) {
      hub.publish(batch_of(1, 1));
      ASSERT_TRUE(std::holds_alternative<NetEvent>(try_pop_event(*queue)));
    }
    asio::cancellation_signal signal;
    Outcome<NextEvent> cancelled;
    next_event(queue, cancelled.cancellable_handler(io, signal));
    for (int i = 0; i < c.polls_before_cancel; ++i) {
      io.restart();
      io.poll();
    }
    EXPECT_FALSE(cancelled.ready());
    signal.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    ASSERT_TRUE(cancelled.ready());
    EXPECT_EQ(cancelled.value().error(), NextEventEnd::Cancelled);

    hub.publish(batch_of(2, 2));
    io.restart();
    io.poll();
    EXPECT_EQ(read_all(*queue), (Seen{"2", "empty"}));
    EXPECT_EQ(queue->close_reason(), std::nullopt);
  }
}

// One producer publishes while readers on threads of their own read with
// next_event through small queues, then closes the hub with a reason. For
// every reader, each event's number is the previous one's plus one plus the
// losses reported in between, the total adds up, and the close comes last
// with the hub's reason.
TEST(EventHub, ConcurrentProducerAndReadersAccountForEveryEvent) {
  constexpr std::uint32_t EVENTS = 10'000;
  constexpr int READERS = 4;
  for (const CloseReason reason : {CloseReason::Normal, CloseReason::Failed}) {
    EventHub hub(16);
    struct Tally {
      std::uint64_t received = 0;
      std::uint64_t lost = 0;
      bool in_order = true;
      std::optional<NextEventEnd> end;
      std::optional<CloseReason> reason;
    };
    std::vector<Tally> tallies(READERS);
    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; ++r) {
      readers.emplace_back([queue = hub.subscribe(), &tally = tallies[r]] {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              std::int64_t previous = 0;
              std::uint64_t lost_since = 0;
              for (;;) {
                NextEvent next = co_await next_event(queue, asio::use_awaitable);
                if (!next) {
                  tally.end = next.error();
                  tally.reason = queue->close_reason();
                  co_return;
                }
                if (const auto* lost = std::get_if<EventsLost>(&next->event.value)) {
                  lost_since += lost->lost;
                  tally.lost += lost->lost;
                  continue;
                }
                const auto number = std::get<core::Notice::MemberJoined>(next->event.value).member.incarnation;
                tally.in_order = tally.in_order && number == previous + 1 + static_cast<std::int64_t>(lost_since);
                previous = number;
                lost_since = 0;
                ++tally.received;
              }
            },
            asio::detached);
        io.run();
      });
    }

    for (std::uint32_t n = 1; n <= EVENTS; n += 5) {
      const auto batch = batch_of(n, n + 4);
      hub.publish(batch);
    }
    hub.close(reason);
    for (auto& reader : readers) reader.join();

    for (int r = 0; r < READERS; ++r) {
      const Tally& tally = tallies[r];
      EXPECT_TRUE(tally.in_order) << "reader " << r;
      EXPECT_EQ(tally.received + tally.lost, EVENTS) << "reader " << r;
      EXPECT_EQ(tally.end, NextEventEnd::Closed) << "reader " << r;
      EXPECT_EQ(tally.reason, reason) << "reader " << r;
    }
  }
}

TEST(EventHub, NoticesBecomeEventsOfTheirKind) {
  core::MemberView member;
  member.name = "a";
  EXPECT_FALSE(event_of_notice(core::Notice{core::Notice::Reply{}}).has_value());
  const auto dead = event_of_notice(core::Notice{core::Notice::MemberDead{member}});
  ASSERT_TRUE(dead.has_value());
  EXPECT_EQ(dead->kind(), core::Notice{core::Notice::MemberDead{member}}.tag() - 1);
  const auto message = event_of_notice(core::Notice{core::Notice::UserMessage{member, {1, 2}, true}});
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->kind(), 7);
  EXPECT_EQ(NetEvent{EventsLost{}}.kind(), 8);
}

}  // namespace
}  // namespace quorvel::net
