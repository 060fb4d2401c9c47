/*
 * Tests the waiting and non-waiting reads of a subscription against a real EventHub. Each test
 * starts reads on an io_context and drives them with poll, which runs only what is ready, or with
 * run_until_done, which also waits out timers. event_sub_next_op turns a held read into a plain
 * value, and text() turns that value into a string, so expectations are plain lists of strings.
 * Events made by joined() carry their number as the incarnation, which lets a test check both
 * which event came and in what order, including events that go back to the queue through HeldEvent
 * or EventHandOver.
 */
#include "net/event_sub.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "net/event_testing.h"
#include "net/handle_testing.h"
#include "net/task_set.h"

namespace quorvel::net {
namespace {

using testing::joined;
using testing::start;

// What a reader that takes every event it is given sees: the event itself,
// as a value a test can compare.
using NextOutcome = std::variant<NetEvent, NextClosed, NextTimedOut>;
using Result = std::shared_ptr<std::optional<OpResult<NextOutcome>>>;

// Acts as a reader that always takes its event: the outcome's HeldEvent is emptied before the held
// outcome is dropped at the coroutine's end, so nothing goes back to the queue.
asio::awaitable<OpResult<NextOutcome>> event_sub_next_op(std::shared_ptr<Subscription> subscription,
                                                         std::optional<core::Duration> limit) {
  OpResult<HeldOutcome> held = co_await event_sub_next_held(std::move(subscription), limit);
  // An error, such as Failed from a queue closed by a failed actor, passes through unchanged.
  if (!held) co_return std::unexpected(held.error());
  // take() moves the event out and resets the HeldEvent, which counts as delivery.
  if (auto* event = std::get_if<HeldEvent>(&*held)) co_return NextOutcome(event->take());
  if (std::holds_alternative<NextTimedOut>(*held)) co_return NextOutcome(NextTimedOut{});
  co_return NextOutcome(NextClosed{});
}

// "3" for the event of incarnation 3, "lost 2", "closed", "timed out",
// "failed", or "pending" while the read has not finished.
std::string text(const Result& result) {
  // The result is shared with the started read; an empty optional means the coroutine has not
  // finished.
  if (!result->has_value()) return "pending";
  const OpResult<NextOutcome>& outcome = **result;
  // Every error other than Failed shares one label, so an unexpected error makes an expectation
  // fail instead of matching by accident.
  if (!outcome) return outcome.error() == OpError::of(OpError::Kind::Failed) ? "failed" : "other error";
  if (std::holds_alternative<NextClosed>(*outcome)) return "closed";
  if (std::holds_alternative<NextTimedOut>(*outcome)) return "timed out";
  const NetEvent& event = std::get<NetEvent>(*outcome);
  // Any event that is neither EventsLost nor MemberJoined makes std::get throw, which fails the
  // test.
  if (const auto* lost = std::get_if<EventsLost>(&event.value)) return "lost " + std::to_string(lost->lost);
  return std::to_string(std::get<core::Notice::MemberJoined>(event.value).member.incarnation);
}

void poll(asio::io_context& io) {
  // An io_context that ran out of work stays stopped until restart, so each poll or run_one call
  // needs it first.
  io.restart();
  io.poll();
}

// Runs until the read has finished, a real timer included.
void run_until_done(asio::io_context& io, const Result& result) {
  while (!result->has_value()) {
    io.restart();
    // run_one blocks until one handler runs, so a SHORT limit is really waited out; the loop ends
    // once the read has stored its result.
    io.run_one();
  }
}

// With ZERO the deadline has already passed when the lock is taken, so a read times out unless an
// event is ready.
const core::Duration ZERO{};
const core::Duration SHORT = core::Duration::from_millis(20);

TEST(EventSubNext, QueuedEventsFirstThenHowTheQueueClosed) {
  struct Case {
    const char* name;
    CloseReason reason;
    std::optional<core::Duration> limit;
    std::vector<std::string> expected;
  };
  // Each case publishes events 1 and 2 and then closes; after they are drained, every later read
  // reports how the queue closed.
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
    // Closing after publishing still leaves the queued events to be read first.
    hub.close(c.reason);
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // Each read starts only after the previous one finished, so the order of the seen strings is
      // the order of the reads.
      const Result result = start(io, event_sub_next_op(subscription, c.limit));
      run_until_done(io, result);
      seen.push_back(text(result));
    }
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(EventSubNext, TimesOutOnAQuietSubscription) {
  // ZERO takes the path where the deadline is already past; SHORT goes through a real timer.
  for (const core::Duration limit : {ZERO, SHORT}) {
    asio::io_context io;
    EventHub hub(4);
    auto subscription = std::make_shared<Subscription>(hub.subscribe());
    const Result result = start(io, event_sub_next_op(subscription, limit));
    run_until_done(io, result);
    EXPECT_EQ(text(result), "timed out");
    // The event that comes after is kept for the next read.
    const std::vector<NetEvent> batch{joined(7)};
    // The timed-out read took nothing, so 7 is the next event of the queue.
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
  // With no limit and an empty queue, the read stays pending until something wakes it.
  poll(io);
  EXPECT_EQ(text(first), "pending");
  const std::vector<NetEvent> batch{joined(3)};
  hub.publish(batch);
  poll(io);
  EXPECT_EQ(text(first), "3");

  // An hour-long limit never fires here, so "closed" can come only from the close waking the
  // waiting reader.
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
  // The three reads queue for the lock in their order of arrival; the first waits on the queue
  // while the others wait for the lock.
  const Result holder = start(io, event_sub_next_op(subscription, std::nullopt));
  const Result other = start(io, event_sub_next_op(subscription, std::nullopt));
  const Result limited = start(io, event_sub_next_op(subscription, ZERO));
  poll(io);
  // A zero limit has not run out while the reader waits for its turn.
  EXPECT_EQ(text(limited), "pending");
  // The lock is still held by the first read, which waits on the empty queue.
  EXPECT_FALSE(subscription->lock.try_lock());

  const std::vector<NetEvent> batch{joined(1), joined(2)};
  hub.publish(batch);
  // One batch of two serves the first two readers in their order of arrival: holder takes 1, other
  // takes 2.
  poll(io);
  EXPECT_EQ(text(holder), "1");
  EXPECT_EQ(text(other), "2");
  // limited gets the lock only after other's read let it go, with the queue now empty; had its
  // zero limit started at once it would still time out, but it was pending above, which shows the
  // limit starts with the turn.
  run_until_done(io, limited);
  EXPECT_EQ(text(limited), "timed out");
  // A successful try_lock shows no read still holds the lock; the unlock hands it back.
  EXPECT_TRUE(subscription->lock.try_lock()) << "the lock was released";
  subscription->lock.unlock();
}

// Wraps the read as a task body that spawn_task can run and abort.
asio::awaitable<void> read_once(std::shared_ptr<Subscription> subscription, std::optional<core::Duration> limit) {
  co_await event_sub_next_op(std::move(subscription), limit);
}

TEST(EventSubNext, AbortedReaderReleasesTheLockAndTakesNothing) {
  asio::io_context io;
  EventHub hub(4);
  auto subscription = std::make_shared<Subscription>(hub.subscribe());
  const std::optional<core::Duration> limits[] = {std::nullopt, core::Duration::from_secs(3600)};
  for (const std::optional<core::Duration>& limit : limits) {
    // The first poll leaves the reader waiting on the empty queue, once without a timer and once
    // with one pending; the second poll lets the abort take effect.
    const TaskHandle reader = spawn_task(io.get_executor(), read_once(subscription, limit));
    poll(io);
    reader.abort();
    poll(io);
    EXPECT_TRUE(reader.outcome().has_value()) << "the reader stopped";
  }
  const std::vector<NetEvent> batch{joined(5)};
  hub.publish(batch);
  // The aborted readers let the lock go and took nothing, so a ZERO-limit read gets the lock at
  // once and finds 5.
  const Result next = start(io, event_sub_next_op(subscription, ZERO));
  run_until_done(io, next);
  EXPECT_EQ(text(next), "5");
}

// What the next reads of the subscription return, until it reports closed.
std::vector<std::string> read_to_close(asio::io_context& io, const std::shared_ptr<Subscription>& subscription) {
  std::vector<std::string> seen;
  // A read that never reports "closed", such as one that keeps reporting "failed", is stopped by
  // the cap of eleven reads instead of looping for ever.
  while (seen.empty() || seen.back() != "closed") {
    const Result result = start(io, event_sub_next_op(subscription, std::nullopt));
    run_until_done(io, result);
    seen.push_back(text(result));
    if (seen.size() > 10) break;
  }
  return seen;
}

std::uint32_t incarnation(const NetEvent& event) {
  return std::get<core::Notice::MemberJoined>(event.value).member.incarnation;
}

TEST(EventSubHeld, AnEventNotDeliveredGoesBackForTheNextRead) {
  struct Case {
    const char* name;
    bool delivered;
    std::vector<std::string> next_reads;
  };
  // Only delivery removes event 1; otherwise HeldEvent's end puts 1 back ahead of 2, even though
  // the queue was closed before the read.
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
    // event_sub_next_held is called directly so the test itself holds the HeldEvent and decides
    // whether it is delivered.
    auto held = start(io, event_sub_next_held(subscription, std::nullopt));
    poll(io);
    ASSERT_TRUE(held->has_value() && held->value().has_value());
    {
      HeldEvent event = std::get<HeldEvent>(std::move(*held->value()));
      // Resetting the result slot leaves the moved-from HeldEvent behind, so only `event` holds 1
      // and its end at the closing brace decides the give-back.
      held->reset();
      EXPECT_EQ(incarnation(event.event()), 1u);
      // The read has ended and let the lock go.
      ASSERT_TRUE(subscription->lock.try_lock());
      subscription->lock.unlock();
      if (c.delivered) event.delivered();
    }
    EXPECT_EQ(read_to_close(io, subscription), c.next_reads);
  }
}

TEST(EventSubHeld, TryNextReturnsAnEventGivenBackFirst) {
  asio::io_context io;
  EventHub hub(4);
  auto subscription = std::make_shared<Subscription>(hub.subscribe());
  const std::vector<NetEvent> batch{joined(1), joined(2)};
  hub.publish(batch);
  auto held = start(io, event_sub_next_held(subscription, std::nullopt));
  poll(io);
  ASSERT_TRUE(held->has_value() && held->value().has_value());
  // Dropping the outcome drops an undelivered HeldEvent, which puts event 1 back in the queue.
  held->reset();  // dropped undelivered
  std::vector<std::uint32_t> seen;
  while (std::optional<NetEvent> event = try_next_event(*subscription)) seen.push_back(incarnation(*event));
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2}));
}

// A reader that may give up at any time, before the read took its event,
// while the event is on its way, or after it was handed a result it never
// took: whenever it gives up, the event is read again before the next one.
TEST(EventHandOver, AnEventGoesBackWheneverItsReaderGivesUp) {
  // GiveBack and Deliver call the hand-over's methods; Drop drops the test's reference to it, so
  // its end can give back a held event.
  enum class Step { GiveBack, Deliver, Drop };
  struct Case {
    const char* name;
    std::vector<Step> before_read;
    std::vector<Step> after_read;
    std::vector<std::string> next_reads;
  };
  // Delivering only keeps the event for a later give_back, so "result not taken" still sees 1
  // again; a second give_back finds nothing more to return.
  const Case cases[] = {
      {"gave up before the read took it", {Step::GiveBack}, {}, {"1", "2", "closed"}},
      {"gave up on the way", {}, {Step::GiveBack}, {"1", "2", "closed"}},
      {"result not taken", {}, {Step::Deliver, Step::GiveBack}, {"1", "2", "closed"}},
      {"never delivered", {}, {Step::Drop}, {"1", "2", "closed"}},
      {"delivered and taken", {}, {Step::Deliver, Step::Drop}, {"2", "closed"}},
      {"given back twice", {}, {Step::GiveBack, Step::GiveBack}, {"1", "2", "closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    EventHub hub(4);
    auto subscription = std::make_shared<Subscription>(hub.subscribe());
    const std::vector<NetEvent> batch{joined(1), joined(2)};
    hub.publish(batch);
    hub.close(CloseReason::Normal);
    auto hand_over = std::make_shared<EventHandOver>();
    auto apply = [&](Step step) {
      if (step == Step::GiveBack) hand_over->give_back();
      if (step == Step::Deliver) hand_over->delivered();
      if (step == Step::Drop) hand_over.reset();
    };
    for (Step step : c.before_read) apply(step);
    auto read = start(io, event_sub_next_handed(subscription, hand_over));
    poll(io);
    ASSERT_TRUE(read->has_value() && read->value().has_value());
    // A reader gone before the read's turn leaves the queue untouched.
    const HandedOutcome expected = c.before_read.empty() ? HandedOutcome(NextHandedOver{}) : HandedOutcome(NextClosed{});
    EXPECT_EQ(*read->value(), expected);
    for (Step step : c.after_read) apply(step);
    EXPECT_EQ(read_to_close(io, subscription), c.next_reads);
  }
}

// The next read neither waits for an earlier reader that has yet to take
// its event nor overtakes it once that reader gives the event back.
TEST(EventHandOver, ALaterReadDoesNotWaitForAnEarlierReadersHandOver) {
  asio::io_context io;
  EventHub hub(4);
  auto subscription = std::make_shared<Subscription>(hub.subscribe());
  const std::vector<NetEvent> batch{joined(1), joined(2), joined(3)};
  hub.publish(batch);
  auto hand_over = std::make_shared<EventHandOver>();
  auto first = start(io, event_sub_next_handed(subscription, hand_over));
  poll(io);
  ASSERT_TRUE(first->has_value());
  // The first read left 1 in the hand-over and ended, letting the lock go; 0 stands for nothing
  // held.
  EXPECT_EQ(hand_over->with_event([](const NetEvent* event) { return event ? incarnation(*event) : 0u; }), 1u);

  // The second read does not wait for the first reader to take its event, and takes 2.
  const Result second = start(io, event_sub_next_op(subscription, ZERO));
  run_until_done(io, second);
  EXPECT_EQ(text(second), "2");
  hand_over->give_back();
  // give_back empties the hand-over and puts 1 back in the queue.
  EXPECT_EQ(hand_over->with_event([](const NetEvent* event) { return event != nullptr; }), false);
  // Back before what no read has taken yet, though after the event that
  // the later read took meanwhile.
  const Result third = start(io, event_sub_next_op(subscription, ZERO));
  run_until_done(io, third);
  EXPECT_EQ(text(third), "1");
  // 3 was never taken, so it follows the returned 1.
  const Result fourth = start(io, event_sub_next_op(subscription, ZERO));
  run_until_done(io, fourth);
  EXPECT_EQ(text(fourth), "3");
}

// A read whose reader gives up while it waits for an event ends at once
// and lets the lock go, without the reader's cancel ever reaching it.
TEST(EventHandOver, AReadEndsWhenItsReaderGivesUpWhileItWaits) {
  asio::io_context io;
  EventHub hub(4);
  auto subscription = std::make_shared<Subscription>(hub.subscribe());
  auto hand_over = std::make_shared<EventHandOver>();
  // The handed read holds the lock and waits on the empty queue; next waits for the lock behind
  // it.
  auto read = start(io, event_sub_next_handed(subscription, hand_over));
  const Result next = start(io, event_sub_next_op(subscription, ZERO));
  poll(io);
  EXPECT_FALSE(read->has_value());
  EXPECT_EQ(text(next), "pending");
  // give_back wakes the handed read's wait for a given-up reader, ending it without any cancel
  // reaching it.
  hand_over->give_back();
  poll(io);
  ASSERT_TRUE(read->has_value());
  run_until_done(io, next);
  // next got the lock after the handed read ended, found the queue empty and hit its zero limit.
  EXPECT_EQ(text(next), "timed out");
  const std::vector<NetEvent> batch{joined(1)};
  hub.publish(batch);
  // The lock is free and the queue took the new event, so the read that never waits finds it.
  EXPECT_EQ(try_next_event(*subscription).has_value(), true);
}

// A read that waits on a quiet queue wakes for an event given back by an
// earlier reader.
TEST(EventHandOver, AWaitingReadWakesForAnEventGivenBack) {
  asio::io_context io;
  EventHub hub(4);
  auto subscription = std::make_shared<Subscription>(hub.subscribe());
  const std::vector<NetEvent> batch{joined(1)};
  hub.publish(batch);
  auto hand_over = std::make_shared<EventHandOver>();
  auto first = start(io, event_sub_next_handed(subscription, hand_over));
  poll(io);
  // The first read took 1 into the hand-over and ended, leaving the queue empty.
  ASSERT_TRUE(first->has_value());
  const Result waiting = start(io, event_sub_next_op(subscription, std::nullopt));
  poll(io);
  EXPECT_EQ(text(waiting), "pending");
  // Putting 1 back into the queue wakes the read waiting on it.
  hand_over->give_back();
  poll(io);
  EXPECT_EQ(text(waiting), "1");
}

}  // namespace
}  // namespace quorvel::net
