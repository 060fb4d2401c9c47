/*
 * Makes the library's two panic exception classes lazily, each through `build_once` so one class
 * object serves the whole process, and sets a QuorvelPanic from a message. `raise_panic` fetches
 * the class, decodes the message into a Python string and sets it as the current exception; when
 * either step fails, the exception of that failure is left set instead.
 */
#include "py/panic.h"

#include <atomic>

#include "py/build_once.h"
#include "py/py_ref.h"

namespace quorvel::py {

namespace {

// Cache slots filled once by `build_once`.
std::atomic<PyObject*> panic_slot{nullptr};
std::atomic<PyObject*> operation_panic_slot{nullptr};

PyObject* make_panic_class() {
  return PyErr_NewExceptionWithDoc("quorvel._quorvel.QuorvelPanic",
                                   "A broken internal invariant of the library; a bug, not an error to handle.",
                                   PyExc_BaseException, nullptr);
}

PyObject* make_operation_panic_class() {
  return PyErr_NewExceptionWithDoc("quorvel._quorvel.OperationPanicked",
                                   "An awaitable operation stopped on a broken internal invariant of the library.",
                                   PyExc_Exception, nullptr);
}

}  // namespace

PyObject* panic_class() { return build_once(panic_slot, make_panic_class); }

PyObject* operation_panic_class() { return build_once(operation_panic_slot, make_operation_panic_class); }

void raise_panic(std::string_view message) {
  PyObject* cls = panic_class();
  if (cls == nullptr) return;  // that failure's exception stands in
  // "replace" substitutes invalid bytes, since `what()` text need not be UTF-8.
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;
  PyErr_SetObject(cls, text.get());
}

}  // namespace quorvel::py
