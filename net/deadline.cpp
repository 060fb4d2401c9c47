/*
 * Converts between durations and steady-clock deadlines. deadline_after clamps to FAR_FUTURE
 * instead of overflowing the clock, and remaining_until is zero once the deadline has passed.
 */
#include "net/deadline.h"

#include <type_traits>

namespace quorvel::net {

SteadyClock::time_point deadline_after(core::Duration limit) {
  const SteadyClock::time_point now = SteadyClock::now();
  const auto room = static_cast<unsigned __int128>((SteadyClock::time_point::max() - now).count());
  const auto wanted = limit.total_nanos();
  static_assert(std::is_same_v<SteadyClock::period, std::nano>, "the sums below count nanoseconds");
  // The wanted nanoseconds do not fit between now and the clock's maximum, so the deadline becomes
  // FAR_FUTURE from now.
  if (wanted > room) return now + std::chrono::duration_cast<SteadyClock::duration>(FAR_FUTURE);
  return now + SteadyClock::duration(static_cast<SteadyClock::rep>(wanted));
}

core::Duration remaining_until(SteadyClock::time_point deadline) {
  const SteadyClock::time_point now = SteadyClock::now();
  // A deadline at or before now leaves a zero duration.
  if (deadline <= now) return {};
  return core::Duration::from_nanos(static_cast<std::uint64_t>((deadline - now).count()));
}

}  // namespace quorvel::net
