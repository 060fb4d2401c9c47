// The gossip round: every `gossip_interval` (and right after a leave) the
// core sends packets that carry nothing but queued entries to up to
// `gossip_nodes` members chosen at random, so news spreads even when no
// probe traffic would carry it. Dead members keep receiving gossip for
// `gossip_to_the_dead`, which lets a member that was wrongly declared dead
// hear about it and refute; members that left are never chosen.
#pragma once

#include <cstdint>

#include "core/member_table.h"

namespace quorvel::core {

struct Core;

// How many times an entry is told before it leaves its queue: the
// multiplier times the number of decimal digits needed for the cluster
// size, so news reaches a cluster ten times larger in one more round. `live`
// counts the live members without ourselves. Saturates at the largest u32.
std::uint32_t retransmit_limit(std::uint32_t retransmit_mult, std::uint64_t live);
// With the core's multiplier and current live count.
std::uint32_t retransmit_limit(const Core& core);

// The first member at or after `from`, in name order, that a gossip round
// may choose at `now`, or the table's end.
MemberMap::const_iterator next_gossip_target(const Core& core, MemberMap::const_iterator from, std::uint64_t now);

void gossip_round(Core& core, std::uint64_t now);

}  // namespace quorvel::core
