// The core's clock-driven duties. The core keeps due times, not timers: the
// owner asks `next_deadline` when to wake it and calls `tick` then (or
// whenever it likes; every duty checks its own due time, so an early or
// repeated tick is harmless). One tick runs every due duty once, in a fixed
// order: relays, the probe, suspicions, stream timeouts, join retries, then
// the push-pull, reconnect and gossip timers, and last the leave check.
#pragma once

#include <cstdint>

namespace quorvel::core {

struct Core;

void tick(Core& core, std::uint64_t now);

// The earliest due time of any duty. The gossip timer counts only while
// something waits to be told: an idle node is not woken for an empty round.
std::uint64_t next_deadline(const Core& core);

// A periodic timer that fell due: moves `due` past `now` by whole intervals,
// so the timer keeps its phase, skips the periods nobody observed, and
// fires at most once per tick. `interval_ns` must be positive.
void advance_periodic(std::uint64_t& due, std::uint64_t interval_ns, std::uint64_t now);

}  // namespace quorvel::core
