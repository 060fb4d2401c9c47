// The Python class `EventSub`: one subscription to a node's events, holding
// the subscription's queue and the id of the process that created it.
// Python code cannot call the class: an EventSub comes only from a node.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "net/event_hub.h"

namespace quorvel::py {

struct EventSubObject {
  PyObject_HEAD
  std::shared_ptr<net::EventQueue> queue;
  std::uint32_t pid;
};

// The type object, built once per process on first use; null with an
// exception set when it cannot be built. Borrowed.
PyObject* event_sub_type();

}  // namespace quorvel::py
