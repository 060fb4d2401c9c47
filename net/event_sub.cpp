#include "net/event_sub.h"

#include <asio/bind_executor.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/deadline.h"

namespace quorvel::net {

HeldEvent::~HeldEvent() { release(); }

HeldEvent& HeldEvent::operator=(HeldEvent&& other) noexcept {
  if (this != &other) {
    release();
    subscription_ = std::move(other.subscription_);
    event_ = std::move(other.event_);
    other.event_.reset();
  }
  return *this;
}

void HeldEvent::release() {
  if (!subscription_) return;
  if (event_) subscription_->kept = std::move(event_);
  event_.reset();
  subscription_->lock.unlock();
  subscription_.reset();
}

namespace {

// The lock of one read, handed on to the HeldEvent when the read takes an
// event and let go here otherwise.
struct ReadLock {
  std::shared_ptr<Subscription> subscription;
  ~ReadLock() {
    if (subscription) subscription->lock.unlock();
  }
  OpResult<HeldOutcome> hand_over(NetEvent event) {
    HeldEvent held(std::move(subscription), std::move(event));
    subscription.reset();
    return HeldOutcome(std::move(held));
  }
};

OpResult<HeldOutcome> closed_held(const EventQueue& queue) {
  if (queue.close_reason() == CloseReason::Failed) return std::unexpected(OpError::of(OpError::Kind::Failed));
  return HeldOutcome(NextClosed{});
}

}  // namespace

asio::awaitable<OpResult<HeldOutcome>> event_sub_next_held(std::shared_ptr<Subscription> subscription,
                                                           std::optional<core::Duration> limit) {
  if (co_await subscription->lock.async_lock(asio::use_awaitable) != WaitOutcome::Woken) {
    // Only an abort cancels the wait; nobody reads this.
    co_return HeldOutcome(NextClosed{});
  }
  ReadLock held{subscription};
  if (subscription->kept) {
    NetEvent event = std::move(*subscription->kept);
    subscription->kept.reset();
    co_return held.hand_over(std::move(event));
  }
  EventQueue& queue = *subscription->queue;

  if (!limit) {
    NextEvent next = co_await next_event(subscription->queue, asio::use_awaitable);
    if (next) co_return held.hand_over(std::move(*next));
    if (next.error() == NextEventEnd::Closed) co_return closed_held(queue);
    co_return HeldOutcome(NextClosed{});  // aborted; nobody reads this
  }

  // The limit starts now that the lock is held.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline_after(*limit));
  // The read completes on our executor: a race member without one would
  // complete on a thread of asio's own.
  auto raced = co_await asio::experimental::make_parallel_group(
                   next_event(subscription->queue, asio::bind_executor(executor, asio::experimental::deferred)),
                   timer.async_wait(asio::experimental::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  NextEvent& next = std::get<1>(raced);
  const std::error_code& timer_error = std::get<2>(raced);
  if (next) co_return held.hand_over(std::move(*next));
  if (next.error() == NextEventEnd::Closed) co_return closed_held(queue);
  // Both waits cancelled: the task is being aborted, and an event taken now
  // would be lost with it.
  if (timer_error) co_return HeldOutcome(NextTimedOut{});
  // The deadline came first and the read took nothing; an event that is
  // there all the same wins over the deadline.
  PopOutcome popped = try_pop_event(queue);
  if (auto* event = std::get_if<NetEvent>(&popped)) co_return held.hand_over(std::move(*event));
  co_return HeldOutcome(NextTimedOut{});
}

asio::awaitable<OpResult<NextOutcome>> event_sub_next_op(std::shared_ptr<Subscription> subscription,
                                                         std::optional<core::Duration> limit) {
  OpResult<HeldOutcome> held = co_await event_sub_next_held(std::move(subscription), limit);
  if (!held) co_return std::unexpected(held.error());
  if (auto* event = std::get_if<HeldEvent>(&*held)) co_return NextOutcome(event->take());
  if (std::holds_alternative<NextTimedOut>(*held)) co_return NextOutcome(NextTimedOut{});
  co_return NextOutcome(NextClosed{});
}

std::optional<NetEvent> try_next_event(Subscription& subscription) {
  if (!subscription.lock.try_lock()) return std::nullopt;
  std::optional<NetEvent> event = std::move(subscription.kept);
  subscription.kept.reset();
  if (!event) {
    PopOutcome popped = try_pop_event(*subscription.queue);
    if (auto* taken = std::get_if<NetEvent>(&popped)) event = std::move(*taken);
  }
  subscription.lock.unlock();
  return event;
}

}  // namespace quorvel::net
