#include "net/event_sub.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "net/event_testing.h"
#include "net/handle_testing.h"
#include "net/task_set.h"

namespace quorvel::net {
namespace {

using testing::joined;
using testing::start;
using Result = std::shared_ptr<std::optional<OpResult<NextOutcome>>>;

// "3" for the event of incarnation 3, "lost 2", "closed", "timed out",
// "failed", or "pending" while the read has not finished.
std::string text(const Result& result) {
  if (!result->has_value()) return "pending";
  const OpResult<NextOutcome>& outcome = **result;
  if (!outcome) return outcome.error() == OpError::of(OpError::Kind::Failed) ? "failed" : "other error";
  if (std::holds_alternative<NextClosed>(*outcome)) return "closed";
  if (std::holds_alternative<NextTimedOut>(*outcome)) return "timed out";
  const NetEvent& event = std::get<NetEvent>(*outcome);
  if (const auto* lost = std::get_if<EventsLost>(&event.value)) return "lost " + std::to_string(lost->lost);
  return std::to_string(std::get<core::Notice::MemberJoined>(event.value).member.incarnation);
}

void poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs until the read has finished, a real timer included.
void run_until_done(asio::io_context& io, const Result& result) {
  while (!result->has_value()) {
    io.restart();
    io.run_one();
  }
}

const core::Duration ZERO{};
const core::Duration SHORT = core::Duration::from_millis(20);

TEST(EventSubNext, QueuedEventsFirstThenHowTheQueueClosed) {
  struct Case {
    const char* name;
    CloseReason reason;
    std::optional<core::Duration> limit;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"normal close", CloseReason::Normal, std::nullopt, {"1", "2", "closed", "closed"}},
      {"normal close with a limit", CloseReason::Normal, ZERO, {"1", "2", "closed"}},
      {"failed actor", CloseReason::Failed, std::nullopt, {"1", "2", "failed", "failed"}},
      {"failed actor with a limit", CloseReason::Failed, SHORT, {"1", "2", "failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    EventHub hub(2);
    auto subscription = std::make_shared<Subscription>(hub.subscribe());
    const std::vector<NetEvent> batch{joined(1), joined(2)};
    hub.publish(batch);
    hub.close(c.reason);
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const Result result = start(io, event_sub_next_op(subscription, c.limit));
      run_until_done(io, result);
      seen.push_back(text(result));
    }
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(EventSubNext, TimesOutOnAQuietSubscription) {
  for (const core::Duration limit : {ZERO, SHORT}) {
    asio::io_context io;
    EventHub hub(4);
    auto subscription = std::make_shared<Subscription>(hub.subscribe());
    const Result result = start(io, event_sub_next_op(subscription, limit));
    run_until_done(io, result);
    EXPECT_EQ(text(result), "timed out");
    // The event that comes after is kept for the next read.
    const std::vector<NetEvent> batch{joined(7)};
    hub.publish(batch);
    const Result next = start(io, event_sub_next_op(subscription, limit));
    run_until_done(io, next);
    EXPECT_EQ(text(next), "7");
  }
}

TEST(EventSubNext, WaitingReaderWakesOnPublicationAndOnClose) {
  asio::io_context io;
  EventHub hub(4);
  auto subscription = std::make_shared<Subscription>(hub.subscribe());
  const Result first = start(io, event_sub_next_op(subscription, std::nullopt));
  poll(io);
  EXPECT_EQ(text(first), "pending");
  const std::vector<NetEvent> batch{joined(3)};
  hub.publish(batch);
  poll(io);
  EXPECT_EQ(text(first), "3");

  const Result second = start(io, event_sub_next_op(subscription, core::Duration::from_secs(3600)));
  poll(io);
  EXPECT_EQ(text(second), "pending");
  hub.close(CloseReason::Normal);
  poll(io);
  EXPECT_EQ(text(second), "closed");
}

TEST(EventSubNext, ReadersTakeTurnsAndTheLimitStartsWithTheTurn) {
  asio::io_context io;
  EventHub hub(4);
  auto subscription = std::make_shared<Subscription>(hub.subscribe());
  const Result holder = start(io, event_sub_next_op(subscription, std::nullopt));
  const Result other = start(io, event_sub_next_op(subscription, std::nullopt));
  const Result limited = start(io, event_sub_next_op(subscription, ZERO));
  poll(io);
  // A zero limit has not run out while the reader waits for its turn.
  EXPECT_EQ(text(limited), "pending");
  EXPECT_FALSE(subscription->lock.try_lock());

  const std::vector<NetEvent> batch{joined(1), joined(2)};
  hub.publish(batch);
  poll(io);
  EXPECT_EQ(text(holder), "1");
  EXPECT_EQ(text(other), "2");
  run_until_done(io, limited);
  EXPECT_EQ(text(limited), "timed out");
  EXPECT_TRUE(subscription->lock.try_lock()) << "the lock was released";
  subscription->lock.unlock();
}

asio::awaitable<void> read_once(std::shared_ptr<Subscription> subscription, std::optional<core::Duration> limit) {
  co_await event_sub_next_op(std::move(subscription), limit);
}

TEST(EventSubNext, AbortedReaderReleasesTheLockAndTakesNothing) {
  asio::io_context io;
  EventHub hub(4);
  auto subscription = std::make_shared<Subscription>(hub.subscribe());
  const std::optional<core::Duration> limits[] = {std::nullopt, core::Duration::from_secs(3600)};
  for (const std::optional<core::Duration>& limit : limits) {
    const TaskHandle reader = spawn_task(io.get_executor(), read_once(subscription, limit));
    poll(io);
    reader.abort();
    poll(io);
    EXPECT_TRUE(reader.outcome().has_value()) << "the reader stopped";
  }
  const std::vector<NetEvent> batch{joined(5)};
  hub.publish(batch);
  const Result next = start(io, event_sub_next_op(subscription, ZERO));
  run_until_done(io, next);
  EXPECT_EQ(text(next), "5");
}

TEST(EventSubHeld, AnEventNotDeliveredGoesBackForTheNextRead) {
  struct Case {
    const char* name;
    bool delivered;
    std::vector<std::string> next_reads;
  };
  const Case cases[] = {
      {"delivered", true, {"2", "closed"}},
      {"reader gone", false, {"1", "2", "closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    EventHub hub(4);
    auto subscription = std::make_shared<Subscription>(hub.subscribe());
    const std::vector<NetEvent> batch{joined(1), joined(2)};
    hub.publish(batch);
    hub.close(CloseReason::Normal);
    auto held = start(io, event_sub_next_held(subscription, std::nullopt));
    poll(io);
    ASSERT_TRUE(held->has_value() && held->value().has_value());
    {
      HeldEvent event = std::get<HeldEvent>(std::move(*held->value()));
      held->reset();
      EXPECT_EQ(std::get<core::Notice::MemberJoined>(event.event().value).member.incarnation, 1u);
      // The lock stays with the held event: a read that does not wait gets nothing.
      EXPECT_FALSE(try_next_event(*subscription));
      if (c.delivered) event.delivered();
    }
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < c.next_reads.size(); ++i) {
      const Result result = start(io, event_sub_next_op(subscription, std::nullopt));
      run_until_done(io, result);
      seen.push_back(text(result));
    }
    EXPECT_EQ(seen, c.next_reads);
  }
}

TEST(EventSubHeld, TryNextReturnsAKeptEventFirst) {
  asio::io_context io;
  EventHub hub(4);
  auto subscription = std::make_shared<Subscription>(hub.subscribe());
  const std::vector<NetEvent> batch{joined(1), joined(2)};
  hub.publish(batch);
  auto held = start(io, event_sub_next_held(subscription, std::nullopt));
  poll(io);
  ASSERT_TRUE(held->has_value() && held->value().has_value());
  held->reset();  // dropped undelivered
  std::vector<std::uint32_t> seen;
  while (std::optional<NetEvent> event = try_next_event(*subscription)) {
    seen.push_back(std::get<core::Notice::MemberJoined>(event->value).member.incarnation);
  }
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace quorvel::net
