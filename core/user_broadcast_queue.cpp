/*
 * Keeps the user broadcast queue's map and its `fit_index` in step: each insertion and removal
 * here touches both. Entries are keyed by `BroadcastKey{id, transmits}`. A new entry takes the
 * next id with zero transmits, and both eviction and pruning take entries from the end of the map.
 */
#include "core/user_broadcast_queue.h"

#include <iterator>
#include <utility>

#include "core/core.h"
#include "core/invariant.h"
#include "proto/message_codec.h"
#include "proto/primitives.h"

namespace quorvel::core {

namespace {

void erase_entry(UserBroadcastQueue& queue, UserBroadcastQueue::Entries::iterator entry) {
  // The index forgets the entry before the map erases it, while the iterator is still valid.
  queue.fit_index.erase(entry);
  queue.entries.erase(entry);
}

}  // namespace

proto::UserBroadcast user_broadcast_message(const OwnedUserBroadcast& broadcast) {
  check_invariant(!broadcast.origin.empty() && broadcast.origin.size() <= proto::MAX_NODE_ID_LEN,
                  "names in the core are 1 to 64 bytes");
  return proto::UserBroadcast{
      .origin = broadcast.origin,
      .origin_epoch = broadcast.origin_epoch,
      .seq = broadcast.seq,
      .data = broadcast.data,
  };
}

bool user_queue_insert(UserBroadcastQueue& queue, const proto::UserBroadcast& message, std::size_t bound) {
  OwnedUserBroadcast owned{
      .origin = std::string(message.origin),
      .origin_epoch = message.origin_epoch,
      .seq = message.seq,
      .data = proto::ByteBuffer(message.data.begin(), message.data.end()),
  };
  // The framed size is taken once, from a message that borrows from the owned copy.
  const std::size_t size = proto::framed_size(user_broadcast_message(owned));
  const auto [entry, inserted] =
      queue.entries.emplace(BroadcastKey{queue.next_id++, 0}, UserBroadcastQueue::Entry{std::move(owned), size});
  check_invariant(inserted, "queue ids are never reused");
  queue.fit_index.insert(entry);
  if (queue.entries.size() <= bound) return false;
  // The map's last entry goes. With a bound of zero, that is the entry just inserted.
  erase_entry(queue, std::prev(queue.entries.end()));
  return true;
}

UserBroadcastQueue::Entries::iterator user_queue_count_transmit(
    UserBroadcastQueue& queue, UserBroadcastQueue::Entries::iterator entry,
    std::optional<UserBroadcastQueue::Entries::iterator> told_before) {
  return count_entry_transmit(queue.entries, queue.fit_index, entry, told_before);
}

void user_queue_prune(UserBroadcastQueue& queue, std::uint32_t limit) {
  // A limit of zero empties the queue.
  while (!queue.entries.empty() && std::prev(queue.entries.end())->first.transmits >= limit) {
    erase_entry(queue, std::prev(queue.entries.end()));
  }
}

void queue_user_broadcast(Core& core, const proto::UserBroadcast& message) {
  // Only an eviction counts as an overflow; the new entry is queued either way.
  if (user_queue_insert(core.user_queue, message, core.core_config.user_broadcast_queue)) {
    core.stats.user_queue_overflow += 1;
  }
}

}  // namespace quorvel::core
