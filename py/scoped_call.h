// One awaitable operation raced against its caller's cancellation.
//
// Python cancels an awaitable from the event loop's thread; the operation
// runs on the runtime. Between them is a one-shot cancel signal: the sending
// end belongs to the future's done callback, the receiving end to
// `scoped_call`. The signal is sent at most once, and a sending end dropped
// without sending (the future finished, or was collected) is not a cancel:
// the operation then runs on alone to its end.
//
// Whichever finishes first ends the race and the other is cancelled at its
// next wait. An operation stopped that way has done whatever it had already
// handed on; a result that beat the signal is discarded later by the
// completion step, which finds the future cancelled.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "net/reply_slot.h"

namespace quorvel::py {

using CancelSender = net::ReplySlot<std::monostate>;
using CancelReceiver = net::ReplyReceiver<std::monostate>;

inline std::pair<CancelSender, CancelReceiver> make_cancel_signal() { return net::make_reply_slot<std::monostate>(); }

namespace detail {

// Completes only when the signal is sent. A sending end released without
// a signal leaves nothing to watch, so this waits until the race is over.
inline asio::awaitable<void> watch_cancel(CancelReceiver& cancel) {
  const net::ReplyResult<std::monostate> signal = co_await cancel.async_wait(asio::use_awaitable);
  if (signal) co_return;
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

// The race ends at the first branch that finishes without an exception; a
// branch that throws is left waiting for the other. A panicking operation
// must end the race too, so it finishes with its exception as a value.
// (A struct, not a bare variant: the race operator would flatten a variant
// into its own.)
template <class Result>
struct Finished {
  std::variant<Result, std::exception_ptr> value;
};

template <class Result>
asio::awaitable<Finished<Result>> capture_panic(asio::awaitable<Result> operation) {
  std::exception_ptr panic;
  try {
    Result value = co_await std::move(operation);
    co_return Finished<Result>{std::move(value)};
  } catch (...) {
    panic = std::current_exception();
  }
  co_return Finished<Result>{panic};
}

}  // namespace detail

// The operation's result, or std::nullopt when the caller cancelled first.
// An exception of the operation (a panic) is thrown on. Run it on a strand:
// the two branches share the cancellation state.
template <class Result>
asio::awaitable<std::optional<Result>> scoped_call(asio::awaitable<Result> operation, CancelReceiver cancel) {
  using namespace asio::experimental::awaitable_operators;
  // Named, not made inside the await: g++ 12 mishandles temporaries of a
  // co_await expression whose result carries an owning value.
  auto racing = detail::capture_panic(std::move(operation)) || detail::watch_cancel(cancel);
  auto first = co_await std::move(racing);
  if (first.index() == 1) co_return std::nullopt;
  auto& finished = std::get<0>(first).value;
  if (finished.index() == 1) std::rethrow_exception(std::get<1>(finished));
  co_return std::optional<Result>(std::move(std::get<0>(finished)));
}

}  // namespace quorvel::py
