// Awaitable calls: an operation of the runtime handed to asyncio.
//
// `spawn_awaitable` runs on the calling thread, which must run an event
// loop: it makes the loop's future, starts the operation as a task of the
// shared runtime, arranges for a cancelled future to abort that task, and
// returns the future itself, with the operation already under way.
//
// The task's end is the one place that reports: the operation's result,
// its abort (nothing to deliver) or its panic (OperationPanicked) goes to
// the runtime's completion queue. A single drain on the runtime's blocking
// pool takes what is queued, converts it under the interpreter (never on a
// worker) and hands each loop its batch through one `call_soon_threadsafe`,
// whose `SetIfPending` sets every future of the batch that was not
// cancelled meanwhile. A burst of completions thus costs one pool thread
// and one attach, not one of each per awaitable.
//
// Python references that travel with the operation (the future and its
// loop) are DetachedRefs: a worker that drops one never touches the
// interpreter.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "net/task_set.h"
#include "py/detached_ref.h"
#include "py/errors.h"
#include "py/panic.h"
#include "py/py_ref.h"
#include "py/shared_runtime.h"

namespace quorvel::py {

// Where a completion step delivers: a future and the loop it belongs to.
struct FutureTarget {
  DetachedRef future;
  DetachedRef loop;
};

// What a completion step sets on the future, built under the interpreter.
struct Settled {
  PyRef value;
  bool exception = false;
  // Told, on the loop's thread, whether the value reached the future (false
  // when the future was cancelled first, or the hand-over never ran); a
  // read that took an event puts it back on false (the life of a taken
  // event: event_sub_type.h).
  std::move_only_function<void(bool delivered)> after{};
};
using Settle = std::move_only_function<Settled()>;

// Makes the future for the running loop, on the calling thread: a new
// reference, or null with the exception set. Absent: the loop's own
// `create_future`.
using MakeFuture = std::move_only_function<PyRef(PyObject* loop)>;

// Steps on the calling thread before the operation starts: the running
// loop, the future and its done callback. std::nullopt with the exception
// set when one of them fails; nothing has run then.
struct AwaitableStart {
  PyRef future;
  PyRef on_done;  // the done callback, told the task once it is spawned
  FutureTarget target;
};
std::optional<AwaitableStart> prepare_awaitable(MakeFuture make_future = {});
// Hands the done callback the task it aborts when the future is cancelled.
void abort_on_cancel(PyObject* on_done, net::TaskHandle task);

// What the task leaves to deliver: the operation's result as a Settle,
// filled by the task's body before it ends.
struct Delivery {
  FutureTarget target;
  std::optional<Settle> settle;
};
// Called where the task ended, on a worker: queues the delivery of `how`
// (a result, nothing for an aborted task, OperationPanicked for a panic).
void queue_delivery(Runtime& runtime, std::shared_ptr<Delivery> delivery, const net::TaskOutcome& how);

namespace detail {

template <class T, class Convert>
asio::awaitable<void> bridge(asio::awaitable<std::expected<T, NodeError>> operation, std::shared_ptr<Delivery> delivery,
                             Convert convert) {
  // Named, not made inside the await: g++ 12 mishandles temporaries of a
  // co_await expression whose result carries an owning value.
  auto running = std::move(operation);
  std::expected<T, NodeError> result = co_await std::move(running);
  delivery->settle.emplace([result = std::move(result), convert = std::move(convert)]() mutable -> Settled {
    if (!result) return Settled{to_python_error(std::move(result.error())), true};
    if constexpr (std::is_same_v<decltype(convert(std::move(*result))), Settled>) {
      return convert(std::move(*result));
    } else {
      PyRef value = convert(std::move(*result));
      if (!value) return Settled{fetch_exception(), true};
      return Settled{std::move(value), false};
    }
  });
}

}  // namespace detail

// The future for `operation` (made by `make_future` when given), whose
// value `convert` (called attached) turns into the future's result (a
// PyRef, or a whole Settled); nullptr with the exception set when the call
// itself fails. `runtime` is the one the method body obtained.
template <class T, class Convert>
PyObject* spawn_awaitable(Runtime& runtime, asio::awaitable<std::expected<T, NodeError>> operation,
                          Convert convert, MakeFuture make_future = {}) {
  std::optional<AwaitableStart> start = prepare_awaitable(std::move(make_future));
  if (!start) return nullptr;
  auto delivery = std::make_shared<Delivery>(Delivery{std::move(start->target), std::nullopt});
  net::TaskHandle task = net::spawn_task(
      runtime.executor(), detail::bridge(std::move(operation), delivery, std::move(convert)),
      [&runtime, delivery](const net::TaskOutcome& outcome) mutable {
        queue_delivery(runtime, std::move(delivery), outcome);
      });
  abort_on_cancel(start->on_done.get(), std::move(task));
  return start->future.release();
}

}  // namespace quorvel::py
