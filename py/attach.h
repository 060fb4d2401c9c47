// Attaching a thread that Python did not start (a blocking-pool thread) to
// the interpreter for one step.
//
// A thread that attaches while the interpreter finalises does not come
// back: depending on the version it is ended inside the attach (by a
// forced unwind through our frames) or left hanging there. So the step is
// skipped when finalisation has begun. The check and the attach can still
// race with the start of finalisation; the code on such a thread therefore
// lets a forced unwind pass (no noexcept frame, no catch-all that keeps
// it), so the thread ends quietly instead of terminating the process.
//
// The same holds where the thread gives its interpreter state back as it
// ends: that too waits for the interpreter, so it runs in the pool's own
// frame (BlockingPool::at_thread_end), never in a thread_local's
// destructor, which is noexcept.
#pragma once

namespace quorvel::py {

// Attaches; false (nothing attached) once the interpreter finalises. Only
// on a thread of a BlockingPool.
bool attach_unless_finalizing();
// Detaches after a successful attach.
void detach();

}  // namespace quorvel::py
