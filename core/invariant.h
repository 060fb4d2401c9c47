// Broken internal invariants. The core reports peers' faults and refused
// requests as values; a state the core itself should never reach is a bug,
// and carrying on from it would corrupt the member table or the queues, so
// the call aborts (in every build type, not only with assertions on).
#pragma once

namespace quorvel::core {

[[noreturn]] void invariant_failed(const char* what);

inline void check_invariant(bool holds, const char* what) {
  if (!holds) invariant_failed(what);
}

}  // namespace quorvel::core
