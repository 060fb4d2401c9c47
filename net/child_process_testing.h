// Waiting for a child process that a test started, without letting a hung
// child hang the test.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>

namespace quorvel::net::testing {

// Whether a forked child of a multi-threaded test may allocate. This
// compiler's AddressSanitizer takes none of its allocator's locks around
// fork(), so a lock that another thread of the parent held at that moment
// stays held in the child for good, and the child hangs in the first malloc
// that needs it (seen: a thread started in the child waited forever on the
// allocator's region lock). The C library's allocator, and
// ThreadSanitizer's, are left usable by fork().
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool FORKED_CHILD_MAY_ALLOCATE = false;
#else
inline constexpr bool FORKED_CHILD_MAY_ALLOCATE = true;
#endif

// The child's wait status once it has ended, or nothing if it was still
// running after `limit`; such a child is killed and reaped.
inline std::optional<int> wait_child(pid_t child, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (done != 0) return status;
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return std::nullopt;
}

}  // namespace quorvel::net::testing
