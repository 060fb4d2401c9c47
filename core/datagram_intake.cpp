/*
 * Handles one received datagram end to end: it moves the core clock, drops oversized payloads and
 * packets the replay admission rejects, opens the packet with the core's wire state, records its
 * nonce, then handles each message in turn. Pings get Acks. IndirectPings are relayed as our own
 * probe, with a NackRelay remembered. Acks either settle our running probe or are forwarded back
 * through a relay, and Nacks count against our probe. Membership messages go to the merge and
 * suspicion code; user data is gathered and handled after every other message. The receive buffer
 * is borrowed from the core and returned on every path past admission, and check_leave_done then
 * runs.
 */
#include "core/datagram_intake.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "core/alive_merge.h"
#include "core/core.h"
#include "core/gossip_round.h"
#include "core/packet_assembly.h"
#include "core/packet_clock.h"
#include "core/stream_request.h"
#include "core/suspicion.h"
#include "core/user_messages.h"
#include "proto/packet.h"

namespace quorvel::core {

namespace {

// A name counts as live only if it is in the table and proto::is_live holds for its state; unknown
// names count as not live.
bool is_live_member(const Core& core, std::string_view name) {
  const auto found = core.table.members.find(name);
  return found != core.table.members.end() && proto::is_live(found->second.state);
}

// Sends one message as a packet of its own and passes whether the receiver is a live member on to
// send_packet.
void send_one(Core& core, const proto::SocketAddress& to, bool to_live, const proto::WireMessage& message) {
  send_packet(core, to, to_live, std::span(&message, 1), true, retransmit_limit(core));
}

void on_ping(Core& core, const proto::Ping& ping) {
  // A Ping meant for another name is counted and not answered.
  if (ping.target != core.local.name) {
    core.stats.misdirected += 1;
    return;
  }
  // The Ack echoes the Ping's seq to the address the Ping names as its source, not to the
  // datagram's sender.
  send_one(core, ping.source_address, is_live_member(core, ping.source), proto::Ack{.seq = ping.seq});
}

// Probe the target for the requester. The relay takes a sequence number of
// our own probe counter, so its Ack can never be mistaken for our probe's.
void relay_indirect_ping(Core& core, std::uint64_t now, const proto::IndirectPing& request) {
  // The requester's address must pass may_send_to before anything is sent or remembered.
  if (!may_send_to(core, request.requester_address)) return;
  const auto known = core.table.members.find(request.target);
  // A member marked Left is not probed; the requester gets a Dead in place of a probe result.
  if (known != core.table.members.end() && known->second.state == MemberState::Left) {
    // The member left: tell the requester so, in the member's own words.
    const Member& member = known->second;
    send_one(core, request.requester_address, false,
             proto::Dead{
                 .incarnation = member.incarnation,
                 .member = member.name,
                 .accuser = member.name,
                 .epoch = member.epoch,
             });
    return;
  }

  // The counter is incremented before use and is shared with our own probes, so a relayed probe
  // never reuses a seq that one of ours holds.
  core.probe_seq += 1;
  const std::uint32_t seq = core.probe_seq;
  send_one(core, request.target_address, is_live_member(core, request.target),
           proto::Ping{
               .seq = seq,
               .target = request.target,
               .source = core.local.name,
               .source_address = core.local.address,
           });

  // The Nack must reach the requester before its own probe period ends;
  // four fifths of the shorter of its two phases leaves room for the trip.
  const std::uint64_t interval = core.core_config.probe_interval.as_nanos();
  const std::uint64_t timeout = core.core_config.probe_timeout.as_nanos();
  // Example: an interval of 1 s and a timeout of 500 ms give a window of min(500, 500) = 500 ms
  // and a Nack after 400 ms. saturating_sub makes the window 0 when the timeout exceeds the
  // interval.
  const std::uint64_t window = std::min(saturating_sub(interval, timeout), timeout);
  // Widened to 128 bits so window * 4 cannot overflow before the division.
  const std::uint64_t nack_after = static_cast<std::uint64_t>((static_cast<unsigned __int128>(window) * 4) / 5);
  // Keyed by our probe seq so on_ack can find the relay; insert_or_assign replaces any relay
  // already under that seq. nack_due stays 0 when no Nack was asked for.
  core.nack_relays.insert_or_assign(seq, NackRelay{
                                             .waiting = request.want_nack,
                                             .nack_due = request.want_nack ? saturating_add(now, nack_after) : 0,
                                             .requester = request.requester_address,
                                             .expires = saturating_add(now, timeout),
                                             .requester_seq = request.seq,
                                         });
}

void on_ack(Core& core, const proto::Ack& ack) {
  // An Ack for our own running probe is taken first and is never forwarded.
  if (core.probe.running() && ack.seq == core.probe.seq) {
    core.probe.acked = true;
    return;
  }
  const auto relay = core.nack_relays.find(ack.seq);
  if (relay == core.nack_relays.end()) return;
  // Copied out before the erase, which would otherwise leave the reference dangling.
  const NackRelay answered = relay->second;
  core.nack_relays.erase(relay);
  // Forwarded under the requester's own seq from its IndirectPing. Since the relay is already
  // erased, a repeated Ack finds nothing and is ignored.
  send_one(core, answered.requester, false, proto::Ack{.seq = answered.requester_seq});
}

void on_nack(Core& core, const proto::Nack& nack) {
  // Nacks count only against the probe now running; any other is ignored.
  if (core.probe.running() && nack.seq == core.probe.seq) core.probe.received_nacks += 1;
}

}  // namespace

void on_datagram(Core& core, std::uint64_t now, const proto::SocketAddress& /*from*/, proto::Bytes bytes) {
  advance_clock(core, now);
  // The handlers below use the core's clock as advance_clock left it, not the raw argument.
  now = core.clock;
  // Oversize payloads count as decode errors and are dropped before admission or opening.
  if (bytes.size() > core.core_config.udp_max_payload) {
    core.stats.decode_errors += 1;
    return;
  }
  const Admission admission = admit_packet(core, bytes);
  // Both rejections count as replays and end handling before the receive buffer is touched.
  if (admission.kind == AdmissionKind::Stale || admission.kind == AdmissionKind::TooFarAhead) {
    core.stats.replays_dropped += 1;
    return;
  }

  // The buffer keeps its capacity from datagram to datagram; the messages
  // borrow from it until it is put back.
  proto::ByteBuffer buffer = std::move(core.recv_buffer);
  // The copy lives in the reused buffer, so the opened payload's views stay valid while the
  // messages are handled.
  buffer.assign(bytes.begin(), bytes.end());
  auto opened = proto::open_packet(core.wire, proto::PacketKind::Datagram, buffer);
  if (!opened) {
    // A packet that fails to open is counted by its error code, and its nonce is not recorded.
    count_open_failure(core, opened.error().code);
  } else if (record_nonce(core, admission)) {
    core.stats.packets_received += 1;
    // One budget covers all the datagram's Alive records and is passed to every merge_alive.
    std::size_t budget = core.core_config.max_new_members_per_packet;

    // An answer to a node that announces itself in this very datagram must
    // pass the plaintext send gate, so its address is known before any
    // message is handled.
    if (!core.wire.sealed()) {
      // This walk uses its own copy of the view, so the main walk below still starts from the
      // first message.
      proto::PayloadView walk = *opened;
      while (auto message = proto::next_message(walk)) {
        if (const auto* alive = std::get_if<proto::Alive>(&*message)) {
          core.alive_addresses.push_back(alive->record.address);
        }
      }
    }

    // User messages are set aside and handled after every other message, so they see the
    // membership changes of the whole datagram, including Alive records that come after them.
    std::vector<proto::WireMessage> user_messages;
    proto::PayloadView walk = *opened;
    while (auto message = proto::next_message(walk)) {
      std::visit(
          [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, proto::Ping>) {
              on_ping(core, m);
            } else if constexpr (std::is_same_v<M, proto::IndirectPing>) {
              relay_indirect_ping(core, now, m);
            } else if constexpr (std::is_same_v<M, proto::Ack>) {
              on_ack(core, m);
            } else if constexpr (std::is_same_v<M, proto::Nack>) {
              on_nack(core, m);
            } else if constexpr (std::is_same_v<M, proto::Alive>) {
              merge_alive(core, now, m.record, budget);
            } else if constexpr (std::is_same_v<M, proto::Suspect>) {
              on_suspect(core, now, m);
            } else if constexpr (std::is_same_v<M, proto::Dead>) {
              on_dead(core, now, m);
            } else if constexpr (std::is_same_v<M, proto::UserSend> || std::is_same_v<M, proto::UserBroadcast>) {
              user_messages.push_back(m);
            }
            // A PushPullState is taken only from streams.
          },
          *message);
    }
    for (const proto::WireMessage& message : user_messages) {
      if (const auto* send = std::get_if<proto::UserSend>(&message)) {
        on_user_data(core, *send);
      } else {
        on_user_data(core, std::get<proto::UserBroadcast>(message));
      }
    }
    // The gate should admit only this datagram's addresses, so the list is emptied once its
    // messages are handled.
    core.alive_addresses.clear();
  }
  // The buffer is returned on both the open-failure and success paths, keeping its capacity for
  // the next datagram.
  core.recv_buffer = std::move(buffer);
  // Runs for every datagram that passes admission, whether or not it opened.
  check_leave_done(core);
}

}  // namespace quorvel::core
