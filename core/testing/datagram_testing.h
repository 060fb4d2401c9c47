// Test-only: datagrams as a peer of a test core would send them, sealed
// under the core's test key (or in plaintext) and stamped at the core's own
// packet clock, each with a nonce of its own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/core.h"
#include "core/packet_clock.h"
#include "core/testing/core_testing.h"
#include "proto/packet.h"

namespace quorvel::core::testing {

// The peer may seal more than the core accepts, for the size checks.
inline proto::WireContext peer_context(const Core& core, std::size_t max_datagram = 1400) {
  std::optional<proto::Keyring> keyring;
  if (core.wire.sealed()) {
    std::vector<proto::Key> keys;
    keys.push_back(test_key(0x11));
    keyring = std::move(proto::new_keyring(std::move(keys)).value());
  }
  proto::PacketLimits limits = core.wire.limits;
  limits.max_datagram = max_datagram;
  auto context = proto::new_wire_context(core.wire.label, limits, std::move(keyring));
  if (!context) std::abort();
  return std::move(*context);
}

inline proto::ByteBuffer peer_datagram(const Core& core, std::span<const proto::WireMessage> messages,
                                       std::size_t max_datagram = 1400) {
  static std::uint64_t next_random = 1;
  proto::Nonce nonce{};
  std::uint64_t stamp = packet_clock(core);
  for (std::size_t i = 8; i-- > 0;) {
    nonce[i] = static_cast<std::uint8_t>(stamp);
    stamp >>= 8;
  }
  std::uint64_t random = next_random++;
  for (std::size_t i = 8; i < 16; ++i) {
    nonce[i] = static_cast<std::uint8_t>(random);
    random >>= 8;
  }
  proto::ByteBuffer bytes;
  if (!proto::seal_packet(peer_context(core, max_datagram), proto::PacketKind::Datagram, messages, nonce, bytes)) {
    std::abort();
  }
  return bytes;
}

inline proto::ByteBuffer peer_datagram(const Core& core, std::initializer_list<proto::WireMessage> messages) {
  return peer_datagram(core, std::span(messages.begin(), messages.size()));
}

}  // namespace quorvel::core::testing
