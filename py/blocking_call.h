// Blocking calls: an operation of the runtime run from a plain Python
// thread.
//
// The operation runs in a task of its own on the shared runtime; the
// calling thread waits for its result with the interpreter released, in
// slices (blocking_slices.h) with a signal check between them, so a
// Ctrl-C ends the wait within about one slice: the task is then aborted
// where it stands, and the handler's exception is the call's error.
//
// The result travels through a one-value channel whose sending end lives
// in the task's frame: a task that ends without sending (a panic, an
// abort) drops it, and the waiting thread sees `Closed`.
#pragma once

#include <Python.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/duration.h"
#include "net/deadline.h"
#include "net/op_error.h"
#include "net/task_set.h"
#include "py/blocking_slices.h"
#include "py/errors.h"
#include "py/shared_runtime.h"

namespace quorvel::py {

template <class T>
using CallResult = std::expected<T, NodeError>;

// A node operation's result in the binding's terms; no value is monostate.
template <class T>
asio::awaitable<CallResult<T>> node_call(asio::awaitable<net::OpResult<T>> operation) {
  net::OpResult<T> result = co_await std::move(operation);
  if (!result) co_return std::unexpected(NodeError::from_op(result.error()));
  co_return std::move(*result);
}
inline asio::awaitable<CallResult<std::monostate>> node_call(asio::awaitable<net::OpResult<void>> operation) {
  net::OpResult<void> result = co_await std::move(operation);
  if (!result) co_return std::unexpected(NodeError::from_op(result.error()));
  co_return std::monostate{};
}

namespace detail {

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

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<CallResult<T>> value;
  bool sender_gone = false;
};

// The task's end of the channel: sends at most once, and marks the
// channel finished when it goes, sent or not.
template <class T>
class ResultSender {
 public:
  explicit ResultSender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  ResultSender(ResultSender&&) noexcept = default;
  ResultSender& operator=(ResultSender&&) = delete;
  ResultSender(const ResultSender&) = delete;
  ResultSender& operator=(const ResultSender&) = delete;
  ~ResultSender() {
    if (!state_) return;
    {
      const std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->changed.notify_all();
  }

  void send(CallResult<T> result) {
    {
      const std::lock_guard lock(state_->mutex);
      state_->value.emplace(std::move(result));
    }
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
asio::awaitable<void> blocking_task(ResultSender<T> sender, asio::awaitable<CallResult<T>> operation,
                                    std::optional<core::Duration> limit) {
  if (!limit) {
    CallResult<T> result = co_await std::move(operation);
    sender.send(std::move(result));
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, net::deadline_after(*limit));
  // A panicking operation must end the race at once rather than at the
  // deadline, so it finishes with its exception as a value.
  // Named, not made inside the await: g++ 12 mishandles temporaries of a
  // co_await expression whose result carries an owning value.
  auto racing = capture_panic(std::move(operation)) || timer.async_wait(asio::use_awaitable);
  auto first = co_await std::move(racing);
  if (first.index() == 1) {
    sender.send(std::unexpected(NodeError{NodeError::Kind::Timeout, {}, {}, {}, {}}));
    co_return;
  }
  auto& finished = std::get<0>(first).value;
  if (finished.index() == 1) std::rethrow_exception(std::get<1>(finished));
  sender.send(std::move(std::get<0>(finished)));
}

}  // namespace detail

// Runs `operation` under the optional task limit and waits for it on the
// calling thread, which must be attached. A limit that passes first is
// `Timeout`; a signal handler that raises is `Py` with its exception.
template <class T>
CallResult<T> run_blocking(Runtime& runtime, asio::awaitable<CallResult<T>> operation,
                           std::optional<core::Duration> limit = std::nullopt) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  const net::TaskHandle task = net::spawn_task(
      runtime.executor(), detail::blocking_task(detail::ResultSender<T>(state), std::move(operation), limit));
  const SliceWait waited =
      wait_in_slices(WaitClock::time_point::max(), [&state](WaitClock::time_point slice_end) {
        std::unique_lock lock(state->mutex);
        return state->changed.wait_until(lock, slice_end,
                                         [&state] { return state->value.has_value() || state->sender_gone; });
      });
  if (waited == SliceWait::Interrupted) {
    task.abort();
    return std::unexpected(NodeError::from_python());
  }
  std::optional<CallResult<T>> value;
  {
    const std::lock_guard lock(state->mutex);
    if (state->value) value.emplace(std::move(*state->value));
    state->value.reset();
  }
  if (!value) return std::unexpected(NodeError{NodeError::Kind::Closed, {}, {}, {}, {}});
  return std::move(*value);
}

}  // namespace quorvel::py
