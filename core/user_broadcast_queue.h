// The user broadcast gossip queue: broadcasts of this node and of others
// waiting to be told, the least told first and, among equally told ones, the
// newest. It holds at most `user_broadcast_queue` entries; beyond that the
// most told entry (the oldest among equally told ones) makes way, so a burst
// of broadcasts pushes out what has already spread rather than what has not.
//
// Invariant: `fit_index` holds exactly the entries. Change the entries only
// through the functions below, which keep it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/broadcast_key.h"
#include "core/first_fit_index.h"
#include "proto/bytes.h"
#include "proto/message.h"

namespace quorvel::core {

struct Core;

// A `UserBroadcast` that owns its origin name and data.
struct OwnedUserBroadcast {
  std::string origin;  // 1 to 64 bytes
  std::uint64_t origin_epoch = 0;
  std::uint64_t seq = 0;
  proto::ByteBuffer data;
};

struct UserBroadcastQueue {
  struct Entry {
    OwnedUserBroadcast message;
    std::size_t framed_size = 0;
  };
  using Entries = std::map<BroadcastKey, Entry>;

  Entries entries;
  std::uint64_t next_id = 0;
  FirstFitIndex<Entry> fit_index;
};

// The framed size of the smallest user broadcast, one with a one-byte origin
// and no data: with less room than this no entry can fit.
inline constexpr std::size_t SMALLEST_USER_BROADCAST_MESSAGE = 21;

// The message that tells the entry; it borrows from the entry. An origin
// outside 1 to 64 bytes is a broken invariant.
proto::UserBroadcast user_broadcast_message(const OwnedUserBroadcast& broadcast);

// Inserts a copy of the message at zero transmissions; when the queue then
// holds more than `bound` entries, removes the last one and returns true.
bool user_queue_insert(UserBroadcastQueue& queue, const proto::UserBroadcast& message, std::size_t bound);

// Counts one more transmission of the entry: it moves from {id, t} to
// {id, t + 1}. Returns its new position. `told_before` as for the
// membership queue: the new position of the entry counted just before.
UserBroadcastQueue::Entries::iterator user_queue_count_transmit(
    UserBroadcastQueue& queue, UserBroadcastQueue::Entries::iterator entry,
    std::optional<UserBroadcastQueue::Entries::iterator> told_before = std::nullopt);

// Removes every entry counted `limit` times or more: they sit at the end.
void user_queue_prune(UserBroadcastQueue& queue, std::uint32_t limit);

// Queues a broadcast (our own or an accepted one) to be told on, evicting
// under the core's `user_broadcast_queue` bound and counting
// `user_queue_overflow` for each eviction.
void queue_user_broadcast(Core& core, const proto::UserBroadcast& message);

}  // namespace quorvel::core
