#include "core/gossip_round.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <span>
#include <vector>

#include "core/core.h"
#include "core/duration.h"
#include "core/packet_assembly.h"
#include "core/rng.h"

namespace quorvel::core {

std::uint32_t retransmit_limit(std::uint32_t retransmit_mult, std::uint64_t live) {
  // m: the least m >= 1 with 10^m >= live + 2, computed wide so that no
  // live count can overflow it.
  const unsigned __int128 target = static_cast<unsigned __int128>(live) + 2;
  std::uint64_t m = 1;
  for (unsigned __int128 power = 10; power < target; power *= 10) ++m;
  const std::uint64_t limit = saturating_mul(retransmit_mult, m);
  return limit > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(limit);
}

std::uint32_t retransmit_limit(const Core& core) {
  return retransmit_limit(core.core_config.retransmit_mult, core.table.live_count);
}

MemberMap::const_iterator next_gossip_target(const Core& core, MemberMap::const_iterator from, std::uint64_t now) {
  const std::uint64_t dead_window = core.core_config.gossip_to_the_dead.as_nanos();
  return std::find_if(from, core.table.members.end(), [&](const auto& named) {
    const Member& member = named.second;
    if (proto::is_live(member.state)) return true;
    return member.state == MemberState::Dead && saturating_sub(now, member.changed_at) < dead_window;
  });
}

void gossip_round(Core& core, std::uint64_t now) {
  const auto queues_empty = [&] { return core.membership_queue.entries.empty() && core.user_queue.entries.empty(); };
  // Nothing to tell: no packet, and no random draw either, so an idle
  // round leaves the generator where the next choice expects it.
  if (queues_empty()) return;

  // Kept by the core, so a round allocates nothing once the list has grown
  // to the table; it holds pointers into the table only during the round.
  std::vector<const Member*>& candidates = core.gossip_candidates;
  candidates.clear();
  const auto end = core.table.members.end();
  for (auto it = next_gossip_target(core, core.table.members.begin(), now); it != end;
       it = next_gossip_target(core, std::next(it), now)) {
    candidates.push_back(&it->second);
  }

  const std::size_t k = choose_to_front(core.rng, std::span(candidates), core.core_config.gossip_nodes);

  const std::uint32_t limit = retransmit_limit(core);
  for (std::size_t i = 0; i < k; ++i) {
    // `send_packet` leaves the table alone, so the candidate stays valid.
    const Member& target = *candidates[i];
    const bool was_empty = queues_empty();
    const bool sent = send_packet(core, target.address, proto::is_live(target.state), {}, true, limit);
    // A target that got nothing while entries wait (a dead member is offered
    // no broadcasts) does not end the round; emptied queues do.
    if (was_empty && !sent) break;
  }
  candidates.clear();
}

}  // namespace quorvel::core
