// Awaitable calls: an operation of the runtime handed to asyncio.
//
// `spawn_awaitable` runs on the calling thread, which must run an event
// loop: it makes the loop's future, arranges for a cancelled future to send
// the operation's cancel signal, starts the operation on the shared runtime
// and returns the future itself, with the operation already under way.
//
// The operation runs on a runtime worker, raced against the cancel signal
// (`scoped_call`). Its result is converted under the interpreter on a
// thread of the runtime's blocking pool, never on a worker, and set on the
// future on the loop's own thread through `call_soon_threadsafe`, by a
// `SetIfPending` that does nothing when the future was cancelled meanwhile.
// An operation that panics completes the future with OperationPanicked.
//
// Python references that travel with the operation (the future and its
// loop) are DetachedRefs: a worker that drops one never touches the
// interpreter.
#pragma once

#include <Python.h>

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "net/task_set.h"
#include "py/detached_ref.h"
#include "py/errors.h"
#include "py/panic.h"
#include "py/py_ref.h"
#include "py/scoped_call.h"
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
  // read that took an event puts it back on false.
  std::move_only_function<void(bool delivered)> after{};
};
using Settle = std::move_only_function<Settled()>;

// Makes the future for the running loop, on the calling thread: a new
// reference, or null with the exception set. Absent: the loop's own
// `create_future`.
using MakeFuture = std::move_only_function<PyRef(PyObject* loop)>;

// Steps on the calling thread before the operation starts: the running
// loop, the cancel signal, the future and its done callback. std::nullopt
// with the exception set when one of them fails; nothing has run then.
struct AwaitableStart {
  PyRef future;
  CancelReceiver cancel;
  FutureTarget for_result;
  FutureTarget for_panic;
};
std::optional<AwaitableStart> prepare_awaitable(MakeFuture make_future = {});

// On a blocking-pool thread: attaches, and sets the future through its
// loop unless it was cancelled. `settle` absent: the operation was
// cancelled, and nothing is delivered to the cancelled future.
// Not noexcept, as nothing on a pool thread is: see attach.h.
void complete_awaitable(std::optional<Settle> settle, FutureTarget target);
// On a blocking-pool thread: sets OperationPanicked with the panic's text.
void report_panic(std::string message, FutureTarget target);

namespace detail {

template <class T, class Convert>
asio::awaitable<void> bridge_inner(Runtime* runtime, asio::awaitable<std::expected<T, NodeError>> operation,
                                   CancelReceiver cancel, FutureTarget target, Convert convert) {
  // Named, not made inside the await (see scoped_call).
  auto scoped = scoped_call(std::move(operation), std::move(cancel));
  std::optional<std::expected<T, NodeError>> result = co_await std::move(scoped);
  std::optional<Settle> settle;
  if (result) {
    settle.emplace([result = std::move(*result), convert = std::move(convert)]() mutable -> Settled {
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
  runtime->blocking.submit([settle = std::move(settle), target = std::move(target)]() mutable {
    complete_awaitable(std::move(settle), std::move(target));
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
  // The task's end stands in for a second task that waits on it: a panic
  // anywhere in the operation or the race is reported there, on the pool.
  net::spawn_task(runtime.executor(),
                  detail::bridge_inner(&runtime, std::move(operation), std::move(start->cancel),
                                       std::move(start->for_result), std::move(convert)),
                  [&runtime, target = std::move(start->for_panic)](const net::TaskOutcome& outcome) mutable {
                    if (outcome.end != net::TaskEnd::Panicked) return;
                    runtime.blocking.submit([message = outcome.panic, target = std::move(target)]() mutable {
                      report_panic(std::move(message), std::move(target));
                    });
                  });
  return start->future.release();
}

}  // namespace quorvel::py
