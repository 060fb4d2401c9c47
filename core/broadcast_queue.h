// The membership gossip queue: at most one update per member name waiting to
// be told, the least told first and, among equally told ones, the newest.
// A newer update for a name replaces the older one whatever their kinds and
// starts again at zero transmissions.
//
// Invariant: `name_index` holds exactly the names of the entries, each with
// its entry's current key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "proto/bytes.h"
#include "proto/message.h"
#include "proto/socket_address.h"

namespace quorvel::core {

struct Core;

struct BroadcastKey {
  std::uint64_t id = 0;
  std::uint32_t transmits = 0;  // times counted as sent

  bool operator==(const BroadcastKey&) const = default;
  // Fewest transmits first, then the highest (newest) id.
  friend bool operator<(const BroadcastKey& a, const BroadcastKey& b) {
    return a.transmits != b.transmits ? a.transmits < b.transmits : a.id > b.id;
  }
};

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
  struct Entry {
    MembershipUpdate update;
    std::size_t framed_size = 0;
    // Set only for our own departure: counted only when told to a live member.
    bool live_only = false;
  };

  std::map<BroadcastKey, Entry> entries;
  std::map<std::string, BroadcastKey, std::less<>> name_index;
  std::uint64_t next_id = 0;
};

// `name` for Alive, `member` otherwise.
std::string_view update_name(const MembershipUpdate& update);

// The message that tells the update; it borrows from the update. A name
// outside 1 to 64 bytes is a broken invariant.
proto::WireMessage update_to_message(const MembershipUpdate& update);

void membership_queue_insert(MembershipQueue& queue, MembershipUpdate update, bool live_only);

// Queues the update, or drops it, with the name's older entry, when it could
// never fit a datagram (counted as `gossip_too_large`).
void queue_membership_update(Core& core, MembershipUpdate update, bool live_only);

// Our own Alive, from the local member.
MembershipUpdate local_alive_update(const Core& core);

}  // namespace quorvel::core
