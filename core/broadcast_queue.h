// The membership gossip queue: at most one update per member name waiting to
// be told, the least told first and, among equally told ones, the newest.
// A newer update for a name replaces the older one whatever their kinds and
// starts again at zero transmissions.
//
// Invariant: `name_index` holds exactly the names of the entries, each with
// its entry's current key, and `fit_index` holds exactly the entries. Change
// the entries only through the functions below, which keep both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/broadcast_key.h"
#include "core/first_fit_index.h"
#include "proto/bytes.h"
#include "proto/message.h"
#include "proto/socket_address.h"

namespace quorvel::core {

struct Core;

// A membership change waiting to be told; it owns its names and metadata.
struct MembershipUpdate {
  struct Alive {
    std::string name;
    proto::ByteBuffer meta;
    proto::SocketAddress address;
    std::uint64_t epoch = 0;
    std::uint32_t incarnation = 0;
    std::uint8_t version_min = 1;
    std::uint8_t version_max = 1;
  };
  struct Suspect {
    std::string member;
    std::string accuser;
    std::uint64_t epoch = 0;
    std::uint32_t incarnation = 0;
  };
  struct Dead {
    std::string member;
    std::string accuser;  // equal to `member`: the member left
    std::uint64_t epoch = 0;
    std::uint32_t incarnation = 0;
  };

  std::variant<Alive, Suspect, Dead> value;
};

struct MembershipQueue {
  using NameIndex = std::map<std::string, BroadcastKey, std::less<>>;
  struct Entry {
    MembershipUpdate update;
    std::size_t framed_size = 0;
    // Set only for our own departure: counted only when told to a live member.
    bool live_only = false;
    // The entry's name in `name_index`: telling an entry needs no search by
    // name.
    NameIndex::iterator named;
  };
  using Entries = std::map<BroadcastKey, Entry>;

  Entries entries;
  NameIndex name_index;
  std::uint64_t next_id = 0;
  FirstFitIndex<Entry> fit_index;
};

// The framed size of the smallest membership message, a Suspect with
// one-byte names and no epoch: with less room than this no entry can fit.
inline constexpr std::size_t SMALLEST_MEMBERSHIP_MESSAGE = 10;

// `name` for Alive, `member` otherwise.
std::string_view update_name(const MembershipUpdate& update);

// The message that tells the update; it borrows from the update. A name
// outside 1 to 64 bytes is a broken invariant.
proto::WireMessage update_to_message(const MembershipUpdate& update);

void membership_queue_insert(MembershipQueue& queue, MembershipUpdate update, bool live_only);

// Removes the entry and its name.
void membership_queue_erase(MembershipQueue& queue, MembershipQueue::Entries::iterator entry);

// Counts one more transmission of the entry: it moves from {id, t} to
// {id, t + 1}. Returns its new position. `told_before`, when given, is the
// new position of the entry counted just before in the same packet: the
// entries of a packet are counted in key order and usually land side by
// side, which spares a search.
MembershipQueue::Entries::iterator membership_queue_count_transmit(
    MembershipQueue& queue, MembershipQueue::Entries::iterator entry,
    std::optional<MembershipQueue::Entries::iterator> told_before = std::nullopt);

// Removes every entry counted `limit` times or more: they sit at the end.
void membership_queue_prune(MembershipQueue& queue, std::uint32_t limit);

// Queues the update, or drops it, with the name's older entry, when it could
// never fit a datagram (counted as `gossip_too_large`).
void queue_membership_update(Core& core, MembershipUpdate update, bool live_only);

// Our own Alive, from the local member.
MembershipUpdate local_alive_update(const Core& core);

// Owned copies of a received message, to gossip it on after the packet's
// buffer is gone.
MembershipUpdate alive_update_from_message(const proto::Alive& alive);
MembershipUpdate suspect_update_from_message(const proto::Suspect& suspect);

}  // namespace quorvel::core
