#include "core/probe_cycle.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/gossip_round.h"
#include "core/packet_assembly.h"
#include "core/rng.h"
#include "core/stream_frames.h"
#include "core/stream_request.h"
#include "core/suspicion.h"

namespace quorvel::core {

namespace {

constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// The live member the next probe goes to, advancing the cursor past names
// that died, left or were reaped since they were placed.
const Member* next_in_probe_order(Core& core) {
  MemberTable& table = core.table;
  while (table.probe_cursor < table.probe_order.size()) {
    const std::string& name = table.probe_order[table.probe_cursor++];
    const auto found = table.members.find(name);
    if (found != table.members.end() && proto::is_live(found->second.state)) return &found->second;
  }
  return nullptr;
}

// Members that came to life since the last probe start join the current
// round at a random point ahead of the cursor, so a newcomer is probed
// within this round rather than after a whole reshuffle.
void place_new_names(Core& core) {
  MemberTable& table = core.table;
  std::vector<std::string> names = std::exchange(table.new_names, {});
  if (table.probe_cursor >= table.probe_order.size()) return;
  for (std::string& name : names) {
    const auto ahead = table.probe_order.begin() + static_cast<std::ptrdiff_t>(table.probe_cursor);
    if (std::find(ahead, table.probe_order.end(), name) != table.probe_order.end()) continue;
    const std::uint64_t span = table.probe_order.size() - table.probe_cursor;
    const auto r = static_cast<std::size_t>(uniform_below(core.rng, span + 1));
    table.probe_order.insert(ahead + static_cast<std::ptrdiff_t>(r), std::move(name));
  }
}

// A new round: every live member once, in a fresh random order.
void reshuffle_probe_order(Core& core) {
  MemberTable& table = core.table;
  table.probe_order.clear();
  for (const auto& [name, member] : table.members) {
    if (proto::is_live(member.state)) table.probe_order.push_back(name);
  }
  for (std::size_t i = table.probe_order.size(); i-- > 1;) {
    const auto j = static_cast<std::size_t>(uniform_below(core.rng, std::uint64_t{i} + 1));
    std::swap(table.probe_order[i], table.probe_order[j]);
  }
  table.probe_cursor = 0;
  table.new_names.clear();
}

void start_probe(Core& core, std::uint64_t now) {
  place_new_names(core);
  const Member* target = next_in_probe_order(core);
  if (target == nullptr) {
    reshuffle_probe_order(core);
    target = next_in_probe_order(core);
  }
  if (target == nullptr) return;

  core.probe_seq += 1;
  const proto::Ping ping{
      .seq = core.probe_seq,
      .target = target->name,
      .source = core.local.name,
      .source_address = core.local.address,
  };
  // With the buddy system a suspect hears of its suspicion from the prober
  // itself, in the same packet, so it can refute before gossip reaches it.
  proto::WireMessage messages[2];
  std::size_t count = 0;
  if (target->state == MemberState::Suspect && core.core_config.buddy_system) {
    messages[count++] = proto::Suspect{
        .incarnation = target->incarnation,
        .member = target->name,
        .accuser = core.local.name,
        .epoch = target->epoch,
    };
  }
  messages[count++] = ping;
  send_packet(core, target->address, true, std::span(messages, count), true, retransmit_limit(core));
  core.stats.probes_sent += 1;

  Probe& probe = core.probe;
  probe.phase = ProbePhase::Probing;
  probe.tcp_stream = 0;
  probe.target = target->name;
  probe.target_address = target->address;
  probe.target_epoch = target->epoch;
  probe.target_incarnation = target->incarnation;
  probe.seq = core.probe_seq;
  probe.indirect_due = scaled_deadline(now, core.core_config.probe_timeout, core.awareness);
  probe.expected_nacks = 0;
  probe.received_nacks = 0;
  probe.indirect_sent = false;
  probe.acked = false;
}

void raise_awareness(Core& core, std::uint64_t by) {
  if (!core.core_config.local_health) return;
  const std::uint64_t raised = std::uint64_t{core.awareness} + by;
  core.awareness = static_cast<std::uint32_t>(std::min<std::uint64_t>(raised, core.core_config.awareness_max));
}

// The outcome of the probe that just ended.
void conclude_probe(Core& core, std::uint64_t now, Probe probe) {
  if (probe.acked) {
    if (core.core_config.local_health && core.awareness > 0) {
      core.awareness = std::min(core.awareness - 1, core.core_config.awareness_max);
    }
    return;
  }
  core.stats.probes_failed += 1;
  if (core.core_config.nacks && probe.expected_nacks > 0) {
    // Relays that answered with a Nack show our own link works; only the
    // Nacks that never came point at us rather than at the target.
    const std::uint32_t missed =
        probe.expected_nacks > probe.received_nacks ? probe.expected_nacks - probe.received_nacks : 0;
    core.stats.missed_nacks += missed;
    raise_awareness(core, missed);
  } else {
    raise_awareness(core, 1);
  }
  on_suspect(core, now,
             proto::Suspect{
                 .incarnation = probe.target_incarnation,
                 .member = probe.target,
                 .accuser = core.local.name,
                 .epoch = probe.target_epoch,
             });
}

// Dead and departed members stay long enough for their news to spread and
// for any packet of theirs still in flight to be refused as a replay, not
// taken for a new member.
void reap_members(Core& core, std::uint64_t now) {
  MemberTable& table = core.table;
  if (table.live_count == table.members.size()) return;
  const std::uint64_t keep = std::max(core.core_config.dead_reclaim.as_nanos(), core.replay.window);
  std::vector<std::string> reaped;
  for (const auto& [name, member] : table.members) {
    if (!proto::is_live(member.state) && saturating_sub(now, member.changed_at) >= keep) reaped.push_back(name);
  }
  for (const std::string& name : reaped) reap_member(table, name);
}

// The fallback ping's stream, if the probe has one still open, is closed
// with the probe: its answer could no longer count.
void close_tcp_ping(Core& core, const Probe& probe) {
  if (probe.phase != ProbePhase::TcpPing) return;
  if (core.stream_requests.erase(probe.tcp_stream) != 0) {
    queue_close_stream(core, probe.tcp_stream);
  }
}

// Over TCP, at the same moment as the indirect probes (and also when there
// is no relay to ask): a target behind a network that drops UDP still
// answers, and is not suspected for it.
void open_tcp_ping(Core& core) {
  Probe& probe = core.probe;
  const StreamId id = open_request(core, probe.target_address, RequestKind{RequestKind::TcpPing{probe.seq}}, false);
  const proto::WireMessage ping = proto::Ping{
      .seq = probe.seq,
      .target = probe.target,
      .source = core.local.name,
      .source_address = core.local.address,
  };
  core.stats.tcp_pings += 1;
  // A Ping always fits a frame with settings that passed the checks; should
  // it not, the request ends at once rather than wait for its timeout.
  if (!send_stream_frame(core, id, std::span(&ping, 1))) {
    end_request(core, id, false);
    return;
  }
  probe.phase = ProbePhase::TcpPing;
  probe.tcp_stream = id;
}

// Broadcast windows of origins that have left the table.
void drop_orphan_windows(Core& core) {
  std::erase_if(core.broadcast_windows,
                [&](const auto& window) { return !core.table.members.contains(window.first); });
}

}  // namespace

std::uint64_t scaled_deadline(std::uint64_t now, Duration interval, std::uint32_t awareness) {
  const std::uint64_t multiplier = std::min<std::uint64_t>(std::uint64_t{awareness} + 1, U32_MAX);
  return saturating_add(now, saturating_mul(interval.as_nanos(), multiplier));
}

void send_owed_nacks(Core& core, std::uint64_t now) {
  std::vector<std::pair<proto::SocketAddress, std::uint32_t>> owed;
  for (auto relay = core.nack_relays.begin(); relay != core.nack_relays.end();) {
    NackRelay& r = relay->second;
    if (r.waiting && now >= r.nack_due) {
      r.waiting = false;
      owed.emplace_back(r.requester, r.requester_seq);
    }
    relay = now >= r.expires ? core.nack_relays.erase(relay) : std::next(relay);
  }
  for (const auto& [requester, seq] : owed) {
    const proto::WireMessage nack = proto::Nack{.seq = seq};
    send_packet(core, requester, false, std::span(&nack, 1), false, 0);
  }
}

void run_indirect_phase(Core& core, std::uint64_t now) {
  Probe& probe = core.probe;
  if (!probe.running() || probe.acked || probe.indirect_sent) return;
  if (now < probe.indirect_due || now >= core.probe_due) return;
  probe.indirect_sent = true;

  // Suspect members are never asked: they may be the ones failing.
  std::vector<const Member*> candidates;
  for (const auto& [name, member] : core.table.members) {
    if (member.state == MemberState::Alive && name != probe.target) candidates.push_back(&member);
  }
  const std::size_t k = choose_to_front(core.rng, std::span(candidates), core.core_config.indirect_checks);

  const std::uint32_t limit = retransmit_limit(core);
  const proto::WireMessage indirect = proto::IndirectPing{
      .seq = probe.seq,
      .target = probe.target,
      .target_address = probe.target_address,
      .requester_address = core.local.address,
      .want_nack = core.core_config.nacks,
  };
  for (std::size_t i = 0; i < k; ++i) {
    send_packet(core, candidates[i]->address, true, std::span(&indirect, 1), true, limit);
    core.stats.indirect_probes += 1;
  }
  probe.expected_nacks = static_cast<std::uint32_t>(std::min<std::size_t>(k, U32_MAX));
  if (core.core_config.tcp_fallback_ping) open_tcp_ping(core);
}

void end_probe_period(Core& core, std::uint64_t now) {
  if (now < core.probe_due) return;
  Probe ended = std::move(core.probe);
  core.probe.phase = ProbePhase::Idle;
  if (ended.running()) {
    close_tcp_ping(core, ended);
    conclude_probe(core, now, std::move(ended));
  }
  reap_members(core, now);
  drop_orphan_windows(core);
  core.probe_due = scaled_deadline(now, core.core_config.probe_interval, core.awareness);
  // A node that left probes no one.
  if (core.local.state == MemberState::Left) return;
  start_probe(core, now);
}

void stop_probe(Core& core) {
  close_tcp_ping(core, core.probe);
  core.probe.phase = ProbePhase::Idle;
}

void on_tcp_ping_ack(Core& core, std::uint32_t seq) {
  Probe& probe = core.probe;
  if (!probe.running() || probe.seq != seq || probe.acked) return;
  probe.acked = true;
  core.stats.tcp_ping_acks += 1;
}

}  // namespace quorvel::core
