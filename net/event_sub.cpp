#include "net/event_sub.h"

#include <asio/bind_executor.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/deadline.h"

namespace quorvel::net {

namespace {

// A drained queue: how it was closed decides.
OpResult<NextOutcome> closed_outcome(const EventQueue& queue) {
  if (queue.close_reason() == CloseReason::Failed) return std::unexpected(OpError::of(OpError::Kind::Failed));
  return NextClosed{};
}

}  // namespace

asio::awaitable<OpResult<NextOutcome>> event_sub_next_op(std::shared_ptr<Subscription> subscription,
                                                         std::optional<core::Duration> limit) {
  if (co_await subscription->lock.async_lock(asio::use_awaitable) != WaitOutcome::Woken) {
    // Only an abort cancels the wait; nobody reads this.
    co_return NextClosed{};
  }
  const AsyncLockHold hold(subscription->lock);
  EventQueue& queue = *subscription->queue;

  if (!limit) {
    NextEvent next = co_await next_event(subscription->queue, asio::use_awaitable);
    if (next) co_return NextOutcome(std::move(*next));
    if (next.error() == NextEventEnd::Closed) co_return closed_outcome(queue);
    co_return NextClosed{};  // aborted; nobody reads this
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
  if (next) co_return NextOutcome(std::move(*next));
  if (next.error() == NextEventEnd::Closed) co_return closed_outcome(queue);
  // Both waits cancelled: the task is being aborted, and an event taken now
  // would be lost with it.
  if (timer_error) co_return NextTimedOut{};
  // The deadline came first and the read took nothing; an event that is
  // there all the same wins over the deadline.
  PopOutcome popped = try_pop_event(queue);
  if (auto* event = std::get_if<NetEvent>(&popped)) co_return NextOutcome(std::move(*event));
  co_return NextTimedOut{};
}

}  // namespace quorvel::net
