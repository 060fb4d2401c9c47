// Assembly of one datagram: the caller's own messages first, then as many
// queued membership updates and user broadcasts as fit, each queue filled
// first-fit in key order. An entry counts as told only once its packet is
// sealed and queued for sending, and entries told the retransmit limit
// times leave their queue right after.
//
// In plaintext mode nothing authenticates a packet, so the core sends only
// to addresses that a member of the table carries, or that an Alive of the
// datagram being handled announces: it cannot be made to send packets to an
// arbitrary address.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/broadcast_queue.h"
#include "core/user_broadcast_queue.h"
#include "proto/message.h"
#include "proto/socket_address.h"

namespace quorvel::core {

struct Core;

// Working lists of `send_packet`, kept by the core so that a packet costs no
// allocation but its own bytes once they have grown. They hold nothing
// between calls.
struct SendScratch {
  std::vector<MembershipQueue::Entries::iterator> membership_taken;
  std::vector<UserBroadcastQueue::Entries::iterator> user_taken;
  std::vector<proto::WireMessage> messages;
};

// Whether anything may be sent to `address`.
bool may_send_to(const Core& core, const proto::SocketAddress& address);

// Seals `primaries`, followed when `piggyback` is set by queued entries, into
// one datagram to `to` and queues it; returns whether it did. `to_live` says
// whether `to` is a live member: only then do user broadcasts ride along and
// does our own departure count as told. `limit` (the retransmit limit) is
// read only with `piggyback`.
bool send_packet(Core& core, const proto::SocketAddress& to, bool to_live,
                 std::span<const proto::WireMessage> primaries, bool piggyback, std::uint32_t limit);

}  // namespace quorvel::core
