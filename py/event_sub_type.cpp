#include "py/event_sub_type.h"

#include <atomic>
#include <new>

#include "py/build_once.h"
#include "py/node_methods.h"

namespace quorvel::py {

namespace {

void event_sub_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<EventSubObject*>(self)->subscription.~shared_ptr();
  auto* release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
}

constexpr const char* EVENT_SUB_DOC = "One subscription to a node's events.";

PyType_Slot EVENT_SUB_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(event_sub_dealloc)},
    {Py_tp_doc, const_cast<char*>(EVENT_SUB_DOC)},
    {Py_tp_methods, nullptr},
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

PyObject* build_event_sub_type() {
  EVENT_SUB_SLOTS[2].pfunc = event_sub_method_defs().data();
  return PyType_FromSpec(&EVENT_SUB_SPEC);
}

}  // namespace

PyObject* event_sub_type() { return build_once(built_type, build_event_sub_type); }

PyObject* new_event_sub(std::shared_ptr<net::Subscription> subscription, std::uint32_t pid) {
  PyObject* type = event_sub_type();
  if (type == nullptr) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  PyObject* made = tp->tp_alloc(tp, 0);
  if (made == nullptr) return nullptr;
  auto* object = reinterpret_cast<EventSubObject*>(made);
  new (&object->subscription) std::shared_ptr<net::Subscription>(std::move(subscription));
  object->pid = pid;
  return made;
}

}  // namespace quorvel::py
