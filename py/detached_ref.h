// A strong reference to a Python object that may travel through runtime
// threads, which never attach to the interpreter.
//
// Dropping a reference may run arbitrary Python code (a finaliser, a
// weakref callback), so only an attached thread may do it. A DetachedRef
// that ends on a runtime thread therefore hands its object to a process-
// wide queue of deferred releases instead, and the next attached thread of
// the module drains that queue. Its holder can also take the reference
// back as a PyRef while attached, which releases it at once.
#pragma once

#include <Python.h>

#include <utility>

#include "py/py_ref.h"

namespace quorvel::py {

class DetachedRef {
 public:
  DetachedRef() = default;
  // Made while attached.
  explicit DetachedRef(PyRef ref) : object_(ref.release()) {}
  DetachedRef(DetachedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  DetachedRef& operator=(DetachedRef&& other) noexcept;
  DetachedRef(const DetachedRef&) = delete;
  DetachedRef& operator=(const DetachedRef&) = delete;
  // From any thread: the reference is queued for the next attached thread.
  ~DetachedRef();

  PyObject* get() const { return object_; }
  // While attached: the reference as an ordinary PyRef.
  PyRef take() { return PyRef::steal(std::exchange(object_, nullptr)); }
  // The reference is given up without release: for a finalising
  // interpreter, which no thread may attach to any more.
  void abandon() { object_ = nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// While attached: releases every reference queued by DetachedRefs that
// ended unattached.
void release_deferred();

}  // namespace quorvel::py
