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
#pragma once

namespace quorvel::py {

// Attaches; false (nothing attached) once the interpreter finalises.
bool attach_unless_finalizing();
// Detaches after a successful attach.
void detach();

}  // namespace quorvel::py
