// Waiting on the calling thread with the interpreter released.
//
// A wait is cut into slices of BLOCKING_SLICE. Between slices the thread
// takes the interpreter back and runs the signal handlers, so a Ctrl-C (a
// KeyboardInterrupt raised by the handler) ends a long wait within about
// one slice instead of after its whole time limit.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>

#include "core/duration.h"

namespace quorvel::py {

inline constexpr std::chrono::milliseconds BLOCKING_SLICE{100};

using WaitClock = std::chrono::steady_clock;

enum class SliceWait : std::uint8_t { Done, TimedOut, Interrupted };

// Now plus `limit`, or the clock's end when that would overflow.
inline WaitClock::time_point deadline_after(core::Duration limit) {
  const WaitClock::time_point now = WaitClock::now();
  const auto room = static_cast<std::uint64_t>((WaitClock::time_point::max() - now).count());
  const std::uint64_t nanos = limit.as_nanos();
  if (nanos >= room) return WaitClock::time_point::max();
  return now + std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

// Calls `wait(slice_end)` with the interpreter released until it answers
// true (Done), `deadline` passes (TimedOut) or a signal handler raised
// (Interrupted, with that exception set). Called attached.
template <class Wait>
SliceWait wait_in_slices(WaitClock::time_point deadline, Wait&& wait) {
  while (true) {
    const WaitClock::time_point now = WaitClock::now();
    const WaitClock::time_point slice_end = deadline - now > BLOCKING_SLICE ? now + BLOCKING_SLICE : deadline;
    bool done = false;
    Py_BEGIN_ALLOW_THREADS
    done = wait(slice_end);
    Py_END_ALLOW_THREADS
    if (done) return SliceWait::Done;
    if (WaitClock::now() >= deadline) return SliceWait::TimedOut;
    if (PyErr_CheckSignals() < 0) return SliceWait::Interrupted;
  }
}

}  // namespace quorvel::py
