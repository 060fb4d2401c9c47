/*
 * Helpers that the Node and EventSub methods run before handing an operation over. They rewrite
 * conversion errors to name the argument, turn a `timeout` into seconds and then into a bounded
 * duration, check that a Node belongs to this process and still has its handle, and build a new
 * Node object around a handle. Each helper reports failure either as a set Python error or as a
 * NodeError for the caller to raise.
 */
#include "py/method_args.h"

#include <new>

#include "py/extract.h"
#include "py/process_check.h"

namespace quorvel::py {

void name_the_argument(const char* function, const char* argument, const char* expected, PyObject* value) {
  // Only a TypeError is replaced; any other error, or no error at all, is left as it is.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyErr_Clear();
  // %.200s caps the type name at 200 bytes in the message.
  PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", function, argument, expected,
               Py_TYPE(value)->tp_name);
}

TimeoutArg extract_timeout_arg(PyObject* value, bool optional, const char* function) {
  // A null value means the argument was not given at all, which counts as no limit in both modes.
  if (value == nullptr || (optional && value == Py_None)) return TimeoutArg{true, std::nullopt};
  // The fast path reads a float directly, and other objects go through float(). Because -1.0 is a
  // legitimate timeout, only a set error marks a failure.
  const double seconds = PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
  if (seconds == -1.0 && PyErr_Occurred()) {
    name_the_argument(function, "timeout", optional ? "a real number or None" : "a real number", value);
    return TimeoutArg{};
  }
  return TimeoutArg{true, seconds};
}

std::expected<std::optional<core::Duration>, NodeError> timeout_limit(const TimeoutArg& arg) {
  // No seconds means no limit: success with an empty optional.
  if (!arg.seconds) return std::optional<core::Duration>{};
  std::optional<core::Duration> limit = duration_from_seconds(*arg.seconds);
  if (!limit) return std::unexpected(NodeError::bad_argument("timeout", "must be a non-negative number of seconds"));
  return limit;
}

std::expected<std::shared_ptr<net::NodeHandle>, NodeError> check_node(const NodeObject& node) {
  // The process is checked before the handle, so a Node carried into another process reports that
  // before being called closed.
  if (auto same = check_process(node.pid); !same) return std::unexpected(std::move(same.error()));
  // A null handle is reported as Closed with all other fields empty.
  if (!node.handle) return std::unexpected(NodeError{NodeError::Kind::Closed, {}, {}, {}, {}});
  return node.handle;
}

PyObject* new_node(std::shared_ptr<net::NodeHandle> handle, std::uint32_t pid) {
  PyObject* type = node_type();
  if (type == nullptr) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  // tp_alloc gives zero-filled memory with no C++ object in it yet, so the shared_ptr member must
  // be built in place before use.
  PyObject* made = tp->tp_alloc(tp, 0);
  if (made == nullptr) return nullptr;
  auto* node = reinterpret_cast<NodeObject*>(made);
  // Placement new constructs the member, which takes over `handle`.
  new (&node->handle) std::shared_ptr<net::NodeHandle>(std::move(handle));
  node->pid = pid;
  return made;
}

}  // namespace quorvel::py
