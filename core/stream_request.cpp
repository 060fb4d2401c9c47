#include "core/stream_request.h"

#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/alive_merge.h"
#include "core/core.h"
#include "core/join.h"
#include "core/packet_clock.h"
#include "core/probe_cycle.h"
#include "core/push_pull.h"
#include "core/stream_frames.h"
#include "core/user_messages.h"
#include "proto/message_codec.h"
#include "proto/packet.h"

namespace quorvel::core {

namespace {

proto::MemberRecord record_of(const Member& member) {
  return proto::MemberRecord{
      .incarnation = member.incarnation,
      .name = member.name,
      .address = member.address,
      .meta = member.meta,
      .version_min = member.version_min,
      .version_max = member.version_max,
      .epoch = member.epoch,
  };
}

// The consequences of a request that ended without its answer. `delivered`
// is read by user batches only: a peer that closed the stream after reading
// the batch has it.
void request_failed(Core& core, StreamId id, const StreamRequest& request, bool delivered) {
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, RequestKind::Join>) {
          core.stats.push_pull_failures += 1;
          on_join_attempt(core, core.clock, kind.request_id, kind.target, false);
        } else if constexpr (std::is_same_v<Kind, RequestKind::PushPull>) {
          core.stats.push_pull_failures += 1;
        } else if constexpr (std::is_same_v<Kind, RequestKind::UserSend>) {
          finish_user_message_request(core, id, delivered);
        }
      },
      request.kind.value);
}

std::optional<StreamRequest> take_request(Core& core, StreamId id) {
  const auto found = core.stream_requests.find(id);
  if (found == core.stream_requests.end()) return std::nullopt;
  StreamRequest request = std::move(found->second);
  core.stream_requests.erase(found);
  return request;
}

bool is_push_pull(const proto::WireMessage& message) { return std::holds_alternative<proto::PushPullState>(message); }

// The one frame a peer sent on a stream it opened to us. Returns whether a
// message that ends the exchange was handled.
bool handle_accepted(Core& core, std::uint64_t now, StreamId id, proto::PayloadView view) {
  std::size_t budget = core.core_config.max_new_members_per_packet;
  // User data is handed on after the loop, so that the members a state or
  // an Alive of the same packet brings in are known by then.
  std::vector<proto::WireMessage> user_data;
  bool stopped = false;
  while (auto message = proto::next_message(view)) {
    if (const auto* alive = std::get_if<proto::Alive>(&*message)) {
      merge_alive(core, now, alive->record, budget);
    } else if (const auto* state = std::get_if<proto::PushPullState>(&*message)) {
      merge_remote_state(core, now, *state, budget);
      if (send_push_pull_state(core, id, false, true)) core.stats.push_pulls_served += 1;
      core.joined = core.joined || state->join;
      stopped = true;
    } else if (const auto* ping = std::get_if<proto::Ping>(&*message)) {
      if (ping->target == core.local.name) {
        const proto::WireMessage ack = proto::Ack{ping->seq};
        send_stream_frame(core, id, {&ack, 1});
      } else {
        core.stats.misdirected += 1;
      }
      stopped = true;
    } else if (std::holds_alternative<proto::UserSend>(*message) ||
               std::holds_alternative<proto::UserBroadcast>(*message)) {
      user_data.push_back(*message);
    }
    if (stopped) break;
  }
  for (const proto::WireMessage& message : user_data) {
    if (const auto* send = std::get_if<proto::UserSend>(&message)) {
      on_user_data(core, *send);
    } else {
      on_user_data(core, std::get<proto::UserBroadcast>(message));
    }
  }
  return stopped;
}

// The answer on a stream we opened. `stamp` is the timestamp of a sealed
// packet that was admitted.
bool handle_answer(Core& core, std::uint64_t now, StreamId id, proto::PayloadView view,
                   std::optional<std::uint64_t> stamp) {
  const StreamRequest& found = core.stream_requests.at(id);
  // Handling the answer may settle a join or start streams: work on a copy.
  const StreamRequest request = found;
  std::size_t budget = core.core_config.max_new_members_per_packet;
  while (auto message = proto::next_message(view)) {
    if (const auto* ack = std::get_if<proto::Ack>(&*message)) {
      const auto* ping = std::get_if<RequestKind::TcpPing>(&request.kind.value);
      if (ping && ping->seq == ack->seq) {
        on_tcp_ping_ack(core, ack->seq);
        return true;
      }
      continue;
    }
    const auto* state = std::get_if<proto::PushPullState>(&*message);
    const auto* join = std::get_if<RequestKind::Join>(&request.kind.value);
    if (!state || !(join || std::holds_alternative<RequestKind::PushPull>(request.kind.value))) continue;

    merge_remote_state(core, now, *state, budget);
    // A reply stamped far ahead of our clock at opening moved our packet
    // clock; anything we sent on this exchange may have looked stale to the
    // peer's other members, so the exchange is done once more at the new
    // time. Only once: the repeat's own reply is taken as it comes.
    if (stamp && !request.retried && saturating_sub(*stamp, request.opened_clock_ms) > core.replay.window_ms()) {
      const StreamId repeat = open_request(core, request.address, request.kind, true);
      if (!send_push_pull_state(core, repeat, join != nullptr, true)) end_request(core, repeat, false);
      return true;
    }
    core.stats.push_pulls += 1;
    if (join) on_join_attempt(core, now, join->request_id, join->target, true);
    return true;
  }
  return false;
}

bool handle_frame(Core& core, std::uint64_t now, StreamId id, proto::ByteBuffer& bytes) {
  const bool accepted = accepted_stream(id);
  if (bytes.size() > core.core_config.max_stream_frame) {
    core.stats.decode_errors += 1;
    return false;
  }
  const Admission admission = admit_packet(core, bytes);
  const bool stale = admission.kind == AdmissionKind::Stale;
  if (admission.kind == AdmissionKind::TooFarAhead || (stale && !accepted)) {
    core.stats.replays_dropped += 1;
    return false;
  }
  auto view = proto::open_packet(core.wire, proto::PacketKind::Stream, bytes);
  if (!view) {
    count_open_failure(core, view.error().code);
    return false;
  }
  if (stale) {
    // An old packet replayed at us: it changes nothing here, but a peer
    // asking for our state learns at least our own entry (and with it a
    // current timestamp).
    core.stats.replays_dropped += 1;
    proto::PayloadView walk = *view;
    while (auto message = proto::next_message(walk)) {
      if (is_push_pull(*message)) return send_push_pull_state(core, id, false, false);
    }
    return false;
  }
  if (!record_nonce(core, admission)) return false;
  core.stats.packets_received += 1;
  if (accepted) return handle_accepted(core, now, id, *view);
  std::optional<std::uint64_t> stamp;
  if (admission.kind == AdmissionKind::Admitted) stamp = nonce_stamp(admission.nonce);
  return handle_answer(core, now, id, *view, stamp);
}

}  // namespace

StreamId open_request(Core& core, const proto::SocketAddress& address, RequestKind kind, bool retried) {
  const StreamId id = core.next_stream_id++ & ~ACCEPTED_STREAM_BIT;
  core.transmit_queue.push_back(Transmit{Transmit::OpenStream{address, id}});
  core.stream_requests.insert_or_assign(
      id, StreamRequest{
              .kind = std::move(kind),
              .address = address,
              .deadline = saturating_add(core.clock, core.core_config.tcp_timeout.as_nanos()),
              .opened_clock_ms = core.packet_clock_ms,
              .retried = retried,
          });
  return id;
}

void end_request(Core& core, StreamId id, bool ok) {
  if (auto request = take_request(core, id)) {
    if (std::holds_alternative<RequestKind::UserSend>(request->kind.value)) {
      finish_user_message_request(core, id, false);
    } else if (!ok) {
      request_failed(core, id, *request, false);
    }
  }
  queue_close_stream(core, id);
}

// Out of line on purpose: g++ 12 inlining this variant move into its callers
// under ThreadSanitizer reports the Datagram alternative's vector as maybe
// uninitialised, which it is not (the alternative built is CloseStream).
void queue_close_stream(Core& core, StreamId id) { core.transmit_queue.push_back(Transmit{Transmit::CloseStream{id}}); }

bool send_push_pull_state(Core& core, StreamId id, bool join, bool all) {
  std::vector<proto::PushPullEntry> entries;
  entries.reserve(all ? core.table.members.size() + 1 : 1);
  entries.push_back({record_of(core.local), core.local.state});
  if (all) {
    for (const auto& [name, member] : core.table.members) entries.push_back({record_of(member), member.state});
  }
  const proto::WireMessage state = proto::PushPullState{.join = join, .entries = std::span<const proto::PushPullEntry>(entries)};
  if (send_stream_frame(core, id, {&state, 1})) return true;
  core.stats.state_too_large += 1;
  return false;
}

void open_push_pull(Core& core, const proto::SocketAddress& address) {
  const StreamId id = open_request(core, address, RequestKind{RequestKind::PushPull{}}, false);
  if (!send_push_pull_state(core, id, false, true)) end_request(core, id, false);
}

void on_stream_result(Core& core, std::uint64_t now, StreamId id, StreamResult result) {
  advance_clock(core, now);
  now = core.clock;
  if (auto* frame = std::get_if<StreamResult::Frame>(&result.value)) {
    // A late frame on a stream of ours that is already over.
    if (accepted_stream(id) || core.stream_requests.contains(id)) {
      const bool ok = handle_frame(core, now, id, frame->bytes);
      end_request(core, id, ok);
    }
  } else if (auto request = take_request(core, id)) {
    // The stream is gone already: no CloseStream.
    request_failed(core, id, *request, std::holds_alternative<StreamResult::Ended>(result.value));
  }
  check_leave_done(core);
}

void expire_stream_requests(Core& core, std::uint64_t now) {
  // Ending a request can open the next user batch: collect first.
  std::vector<StreamId> due;
  for (const auto& [id, request] : core.stream_requests) {
    if (request.deadline <= now) due.push_back(id);
  }
  for (const StreamId id : due) end_request(core, id, false);
}

void check_leave_done(Core& core) {
  if (!core.pending_leave) return;
  if (core.table.live_count != 0 && core.membership_queue.name_index.contains(core.local.name)) return;
  const std::uint64_t id = *core.pending_leave;
  core.pending_leave.reset();
  emit(core, Notice::Reply{id, ReplyOutcome{ReplyOutcome::Done{}}});
}

}  // namespace quorvel::core
