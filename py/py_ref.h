// PyRef: the one owner of a strong reference to a Python object.
//
// Move-only, so a reference is released exactly once: on destruction, on
// reassignment, or never when `release()` hands it back to the interpreter.
// Every PyRef must be destroyed while the thread is attached to the
// interpreter, since dropping the reference may run arbitrary Python code.
#pragma once

#include <Python.h>

#include <cassert>
#include <utility>

namespace quorvel::py {

// Drops a reference. A thread without a thread state must not: the
// release may run a deallocator. One such thread is legitimate, a thread of
// ours that the exiting interpreter ends while it waits to take the
// interpreter back: it is unwound with no thread state, and the object is
// left to the process's end. Anywhere else a release without a thread
// state is a bug (a PyRef that outlived its attach), stopped in debug
// builds rather than left as a silent leak.
inline void release_ref(PyObject* object) {
  if (object == nullptr) return;
#if PY_VERSION_HEX >= 0x030D0000
  const bool attached = PyThreadState_GetUnchecked() != nullptr;
  [[maybe_unused]] const bool finalizing = Py_IsFinalizing() != 0;
#else
  const bool attached = _PyThreadState_UncheckedGet() != nullptr;
  [[maybe_unused]] const bool finalizing = _Py_IsFinalizing() != 0;
#endif
  if (!attached) {
    assert(finalizing && "a Python reference released by a thread without a thread state");
    return;
  }
  Py_DECREF(object);
}

class PyRef {
 public:
  PyRef() = default;

  // Takes over a new reference (or nullptr, as a failed C API call returns).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Takes a reference of its own to a borrowed object.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    // The old object is released last: its destructor may reach this PyRef.
    PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
    release_ref(old);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { release_ref(object_); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller, as a function returning a new
  // reference to the interpreter must.
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace quorvel::py
