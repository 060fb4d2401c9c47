// A probe we run on behalf of another member (an IndirectPing we relay).
// Kept in the core's `nack_relays` under our own sequence number, drawn from
// the probe counter, until its Ack is forwarded or it expires. It owes the
// requester a Nack when the target stays silent past `nack_due`, so the
// requester can tell a dead target from its own lost packets.
#pragma once

#include <cstdint>

#include "proto/socket_address.h"

namespace quorvel::core {

struct NackRelay {
  bool waiting = false;  // a Nack is still owed (only when the requester asked for one)
  std::uint64_t nack_due = 0;  // core ns
  proto::SocketAddress requester;  // where the Ack or Nack goes
  std::uint64_t expires = 0;  // core ns
  std::uint32_t requester_seq = 0;  // echoed in the Ack or Nack
};

}  // namespace quorvel::core
