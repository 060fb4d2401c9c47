#include "py/attach.h"

#include <Python.h>

#include "py/build_once.h"

namespace quorvel::py {

namespace {

// The thread state of this thread, made at its first attach and kept for
// its life: making and freeing one per attach (its frame stack mapped and
// unmapped each time) cost a pool thread more than the step it ran, and
// held the interpreter longer while the loop thread waited for it.
struct KeptState {
  PyThreadState* state = nullptr;

  KeptState() = default;
  KeptState(const KeptState&) = delete;
  KeptState& operator=(const KeptState&) = delete;
  // At the thread's end, unless the interpreter is exiting: then no thread
  // may attach, and the state is left for the interpreter to clear.
  ~KeptState() {
    if (state == nullptr || interpreter_finalizing()) return;
    PyEval_RestoreThread(state);
    PyGILState_Release(PyGILState_UNLOCKED);
  }
};

thread_local KeptState kept;

}  // namespace

bool attach_unless_finalizing() {
  if (interpreter_finalizing()) return false;
  if (kept.state == nullptr) {
    // Registers the state as this thread's own; never released but above.
    (void)PyGILState_Ensure();
    kept.state = PyThreadState_Get();
  } else {
    PyEval_RestoreThread(kept.state);
  }
  return true;
}

void detach() { (void)PyEval_SaveThread(); }

}  // namespace quorvel::py
