// The key of an entry in the core's gossip queues: the entry's id, given by
// the queue's own counter, and how many times the entry has been counted as
// sent. Queues iterate their keys least told first and, among equally told
// entries, newest first, so a packet always carries the freshest news.
#pragma once

#include <cstdint>

namespace quorvel::core {

struct BroadcastKey {
  std::uint64_t id = 0;
  std::uint32_t transmits = 0;  // times counted as sent

  bool operator==(const BroadcastKey&) const = default;
  // Fewest transmits first, then the highest (newest) id.
  friend bool operator<(const BroadcastKey& a, const BroadcastKey& b) {
    return a.transmits != b.transmits ? a.transmits < b.transmits : a.id > b.id;
  }
};

}  // namespace quorvel::core
