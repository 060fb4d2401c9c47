#include "py/attach.h"

#include <Python.h>

#include <utility>

#include "net/blocking_pool.h"
#include "py/build_once.h"

namespace quorvel::py {

namespace {

// The thread state of this thread, made at its first attach and kept for
// its life: making and freeing one per attach (its frame stack mapped and
// unmapped each time) cost a pool thread more than the step it ran, and
// held the interpreter longer while the loop thread waited for it. A plain
// pointer, so no destructor of a thread_local ever waits for the
// interpreter.
thread_local PyThreadState* kept = nullptr;

// As the pool thread ends, unless the interpreter is exiting: then no
// thread may attach, and the state is left for the interpreter to clear.
// Attaching here may still meet the start of finalisation and end the
// thread by a forced unwind; no frame of ours on the way is noexcept.
void give_back_kept_state() {
  PyThreadState* state = std::exchange(kept, nullptr);
  if (state == nullptr || interpreter_finalizing()) return;
  PyEval_RestoreThread(state);
  PyGILState_Release(PyGILState_UNLOCKED);
}

}  // namespace

bool attach_unless_finalizing() {
  if (interpreter_finalizing()) return false;
  if (kept == nullptr) {
    // Registers the state as this thread's own; released only above.
    (void)PyGILState_Ensure();
    kept = PyThreadState_Get();
    net::BlockingPool::at_thread_end(give_back_kept_state);
  } else {
    PyEval_RestoreThread(kept);
  }
  return true;
}

void detach() { (void)PyEval_SaveThread(); }

}  // namespace quorvel::py
