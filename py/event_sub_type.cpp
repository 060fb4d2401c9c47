#include "py/event_sub_type.h"

#include <atomic>

#include "py/build_once.h"

namespace quorvel::py {

namespace {

void event_sub_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<EventSubObject*>(self)->queue.~shared_ptr();
  auto* release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
}

constexpr const char* EVENT_SUB_DOC = "One subscription to a node's events.";

PyType_Slot EVENT_SUB_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(event_sub_dealloc)},
    {Py_tp_doc, const_cast<char*>(EVENT_SUB_DOC)},
    {0, nullptr},
};

PyType_Spec EVENT_SUB_SPEC{
    "quorvel._quorvel.EventSub",
    static_cast<int>(sizeof(EventSubObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    EVENT_SUB_SLOTS,
};

std::atomic<PyObject*> built_type{nullptr};

PyObject* build_event_sub_type() { return PyType_FromSpec(&EVENT_SUB_SPEC); }

}  // namespace

PyObject* event_sub_type() { return build_once(built_type, build_event_sub_type); }

}  // namespace quorvel::py
