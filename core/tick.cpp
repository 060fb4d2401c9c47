/*
 * Runs the core's timed duties and reports when the next one falls due. `tick` first moves the
 * core's clock, then calls each duty in a fixed order with the core's clock rather than the
 * caller's value. The push-pull, reconnect and gossip timers are local helpers that step their due
 * times through `advance_periodic`. `next_deadline` reads the same due times those duties check.
 * Both push-pull timers choose their peer through `pick_member`, which draws from the core's
 * generator only when it has a candidate.
 */
#include "core/tick.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/core.h"
#include "core/gossip_round.h"
#include "core/join.h"
#include "core/packet_clock.h"
#include "core/probe_cycle.h"
#include "core/rng.h"
#include "core/stream_request.h"
#include "core/suspicion.h"

namespace quorvel::core {

namespace {

// Caps the periods one call may skip at 2^32 − 1. With due 0, interval 1 and now at the u64
// maximum, due ends at 4'294'967'295, still behind `now`, so the timer is due again on the next
// tick.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// One member chosen uniformly, by a single draw, among those `wanted` keeps.
template <class Wanted>
const Member* pick_member(Core& core, Wanted wanted) {
  // Candidates follow the table's iteration order, so the same table and generator state pick the
  // same member.
  std::vector<const Member*> candidates;
  for (const auto& [name, member] : core.table.members) {
    if (wanted(member)) candidates.push_back(&member);
  }
  if (candidates.empty()) return nullptr;
  // One `uniform_below` draw over the candidate count picks the index.
  return candidates[static_cast<std::size_t>(uniform_below(core.rng, candidates.size()))];
}

void push_pull_with(Core& core, const proto::SocketAddress& address) {
  const StreamId id = open_request(core, address, RequestKind{RequestKind::PushPull{}}, false);
  // A request whose state frame cannot be queued is ended at once rather than left to wait for its
  // stream deadline.
  if (!send_push_pull_state(core, id, false, true)) end_request(core, id, false);
}

void run_push_pull_timer(Core& core, std::uint64_t now) {
  // An absent due time turns the timer off.
  if (!core.push_pull_due || now < *core.push_pull_due) return;
  // The timer steps before the Left check, so a node that has left keeps it moving without opening
  // any stream.
  advance_periodic(*core.push_pull_due, core.core_config.push_pull_interval.as_nanos(), now);
  if (core.local.state == MemberState::Left) return;
  if (const Member* peer = pick_member(core, [](const Member& m) { return proto::is_live(m.state); })) {
    push_pull_with(core, peer->address);
  }
}

// Push-pull with a member believed dead: if it is in fact alive behind a
// healed partition, the exchange brings the two sides back together.
void run_reconnect_timer(Core& core, std::uint64_t now) {
  if (!core.reconnect_due || now < *core.reconnect_due) return;
  advance_periodic(*core.reconnect_due, core.core_config.reconnect_interval.as_nanos(), now);
  if (core.local.state == MemberState::Left) return;
  // Only Dead members qualify; members that left are never asked.
  if (const Member* peer = pick_member(core, [](const Member& m) { return m.state == MemberState::Dead; })) {
    push_pull_with(core, peer->address);
  }
}

void run_gossip_timer(Core& core, std::uint64_t now) {
  if (now < core.gossip_due) return;
  // The round runs with the old due time still set, and the timer steps after it. With due 10 s, a
  // 200 ms interval and now 11.05 s, five periods are skipped and due becomes 11.2 s.
  gossip_round(core, now);
  advance_periodic(core.gossip_due, core.core_config.gossip_interval.as_nanos(), now);
}

}  // namespace

void advance_periodic(std::uint64_t& due, std::uint64_t interval_ns, std::uint64_t now) {
  if (now < due) return;
  // With due 10 s, interval 3 s and now 17.5 s: two periods are skipped, three are added, and due
  // becomes 19 s.
  const std::uint64_t skipped = (now - due) / interval_ns;
  const std::uint64_t periods = std::min(skipped, U32_MAX - 1) + 1;
  // The saturating operations pin the result at the u64 maximum instead of wrapping past `now`.
  due = saturating_add(due, saturating_mul(interval_ns, periods));
}

void tick(Core& core, std::uint64_t now) {
  advance_clock(core, now);
  // Every duty below sees the clock as `advance_clock` left it, not the raw argument.
  now = core.clock;
  send_owed_nacks(core, now);
  run_indirect_phase(core, now);
  end_probe_period(core, now);
  expire_suspicions(core, now);
  expire_stream_requests(core, now);
  retry_joins(core, now);
  run_push_pull_timer(core, now);
  run_reconnect_timer(core, now);
  run_gossip_timer(core, now);
  check_leave_done(core);
}

std::uint64_t next_deadline(const Core& core) {
  // The probe's due time always counts, so the result is never above it.
  std::uint64_t earliest = core.probe_due;
  const auto consider = [&](std::uint64_t due) { earliest = std::min(earliest, due); };
  const Probe& probe = core.probe;
  // The indirect deadline counts only while the probe runs unacknowledged and its indirect phase
  // has not been sent.
  if (probe.running() && !probe.acked && !probe.indirect_sent) consider(probe.indirect_due);
  // A relay contributes its Nack time while it still owes one, otherwise its expiry.
  for (const auto& [seq, relay] : core.nack_relays) consider(relay.waiting ? relay.nack_due : relay.expires);
  for (const auto& [name, suspicion] : core.suspicion_map) consider(suspicion.deadline);
  for (const auto& [id, request] : core.stream_requests) consider(request.deadline);
  if (const auto retry = next_join_retry(core)) consider(*retry);
  if (core.push_pull_due) consider(*core.push_pull_due);
  if (core.reconnect_due) consider(*core.reconnect_due);
  if (!core.membership_queue.entries.empty() || !core.user_queue.entries.empty()) consider(core.gossip_due);
  return earliest;
}

}  // namespace quorvel::core
