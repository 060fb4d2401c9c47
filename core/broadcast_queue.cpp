/*
 * Keeps the membership queue's three structures in step: `entries`, ordered by BroadcastKey;
 * `name_index`, from each member name to its entry's current key; and `fit_index`, which holds
 * iterators into `entries`. An insert builds and indexes the new entry before it drops the name's
 * older one. Counting a transmission moves an entry to a new key and repoints its name, and
 * pruning takes entries from the map's end, where the most-told keys sort.
 * `queue_membership_update` is the core's entry point: it measures the framed message and either
 * queues it or drops it with the name's older entry.
 */
#include "core/broadcast_queue.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "core/core.h"
#include "core/invariant.h"
#include "proto/message_codec.h"
#include "proto/primitives.h"

namespace quorvel::core {

namespace {

// Every name written into an outgoing message passes here; the death test shows that an empty or
// 65-byte name ends the process. The returned view borrows from `name`.
std::string_view checked_name(const std::string& name) {
  check_invariant(!name.empty() && name.size() <= proto::MAX_NODE_ID_LEN, "names in the core are 1 to 64 bytes");
  return name;
}

// Merges the lambdas into one visitor for `std::visit`.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce aggregate template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Removes the entry that `named` names, leaving the name to the caller.
void erase_older_entry(MembershipQueue& queue, MembershipQueue::NameIndex::iterator named) {
  // The name's stored key leads to the older entry. `fit_index` holds an iterator to it, so the
  // index must drop it before the map erases the node.
  const auto older = queue.entries.find(named->second);
  check_invariant(older != queue.entries.end(), "a named key is queued");
  queue.fit_index.erase(older);
  queue.entries.erase(older);
}

}  // namespace

std::string_view update_name(const MembershipUpdate& update) {
  // Suspect and Dead both carry `member`, so one generic lambda covers them.
  return std::visit(Overloaded{
                        [](const MembershipUpdate::Alive& alive) -> std::string_view { return alive.name; },
                        [](const auto& accusation) -> std::string_view { return accusation.member; },
                    },
                    update.value);
}

proto::WireMessage update_to_message(const MembershipUpdate& update) {
  // The message holds views of the update's strings and metadata, so the update must outlive it.
  return std::visit(Overloaded{
                        [](const MembershipUpdate::Alive& u) -> proto::WireMessage {
                          return proto::Alive{proto::MemberRecord{
                              .incarnation = u.incarnation,
                              .name = checked_name(u.name),
                              .address = u.address,
                              .meta = u.meta,
                              .version_min = u.version_min,
                              .version_max = u.version_max,
                              .epoch = u.epoch,
                          }};
                        },
                        [](const MembershipUpdate::Suspect& u) -> proto::WireMessage {
                          return proto::Suspect{u.incarnation, checked_name(u.member), checked_name(u.accuser),
                                                u.epoch};
                        },
                        [](const MembershipUpdate::Dead& u) -> proto::WireMessage {
                          return proto::Dead{u.incarnation, checked_name(u.member), checked_name(u.accuser),
                                             u.epoch};
                        },
                    },
                    update.value);
}

void membership_queue_insert(MembershipQueue& queue, MembershipUpdate update, bool live_only) {
  // Measured before `update` is moved into the entry.
  const std::size_t size = proto::framed_size(update_to_message(update));
  // With zero transmits and the largest id so far, the new key sorts before every key already
  // queued.
  const BroadcastKey key{queue.next_id, 0};
  auto named = queue.name_index.find(update_name(update));
  const bool replaces = named != queue.name_index.end();
  // The new entry is in place before the name's older one goes: when an
  // allocation fails the queue is left as it was, older entry included,
  // and the next update of the name finds it consistent.
  if (!replaces) named = queue.name_index.emplace(std::string(update_name(update)), key).first;
  // Set only once the map insert has succeeded, so the handler knows whether there is a node to
  // undo when `fit_index.insert` throws.
  std::optional<MembershipQueue::Entries::iterator> entry;
  try {
    const auto [at, inserted] =
        queue.entries.emplace(key, MembershipQueue::Entry{std::move(update), size, live_only, named});
    // `next_id` only grows, so a clash would mean the queue is corrupt.
    check_invariant(inserted, "queue ids are never reused");
    entry = at;
    queue.fit_index.insert(at);
  } catch (...) {
    if (entry) queue.entries.erase(*entry);
    // A name added for this insert still points at a key that has no entry, so it goes too. A
    // replaced name was never changed.
    if (!replaces) queue.name_index.erase(named);
    throw;
  }
  // This must run before the next line, because `erase_older_entry` finds the older entry through
  // `named->second`.
  if (replaces) erase_older_entry(queue, named);
  named->second = key;
  // Advanced only after success, so a failed insert leaves `next_id` unchanged, as the allocation
  // test checks.
  queue.next_id += 1;
}

void membership_queue_erase(MembershipQueue& queue, MembershipQueue::Entries::iterator entry) {
  // The back-link must agree with the entry's key, or the wrong name would be erased.
  check_invariant(entry->second.named->second == entry->first, "a queued entry is named");
  // The name goes first because its iterator is read from the entry, which is erased last.
  queue.name_index.erase(entry->second.named);
  queue.fit_index.erase(entry);
  queue.entries.erase(entry);
}

MembershipQueue::Entries::iterator membership_queue_count_transmit(
    MembershipQueue& queue, MembershipQueue::Entries::iterator entry,
    std::optional<MembershipQueue::Entries::iterator> told_before) {
  const auto moved = count_entry_transmit(queue.entries, queue.fit_index, entry, told_before);
  // The node in `name_index` survives the move, so `named` is still valid; only its key has
  // changed, for example from {0, 2} to {0, 3}.
  moved->second.named->second = moved->first;
  return moved;
}

void membership_queue_prune(MembershipQueue& queue, std::uint32_t limit) {
  // Keys sort by transmits first, so every entry at or above `limit` sits at the end and the loop
  // stops at the first one below it. A limit of 0 empties the queue.
  while (!queue.entries.empty() && std::prev(queue.entries.end())->first.transmits >= limit) {
    membership_queue_erase(queue, std::prev(queue.entries.end()));
  }
}

void queue_membership_update(Core& core, MembershipUpdate update, bool live_only) {
  const std::size_t size = proto::framed_size(update_to_message(update));
  // A size equal to the room is queued, as the test at exactly the room shows.
  if (size <= datagram_room(core.wire)) {
    membership_queue_insert(core.membership_queue, std::move(update), live_only);
    return;
  }
  // Too large for any datagram: telling the older update of the name would
  // spread news this one has overtaken, so it goes too.
  MembershipQueue& queue = core.membership_queue;
  const auto named = queue.name_index.find(update_name(update));
  if (named != queue.name_index.end()) {
    erase_older_entry(queue, named);
    // No entry replaces the older one, so its name is removed as well.
    queue.name_index.erase(named);
  }
  core.stats.gossip_too_large += 1;
}

MembershipUpdate local_alive_update(const Core& core) {
  // Advertises the version range 1 to 1.
  return MembershipUpdate{MembershipUpdate::Alive{
      .name = core.local.name,
      .meta = core.local.meta,
      .address = core.local.address,
      .epoch = core.local.epoch,
      .incarnation = core.local.incarnation,
      .version_min = 1,
      .version_max = 1,
  }};
}

MembershipUpdate alive_update_from_message(const proto::Alive& alive) {
  const proto::MemberRecord& record = alive.record;
  // Name and metadata are copied out of the packet's buffer into storage the update owns.
  return MembershipUpdate{MembershipUpdate::Alive{
      .name = std::string(record.name),
      .meta = proto::ByteBuffer(record.meta.begin(), record.meta.end()),
      .address = record.address,
      .epoch = record.epoch,
      .incarnation = record.incarnation,
      .version_min = record.version_min,
      .version_max = record.version_max,
  }};
}

MembershipUpdate suspect_update_from_message(const proto::Suspect& suspect) {
  // Both names are copied out of the packet, as for Alive.
  return MembershipUpdate{MembershipUpdate::Suspect{
      .member = std::string(suspect.member),
      .accuser = std::string(suspect.accuser),
      .epoch = suspect.epoch,
      .incarnation = suspect.incarnation,
  }};
}

}  // namespace quorvel::core
