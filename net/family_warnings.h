// The peers a node has warned about because a datagram to them cannot leave
// its socket: the UDP socket has the family of the bind address, and a
// datagram to a peer of the other family does not leave it, so a node
// reaches only peers of its own family. The flush says so once per peer
// address at WARN, naming both families; every later failure stays at
// TRACE, as every other failed send does.
//
// Peer addresses come from gossip, so a hostile peer can name as many as it
// likes; the set keeps at most FAMILY_WARNINGS_CAP of them and warns about
// no more once it is full. That is enough to show a mixed cluster to its
// operator (the first WARN says it all), and it bounds both the memory and
// the WARN lines such a peer can cause.
#pragma once

#include <cstddef>
#include <vector>

#include "net/socket_addr.h"

namespace quorvel::net {

inline constexpr std::size_t FAMILY_WARNINGS_CAP = 64;

class FamilyWarnings {
 public:
  // True the first time it is asked about `peer`, while the set has room.
  bool first_time(const SocketAddr& peer);

 private:
  std::vector<SocketAddr> warned_;  // searched only when a send has failed this way
};

// "IPv4" or "IPv6".
const char* family_name(const SocketAddr& address);

}  // namespace quorvel::net
