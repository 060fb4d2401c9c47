// Deadlines on the monotonic clock for time limits that callers choose.
//
// A limit comes from configuration or from the application and may be
// anything up to 2^64 seconds, far past what the clock can represent; a
// deadline that wrapped would lie in the past and end the wait at once. A
// limit whose sum with now overflows the clock therefore waits FAR_FUTURE
// instead, which is as good as forever for a running process.
#pragma once

#include <chrono>

#include "core/duration.h"

namespace quorvel::net {

// What an unrepresentable deadline becomes: now plus about 30 years.
inline constexpr std::chrono::seconds FAR_FUTURE{946'080'000};

using SteadyClock = std::chrono::steady_clock;

// Now plus `limit`, or now plus FAR_FUTURE when that sum would overflow.
SteadyClock::time_point deadline_after(core::Duration limit);

// The time left until `deadline`, 0 once it has passed.
core::Duration remaining_until(SteadyClock::time_point deadline);

}  // namespace quorvel::net
