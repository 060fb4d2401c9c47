#include "net/event_sub.h"

#include <asio/bind_executor.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/deadline.h"

namespace quorvel::net {

HeldEvent& HeldEvent::operator=(HeldEvent&& other) noexcept {
  if (this != &other) {
    put_back();
    queue_ = std::move(other.queue_);
    taken_ = std::exchange(other.taken_, std::nullopt);
  }
  return *this;
}

void HeldEvent::put_back() {
  if (taken_) put_back_event(*queue_, std::move(*taken_));
  taken_.reset();
}

EventHandOver::~EventHandOver() {
  if (delivered_) held_.delivered();
}

void EventHandOver::hold(HeldEvent event) {
  {
    const std::lock_guard lock(mutex_);
    if (!given_up_) {
      held_ = std::move(event);
      return;
    }
  }
  // The reader is gone already: the event's end puts it back, now, while
  // the read still holds the lock.
}

bool EventHandOver::given_up() const {
  const std::lock_guard lock(mutex_);
  return given_up_;
}

void EventHandOver::delivered() {
  const std::lock_guard lock(mutex_);
  delivered_ = true;
}

void EventHandOver::give_back() {
  HeldEvent back;
  {
    const std::lock_guard lock(mutex_);
    given_up_ = true;
    delivered_ = false;
    back = std::move(held_);
  }
  // Its end puts it back, outside our mutex.
  given_up_wakeup_.notify();
}

namespace {

// The lock of one read, let go when the read ends however it ends.
struct ReadLock {
  explicit ReadLock(std::shared_ptr<Subscription> held) : subscription(std::move(held)) {}
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;
  ~ReadLock() { subscription->lock.unlock(); }

  std::shared_ptr<Subscription> subscription;
};

bool closed_by_failure(const EventQueue& queue) { return queue.close_reason() == CloseReason::Failed; }

OpResult<HeldOutcome> closed_held(const EventQueue& queue) {
  if (closed_by_failure(queue)) return std::unexpected(OpError::of(OpError::Kind::Failed));
  return HeldOutcome(NextClosed{});
}

OpResult<HeldOutcome> held(std::shared_ptr<EventQueue> queue, TakenEvent taken) {
  return HeldOutcome(HeldEvent(std::move(queue), std::move(taken)));
}

// The read itself; the caller holds the lock.
asio::awaitable<OpResult<HeldOutcome>> read_locked(std::shared_ptr<EventQueue> queue,
                                                   std::optional<core::Duration> limit) {
  if (!limit) {
    NextEvent next = co_await next_event(queue, asio::use_awaitable);
    if (next) co_return held(std::move(queue), std::move(*next));
    if (next.error() == NextEventEnd::Closed) co_return closed_held(*queue);
    co_return HeldOutcome(NextClosed{});  // aborted; nobody reads this
  }

  // The limit starts now that the lock is held.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline_after(*limit));
  // The read completes on our executor: a race member without one would
  // complete on a thread of asio's own.
  auto raced = co_await asio::experimental::make_parallel_group(
                   next_event(queue, asio::bind_executor(executor, asio::experimental::deferred)),
                   timer.async_wait(asio::experimental::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  NextEvent& next = std::get<1>(raced);
  const std::error_code& timer_error = std::get<2>(raced);
  if (next) co_return held(std::move(queue), std::move(*next));
  if (next.error() == NextEventEnd::Closed) co_return closed_held(*queue);
  // Both waits cancelled: the task is being aborted, and an event taken now
  // would go back at once.
  if (timer_error) co_return HeldOutcome(NextTimedOut{});
  // The deadline came first and the read took nothing; an event that is
  // there all the same wins over the deadline.
  TakeOutcome popped = try_take_event(*queue);
  if (auto* taken = std::get_if<TakenEvent>(&popped)) co_return held(std::move(queue), std::move(*taken));
  co_return HeldOutcome(NextTimedOut{});
}

}  // namespace

asio::awaitable<OpResult<HeldOutcome>> event_sub_next_held(std::shared_ptr<Subscription> subscription,
                                                           std::optional<core::Duration> limit) {
  if (co_await subscription->lock.async_lock(asio::use_awaitable) != WaitOutcome::Woken) {
    // Only an abort cancels the wait; nobody reads this.
    co_return HeldOutcome(NextClosed{});
  }
  const ReadLock locked(subscription);
  OpResult<HeldOutcome> outcome = co_await read_locked(subscription->queue, limit);
  co_return outcome;
}

asio::awaitable<OpResult<HandedOutcome>> event_sub_next_handed(std::shared_ptr<Subscription> subscription,
                                                               std::shared_ptr<EventHandOver> hand_over) {
  if (co_await subscription->lock.async_lock(asio::use_awaitable) != WaitOutcome::Woken) {
    co_return HandedOutcome(NextClosed{});  // aborted; nobody reads this
  }
  const ReadLock locked(subscription);
  // A reader that gave up while this waited for its turn gets nothing;
  // the lock goes on to the next reader at once.
  if (hand_over->given_up()) co_return HandedOutcome(NextClosed{});
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto raced = co_await asio::experimental::make_parallel_group(
                   next_event(subscription->queue, asio::bind_executor(executor, asio::experimental::deferred)),
                   hand_over->async_wait_given_up(asio::bind_executor(executor, asio::experimental::deferred)))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  NextEvent& next = std::get<1>(raced);
  if (next) {
    // Back in the queue at once if the reader gave up meanwhile.
    hand_over->hold(HeldEvent(subscription->queue, std::move(*next)));
    co_return HandedOutcome(NextHandedOver{});
  }
  if (next.error() == NextEventEnd::Closed && closed_by_failure(*subscription->queue)) {
    co_return std::unexpected(OpError::of(OpError::Kind::Failed));
  }
  // Closed, or the reader gave up, or the read was aborted.
  co_return HandedOutcome(NextClosed{});
}

std::optional<NetEvent> try_next_event(Subscription& subscription) {
  if (!subscription.lock.try_lock()) return std::nullopt;
  PopOutcome popped = try_pop_event(*subscription.queue);
  subscription.lock.unlock();
  if (auto* event = std::get_if<NetEvent>(&popped)) return std::move(*event);
  return std::nullopt;
}

}  // namespace quorvel::net
