// Python objects made once per process and kept for its whole life: the
// type objects and exception classes of the module.
//
// They are never released, not even at interpreter exit: runtime threads
// and other interpreters' imports may still reach them, and a type freed
// under a live instance would crash. A concurrent first use waits for the
// one build (on 3.13 and later, where a waiting thread detaches from the
// interpreter) or builds a spare that is dropped (before 3.13, where the
// interpreter lock already serialises builds in practice).
#pragma once

#include <Python.h>

#include <atomic>

namespace quorvel::py {

// The object in `slot`, built by `build` (a new reference, or null with an
// exception set) on first use. Borrowed.
PyObject* build_once(std::atomic<PyObject*>& slot, PyObject* (*build)());

// The attached interpreter is shutting down: a thread that is not attached
// must not attach any more.
bool interpreter_finalizing();

}  // namespace quorvel::py
