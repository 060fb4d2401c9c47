#include "py/awaitable.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "py/attach.h"
#include "py/batch_queue.h"
#include "py/build_once.h"

namespace quorvel::py {

namespace {

// ---- CancelOnDone: the future's done callback, holding the task it aborts.

struct CancelOnDoneObject {
  PyObject_HEAD
  std::mutex mutex;  // guards the fields; never held while Python runs
  std::optional<net::TaskHandle> task;
  bool cancelled = false;  // seen before the task was handed over
};

// A text known at compile time, as a template argument.
template <std::size_t N>
struct Text {
  char value[N];
  constexpr Text(const char (&text)[N]) { std::copy_n(text, N, value); }
};

// The name of a method called here, made once per process and kept.
template <Text name>
PyObject* method_name() {
  static std::atomic<PyObject*> slot{nullptr};
  return build_once(slot, [] { return PyUnicode_InternFromString(name.value); });
}

// The future's `cancelled()`; an exception from it is printed and counts
// as false, so a broken future never stops the caller's own work.
bool future_cancelled(PyObject* future) {
  PyObject* name = method_name<"cancelled">();
  PyRef answer = PyRef::steal(name != nullptr ? PyObject_CallMethodNoArgs(future, name) : nullptr);
  int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (truth < 0) {
    PyErr_Print();
    truth = 0;
  }
  return truth == 1;
}

void abort_task(CancelOnDoneObject& object) {
  std::optional<net::TaskHandle> task;
  {
    const std::lock_guard lock(object.mutex);
    object.cancelled = true;
    task.swap(object.task);
  }
  if (task) task->abort();
}

PyObject* cancel_on_done_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_panic<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* future = nullptr;
    static const char* KEYWORDS[] = {"future", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:CancelOnDone", const_cast<char**>(KEYWORDS), &future)) {
      return nullptr;
    }
    if (future_cancelled(future)) abort_task(*reinterpret_cast<CancelOnDoneObject*>(self));
    Py_RETURN_NONE;
  });
}

void cancel_on_done_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Dropping the handle neither aborts nor waits: the operation runs on.
  auto* object = reinterpret_cast<CancelOnDoneObject*>(self);
  object->task.~optional();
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

PyRef new_cancel_on_done() {
  PyObject* type = build_once(cancel_on_done_slot, build_cancel_on_done);
  if (type == nullptr) return {};
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  PyRef made = PyRef::steal(tp->tp_alloc(tp, 0));
  if (!made) return {};
  auto* object = reinterpret_cast<CancelOnDoneObject*>(made.get());
  new (&object->mutex) std::mutex();
  new (&object->task) std::optional<net::TaskHandle>();
  object->cancelled = false;
  return made;
}

// ---- SetIfPending: run by the loop, sets a batch of its futures.
//
// Its entries' `after` is how an event read by `next` learns whether it
// reached Python (the life of a taken event: event_sub_type.h).

// One future of a batch and what to set on it. Its `after` is told once:
// by the call, or with false when the entry goes without having been set
// (the callback was never called, or was cleared by the collector).
struct Entry {
  Entry(PyRef future, PyRef value, bool exception, std::move_only_function<void(bool)> after)
      : future(std::move(future)), value(std::move(value)), exception(exception), after(std::move(after)) {}
  Entry(Entry&& other) noexcept
      : future(std::move(other.future)),
        value(std::move(other.value)),
        exception(other.exception),
        after(std::exchange(other.after, nullptr)) {}
  Entry& operator=(Entry&&) = delete;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  // Attached, as every PyRef's end.
  ~Entry() { tell(false); }

  void tell(bool delivered) {
    std::move_only_function<void(bool)> told = std::exchange(after, nullptr);
    if (told) told(delivered);
  }

  PyRef future;
  PyRef value;
  bool exception = false;
  std::move_only_function<void(bool)> after;  // used once, on the loop's thread
};

// Held by a loop's queue, and so by whatever holds the loop: it takes part
// in garbage collection, or a loop dropped unclosed with a batch queued
// (loop -> handle -> callback -> loop) would never be collected, and its
// readers never told. The other objects of ours that a loop can hold
// (CancelOnDone, a Node, a hand-over's capsule) hold no Python object and
// so close no cycle.
struct SetIfPendingObject {
  PyObject_HEAD
  PyRef loop;
  std::vector<Entry> entries;  // taken by the one call
};

// A setter that raised (a future completed by other code) goes to the
// loop's handler for errors in callbacks, as it would from a callback of
// its own; the rest of the batch is still set.
void report_to_loop(PyObject* loop, PyObject* future) {
  PyRef error = fetch_exception();
  PyObject* name = method_name<"call_exception_handler">();
  PyRef context = PyRef::steal(PyDict_New());
  PyRef message = PyRef::steal(PyUnicode_FromString("Exception in callback SetIfPending"));
  if (name == nullptr || !context || !message || !error ||
      PyDict_SetItemString(context.get(), "message", message.get()) < 0 ||
      PyDict_SetItemString(context.get(), "exception", error.get()) < 0 ||
      PyDict_SetItemString(context.get(), "future", future) < 0) {
    PyErr_WriteUnraisable(loop);
    return;
  }
  PyRef handled = PyRef::steal(PyObject_CallMethodOneArg(loop, name, context.get()));
  if (!handled) PyErr_WriteUnraisable(loop);
}

PyObject* set_if_pending_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return catch_panic<PyObject*>(nullptr, [&]() -> PyObject* {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
      PyErr_SetString(PyExc_TypeError, "SetIfPending() takes no arguments");
      return nullptr;
    }
    auto* object = reinterpret_cast<SetIfPendingObject*>(self);
    std::vector<Entry> entries = std::move(object->entries);
    object->entries.clear();
    for (Entry& entry : entries) {
      PyObject* future = entry.future.get();
      if (future_cancelled(future)) {
        entry.tell(false);
        continue;
      }
      PyObject* setter = entry.exception ? method_name<"set_exception">() : method_name<"set_result">();
      PyRef set = PyRef::steal(setter ? PyObject_CallMethodOneArg(future, setter, entry.value.get()) : nullptr);
      if (!set) report_to_loop(object->loop.get(), future);
      entry.tell(static_cast<bool>(set));
    }
    Py_RETURN_NONE;
  });
}

int set_if_pending_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* object = reinterpret_cast<SetIfPendingObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(object->loop.get());
  for (const Entry& entry : object->entries) {
    Py_VISIT(entry.future.get());
    Py_VISIT(entry.value.get());
  }
  return 0;
}

// Lets go of everything the callback holds, telling each entry's reader
// that nothing was set. The fields are emptied before anything is
// released: a release may run code that reaches this object again.
int set_if_pending_clear(PyObject* self) {
  auto* object = reinterpret_cast<SetIfPendingObject*>(self);
  std::vector<Entry> entries = std::move(object->entries);
  object->entries.clear();
  PyRef loop = std::move(object->loop);
  entries.clear();
  return 0;
}

void set_if_pending_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // Never called: the loop was closed or dropped the callback.
  (void)set_if_pending_clear(self);
  auto* object = reinterpret_cast<SetIfPendingObject*>(self);
  object->entries.~vector();
  object->loop.~PyRef();
  auto* release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  release(self);
  Py_DECREF(type);
}

PyType_Slot SET_IF_PENDING_SLOTS[] = {
    {Py_tp_call, reinterpret_cast<void*>(set_if_pending_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(set_if_pending_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(set_if_pending_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(set_if_pending_dealloc)},
    {0, nullptr},
};

PyType_Spec SET_IF_PENDING_SPEC{
    "quorvel._quorvel.SetIfPending",
    static_cast<int>(sizeof(SetIfPendingObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    SET_IF_PENDING_SLOTS,
};

std::atomic<PyObject*> set_if_pending_slot{nullptr};
PyObject* build_set_if_pending() { return PyType_FromSpec(&SET_IF_PENDING_SPEC); }

// A callback holding `loop` and the entries, which it takes only when it
// is made; null with the exception set, the entries left with the caller.
PyRef new_set_if_pending(PyRef loop, std::vector<Entry>& entries) {
  PyObject* type = build_once(set_if_pending_slot, build_set_if_pending);
  if (type == nullptr) return {};
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  // Tracked by the collector from here on; the fields are zeroed, which
  // the traversal reads as an empty loop and batch until they are set.
  PyRef made = PyRef::steal(tp->tp_alloc(tp, 0));
  if (!made) return {};
  auto* object = reinterpret_cast<SetIfPendingObject*>(made.get());
  new (&object->loop) PyRef(std::move(loop));
  new (&object->entries) std::vector<Entry>(std::move(entries));
  entries.clear();
  return made;
}

// ---- The completion queue and its drain.

// A task's end, waiting for the interpreter.
struct Completed {
  std::shared_ptr<Delivery> delivery;
  net::TaskEnd end = net::TaskEnd::Finished;
  std::string panic;
};

// The futures of one loop that one drain pass sets.
struct LoopBatch {
  PyRef loop;
  std::vector<Entry> entries;
};

// Hands the batch to its loop. When that fails (a closed loop), what the
// batch carried is let go before the error is printed: each reader is told
// that nothing was set (a taken event goes back), and the futures and
// values go (a node that nobody took closes). Printing keeps the error as
// the interpreter's last exception, whose traceback holds the callback;
// by then the callback holds nothing.
void hand_to_loop(LoopBatch batch) {
  PyRef loop = std::move(batch.loop);
  PyRef callback = new_set_if_pending(PyRef::borrow(loop.get()), batch.entries);
  PyObject* name = method_name<"call_soon_threadsafe">();
  PyRef method = PyRef::steal(callback && name != nullptr ? PyObject_GetAttr(loop.get(), name) : nullptr);
  PyRef args = PyRef::steal(method ? PyTuple_Pack(1, callback.get()) : nullptr);
  PyRef kwargs = PyRef::steal(args ? PyDict_New() : nullptr);
  if (kwargs && PyDict_SetItemString(kwargs.get(), "context", Py_None) == 0) {
    PyRef handle = PyRef::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
    if (handle) return;
  }
  PyRef error = fetch_exception();
  batch.entries.clear();
  if (callback) (void)set_if_pending_clear(callback.get());
  (void)raise(NodeError{NodeError::Kind::Py, {}, {}, {}, std::move(error)});
  PyErr_Print();
}

PyRef panic_exception(std::string_view message) {
  std::string text(OPERATION_PANIC_PREFIX);
  text += message.empty() ? PANIC_WITHOUT_MESSAGE : message;
  PyObject* cls = operation_panic_class();
  PyRef text_object =
      PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  return PyRef::steal(cls != nullptr && text_object ? PyObject_CallOneArg(cls, text_object.get()) : nullptr);
}

// Attached: what `done` sets on its future, into the batch of its loop.
// Nothing for an aborted task or a future cancelled meanwhile.
void convert_one(Completed& done, std::vector<LoopBatch>& batches) {
  PyRef future = done.delivery->target.future.take();
  PyRef loop = done.delivery->target.loop.take();
  std::optional<Settle> settle = std::move(done.delivery->settle);
  done.delivery.reset();
  if (done.end == net::TaskEnd::Aborted || future_cancelled(future.get())) return;
  Settled settled;
  if (done.end == net::TaskEnd::Panicked) {
    settled = Settled{panic_exception(done.panic), true};
  } else if (settle) {
    settled = catch_panic<Settled>(Settled{}, [&settle] { return (*settle)(); });
  }
  if (!settled.value) settled = Settled{fetch_exception(), true};
  if (!settled.value) {
    PyErr_Print();
    return;
  }
  // Whatever the result held goes while attached.
  settle.reset();
  auto same_loop = [&loop](const LoopBatch& batch) { return batch.loop.get() == loop.get(); };
  auto found = std::find_if(batches.begin(), batches.end(), same_loop);
  if (found == batches.end()) found = batches.insert(batches.end(), LoopBatch{std::move(loop), {}});
  found->entries.emplace_back(std::move(future), std::move(settled.value), settled.exception, std::move(settled.after));
}

// Every task's end queued while the interpreter is exiting is given up:
// its references are left to the process's end, since no thread may
// attach any more.
void abandon_all(BatchQueue<Completed>& queue) {
  for (std::vector<Completed> batch = queue.take(); !batch.empty(); batch = queue.take()) {
    for (Completed& done : batch) {
      done.delivery->target.future.abandon();
      done.delivery->target.loop.abandon();
    }
  }
}

// The drain: one attach for as many ends as keep arriving, one hand-over
// per loop and pass.
void drain_completions(BatchQueue<Completed>& queue) {
  if (!attach_unless_finalizing()) {
    abandon_all(queue);
    return;
  }
  release_deferred();
  for (std::vector<Completed> batch = queue.take(); !batch.empty(); batch = queue.take()) {
    std::vector<LoopBatch> batches;
    for (Completed& done : batch) {
      (void)catch_panic<int>(-1, [&] {
        convert_one(done, batches);
        return 0;
      });
      if (PyErr_Occurred()) PyErr_Print();
    }
    batch.clear();
    for (LoopBatch& loop_batch : batches) {
      (void)catch_panic<int>(-1, [&] {
        hand_to_loop(std::move(loop_batch));
        return 0;
      });
      if (PyErr_Occurred()) PyErr_Print();
    }
  }
  detach();
}

// The queue of the runtime in use; a forked child's new runtime gets its
// own, and the parent's is left untouched, as its runtime is.
struct RuntimeQueue {
  RuntimeQueue(Runtime& owner) : runtime(&owner), queue(owner.blocking, drain_completions) {}
  Runtime* const runtime;
  BatchQueue<Completed> queue;
};
std::atomic<RuntimeQueue*> current_queue{nullptr};

BatchQueue<Completed>& completion_queue(Runtime& runtime) {
  RuntimeQueue* state = current_queue.load(std::memory_order_acquire);
  while (state == nullptr || state->runtime != &runtime) {
    auto fresh = std::make_unique<RuntimeQueue>(runtime);  // never freed: drains may still run
    if (current_queue.compare_exchange_weak(state, fresh.get(), std::memory_order_acq_rel)) {
      return fresh.release()->queue;
    }
  }
  return state->queue;
}

// asyncio.get_running_loop, looked up once per process and kept.
std::atomic<PyObject*> running_loop_slot{nullptr};
PyObject* find_get_running_loop() {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  return asyncio ? PyObject_GetAttrString(asyncio.get(), "get_running_loop") : nullptr;
}

}  // namespace

std::optional<AwaitableStart> prepare_awaitable(MakeFuture make_future) {
  release_deferred();
  PyObject* get_running_loop = build_once(running_loop_slot, find_get_running_loop);
  if (get_running_loop == nullptr) return std::nullopt;
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(get_running_loop));
  if (!loop) return std::nullopt;
  PyRef future =
      make_future ? make_future(loop.get()) : PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return std::nullopt;
  PyRef on_done = new_cancel_on_done();
  if (!on_done) return std::nullopt;
  PyRef added = PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", on_done.get()));
  if (!added) return std::nullopt;
  return AwaitableStart{
      .future = PyRef::borrow(future.get()),
      .on_done = std::move(on_done),
      .target = FutureTarget{DetachedRef(PyRef::borrow(future.get())), DetachedRef(std::move(loop))},
  };
}

void abort_on_cancel(PyObject* on_done, net::TaskHandle task) {
  auto& object = *reinterpret_cast<CancelOnDoneObject*>(on_done);
  bool cancelled = false;
  {
    const std::lock_guard lock(object.mutex);
    cancelled = object.cancelled;
    if (!cancelled) object.task.emplace(task);
  }
  if (cancelled) task.abort();
}

void queue_delivery(Runtime& runtime, std::shared_ptr<Delivery> delivery, const net::TaskOutcome& how) {
  completion_queue(runtime).push(Completed{std::move(delivery), how.end, how.panic});
}

}  // namespace quorvel::py
