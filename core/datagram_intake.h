// The core's entry for one received UDP datagram: size check, admission by
// the replay window, opening, the nonce record, then every message in
// payload order. Probes and their answers are handled here; membership
// messages go to the Alive merge and to suspicion; user messages are handed
// on after every membership message of the datagram, so a message from a
// member announced in the same datagram finds it in the table.
//
// The sender's socket address is never used: every reply goes to an address
// carried inside a message. A bad packet only moves a counter; nothing is
// ever sent in answer to one.
#pragma once

#include <cstdint>

#include "proto/bytes.h"
#include "proto/socket_address.h"

namespace quorvel::core {

struct Core;

void on_datagram(Core& core, std::uint64_t now, const proto::SocketAddress& from, proto::Bytes bytes);

}  // namespace quorvel::core
