#include "py/detached_ref.h"

#include <pthread.h>

#include <mutex>
#include <vector>

namespace quorvel::py {

namespace {

struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

// Never destroyed: runtime threads may queue into it while the process
// exits; what is left then is left to the process's end.
Deferred& deferred() {
  static Deferred* const made = [] {
    auto* state = new Deferred();
    // Held only to push or swap; a fork waits for it, so the child finds
    // the list whole and the mutex free.
    (void)::pthread_atfork([] { deferred().mutex.lock(); }, [] { deferred().mutex.unlock(); },
                           [] { deferred().mutex.unlock(); });
    return state;
  }();
  return *made;
}

void defer_release(PyObject* object) {
  Deferred& queue = deferred();
  const std::lock_guard lock(queue.mutex);
  queue.objects.push_back(object);
}

}  // namespace

DetachedRef& DetachedRef::operator=(DetachedRef&& other) noexcept {
  if (this != &other) {
    if (object_ != nullptr) defer_release(object_);
    object_ = std::exchange(other.object_, nullptr);
  }
  return *this;
}

DetachedRef::~DetachedRef() {
  if (object_ != nullptr) defer_release(object_);
}

void release_deferred() {
  std::vector<PyObject*> objects;
  {
    Deferred& queue = deferred();
    const std::lock_guard lock(queue.mutex);
    objects.swap(queue.objects);
  }
  // No lock held here: a released object's finaliser may run any code,
  // including code that ends another DetachedRef.
  for (PyObject* object : objects) Py_DECREF(object);
}

}  // namespace quorvel::py
