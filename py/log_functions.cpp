/*
 * Exposes the library's log records to Python. Log output goes either to stderr or, at a chosen
 * level and above, into the process-wide LogBuffer. drain_logs empties that buffer into Python
 * tuples. wait_logs resolves once a record is buffered, and wait_logs_blocking waits for one with
 * a time limit. The functions are only reachable through the table that log_function_defs returns.
 */
#include "py/log_functions.h"

#include <array>
#include <cstdint>
#include <expected>
#include <variant>

#include "py/awaitable.h"
#include "py/blocking_slices.h"
#include "py/errors.h"
#include "py/extract.h"
#include "py/log_bridge.h"
#include "py/method_args.h"
#include "py/panic.h"
#include "py/shared_runtime.h"

namespace quorvel::py {

namespace {

// The one argument of `function`, by position or by keyword.
PyObject* one_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
  // The format "O:<function>" with a single keyword name binds exactly one object, given by
  // position or by keyword. The result is a borrowed reference, or null with the interpreter's
  // TypeError set.
  PyObject* value = nullptr;
  // The keyword list must end with a null entry for PyArg_ParseTupleAndKeywords.
  const char* keywords[] = {name, nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &value)) return nullptr;
  return value;
}

PyObject* route_to_python_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return catch_panic<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* value = one_argument(args, kwargs, "O:route_to_python", "level");
    if (value == nullptr) return nullptr;
    // PyNumber_Index accepts int and anything with __index__, and refuses a float. For example,
    // level=2.5 fails here, and its TypeError is rewritten to name `level`.
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) {
      name_the_argument("route_to_python", "level", "int", value);
      return nullptr;
    }
    const long long level = PyLong_AsLongLong(index.get());
    // -1 is a valid level, so only a set error marks a failure; for example, an int beyond the
    // range of long long leaves an OverflowError.
    if (level == -1 && PyErr_Occurred()) return nullptr;
    route_to_python(log_level_from_python(level));
    Py_RETURN_NONE;
  });
}

PyObject* route_to_stderr_function(PyObject*, PyObject*) {
  return catch_panic<PyObject*>(nullptr, []() -> PyObject* {
    route_to_stderr();
    Py_RETURN_NONE;
  });
}

PyRef text(const std::string& value) {
  // Records hold what the library logged, peers' texts included; a byte
  // that is not UTF-8 must not cost the rest of the batch.
  return PyRef::steal(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
}

PyObject* drain_logs_function(PyObject*, PyObject*) {
  return catch_panic<PyObject*>(nullptr, []() -> PyObject* {
    // Taken under the buffer's mutex, built into Python objects after it
    // is released.
    DrainedLogs drained = LogBuffer::instance().drain();
    // The list is sized up front, and each slot is filled exactly once below; an early return
    // drops it together with the slots already filled.
    PyRef records = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(drained.records.size())));
    if (!records) return nullptr;
    for (std::size_t i = 0; i < drained.records.size(); ++i) {
      const LogRecord& record = drained.records[i];
      PyRef level = PyRef::steal(PyLong_FromLong(record.level));
      PyRef target = text(record.target);
      PyRef message = text(record.message);
      // A failure here has already set the interpreter's error, so returning null reports it.
      if (!level || !target || !message) return nullptr;
      PyObject* item = PyTuple_Pack(3, level.get(), target.get(), message.get());
      if (item == nullptr) return nullptr;
      // PyList_SET_ITEM takes over the tuple's new reference, so `item` needs no release of its
      // own.
      PyList_SET_ITEM(records.get(), static_cast<Py_ssize_t>(i), item);
    }
    PyRef dropped = PyRef::steal(PyLong_FromUnsignedLongLong(drained.dropped));
    if (!dropped) return nullptr;
    // The result is (records, dropped). For example, one buffered record and none lost gives
    // ([(level, target, message)], 0).
    return PyTuple_Pack(2, records.get(), dropped.get());
  });
}

// Never fails; the monostate only gives the wait the result shape that spawn_awaitable expects.
asio::awaitable<std::expected<std::monostate, NodeError>> wait_for_log_record() {
  co_await LogBuffer::instance().wait_for_record();
  co_return std::monostate{};
}

PyObject* wait_logs_function(PyObject*, PyObject*) {
  return catch_panic<PyObject*>(nullptr, []() -> PyObject* {
    auto runtime = shared_runtime();
    if (!runtime) return raise(NodeError::from_net(runtime.error()));
    // The awaited future's value is an empty tuple.
    return spawn_awaitable(**runtime, wait_for_log_record(),
                           [](std::monostate) { return PyRef::steal(PyTuple_New(0)); });
  });
}

PyObject* wait_logs_blocking_function(PyObject*, PyObject* args, PyObject* kwargs) {
  return catch_panic<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* value = one_argument(args, kwargs, "O:wait_logs_blocking", "timeout");
    if (value == nullptr) return nullptr;
    // A float is read directly; anything else goes through float(). Because -1.0 is a valid
    // result, only a set error counts as a failure.
    const double seconds = PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
    if (seconds == -1.0 && PyErr_Occurred()) {
      name_the_argument("wait_logs_blocking", "timeout", "real number", value);
      return nullptr;
    }
    // This function takes any number: what the node methods refuse waits
    // no time at all here.
    const core::Duration limit = duration_from_seconds(seconds).value_or(core::Duration{});
    const LogBuffer& buffer = LogBuffer::instance();
    // The wait runs in slices up to the deadline, each slice a wait on the buffer until its end.
    // The result tells a record found, a deadline reached and an interrupted wait apart.
    const SliceWait outcome = wait_in_slices(
        deadline_after(limit), [&buffer](WaitClock::time_point slice_end) { return buffer.wait_until(slice_end); });
    // An interrupted wait returns null with no value.
    if (outcome == SliceWait::Interrupted) return nullptr;
    // True when a record came; False when the deadline passed first.
    return PyBool_FromLong(outcome == SliceWait::Done ? 1 : 0);
  });
}

// No null sentinel is needed: module.cpp walks the span and adds each entry with add_function.
// Keyword-taking functions are cast through void(*)() to fit PyCFunction.
std::array<PyMethodDef, 5> LOG_FUNCTIONS{{
    {"route_to_python", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(route_to_python_function)),
     METH_VARARGS | METH_KEYWORDS,
     "route_to_python(level)\n--\n\nSends logs at `level` and above to the buffer instead of stderr."},
    {"route_to_stderr", route_to_stderr_function, METH_NOARGS,
     "route_to_stderr()\n--\n\nSends logs back to stderr at the `QUORVEL_LOG` level."},
    {"drain_logs", drain_logs_function, METH_NOARGS,
     "drain_logs()\n--\n\nTakes every buffered record as `(level, target, message)`, and how many were dropped since\n"
     "the last call because the buffer was full."},
    {"wait_logs", wait_logs_function, METH_NOARGS, "wait_logs()\n--\n\nResolves once a record is buffered."},
    {"wait_logs_blocking",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wait_logs_blocking_function)),
     METH_VARARGS | METH_KEYWORDS,
     "wait_logs_blocking(timeout)\n--\n\nBlocks up to `timeout` seconds, with the GIL released, until a record is "
     "buffered; `True`\nif one is."},
}};

}  // namespace

// The span covers all five entries of the table.
std::span<PyMethodDef> log_function_defs() { return LOG_FUNCTIONS; }

}  // namespace quorvel::py
