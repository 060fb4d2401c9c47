// Test-only: the invariants of a core's tables and queues, checked from the
// outside, so a simulation can test them after every event.
#pragma once

#include <optional>
#include <string>

#include "core/core.h"

namespace quorvel::core::testing {

// A description of the first invariant the core breaks, or nothing.
std::optional<std::string> core_invariant_fault(const Core& core);

}  // namespace quorvel::core::testing
