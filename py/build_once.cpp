/*
 * Gives the slot's object, built on first use: a stored object is read with an acquire load;
 * otherwise a mutex lets one caller build, or racing builds keep whichever stores first.
 */
#include "py/build_once.h"

namespace quorvel::py {

PyObject* build_once(std::atomic<PyObject*>& slot, PyObject* (*build)()) {
  if (PyObject* built = slot.load(std::memory_order_acquire)) return built;
#if PY_VERSION_HEX >= 0x030D0000
  static PyMutex build_mutex{};
  PyMutex_Lock(&build_mutex);
  PyObject* built = slot.load(std::memory_order_acquire);
  if (built == nullptr) {
    built = build();
    // A failed build stores nothing, so a later call tries again.
    if (built != nullptr) slot.store(built, std::memory_order_release);
  }
  PyMutex_Unlock(&build_mutex);
  return built;
#else
  PyObject* built = build();
  if (built == nullptr) return nullptr;
  PyObject* expected = nullptr;
  if (slot.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) return built;
  // Lost the race: the spare build is released and the stored object returned.
  Py_DECREF(built);
  return expected;
#endif
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace quorvel::py
