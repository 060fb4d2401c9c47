// The Python class `EventSub`: one subscription to a node's events, holding
// the subscription (its queue behind a lock for one reader at a time) and
// the id of the process that created it. Python code cannot call the
// class: an EventSub comes only from `Node.events`.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "net/event_sub.h"
#include "py/py_ref.h"

namespace quorvel::py {

struct EventSubObject {
  PyObject_HEAD
  std::shared_ptr<net::Subscription> subscription;
  std::uint32_t pid;
};

// The type object, built once per process on first use; null with an
// exception set when it cannot be built. Borrowed.
PyObject* event_sub_type();

// A new EventSub, or null with the exception set.
PyObject* new_event_sub(std::shared_ptr<net::Subscription> subscription, std::uint32_t pid);

// The future of one `next` for `loop`: an EventFuture of the package, which
// gives the read's event back through `hand_over` when its awaiting code
// will never take it. Null with the exception set.
PyRef new_event_future(PyObject* loop, std::shared_ptr<net::EventHandOver> hand_over);

}  // namespace quorvel::py
