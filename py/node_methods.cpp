// Node methods. Each body runs the same order: argument binding, typed
// extraction, the method's own conversions, the process check, the handle
// check, the `timeout` range check, the shared runtime, then the hand-over
// to the awaitable bridge or to a blocking call. A bad argument is
// reported before any state check, and nothing reaches the node before
// every check has passed.
#include "py/node_methods.h"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "net/handle_ops.h"
#include "net/meta_writer.h"
#include "net/node_start.h"
#include "net/seed.h"
#include "proto/bytes.h"
#include "proto/key.h"
#include "proto/white_space.h"
#include "py/awaitable.h"
#include "py/blocking_call.h"
#include "py/config_type.h"
#include "py/event_sub_type.h"
#include "py/extract.h"
#include "py/method_args.h"
#include "py/node_type.h"
#include "py/panic.h"
#include "py/process_check.h"
#include "py/result_shapes.h"
#include "py/shared_runtime.h"

namespace quorvel::py {

namespace {

using Unit = std::monostate;
using Handle = std::shared_ptr<net::NodeHandle>;

// Reinterprets `self` as the Node type's object layout; it holds only for methods bound to that
// type.
NodeObject& as_node(PyObject* self) { return *reinterpret_cast<NodeObject*>(self); }

// A failed allocation gives an empty PyRef, which a caller's release() turns into null with the
// error set.
PyRef empty_tuple() { return PyRef::steal(PyTuple_New(0)); }

// Binds up to three arguments by the interpreter's rules; the format names
// the function for its messages.
bool bind(PyObject* args, PyObject* kwargs, const char* format, std::initializer_list<const char*> names,
          std::initializer_list<PyObject**> out) {
  // The keyword list ends at its first null entry, so `names` must leave room for the terminator.
  std::array<const char*, 5> keywords{};
  std::size_t i = 0;
  for (const char* name : names) keywords[i++] = name;
  keywords[i] = nullptr;
  // Four output pointers are always passed. The parser writes only as many as the format has "O"
  // codes, so slots past `out` stay null and are never touched. For example, "O:start" with
  // {&cfg_arg} fills slots[0] alone.
  std::array<PyObject**, 4> slots{};
  i = 0;
  for (PyObject** slot : out) slots[i++] = slot;
  // On false, the interpreter's TypeError is set, worded with the function name that follows the
  // colon in the format.
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords.data()), slots[0], slots[1],
                                     slots[2], slots[3]) != 0;
}

// Steps 4 to 8 of the body: the node check, the timeout's range, the
// runtime, then the operation, awaited or waited for. `make` builds the
// operation from the handle; `convert` turns its value into Python.
template <class T, class Make, class Convert>
PyObject* hand_over(PyObject* self, bool blocking, const TimeoutArg& timeout, Make make, Convert convert) {
  // The node check comes first, so a Node from another process, or one already closed, fails
  // before the timeout's range is looked at.
  auto handle = check_node(as_node(self));
  if (!handle) return raise(std::move(handle.error()));
  // The awaitable forms never bind a timeout, so for them this always succeeds with an empty
  // limit.
  auto limit = timeout_limit(timeout);
  if (!limit) return raise(std::move(limit.error()));
  auto runtime = shared_runtime();
  if (!runtime) return raise(NodeError::from_net(runtime.error()));
  // The coroutine is lazy: nothing reaches the node until it is spawned or run below.
  asio::awaitable<CallResult<T>> operation = make(std::move(*handle));
  // The awaitable form ignores `limit`; `convert` builds the future's value when the operation
  // settles.
  if (!blocking) return spawn_awaitable(**runtime, std::move(operation), std::move(convert));
  // The blocking form waits at most `limit`, or without bound when it is empty.
  CallResult<T> result = run_blocking(**runtime, std::move(operation), *limit);
  if (!result) return raise(std::move(result.error()));
  // release() hands the caller the PyRef's reference, or null when the conversion failed with its
  // error set.
  return convert(std::move(*result)).release();
}

// A unit result: () when awaited, None from the blocking form.
auto unit_result(bool blocking) {
  // The same body uses this for both forms. For example, send resolves to () while send_blocking
  // returns None.
  return [blocking](Unit) { return blocking ? PyRef::borrow(Py_None) : empty_tuple(); };
}

// ---- start

asio::awaitable<CallResult<net::StartedNode>> start_operation(asio::any_io_executor executor, net::Config config) {
  // Named, not made inside the await: g++ 12 mishandles that.
  auto starting = net::start_node(std::move(executor), std::move(config));
  // A net error is turned into a NodeError so that the result fits CallResult.
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(NodeError::from_net(started.error()));
  co_return std::move(*started);
}

// Used by the blocking start, whose caller receives the Node directly, so the handle is taken at
// once.
PyRef node_of(net::StartedNode started) {
  const std::uint32_t pid = started.pid();
  return PyRef::steal(new_node(started.take(), pid));
}

// The awaited start's node is claimed only once its future has it: one
// whose future was cancelled, or whose loop closed, before that is stopped
// as an abandoned start.
Settled settled_node(net::StartedNode started) {
  // handle() lets the Node share the handle while `started` keeps its claim until the callback
  // decides.
  PyRef node = PyRef::steal(new_node(started.handle(), started.pid()));
  // When the Node cannot be built, the fetched exception is settled with its flag set, and
  // `started` goes unclaimed with this return.
  if (!node) return Settled{fetch_exception(), true};
  // The callback owns `started` and is mutable so that take() can act on its copy; an undelivered
  // result just drops it.
  return Settled{std::move(node), false, [started = std::move(started)](bool delivered) mutable {
                   if (delivered) (void)started.take();
                 }};
}

// A static method: the first parameter is unused, and everything comes from `cfg`.
PyObject* start(PyObject*, PyObject* args, PyObject* kwargs) {
  return catch_panic<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* cfg_arg = nullptr;
    if (!bind(args, kwargs, "O:start", {"cfg"}, {&cfg_arg})) return nullptr;
    // Null with the error already set when `cfg` is not a usable Config.
    const net::Config* cfg = extract_cfg_arg(cfg_arg, "start");
    if (cfg == nullptr) return nullptr;
    // The operation gets a copy made now and moved into the coroutine, so a later change to the
    // caller's Config does not reach it.
    net::Config copy = net::copy_config(*cfg);
    // The call that passes a thread count comes first; the runtime is then fetched with the plain
    // call below.
    if (auto built = shared_runtime(copy.runtime_threads); !built) return raise(NodeError::from_net(built.error()));
    auto runtime = shared_runtime();
    if (!runtime) return raise(NodeError::from_net(runtime.error()));
    // settled_node runs at settlement and decides there whether the started node is claimed.
    return spawn_awaitable(**runtime, start_operation((*runtime)->executor(), std::move(copy)), settled_node);
  });
}

PyObject* start_blocking(PyObject*, PyObject* args, PyObject* kwargs) {
  return catch_panic<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* cfg_arg = nullptr;
    PyObject* timeout_arg = nullptr;
    // Here `timeout` is optional, in contrast to the single "O" of the awaitable start.
    if (!bind(args, kwargs, "O|O:start_blocking", {"cfg", "timeout"}, {&cfg_arg, &timeout_arg})) return nullptr;
    const net::Config* cfg = extract_cfg_arg(cfg_arg, "start_blocking");
    if (cfg == nullptr) return nullptr;
    // None or an absent timeout gives no limit.
    const TimeoutArg timeout = extract_timeout_arg(timeout_arg, true, "start_blocking");
    if (!timeout.ok) return nullptr;
    net::Config copy = net::copy_config(*cfg);
    // Built before the range check: a bad timeout still fixes the count.
    if (auto built = shared_runtime(copy.runtime_threads); !built) return raise(NodeError::from_net(built.error()));
    auto limit = timeout_limit(timeout);
    if (!limit) return raise(std::move(limit.error()));
    auto runtime = shared_runtime();
    if (!runtime) return raise(NodeError::from_net(runtime.error()));
    // The start runs in this call, waiting at most `limit`.
    CallResult<net::StartedNode> started =
        run_blocking(**runtime, start_operation((*runtime)->executor(), std::move(copy)), *limit);
    if (!started) return raise(std::move(started.error()));
    // Errors of the start itself have been raised above, so only the Node build can fail here.
    return node_of(std::move(*started)).release();
  });
}

// ---- join

// The `seeds` argument: absent, or the texts of a sequence of str.
struct SeedsArg {
  // False with the error set; `texts` is then unused.
  bool ok = false;
  // Empty when seeds was absent or None, so join can tell "no seeds given" from an empty list.
  std::optional<std::vector<std::string>> texts;
};

SeedsArg extract_seeds_arg(PyObject* value, const char* function) {
  if (value == nullptr || value == Py_None) return SeedsArg{true, std::nullopt};
  if (PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError,
                 "%s() argument 'seeds' must be a sequence of str; a single str cannot be taken as a list of "
                 "seeds",
                 function);
    return {};
  }
  // Objects with no sequence protocol, such as a set or a generator, are refused by type name.
  if (!PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'seeds' must be a sequence of str, not %.200s", function,
                 Py_TYPE(value)->tp_name);
    return {};
  }
  std::vector<std::string> texts;
  // The length only sizes the reservation; a sequence whose length fails is still iterated, with
  // that error cleared.
  const Py_ssize_t size = PyObject_Length(value);
  if (size < 0) {
    PyErr_Clear();
  } else {
    texts.reserve(static_cast<std::size_t>(size));
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(value));
  if (!iterator) return {};
  // PyIter_Next gives null both at the end and on an error; the check after the loop tells the two
  // apart.
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyUnicode_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "%s() argument 'seeds' must be a sequence of str, found %.200s", function,
                   Py_TYPE(item.get())->tp_name);
      return {};
    }
    // A str that UTF-8 cannot carry (a lone surrogate) raises the
    // interpreter's UnicodeEncodeError, as every other text argument does.
    std::optional<std::string_view> text = str_utf8(item.get());
    if (!text) return {};
    // The view points into `item`, whose reference ends with this iteration, so the text is
    // copied.
    texts.emplace_back(*text);
  }
  if (PyErr_Occurred()) return {};
  return SeedsArg{true, std::move(texts)};
}

// The seeds of the texts, or the first refused text's ValueError. A seed
// that parses but that a Config refuses (a host the resolver would read as
// another address, port 0) is refused with the Config's reason.
std::optional<std::optional<std::vector<net::Seed>>> parse_join_seeds(const SeedsArg& arg) {
  // The outer optional is empty when an error was raised, the inner one when seeds were not given;
  // otherwise it holds the parsed list, which may be empty.
  if (!arg.texts) return std::optional<std::vector<net::Seed>>{};
  std::vector<net::Seed> seeds;
  seeds.reserve(arg.texts->size());
  for (const std::string& text : *arg.texts) {
    auto seed = net::parse_seed(text);
    // The Config's check runs only on a seed that parsed.
    const auto refusal = seed ? net::seed_refusal(*seed) : std::nullopt;
    if (!seed || refusal) {
      // A refused seed shows its own text with white space trimmed; an unparsable one shows the
      // parser's text of it.
      const std::string shown = seed ? std::string(proto::trim_white_space(text)) : seed.error().text;
      // Built from the bytes, not through a C format: a NUL inside the
      // seed must not end the message there.
      std::string message = "seed " + shown;
      if (refusal) {
        message += " " + std::string(*refusal);
      } else {
        message += " is not \"host:port\" with an IP address or a DNS name" + std::string(net::address_note(shown));
      }
      // If the message object cannot be made, its own error stays set instead of the ValueError.
      PyRef text = text_object(message);
      if (text) PyErr_SetObject(PyExc_ValueError, text.get());
      // The first bad seed ends the parse; the seeds before it are dropped.
      return std::nullopt;
    }
    seeds.push_back(std::move(*seed));
  }
  return std::optional<std::vector<net::Seed>>(std::move(seeds));
}

// The awaitable and the blocking form of a method share one body, which
// tells them apart by `blocking`.
template <PyObject* (*Body)(PyObject*, PyObject*, PyObject*, bool), bool Blocking>
PyObject* method_form(PyObject* self, PyObject* args, PyObject* kwargs) {
  // One instantiation per body and form; nullptr is the value given back when the body panics.
  return catch_panic<PyObject*>(nullptr, [&] { return Body(self, args, kwargs, Blocking); });
}

PyObject* join_body(PyObject* self, PyObject* args, PyObject* kwargs, bool blocking) {
  const char* function = blocking ? "join_blocking" : "join";
  PyObject* seeds_arg = nullptr;
  PyObject* timeout_arg = nullptr;
  // The awaitable form binds only `seeds`, so `timeout_arg` stays null and gives no limit.
  if (blocking ? !bind(args, kwargs, "|OO:join_blocking", {"seeds", "timeout"}, {&seeds_arg, &timeout_arg})
               : !bind(args, kwargs, "|O:join", {"seeds"}, {&seeds_arg})) {
    return nullptr;
  }
  const SeedsArg texts = extract_seeds_arg(seeds_arg, function);
  if (!texts.ok) return nullptr;
  // Arguments are extracted and parsed before hand_over's node check, so a bad seed or timeout is
  // reported even on a closed node. A timeout that is not a number is reported before a bad seed.
  const TimeoutArg timeout = extract_timeout_arg(timeout_arg, true, function);
  if (!timeout.ok) return nullptr;
  auto seeds = parse_join_seeds(texts);
  if (!seeds) return nullptr;
  // The lambda owns the parsed seeds and is mutable so that they can be moved into join_op.
  return hand_over<std::uint64_t>(
      self, blocking, timeout,
      [seeds = std::move(*seeds)](Handle handle) mutable {
        // The join resolves to a count, which becomes a Python int.
        return node_call(net::join_op(std::move(handle), std::move(seeds)));
      },
      [](std::uint64_t answered) { return PyRef::steal(PyLong_FromUnsignedLongLong(answered)); });
}

// ---- leave, close, shutdown

PyObject* leave_body(PyObject* self, PyObject* args, PyObject* kwargs, bool blocking) {
  const char* function = blocking ? "leave_blocking" : "leave";
  PyObject* timeout_arg = nullptr;
  // Both forms require `timeout` ("O"), and it is extracted with `optional` false, so `seconds` is
  // always set.
  if (!bind(args, kwargs, blocking ? "O:leave_blocking" : "O:leave", {"timeout"}, {&timeout_arg})) return nullptr;
  const TimeoutArg timeout = extract_timeout_arg(timeout_arg, false, function);
  if (!timeout.ok) return nullptr;
  // The limit is the leave's own: the call adds none, so it never times out.
  auto handle = check_node(as_node(self));
  if (!handle) return raise(std::move(handle.error()));
  auto limit = timeout_limit(timeout);
  if (!limit) return raise(std::move(limit.error()));
  auto runtime = shared_runtime();
  if (!runtime) return raise(NodeError::from_net(runtime.error()));
  // Dereferencing twice is sound: the range check passed, and a set `seconds` always yields a
  // duration.
  auto operation = node_call(net::leave_op(std::move(*handle), **limit));
  // True means the leave ran out of time.
  auto convert = [](bool ran_out) { return PyRef::borrow(ran_out ? Py_True : Py_False); };
  if (!blocking) return spawn_awaitable(**runtime, std::move(operation), convert);
  // No limit on the wait, so the result is the leave's own.
  CallResult<bool> result = run_blocking(**runtime, std::move(operation));
  if (!result) return raise(std::move(result.error()));
  return convert(*result).release();
}

// Waits for a task spawned on its own; a task that ended without its
// result (a panic, an abort by the runtime) is `Closed`.
asio::awaitable<CallResult<Unit>> wait_detached(net::TaskHandle task) {
  // async_join waits for the task's end, whatever that end is.
  const net::TaskOutcome outcome = co_await task.async_join(asio::use_awaitable);
  if (outcome.end != net::TaskEnd::Finished) co_return std::unexpected(NodeError{NodeError::Kind::Closed, {}, {}, {}, {}});
  co_return Unit{};
}

// `left` is filled by run_shutdown; it stays empty if the task ended before assigning it.
asio::awaitable<CallResult<bool>> wait_shutdown(net::TaskHandle task, std::shared_ptr<std::optional<bool>> left) {
  const net::TaskOutcome outcome = co_await task.async_join(asio::use_awaitable);
  // Closed when the task did not finish normally or finished without a result.
  if (outcome.end != net::TaskEnd::Finished || !*left) {
    co_return std::unexpected(NodeError{NodeError::Kind::Closed, {}, {}, {}, {}});
  }
  // The leave's ran-out flag, as stored by the task.
  co_return **left;
}

// The body of the close task; only the way the task ends is read, by wait_detached.
asio::awaitable<void> close_task(Handle handle) { co_await net::close_node(std::move(handle)); }

// A spawned task's value is not read by wait_shutdown, so the result comes out through the shared
// slot.
asio::awaitable<void> run_shutdown(Handle handle, core::Duration limit, std::shared_ptr<std::optional<bool>> left) {
  *left = co_await net::shutdown_task(std::move(handle), limit);
}

// The blocking close runs the close within the call's own operation, bounded by hand_over's limit.
asio::awaitable<CallResult<Unit>> close_in_call(Handle handle) {
  co_await net::close_node(std::move(handle));
  co_return Unit{};
}

// The format ":close" with no names makes any argument a TypeError.
PyObject* close(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_panic<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!bind(args, kwargs, ":close", {}, {})) return nullptr;
    auto handle = check_node(as_node(self));
    if (!handle) return raise(std::move(handle.error()));
    auto runtime = shared_runtime();
    if (!runtime) return raise(NodeError::from_net(runtime.error()));
    // A task of its own: the close finishes whatever becomes of the future.
    const net::TaskHandle task = net::spawn_task((*runtime)->executor(), close_task(std::move(*handle)));
    // Resolves to () once the task has finished, or raises Closed.
    return spawn_awaitable(**runtime, wait_detached(task), unit_result(false));
  });
}

PyObject* close_blocking(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_panic<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* timeout_arg = nullptr;
    if (!bind(args, kwargs, "|O:close_blocking", {"timeout"}, {&timeout_arg})) return nullptr;
    const TimeoutArg timeout = extract_timeout_arg(timeout_arg, true, "close_blocking");
    if (!timeout.ok) return nullptr;
    // Only the wait is bounded by the timeout; the close runs as the call's operation.
    return hand_over<Unit>(
        self, true, timeout, [](Handle handle) { return close_in_call(std::move(handle)); }, unit_result(true));
  });
}

PyObject* shutdown_body(PyObject* self, PyObject* args, PyObject* kwargs, bool blocking) {
  const char* function = blocking ? "shutdown_blocking" : "shutdown";
  PyObject* timeout_arg = nullptr;
  // Both forms require `timeout`, which is never None, so the double dereference below holds.
  if (!bind(args, kwargs, blocking ? "O:shutdown_blocking" : "O:shutdown", {"timeout"}, {&timeout_arg})) {
    return nullptr;
  }
  const TimeoutArg timeout = extract_timeout_arg(timeout_arg, false, function);
  if (!timeout.ok) return nullptr;
  auto handle = check_node(as_node(self));
  if (!handle) return raise(std::move(handle.error()));
  auto limit = timeout_limit(timeout);
  if (!limit) return raise(std::move(limit.error()));
  auto runtime = shared_runtime();
  if (!runtime) return raise(NodeError::from_net(runtime.error()));
  // A task of its own: the leave and the close go on when the wait ends.
  auto left = std::make_shared<std::optional<bool>>();
  // Spawned before either wait is built, so the leave and the close carry on if the future or the
  // blocking wait is given up.
  const net::TaskHandle task = net::spawn_task((*runtime)->executor(), run_shutdown(std::move(*handle), **limit, left));
  auto convert = [](bool ran_out) { return PyRef::borrow(ran_out ? Py_True : Py_False); };
  // Only one branch runs, so `left` is moved once.
  if (!blocking) return spawn_awaitable(**runtime, wait_shutdown(task, std::move(left)), convert);
  // No limit here: the task's own timeout already bounds the leave.
  CallResult<bool> result = run_blocking(**runtime, wait_shutdown(task, std::move(left)));
  if (!result) return raise(std::move(result.error()));
  return convert(*result).release();
}

// ---- send, broadcast

// The bytes of a bytes or bytearray object, copied now. Another thread may
// resize a bytearray meanwhile; the copy holds the object's lock, so it is
// one state of the bytes, whole.
std::optional<proto::ByteBuffer> extract_data(PyObject* value, const char* function) {
  // A bytes object cannot change, so its buffer is copied with no lock.
  if (PyBytes_Check(value)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
    return proto::ByteBuffer(bytes, bytes + PyBytes_GET_SIZE(value));
  }
  // Other buffer types, such as memoryview, are refused by name.
  if (!PyByteArray_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'data' must be bytes or bytearray, not %.200s", function,
                 Py_TYPE(value)->tp_name);
    return std::nullopt;
  }
  proto::ByteBuffer copy;
#ifdef Py_BEGIN_CRITICAL_SECTION
  // The critical section is used only where the headers define these macros; elsewhere the copy is
  // plain code.
  Py_BEGIN_CRITICAL_SECTION(value);
#endif
  // Pointer and size are read inside the same section, so they describe the same state of the
  // bytearray.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value));
  copy.assign(bytes, bytes + PyByteArray_GET_SIZE(value));
#ifdef Py_END_CRITICAL_SECTION
  Py_END_CRITICAL_SECTION();
#endif
  return copy;
}

PyObject* send_body(PyObject* self, PyObject* args, PyObject* kwargs, bool blocking) {
  const char* function = blocking ? "send_blocking" : "send";
  PyObject* name_arg = nullptr;
  PyObject* epoch_arg = nullptr;
  PyObject* data_arg = nullptr;
  PyObject* timeout_arg = nullptr;
  // The awaitable form binds three required arguments, and the blocking form adds an optional
  // timeout.
  if (blocking ? !bind(args, kwargs, "OOO|O:send_blocking", {"name", "epoch", "data", "timeout"},
                       {&name_arg, &epoch_arg, &data_arg, &timeout_arg})
               : !bind(args, kwargs, "OOO:send", {"name", "epoch", "data"}, {&name_arg, &epoch_arg, &data_arg})) {
    return nullptr;
  }
  if (!PyUnicode_Check(name_arg)) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'name' must be str, not %.200s", function,
                 Py_TYPE(name_arg)->tp_name);
    return nullptr;
  }
  Py_ssize_t name_size = 0;
  // Fails with the interpreter's UnicodeEncodeError for a str that UTF-8 cannot carry.
  const char* name_text = PyUnicode_AsUTF8AndSize(name_arg, &name_size);
  if (name_text == nullptr) return nullptr;
  // Copied because the operation outlives this call.
  std::string name(name_text, static_cast<std::size_t>(name_size));
  // Only a conversion TypeError is renamed; for example, epoch=1.5 reports 'epoch' must be int.
  PyRef epoch_int = PyRef::steal(PyNumber_Index(epoch_arg));
  if (!epoch_int) {
    name_the_argument(function, "epoch", "int", epoch_arg);
    return nullptr;
  }
  // The largest unsigned value is also a valid epoch, so only a set error counts. A negative epoch
  // such as -1 leaves an OverflowError, which is not renamed.
  const unsigned long long epoch = PyLong_AsUnsignedLongLong(epoch_int.get());
  if (epoch == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  // Data is checked before the timeout, which decides which error shows when both are bad.
  std::optional<proto::ByteBuffer> data = extract_data(data_arg, function);
  if (!data) return nullptr;
  const TimeoutArg timeout = extract_timeout_arg(timeout_arg, true, function);
  if (!timeout.ok) return nullptr;
  // The lambda owns the name, the epoch and the copied bytes until the handle exists.
  return hand_over<Unit>(
      self, blocking, timeout,
      [name = std::move(name), epoch, data = std::move(*data)](Handle handle) mutable {
        return node_call(net::send_op(std::move(handle), std::move(name), epoch, std::move(data)));
      },
      unit_result(blocking));
}

PyObject* broadcast_body(PyObject* self, PyObject* args, PyObject* kwargs, bool blocking) {
  const char* function = blocking ? "broadcast_blocking" : "broadcast";
  PyObject* data_arg = nullptr;
  PyObject* timeout_arg = nullptr;
  // The same binding pattern as send: the timeout exists only in the blocking form.
  if (blocking ? !bind(args, kwargs, "O|O:broadcast_blocking", {"data", "timeout"}, {&data_arg, &timeout_arg})
               : !bind(args, kwargs, "O:broadcast", {"data"}, {&data_arg})) {
    return nullptr;
  }
  // The data is copied here, before any check of the node.
  std::optional<proto::ByteBuffer> data = extract_data(data_arg, function);
  if (!data) return nullptr;
  const TimeoutArg timeout = extract_timeout_arg(timeout_arg, true, function);
  if (!timeout.ok) return nullptr;
  return hand_over<Unit>(
      self, blocking, timeout,
      [data = std::move(*data)](Handle handle) mutable {
        return node_call(net::broadcast_op(std::move(handle), std::move(data)));
      },
      unit_result(blocking));
}

// ---- set_meta, update_meta

PyObject* set_meta_body(PyObject* self, PyObject* args, PyObject* kwargs, bool blocking) {
  const char* function = blocking ? "set_meta_blocking" : "set_meta";
  PyObject* meta_arg = nullptr;
  PyObject* timeout_arg = nullptr;
  if (blocking ? !bind(args, kwargs, "O|O:set_meta_blocking", {"meta", "timeout"}, {&meta_arg, &timeout_arg})
               : !bind(args, kwargs, "O:set_meta", {"meta"}, {&meta_arg})) {
    return nullptr;
  }
  // The timeout is extracted before `meta`, so a bad timeout is reported first.
  const TimeoutArg timeout = extract_timeout_arg(timeout_arg, true, function);
  if (!timeout.ok) return nullptr;
  // Any failure of the mapping conversion, whatever its error, ends as the single ValueError
  // below.
  std::optional<net::MetaPairs> pairs = extract_str_mapping(meta_arg);
  if (!pairs) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "meta must be a mapping of str to str");
    return nullptr;
  }
  // The pairs move into the operation; the Python mapping is no longer read.
  return hand_over<Unit>(
      self, blocking, timeout,
      [pairs = std::move(*pairs)](Handle handle) mutable {
        return node_call(net::set_meta_op(std::move(handle), std::move(pairs)));
      },
      unit_result(blocking));
}

// The items of a dict in its order, each held by a reference of its own.
// Another thread may change the dict meanwhile: the walk holds the dict's
// lock and does nothing else, since converting an item may suspend that
// lock and let a change in under a borrowed reference.
std::vector<std::pair<PyRef, PyRef>> dict_items(PyObject* dict) {
  std::vector<std::pair<PyRef, PyRef>> items;
#ifdef Py_BEGIN_CRITICAL_SECTION
  // The lock covers the walk alone, not the conversion of items.
  Py_BEGIN_CRITICAL_SECTION(dict);
#endif
  // The size is read under the lock, so the reservation matches the walk.
  items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) items.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
#ifdef Py_END_CRITICAL_SECTION
  Py_END_CRITICAL_SECTION();
#endif
  // The references outlive the lock, so a later change to the dict cannot free an item still in
  // use.
  return items;
}

// The changes of a dict, in its order: a str sets the key, None removes it.
std::optional<std::vector<net::MetaChange>> extract_meta_changes(PyObject* changes) {
  // The snapshot is taken first; str_utf8 then runs outside the dict's lock.
  const std::vector<std::pair<PyRef, PyRef>> items = dict_items(changes);
  std::vector<net::MetaChange> out;
  out.reserve(items.size());
  for (const auto& [key, value] : items) {
    // A key that is not a str is a TypeError, while a bad value is a ValueError.
    if (!PyUnicode_Check(key.get())) {
      PyErr_Format(PyExc_TypeError, "meta keys must be str, not %.200s", Py_TYPE(key.get())->tp_name);
      return std::nullopt;
    }
    const std::optional<std::string_view> key_text = str_utf8(key.get());
    if (!key_text) return std::nullopt;
    // None records a removal: the change carries no value.
    if (value.get() == Py_None) {
      out.emplace_back(std::string(*key_text), std::nullopt);
      continue;
    }
    if (!PyUnicode_Check(value.get())) {
      // %U formats the key object as text.
      PyErr_Format(PyExc_ValueError, "meta value for %U must be a str or None", key.get());
      return std::nullopt;
    }
    const std::optional<std::string_view> value_text = str_utf8(value.get());
    if (!value_text) return std::nullopt;
    out.emplace_back(std::string(*key_text), std::string(*value_text));
  }
  // For example, {"zone": "a", "old": None} gives two changes in that order: set zone to "a", then
  // remove old.
  return out;
}

PyObject* update_meta_body(PyObject* self, PyObject* args, PyObject* kwargs, bool blocking) {
  const char* function = blocking ? "update_meta_blocking" : "update_meta";
  PyObject* changes_arg = nullptr;
  PyObject* timeout_arg = nullptr;
  if (blocking ? !bind(args, kwargs, "O|O:update_meta_blocking", {"changes", "timeout"},
                       {&changes_arg, &timeout_arg})
               : !bind(args, kwargs, "O:update_meta", {"changes"}, {&changes_arg})) {
    return nullptr;
  }
  // Only a dict or a subclass is accepted here, while set_meta takes any mapping.
  if (!PyDict_Check(changes_arg)) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'changes' must be dict, not %.200s", function,
                 Py_TYPE(changes_arg)->tp_name);
    return nullptr;
  }
  const TimeoutArg timeout = extract_timeout_arg(timeout_arg, true, function);
  if (!timeout.ok) return nullptr;
  // Null with the error set by the first bad key or value.
  std::optional<std::vector<net::MetaChange>> changes = extract_meta_changes(changes_arg);
  if (!changes) return nullptr;
  return hand_over<Unit>(
      self, blocking, timeout,
      [changes = std::move(*changes)](Handle handle) mutable {
        return node_call(net::update_meta_op(std::move(handle), std::move(changes)));
      },
      unit_result(blocking));
}

// ---- keys

PyObject* py_node_key_change_body(PyObject* self, PyObject* args, PyObject* kwargs, net::KeyChange change,
                                  bool blocking) {
  // Indexed by the change's value, so the order must follow KeyChange: Install, Use, Remove.
  static constexpr std::array<const char*, 3> NAMES{"key_install", "key_use", "key_remove"};
  static constexpr std::array<const char*, 3> BLOCKING_NAMES{"key_install_blocking", "key_use_blocking",
                                                             "key_remove_blocking"};
  const auto index = static_cast<std::size_t>(change);
  const char* function = blocking ? BLOCKING_NAMES[index] : NAMES[index];
  // For example, Use in the blocking form gives "O|O:key_use_blocking". The string lives until
  // bind returns, so c_str() stays valid.
  const std::string format = std::string(blocking ? "O|O:" : "O:") + function;
  PyObject* key_arg = nullptr;
  PyObject* timeout_arg = nullptr;
  if (blocking ? !bind(args, kwargs, format.c_str(), {"key", "timeout"}, {&key_arg, &timeout_arg})
               : !bind(args, kwargs, format.c_str(), {"key"}, {&key_arg})) {
    return nullptr;
  }
  const TimeoutArg timeout = extract_timeout_arg(timeout_arg, true, function);
  if (!timeout.ok) return nullptr;
  // The key wipes itself on every path, the failing ones included.
  std::optional<proto::Key> key = extract_key(key_arg);
  // The conversion's own error is cleared and replaced by this one ValueError.
  if (!key) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ValueError, "a key must be 32 bytes, or base64 text of 32 bytes");
    return nullptr;
  }
  // The key moves into the lambda and then into key_op.
  return hand_over<Unit>(
      self, blocking, timeout,
      [change, key = std::move(*key)](Handle handle) mutable {
        return node_call(net::key_op(std::move(handle), change, std::move(key)));
      },
      unit_result(blocking));
}

// One instantiation per change and form, six in the method table.
template <net::KeyChange Change, bool Blocking>
PyObject* key_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_panic<PyObject*>(nullptr,
                                [&] { return py_node_key_change_body(self, args, kwargs, Change, Blocking); });
}

// ---- readers

template <class Read>
PyObject* read_node(PyObject* self, Read read) {
  // Readers need no runtime: they read the handle's state on the calling thread.
  return catch_panic<PyObject*>(nullptr, [&]() -> PyObject* {
    auto handle = check_node(as_node(self));
    if (!handle) return raise(std::move(handle.error()));
    // Null with the error set when the reader's PyRef is empty.
    return read(**handle).release();
  });
}

PyObject* members(PyObject* self, PyObject*) {
  return read_node(self, [](net::NodeHandle& handle) {
    net::MemberList live = net::member_list(*handle.shared);
    // The list is sized to one snapshot of the members, and each slot is filled once.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(live.size())));
    if (!list) return PyRef{};
    for (std::size_t i = 0; i < live.size(); ++i) {
      PyRef item = py_member_to_tuple(py_member_from_view(std::move(live[i])));
      if (!item) return PyRef{};
      // PyList_SET_ITEM takes over the reference, hence release().
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
  });
}

PyObject* member(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_panic<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* name_arg = nullptr;
    if (!bind(args, kwargs, "O:member", {"name"}, {&name_arg})) return nullptr;
    // Only a str is accepted; a subclass of str passes this check.
    if (!PyUnicode_Check(name_arg)) {
      PyErr_Format(PyExc_TypeError, "member() argument 'name' must be str, not %.200s", Py_TYPE(name_arg)->tp_name);
      return nullptr;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name_arg, &size);
    if (text == nullptr) return nullptr;
    // The view points into the str's UTF-8 buffer and stays valid while `name_arg`, held by
    // `args`, lives for this call.
    const std::string_view name(text, static_cast<std::size_t>(size));
    return read_node(self, [name](net::NodeHandle& handle) {
      std::optional<core::MemberView> found = net::member_by_name(*handle.shared, name);
      // None when no member has that name.
      if (!found) return PyRef::borrow(Py_None);
      return py_member_to_tuple(py_member_from_view(std::move(*found)));
    });
  });
}

PyObject* local(PyObject* self, PyObject*) {
  return read_node(self, [](net::NodeHandle& handle) {
    return py_member_to_tuple(py_member_from_view(net::local_member(*handle.shared)));
  });
}

PyObject* local_addr(PyObject* self, PyObject*) {
  return read_node(self, [](net::NodeHandle& handle) { return text_object(net::to_string(handle.local_addr)); });
}

PyObject* stats(PyObject* self, PyObject*) {
  return read_node(self, [](net::NodeHandle& handle) { return stats_dict(handle.shared->stats()); });
}

PyObject* events(PyObject* self, PyObject*) {
  // The Node's pid is copied so that the new EventSub carries the same process check.
  const std::uint32_t pid = as_node(self).pid;
  return read_node(self, [pid](net::NodeHandle& handle) {
    // The subscription is shared, so the EventSub and its pending reads can each hold it.
    auto subscription = std::make_shared<net::Subscription>(net::subscribe_events(handle.shared->events));
    return PyRef::steal(new_event_sub(std::move(subscription), pid));
  });
}

PyObject* is_closed(PyObject* self, PyObject*) {
  return read_node(self,
                   [](net::NodeHandle& handle) { return PyRef::borrow(handle.commands.is_closed() ? Py_True : Py_False); });
}

PyObject* key_ids(PyObject* self, PyObject*) {
  return read_node(self, [](net::NodeHandle& handle) {
    // One loaded snapshot, so the size and the items agree even if the keys change meanwhile.
    const std::shared_ptr<const net::KeyIdList> ids = handle.shared->key_ids.load();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ids->size())));
    if (!list) return PyRef{};
    for (std::size_t i = 0; i < ids->size(); ++i) {
      // Each id is rendered as text by key_id_text.
      const std::string text = proto::key_id_text((*ids)[i]);
      PyRef item = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      if (!item) return PyRef{};
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
  });
}

// ---- EventSub

EventSubObject& as_event_sub(PyObject* self) { return *reinterpret_cast<EventSubObject*>(self); }

// The event of `next`, left in its hand-over, as its tuple; None for a
// closed queue. Told on the loop's thread whether the tuple reached the
// future: the event goes back when it did not (the life of a taken event:
// event_sub_type.h).
Settled settle_next(const std::shared_ptr<net::EventHandOver>& hand_over, const net::HandedOutcome& outcome) {
  // A closed queue settles to None with nothing to give back.
  if (std::holds_alternative<net::NextClosed>(outcome)) return Settled{PyRef::borrow(Py_None), false};
  // The callback sees the event held in the hand-over, or null when it has already gone back.
  std::optional<PyEvent> flat = hand_over->with_event([](const net::NetEvent* event) -> std::optional<PyEvent> {
    if (event == nullptr) return std::nullopt;
    return py_event_from_net_event(*event);
  });
  // Given back already: the future was cancelled, and gets nothing.
  if (!flat) return Settled{PyRef::borrow(Py_None), false};
  // The tuple is built on the loop's thread.
  PyRef tuple = py_event_to_tuple(*flat);
  if (!tuple) {
    // The reader gets the error, and the event at its next read.
    hand_over->give_back();
    // The exception is settled with its flag set, in place of the tuple.
    return Settled{fetch_exception(), true};
  }
  // Runs once the loop knows whether the tuple reached the future: delivered marks the event
  // taken; otherwise it goes back to the queue.
  return Settled{std::move(tuple), false, [hand_over](bool delivered) {
                   if (delivered) {
                     hand_over->delivered();
                   } else {
                     hand_over->give_back();
                   }
                 }};
}

PyObject* try_next(PyObject* self, PyObject*) {
  return catch_panic<PyObject*>(nullptr, [&]() -> PyObject* {
    EventSubObject& sub = as_event_sub(self);
    // Only the process check is needed; try_next reads the queue without the runtime.
    if (auto same = check_process(sub.pid); !same) return raise(std::move(same.error()));
    // Empty when no event is queued or another reader is waiting.
    std::optional<net::NetEvent> event = net::try_next_event(*sub.subscription);
    if (!event) Py_RETURN_NONE;
    const PyEvent flat = py_event_from_net_event(*event);
    // The event is released as soon as it is flattened, before the tuple is built.
    event.reset();
    return py_event_to_tuple(flat).release();
  });
}

PyObject* next(PyObject* self, PyObject*) {
  return catch_panic<PyObject*>(nullptr, [&]() -> PyObject* {
    EventSubObject& sub = as_event_sub(self);
    if (auto same = check_process(sub.pid); !same) return raise(std::move(same.error()));
    auto runtime = shared_runtime();
    if (!runtime) return raise(NodeError::from_net(runtime.error()));
    // One hand-over per read, shared by the operation, the settle callback and the future.
    auto hand_over = std::make_shared<net::EventHandOver>();
    // The fourth argument builds the future itself with new_event_future, tied to the same
    // hand-over.
    return spawn_awaitable(
        **runtime, node_call(net::event_sub_next_handed(sub.subscription, hand_over)),
        [hand_over](net::HandedOutcome outcome) { return settle_next(hand_over, outcome); },
        [hand_over](PyObject* loop) { return new_event_future(loop, hand_over); });
  });
}

PyObject* next_blocking(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_panic<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* timeout_arg = nullptr;
    // The only argument, `timeout`, is optional.
    if (!bind(args, kwargs, "|O:next_blocking", {"timeout"}, {&timeout_arg})) return nullptr;
    const TimeoutArg timeout = extract_timeout_arg(timeout_arg, true, "next_blocking");
    if (!timeout.ok) return nullptr;
    EventSubObject& sub = as_event_sub(self);
    if (auto same = check_process(sub.pid); !same) return raise(std::move(same.error()));
    // The range check follows the process check, as in the Node methods.
    auto limit = timeout_limit(timeout);
    if (!limit) return raise(std::move(limit.error()));
    auto runtime = shared_runtime();
    if (!runtime) return raise(NodeError::from_net(runtime.error()));
    // The limit is the read's own, started once it holds the lock.
    // An event whose wait was given up (a signal) goes back with the
    // result that nobody takes.
    CallResult<net::HeldOutcome> outcome =
        run_blocking(**runtime, node_call(net::event_sub_next_held(sub.subscription, *limit)));
    // An error of the read itself is raised here.
    if (!outcome) return raise(std::move(outcome.error()));
    // Three outcomes: a held event, a timeout, or otherwise a closed queue.
    if (auto* held = std::get_if<net::HeldEvent>(&*outcome)) {
      PyRef tuple = py_event_to_tuple(py_event_from_net_event(held->event()));
      // A tuple that cannot be built leaves the event for the next read.
      if (tuple) held->delivered();
      // Null with the error set when the tuple failed.
      return tuple.release();
    }
    // False after the timeout, None once the queue is closed.
    return PyRef::borrow(std::holds_alternative<net::NextTimedOut>(*outcome) ? Py_False : Py_None).release();
  });
}

template <class F>
constexpr PyCFunction with_keywords(F function) {
  // Casting through void(*)() turns a three-parameter function into a PyCFunction without a direct
  // cast between unrelated function types; METH_KEYWORDS tells the interpreter to call it with
  // three arguments.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Flags of every method that takes arguments by position or keyword.
constexpr int KW = METH_VARARGS | METH_KEYWORDS;

// Thirty-two methods and the null sentinel that ends a type's method table; start and
// start_blocking are static.
std::array<PyMethodDef, 33> NODE_METHODS{{
    {"start", with_keywords(start), KW | METH_STATIC,
     "start(cfg)\n--\n\nValidates `cfg`, binds, starts the node and joins `cfg.seeds`. Resolves to a `Node`."},
    {"start_blocking", with_keywords(start_blocking), KW | METH_STATIC, "start_blocking(cfg, timeout=None)\n--\n\n"},
    {"join", with_keywords(method_form<join_body, false>), KW, "join($self, seeds=None)\n--\n\n"},
    {"join_blocking", with_keywords(method_form<join_body, true>), KW,
     "join_blocking($self, seeds=None, timeout=None)\n--\n\n"},
    {"members", members, METH_NOARGS, "members($self)\n--\n\n"},
    {"member", with_keywords(member), KW, "member($self, name)\n--\n\n"},
    {"local", local, METH_NOARGS, "local($self)\n--\n\n"},
    {"local_addr", local_addr, METH_NOARGS, "local_addr($self)\n--\n\nThe address UDP and TCP are bound to."},
    {"stats", stats, METH_NOARGS, "stats($self)\n--\n\n"},
    {"events", events, METH_NOARGS, "events($self)\n--\n\nA new subscription, starting now."},
    {"set_meta", with_keywords(method_form<set_meta_body, false>), KW, "set_meta($self, meta)\n--\n\n"},
    {"set_meta_blocking", with_keywords(method_form<set_meta_body, true>), KW,
     "set_meta_blocking($self, meta, timeout=None)\n--\n\n"},
    {"update_meta", with_keywords(method_form<update_meta_body, false>), KW, "update_meta($self, changes)\n--\n\n"},
    {"update_meta_blocking", with_keywords(method_form<update_meta_body, true>), KW,
     "update_meta_blocking($self, changes, timeout=None)\n--\n\n"},
    {"send", with_keywords(method_form<send_body, false>), KW,
     "send($self, name, epoch, data)\n--\n\nSends `data` to the member `name` at its life `epoch`, or whichever "
     "life this node holds\nwith 0. Resolves once it is on its way."},
    {"send_blocking", with_keywords(method_form<send_body, true>), KW,
     "send_blocking($self, name, epoch, data, timeout=None)\n--\n\n"},
    {"broadcast", with_keywords(method_form<broadcast_body, false>), KW,
     "broadcast($self, data)\n--\n\nQueues `data` to be gossiped to every member. Resolves once it is queued."},
    {"broadcast_blocking", with_keywords(method_form<broadcast_body, true>), KW,
     "broadcast_blocking($self, data, timeout=None)\n--\n\n"},
    {"leave", with_keywords(method_form<leave_body, false>), KW,
     "leave($self, timeout)\n--\n\nResolves to `True` if the leave ran out of time."},
    {"leave_blocking", with_keywords(method_form<leave_body, true>), KW, "leave_blocking($self, timeout)\n--\n\n"},
    {"close", with_keywords(close), KW,
     "close($self)\n--\n\nCloses the node; it finishes even if the awaiting task is cancelled."},
    {"close_blocking", with_keywords(close_blocking), KW, "close_blocking($self, timeout=None)\n--\n\n"},
    {"shutdown", with_keywords(method_form<shutdown_body, false>), KW,
     "shutdown($self, timeout)\n--\n\nLeaves with `timeout`, then closes; both finish even if the awaiting task is "
     "cancelled.\nResolves to `True` if the leave ran out of time."},
    {"shutdown_blocking", with_keywords(method_form<shutdown_body, true>), KW,
     "shutdown_blocking($self, timeout)\n--\n\n"},
    {"is_closed", is_closed, METH_NOARGS, "is_closed($self)\n--\n\n"},
    {"key_install", with_keywords(key_method<net::KeyChange::Install, false>), KW, "key_install($self, key)\n--\n\n"},
    {"key_use", with_keywords(key_method<net::KeyChange::Use, false>), KW, "key_use($self, key)\n--\n\n"},
    {"key_remove", with_keywords(key_method<net::KeyChange::Remove, false>), KW, "key_remove($self, key)\n--\n\n"},
    {"key_install_blocking", with_keywords(key_method<net::KeyChange::Install, true>), KW,
     "key_install_blocking($self, key, timeout=None)\n--\n\n"},
    {"key_use_blocking", with_keywords(key_method<net::KeyChange::Use, true>), KW,
     "key_use_blocking($self, key, timeout=None)\n--\n\n"},
    {"key_remove_blocking", with_keywords(key_method<net::KeyChange::Remove, true>), KW,
     "key_remove_blocking($self, key, timeout=None)\n--\n\n"},
    {"key_ids", key_ids, METH_NOARGS,
     "key_ids($self)\n--\n\nIds of the installed keys, the one in use first, as 8 hex characters each."},
    {nullptr, nullptr, 0, nullptr},
}};

// Three methods and the null sentinel.
std::array<PyMethodDef, 4> EVENT_SUB_METHODS{{
    {"try_next", try_next, METH_NOARGS,
     "try_next($self)\n--\n\nThe next queued event, or `None` if none is queued or another reader is waiting."},
    {"next", next, METH_NOARGS,
     "next($self)\n--\n\nResolves to the next event, or `None` once the node has closed. Raises `QuorvelClosed`\n"
     "if the node stopped on an internal error. An event whose future is cancelled, whose result the\n"
     "awaiting code never takes (a time limit that ran out just as it came), or whose loop has closed, is\n"
     "given back and read again, before any event not yet read by then. Until it is back, which for a\n"
     "closed loop takes a moment, its read counts as pending: with several reads pending at once, one\n"
     "that another of them took meanwhile may reach its reader first."},
    {"next_blocking", with_keywords(next_blocking), KW,
     "next_blocking($self, timeout=None)\n--\n\nThe next event, `None` once the node has closed, or `False` after "
     "`timeout` seconds\nwith no event."},
    {nullptr, nullptr, 0, nullptr},
}};

}  // namespace

// The span includes the sentinel, as a type's method table needs it.
std::span<PyMethodDef> node_method_defs() { return NODE_METHODS; }
std::span<PyMethodDef> event_sub_method_defs() { return EVENT_SUB_METHODS; }

}  // namespace quorvel::py
