#include "py/attach.h"

#include <Python.h>

#include "py/build_once.h"

namespace quorvel::py {

namespace {
thread_local PyGILState_STATE attached_state;
}  // namespace

bool attach_unless_finalizing() {
  if (interpreter_finalizing()) return false;
  attached_state = PyGILState_Ensure();
  return true;
}

void detach() { PyGILState_Release(attached_state); }

}  // namespace quorvel::py
