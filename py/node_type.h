// The Python class `Node`: one running node of this process, holding the
// node handle and the id of the process that created it (a forked child
// must refuse to drive its parent's node, whose threads it does not have).
// Python code cannot call the class: a Node comes only from a node start.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "net/node_shared.h"

namespace quorvel::py {

struct NodeObject {
  PyObject_HEAD
  std::shared_ptr<net::NodeHandle> handle;
  std::uint32_t pid;
};

// The type object, built once per process on first use; null with an
// exception set when it cannot be built. Borrowed.
PyObject* node_type();

}  // namespace quorvel::py
