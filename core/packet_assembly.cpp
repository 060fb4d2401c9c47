#include "core/packet_assembly.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/core.h"
#include "core/packet_clock.h"
#include "proto/message_codec.h"
#include "proto/packet.h"

namespace quorvel::core {

bool may_send_to(const Core& core, const proto::SocketAddress& address) {
  if (core.wire.sealed()) return true;
  if (core.table.address_counts.contains(address)) return true;
  return std::find(core.alive_addresses.begin(), core.alive_addresses.end(), address) !=
         core.alive_addresses.end();
}

bool send_packet(Core& core, const proto::SocketAddress& to, bool to_live,
                 std::span<const proto::WireMessage> primaries, bool piggyback, std::uint32_t limit) {
  if (!may_send_to(core, to)) return false;

  SendScratch& scratch = core.send_scratch;
  scratch.membership_taken.clear();
  scratch.user_taken.clear();
  scratch.messages.clear();

  if (piggyback) {
    std::size_t used = 0;
    for (const proto::WireMessage& message : primaries) used += proto::framed_size(message);
    const std::size_t room = datagram_room(core.wire);
    std::size_t free = room > used ? room - used : 0;
    free = core.membership_queue.fit_index.take_first_fit(free, SMALLEST_MEMBERSHIP_MESSAGE,
                                                          scratch.membership_taken);
    // A member we believe dead may be gone for good; broadcasts are spent on
    // members that can pass them on.
    if (to_live && !core.user_queue.entries.empty()) {
      core.user_queue.fit_index.take_first_fit(free, SMALLEST_USER_BROADCAST_MESSAGE, scratch.user_taken);
    }
    if (primaries.empty() && scratch.membership_taken.empty() && scratch.user_taken.empty()) return false;
  }

  scratch.messages.assign(primaries.begin(), primaries.end());
  for (const auto entry : scratch.membership_taken) scratch.messages.push_back(update_to_message(entry->second.update));
  for (const auto entry : scratch.user_taken) scratch.messages.push_back(user_broadcast_message(entry->second.message));

  // The nonce goes into the header, so it is drawn before sealing; a refused
  // seal only leaves 16 bytes of key stream unused.
  const proto::Nonce nonce = new_nonce(core);
  proto::ByteBuffer bytes;
  const bool sealed =
      proto::seal_packet(core.wire, proto::PacketKind::Datagram, scratch.messages, nonce, bytes).has_value();
  scratch.messages.clear();
  if (!sealed) {
    scratch.membership_taken.clear();
    scratch.user_taken.clear();
    return false;
  }

  if (piggyback) {
    MembershipQueue& membership = core.membership_queue;
    std::optional<MembershipQueue::Entries::iterator> told;
    for (const auto entry : scratch.membership_taken) {
      // Our departure counts only when told to a member that can pass it on:
      // the leave completes when it has been told enough, and telling only
      // the dead would complete it with nobody informed.
      if (to_live || !entry->second.live_only) told = membership_queue_count_transmit(membership, entry, told);
    }
    // Also when nothing was taken: the limit may have dropped since the
    // entries at the end were counted.
    membership_queue_prune(membership, limit);
    if (!scratch.user_taken.empty()) {
      std::optional<UserBroadcastQueue::Entries::iterator> told_user;
      for (const auto entry : scratch.user_taken) {
        told_user = user_queue_count_transmit(core.user_queue, entry, told_user);
      }
      user_queue_prune(core.user_queue, limit);
    }
  }
  scratch.membership_taken.clear();
  scratch.user_taken.clear();

  core.transmit_queue.push_back(Transmit{Transmit::Datagram{to, std::move(bytes)}});
  return true;
}

}  // namespace quorvel::core
