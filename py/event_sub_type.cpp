/*
 * Defines the Python type that wraps a shared subscription and a process id, and builds the future
 * that one asynchronous read hands to Python. The type is made from a slot spec on first use, with
 * its method table patched in just before the build. Instances come only from new_event_sub, which
 * constructs the C++ member in memory Python allocated; the dealloc slot destroys it.
 * new_event_future puts a share of the read's hand-over in a named capsule, binds give_back to
 * that capsule, and passes the bound callable and the loop to the package's EventFuture class,
 * imported once and cached.
 */
#include "py/event_sub_type.h"

#include <atomic>
#include <new>

#include "py/build_once.h"
#include "py/node_methods.h"

namespace quorvel::py {

namespace {

void event_sub_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // tp_alloc gives raw memory, so the shared_ptr that new_event_sub built there by placement new
  // has to be destroyed by hand before the memory is freed.
  reinterpret_cast<EventSubObject*>(self)->subscription.~shared_ptr();
  auto* release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  // An instance of a heap type holds a reference to its type; it is dropped last, after the
  // object's memory is gone.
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
  // Index 2 is the Py_tp_methods entry, filled here rather than in the initializer; reordering the
  // slots would patch the wrong entry.
  EVENT_SUB_SLOTS[2].pfunc = event_sub_method_defs().data();
  return PyType_FromSpec(&EVENT_SUB_SPEC);
}

constexpr const char* EVENT_FUTURE_MODULE = "quorvel._event_future";
constexpr const char* HAND_OVER_CAPSULE = "quorvel._quorvel.EventHandOver";

std::atomic<PyObject*> event_future_class{nullptr};

PyObject* import_event_future_class() {
  PyRef module = PyRef::steal(PyImport_ImportModule(EVENT_FUTURE_MODULE));
  return module ? PyObject_GetAttrString(module.get(), "EventFuture") : nullptr;
}

using SharedHandOver = std::shared_ptr<net::EventHandOver>;

void release_hand_over(PyObject* capsule) {
  // The temporary unique_ptr deletes the heap-held shared_ptr, which drops the capsule's share of
  // the hand-over.
  std::unique_ptr<SharedHandOver>(static_cast<SharedHandOver*>(PyCapsule_GetPointer(capsule, HAND_OVER_CAPSULE)));
}

// The future's way back to the subscription; bound to the capsule that
// shares the hand-over, and whose end is the future's share of it going
// (the life of a taken event: event_sub_type.h).
PyObject* give_back(PyObject* capsule, PyObject*) {
  auto* hand_over = static_cast<SharedHandOver*>(PyCapsule_GetPointer(capsule, HAND_OVER_CAPSULE));
  if (hand_over == nullptr) return nullptr;
  (*hand_over)->give_back();
  Py_RETURN_NONE;
}

PyMethodDef GIVE_BACK{"give_back", give_back, METH_NOARGS, nullptr};

}  // namespace

PyObject* event_sub_type() { return build_once(built_type, build_event_sub_type); }

PyRef new_event_future(PyObject* loop, std::shared_ptr<net::EventHandOver> hand_over) {
  PyObject* cls = build_once(event_future_class, import_event_future_class);
  if (cls == nullptr) return {};
  auto shared = std::make_unique<SharedHandOver>(std::move(hand_over));
  PyRef capsule = PyRef::steal(PyCapsule_New(shared.get(), HAND_OVER_CAPSULE, release_hand_over));
  // When the capsule was not made, `shared` still owns the copy and frees it on return.
  if (!capsule) return {};
  (void)shared.release();  // the capsule owns it now
  // The callable holds the capsule as its self, so the future's share lasts as long as something
  // holds the callback.
  PyRef callback = PyRef::steal(PyCFunction_New(&GIVE_BACK, capsule.get()));
  PyRef args = PyRef::steal(callback ? PyTuple_Pack(1, callback.get()) : nullptr);
  // Each step runs only if the one before it succeeded, so this single check covers all three; the
  // class is then called as EventFuture(give_back, loop=loop).
  PyRef kwargs = PyRef::steal(args ? Py_BuildValue("{s:O}", "loop", loop) : nullptr);
  if (!kwargs) return {};
  return PyRef::steal(PyObject_Call(cls, args.get(), kwargs.get()));
}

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
