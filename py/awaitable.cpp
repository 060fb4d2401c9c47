#include "py/awaitable.h"

#include <atomic>
#include <mutex>
#include <functional>
#include <new>

#include "py/attach.h"
#include "py/build_once.h"

namespace quorvel::py {

namespace {

// ---- CancelOnDone: the future's done callback, holding the cancel signal.

struct CancelOnDoneObject {
  PyObject_HEAD
  std::mutex mutex;  // guards `sender`; never held while Python runs
  std::optional<CancelSender> sender;
};

// The future's `cancelled()`; an exception from it is printed and counts
// as false, so a broken future never stops the caller's own work.
bool future_cancelled(PyObject* future) {
  PyRef answer = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (truth < 0) {
    PyErr_Print();
    truth = 0;
  }
  return truth == 1;
}

PyObject* cancel_on_done_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_panic<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* future = nullptr;
    static const char* KEYWORDS[] = {"future", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:CancelOnDone", const_cast<char**>(KEYWORDS), &future)) {
      return nullptr;
    }
    if (future_cancelled(future)) {
      auto* object = reinterpret_cast<CancelOnDoneObject*>(self);
      std::optional<CancelSender> sender;
      {
        const std::lock_guard lock(object->mutex);
        sender.swap(object->sender);
      }
      if (sender) (void)sender->complete({});
    }
    Py_RETURN_NONE;
  });
}

void cancel_on_done_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // A sender released unsent tells the operation that no cancel will come.
  auto* object = reinterpret_cast<CancelOnDoneObject*>(self);
  object->sender.~optional();
  object->mutex.~mutex();
  auto* release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
}

PyType_Slot CANCEL_ON_DONE_SLOTS[] = {
    {Py_tp_call, reinterpret_cast<void*>(cancel_on_done_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cancel_on_done_dealloc)},
    {0, nullptr},
};

PyType_Spec CANCEL_ON_DONE_SPEC{
    "quorvel._quorvel.CancelOnDone",
    static_cast<int>(sizeof(CancelOnDoneObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    CANCEL_ON_DONE_SLOTS,
};

std::atomic<PyObject*> cancel_on_done_slot{nullptr};
PyObject* build_cancel_on_done() { return PyType_FromSpec(&CANCEL_ON_DONE_SPEC); }

PyRef new_cancel_on_done(CancelSender sender) {
  PyObject* type = build_once(cancel_on_done_slot, build_cancel_on_done);
  if (type == nullptr) return {};
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  PyRef made = PyRef::steal(tp->tp_alloc(tp, 0));
  if (!made) return {};
  auto* object = reinterpret_cast<CancelOnDoneObject*>(made.get());
  new (&object->mutex) std::mutex();
  new (&object->sender) std::optional<CancelSender>(std::move(sender));
  return made;
}

// ---- SetIfPending: run by the loop, sets the future unless cancelled.

struct SetIfPendingObject {
  PyObject_HEAD
  std::move_only_function<void(bool)> after;  // used once, on the loop's thread
};

void tell_after(PyObject* self, bool delivered) {
  auto* object = reinterpret_cast<SetIfPendingObject*>(self);
  std::move_only_function<void(bool)> after = std::move(object->after);
  object->after = nullptr;
  if (after) after(delivered);
}

PyObject* set_if_pending_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_panic<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* future = nullptr;
    PyObject* setter = nullptr;
    PyObject* value = nullptr;
    static const char* KEYWORDS[] = {"future", "setter", "value", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:SetIfPending", const_cast<char**>(KEYWORDS), &future,
                                     &setter, &value)) {
      return nullptr;
    }
    PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    const int truth = PyObject_IsTrue(cancelled.get());
    if (truth < 0) return nullptr;
    if (truth == 1) {
      tell_after(self, false);
      Py_RETURN_NONE;
    }
    // An exception here (a future completed by other code) goes to the
    // loop's handler for errors in callbacks.
    PyObject* set = PyObject_CallOneArg(setter, value);
    tell_after(self, set != nullptr);
    return set;
  });
}

void set_if_pending_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Never called: the loop was closed or dropped the callback.
  tell_after(self, false);
  reinterpret_cast<SetIfPendingObject*>(self)->after.~move_only_function();
  auto* release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
}

PyType_Slot SET_IF_PENDING_SLOTS[] = {
    {Py_tp_call, reinterpret_cast<void*>(set_if_pending_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(set_if_pending_dealloc)},
    {0, nullptr},
};

PyType_Spec SET_IF_PENDING_SPEC{
    "quorvel._quorvel.SetIfPending",
    static_cast<int>(sizeof(SetIfPendingObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    SET_IF_PENDING_SLOTS,
};

std::atomic<PyObject*> set_if_pending_slot{nullptr};
PyObject* build_set_if_pending() { return PyType_FromSpec(&SET_IF_PENDING_SPEC); }

PyRef new_set_if_pending(std::move_only_function<void(bool)> after) {
  PyObject* type = build_once(set_if_pending_slot, build_set_if_pending);
  if (type == nullptr) return {};
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  PyRef made = PyRef::steal(tp->tp_alloc(tp, 0));
  if (!made) return {};
  new (&reinterpret_cast<SetIfPendingObject*>(made.get())->after)
      std::move_only_function<void(bool)>(std::move(after));
  return made;
}

// ---- Completion steps.

// Hands `settled` to the loop; an exception on the way (a closed loop) is
// printed and the future stays pending.
void deliver(PyObject* future, PyObject* loop, Settled settled) {
  PyRef setter = PyRef::steal(PyObject_GetAttrString(future, settled.exception ? "set_exception" : "set_result"));
  PyRef schedule = PyRef::steal(PyObject_GetAttrString(loop, "call_soon_threadsafe"));
  PyRef callback = new_set_if_pending(std::move(settled.after));
  PyRef args = PyRef::steal(setter && schedule && callback && settled.value
                                ? PyTuple_Pack(4, callback.get(), future, setter.get(), settled.value.get())
                                : nullptr);
  PyRef kwargs = PyRef::steal(args ? PyDict_New() : nullptr);
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", Py_None) < 0) {
    PyErr_Print();
    return;
  }
  PyRef handle = PyRef::steal(PyObject_Call(schedule.get(), args.get(), kwargs.get()));
  if (!handle) PyErr_Print();
}

// Runs `step` attached, with the references of `target`; nothing (and the
// references left unreleased) once the interpreter is exiting, since a
// thread that attaches then would hang or be ended under our feet.
template <class Step>
void attached(FutureTarget& target, Step&& step) {
  if (!attach_unless_finalizing()) {
    target.future.abandon();
    target.loop.abandon();
    return;
  }
  release_deferred();
  {
    PyRef future = target.future.take();
    PyRef loop = target.loop.take();
    (void)catch_panic<int>(-1, [&] {
      step(future.get(), loop.get());
      return 0;
    });
    if (PyErr_Occurred()) PyErr_Print();
  }
  detach();
}

Settled cancelled_placeholder() {
  // Never reaches Python code: it is set only on a future that is not
  // cancelled, and the signal is sent only for a cancelled one.
  return Settled{PyRef::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", "the awaitable was cancelled")), true};
}

}  // namespace

std::optional<AwaitableStart> prepare_awaitable(MakeFuture make_future) {
  release_deferred();
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return std::nullopt;
  PyRef loop = PyRef::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return std::nullopt;
  auto [sender, receiver] = make_cancel_signal();
  PyRef future =
      make_future ? make_future(loop.get()) : PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return std::nullopt;
  PyRef on_done = new_cancel_on_done(std::move(sender));
  if (!on_done) return std::nullopt;
  PyRef added = PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
  if (!added) return std::nullopt;
  return AwaitableStart{
      .future = PyRef::borrow(future.get()),
      .cancel = std::move(receiver),
      .for_result = FutureTarget{DetachedRef(PyRef::borrow(future.get())), DetachedRef(PyRef::borrow(loop.get()))},
      .for_panic = FutureTarget{DetachedRef(PyRef::borrow(future.get())), DetachedRef(PyRef::borrow(loop.get()))},
  };
}

void complete_awaitable(std::optional<Settle> settle, FutureTarget target) {
  attached(target, [&settle](PyObject* future, PyObject* loop) {
    if (!future_cancelled(future)) {
      Settled settled =
          catch_panic<Settled>(Settled{}, [&settle] { return settle ? (*settle)() : cancelled_placeholder(); });
      if (!settled.value) settled = Settled{fetch_exception(), true};
      if (settled.value) deliver(future, loop, std::move(settled));
    }
    // Whatever the result holds goes while attached.
    settle.reset();
  });
}

void report_panic(std::string message, FutureTarget target) {
  attached(target, [&message](PyObject* future, PyObject* loop) {
    if (future_cancelled(future)) return;
    std::string text(OPERATION_PANIC_PREFIX);
    text += message.empty() ? PANIC_WITHOUT_MESSAGE : std::string_view(message);
    PyObject* cls = operation_panic_class();
    PyRef text_object =
        PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    PyRef exception =
        PyRef::steal(cls != nullptr && text_object ? PyObject_CallOneArg(cls, text_object.get()) : nullptr);
    if (!exception) {
      PyErr_Print();
      return;
    }
    deliver(future, loop, Settled{std::move(exception), true});
  });
}

}  // namespace quorvel::py
