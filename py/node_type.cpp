#include "py/node_type.h"

#include <atomic>

#include <memory>

#include "py/build_once.h"
#include "py/node_methods.h"
#include "py/shared_runtime.h"

namespace quorvel::py {

namespace {

void node_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* node = reinterpret_cast<NodeObject*>(self);
  if (node->pid != current_process_id()) {
    // A forked child holds a copy of the parent's handle whose threads it
    // does not have; releasing it would act on that copy. It is forgotten.
    (void)new std::shared_ptr<net::NodeHandle>(std::move(node->handle));
  }
  node->handle.~shared_ptr();
  auto* release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
}

constexpr const char* NODE_DOC = "A running node. Created by `Node.start` or `Node.start_blocking`.";

PyType_Slot NODE_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(node_dealloc)},
    {Py_tp_doc, const_cast<char*>(NODE_DOC)},
    {Py_tp_methods, nullptr},
    {0, nullptr},
};

PyType_Spec NODE_SPEC{
    "quorvel._quorvel.Node",
    static_cast<int>(sizeof(NodeObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    NODE_SLOTS,
};

std::atomic<PyObject*> built_type{nullptr};

PyObject* build_node_type() {
  NODE_SLOTS[2].pfunc = node_method_defs().data();
  return PyType_FromSpec(&NODE_SPEC);
}

}  // namespace

PyObject* node_type() { return build_once(built_type, build_node_type); }

}  // namespace quorvel::py
