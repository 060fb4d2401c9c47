// A few threads of our own for blocking name lookups.
//
// A resolver call cannot be cancelled and may block for as long as the
// system's resolver likes, so lookups must not run on the runtime's worker
// threads, nor queue one behind another on a single helper thread: a lookup
// that hangs would then hold up every later one. The pool starts a thread
// whenever a job arrives and none is idle, up to LOOKUP_THREADS_MAX; an idle
// thread ends after LOOKUP_THREAD_IDLE. Callers race each job against their
// own deadline and simply stop waiting; the thread finishes the call later
// and its result is dropped.
//
// The pool is process-wide, built on first use (no thread exists before),
// and never torn down: a thread stuck in a lookup at exit is left to the
// process's end. A forked child starts over with a pool of its own, since
// the parent's threads do not exist there.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace quorvel::net {

inline constexpr std::size_t LOOKUP_THREADS_MAX = 16;
inline constexpr std::chrono::seconds LOOKUP_THREAD_IDLE{10};
// The name of every pool thread, as every thread of the runtime is named.
inline constexpr const char* LOOKUP_THREAD_NAME = "quorvel-io";

// Queues `job` to run on a pool thread. A job must not throw.
void submit_lookup_job(std::move_only_function<void() noexcept> job);

}  // namespace quorvel::net
