/*
 * Sends point-to-point user messages and accepts user data from the wire. A message that fits one
 * datagram goes out at once, with our pending Alive in front when both fit. A larger message goes
 * over a stream request. While a member has such a request in flight, later messages wait in its
 * `UserBatch`, counted in `queued_user_bytes`. When that request ends,
 * `finish_user_message_request` sends the next batch of waiting messages. The two `on_user_data`
 * overloads check size and addressing and raise a `UserMessage` notice; broadcasts also pass a
 * per-origin window and are queued to be told on.
 */
#include "core/user_messages.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/broadcast_queue.h"
#include "core/broadcast_window.h"
#include "core/core.h"
#include "core/core_config.h"
#include "core/packet_assembly.h"
#include "core/stream_frames.h"
#include "core/stream_request.h"
#include "core/user_broadcast_queue.h"
#include "proto/message_codec.h"

namespace quorvel::core {

namespace {

proto::UserSend user_send(const Core& core, std::string_view to, std::uint64_t to_epoch, proto::Bytes data) {
  return proto::UserSend{
      .to = to,
      .to_epoch = to_epoch,
      .from = core.local.name,
      .from_epoch = core.local.epoch,
      .data = data,
  };
}

std::size_t framed_total(std::span<const proto::WireMessage> messages) {
  std::size_t total = 0;
  // The room checks below compare this sum against `datagram_room` or `stream_room`.
  for (const proto::WireMessage& message : messages) total += proto::framed_size(message);
  return total;
}

// Messages that leave the waiting queue unsent.
void drop_waiting(Core& core, UserBatch& batch) {
  // Each dropped message's bytes leave the core-wide total, and each counts as one drop.
  for (const PendingUserMessage& message : batch.waiting) core.queued_user_bytes -= message.data.size();
  core.stats.user_messages_dropped += batch.waiting.size();
  batch.waiting.clear();
}

void queue_waiting(Core& core, UserBatch& batch, std::uint64_t to_epoch, proto::ByteBuffer data) {
  // One bound, `max_stream_frame`, covers the waiting bytes of all members together. A message
  // over it is discarded and counted as an overflow.
  if (saturating_add(core.queued_user_bytes, data.size()) > core.core_config.max_stream_frame) {
    core.stats.user_queue_overflow += 1;
    return;
  }
  core.queued_user_bytes += data.size();
  batch.waiting.push_back(PendingUserMessage{std::move(data), to_epoch});
}

}  // namespace

void deliver_user_message(Core& core, std::string_view name, const proto::SocketAddress& address,
                          std::uint64_t known_epoch, proto::ByteBuffer data) {
  const std::size_t room = datagram_room(core.wire);
  std::array<proto::WireMessage, 2> primaries{};
  primaries[0] = user_send(core, name, known_epoch, data);
  std::size_t count = 1;
  // Our own news, waiting for gossip, rides in front when there is room:
  // the addressee then learns of it no later than of the message.
  std::optional<MembershipUpdate> alive;
  // Our Alive rides along only while it still waits in the membership queue.
  if (core.membership_queue.name_index.contains(core.local.name)) {
    alive = local_alive_update(core);
    const proto::WireMessage alive_message = update_to_message(*alive);
    // It goes in front only when both fit; otherwise the message is checked alone.
    if (proto::framed_size(alive_message) + proto::framed_size(primaries[0]) <= room) {
      primaries[1] = primaries[0];
      primaries[0] = alive_message;
      count = 2;
    }
  }
  const std::span<const proto::WireMessage> messages(primaries.data(), count);
  if (framed_total(messages) <= room) {
    // A message counts as sent only when `send_packet` reports success.
    if (send_packet(core, address, true, messages, false, 0)) core.stats.user_messages_sent += 1;
    return;
  }

  // `operator[]` creates the member's batch entry on first use.
  UserBatch& batch = core.user_batches[std::string(name)];
  if (batch.in_flight) {
    // A request already in flight for this member: the message waits behind it.
    queue_waiting(core, batch, known_epoch, std::move(data));
    return;
  }
  std::vector<PendingUserMessage> first;
  first.push_back(PendingUserMessage{std::move(data), known_epoch});
  send_user_messages(core, name, address, std::move(first));
}

void send_user_messages(Core& core, std::string_view name, const proto::SocketAddress& address,
                        std::vector<PendingUserMessage> batch) {
  const StreamId id = open_request(core, address, RequestKind{RequestKind::UserSend{}}, false);
  const MembershipUpdate alive = local_alive_update(core);
  std::vector<proto::WireMessage> messages;
  messages.reserve(batch.size() + 1);
  messages.push_back(update_to_message(alive));
  for (const PendingUserMessage& message : batch) messages.push_back(user_send(core, name, message.to_epoch, message.data));
  std::span<const proto::WireMessage> frame(messages);
  // Only the Alive is dropped to make room; whether the rest fits is left to `send_stream_frame`.
  if (framed_total(frame) > stream_room(core.wire)) frame = frame.subspan(1);

  const std::uint64_t count = batch.size();
  if (send_stream_frame(core, id, frame)) {
    core.stats.user_messages_sent += count;
    // `in_flight` now names this request, so its end releases the next batch.
    core.user_requests.insert_or_assign(id, UserRequest{std::string(name), count});
    core.user_batches[std::string(name)].in_flight = id;
    return;
  }
  core.stats.user_messages_dropped += count;
  // The stream is closed only if the request was still registered.
  if (core.stream_requests.erase(id) != 0) queue_close_stream(core, id);
  const auto found = core.user_batches.find(name);
  if (found == core.user_batches.end()) return;
  // Whatever waited behind this batch goes with it; leaving its bytes in
  // `queued_user_bytes` would shrink the room of every later message.
  drop_waiting(core, found->second);
  core.user_batches.erase(found);
}

void finish_user_message_request(Core& core, StreamId id, bool delivered) {
  const auto request = core.user_requests.find(id);
  // Ids that are not user send requests are ignored.
  if (request == core.user_requests.end()) return;
  const UserRequest finished = std::move(request->second);
  core.user_requests.erase(request);
  if (!delivered) core.stats.user_messages_dropped += finished.count;

  const auto found = core.user_batches.find(finished.member);
  if (found == core.user_batches.end()) return;
  UserBatch& waiting = found->second;
  // Only the end of the request in flight releases waiting messages; any other request in flight
  // keeps them waiting.
  if (waiting.in_flight == id) waiting.in_flight.reset();
  if (waiting.in_flight) return;

  const auto member = core.table.members.find(finished.member);
  // A member gone from the table or no longer live takes its waiting messages with it.
  if (member == core.table.members.end() || !proto::is_live(member->second.state)) {
    drop_waiting(core, waiting);
    core.user_batches.erase(found);
    return;
  }
  const proto::SocketAddress address = member->second.address;
  const std::uint64_t known_epoch = member->second.epoch;

  const std::size_t room = stream_room(core.wire);
  std::vector<PendingUserMessage> batch;
  std::size_t running = 0;
  while (!waiting.waiting.empty()) {
    PendingUserMessage& front = waiting.waiting.front();
    if (!epochs_compatible(known_epoch, front.to_epoch)) {
      // Addressed to an earlier life of the member.
      core.queued_user_bytes -= front.data.size();
      core.stats.user_messages_dropped += 1;
      waiting.waiting.pop_front();
      continue;
    }
    const std::size_t size = proto::framed_size(
        user_send(core, finished.member, std::max(front.to_epoch, known_epoch), front.data));
    // The first message is always taken, even one larger than the room. With room 1000 and sizes
    // 600 and 500, the batch stops after the first, since 600 + 500 exceeds 1000.
    if (!batch.empty() && (batch.size() >= USER_BATCH_MAX_MESSAGES || running + size > room)) break;
    running += size;
    core.queued_user_bytes -= front.data.size();
    batch.push_back(std::move(front));
    waiting.waiting.pop_front();
  }
  // Every waiting message was addressed to an earlier life, so nothing is left to send.
  if (batch.empty()) {
    core.user_batches.erase(found);
    return;
  }
  send_user_messages(core, finished.member, address, std::move(batch));
}

void on_user_data(Core& core, const proto::UserSend& message) {
  // Oversized data is counted apart from ordinary drops.
  if (message.data.size() > core.core_config.max_user_message) {
    core.stats.user_messages_too_large += 1;
    return;
  }
  // A restart through a refutation changes our epoch; senders that knew
  // the starting one still reach us.
  const bool for_us = message.to == core.local.name &&
                      (message.to_epoch == 0 || message.to_epoch == core.local.epoch ||
                       message.to_epoch == core.identity.epoch);
  // The sender must be in our table with that epoch; otherwise the message counts as a drop.
  auto sender = for_us ? find_member(core.table.members, message.from, message.from_epoch) : std::nullopt;
  if (!sender) {
    core.stats.user_messages_dropped += 1;
    return;
  }
  core.stats.user_messages_received += 1;
  emit(core, Notice::UserMessage{std::move(*sender), proto::ByteBuffer(message.data.begin(), message.data.end()), false});
}

void on_user_data(Core& core, const proto::UserBroadcast& message) {
  if (message.data.size() > core.core_config.max_user_broadcast) {
    core.stats.user_messages_too_large += 1;
    return;
  }
  // Our own broadcast relayed back: nothing new, and nothing wrong.
  if (message.origin == core.local.name) return;
  // An unknown origin is dropped before any window is created, so windows exist only for origins
  // found in the table.
  auto origin = find_member(core.table.members, message.origin, message.origin_epoch);
  if (!origin) {
    core.stats.user_messages_dropped += 1;
    return;
  }
  const auto window = core.broadcast_windows.find(message.origin);
  if (window == core.broadcast_windows.end()) {
    // The first broadcast seen from an origin starts its window at this epoch and seq and is
    // accepted.
    core.broadcast_windows.emplace(std::string(message.origin),
                                   new_broadcast_window(message.origin_epoch, message.seq));
  } else {
    switch (broadcast_window_accept(window->second, message.origin_epoch, message.seq)) {
      case WindowVerdict::Accepted:
        break;
      case WindowVerdict::Duplicate:
        // A duplicate returns silently; only a broadcast that is too old counts as a drop.
        return;
      case WindowVerdict::TooOld:
        core.stats.user_messages_dropped += 1;
        return;
    }
  }
  core.stats.user_messages_received += 1;
  emit(core, Notice::UserMessage{std::move(*origin), proto::ByteBuffer(message.data.begin(), message.data.end()), true});
  // An accepted broadcast is queued to be told on, as received.
  queue_user_broadcast(core, message);
}

}  // namespace quorvel::core
