// Test-only: settings, identities and keys that the core tests share.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/core.h"
#include "proto/key.h"
#include "proto/packet.h"

namespace quorvel::core::testing {

// Every byte of the key is fill. peer_context rebuilds the key from the same fill, 0x11, so a test
// core and its peer seal under one key.
inline proto::Key test_key(std::uint8_t fill) {
  std::array<std::uint8_t, proto::KEY_LEN> bytes;
  bytes.fill(fill);
  return proto::Key::from_bytes(bytes);
}

// The shipped defaults of a LAN cluster, with one key or in plaintext.
inline CoreConfig lan_config(bool keyed = true) {
  CoreConfig config;
  config.cluster = {'d', 'e', 'f', 'a', 'u', 'l', 't'};
  if (keyed) {
    // With keyed set, the key list exists and holds exactly one key.
    config.keys.emplace();
    config.keys->push_back(test_key(0x11));
  }
  config.probe_interval = Duration::from_secs(1);
  config.probe_timeout = Duration::from_millis(500);
  config.dead_reclaim = Duration::from_secs(30);
  config.gossip_interval = Duration::from_millis(200);
  config.gossip_to_the_dead = Duration::from_secs(30);
  config.push_pull_interval = Duration::from_secs(30);
  config.reconnect_interval = Duration::from_secs(30);
  config.rejoin_interval = Duration::from_secs(60);
  config.tcp_timeout = Duration::from_secs(10);
  config.udp_max_payload = 1400;
  config.max_stream_frame = 8388608;
  config.max_meta_bytes = 512;
  config.indirect_checks = 3;
  config.gossip_nodes = 3;
  config.max_members = 8192;
  config.max_new_members_per_packet = 1024;
  config.max_user_message = 65536;
  config.max_user_broadcast = 256;
  config.user_broadcast_queue = 256;
  config.suspicion_mult = 4;
  config.suspicion_max_mult = 6;
  config.expected_confirmations = 3;
  config.awareness_max = 8;
  config.retransmit_mult = 4;
  config.join_retries = 3;
  config.tcp_fallback_ping = true;
  config.local_health = true;
  config.nacks = true;
  config.dynamic_suspicion = true;
  config.buddy_system = true;
  return config;
}

// Meta, address and epoch are fixed so that tests can compare outputs exactly. Only the name
// varies, and it defaults to node-a.
inline CoreIdentity test_identity(std::string name = "node-a") {
  return CoreIdentity{
      .name = std::move(name),
      .meta = {0x01, 0x02, 0x03},
      .address = SocketAddress::v4({10, 0, 0, 1}, 7946),
      .epoch = 1'700'000'000'000,
  };
}

// This fixed random block, together with the fixed seed, makes every test_core start identically.
inline constexpr std::array<std::uint8_t, CORE_RANDOM_LEN> TEST_RANDOM{
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// new_core refusing the settings aborts at once, so a bad config fails the test instead of
// returning an error.
inline Core test_core(CoreConfig config = lan_config(), std::uint64_t now = 5'000'000'000, std::uint64_t seed = 42) {
  auto core = new_core(std::move(config), test_identity(), now, seed, TEST_RANDOM);
  if (!core) std::abort();
  return std::move(*core);
}

// The header of a sealed datagram stamped `stamp` whose nonce carries
// `random` in bytes 16 to 23, with a few zero payload bytes: all that
// admission reads. It authenticates under no key.
inline proto::ByteBuffer sealed_packet(std::uint64_t stamp, std::uint64_t random = 0) {
  // The buffer is SEALED_OVERHEAD plus 8 bytes. Every byte past the four header fields and the
  // stamp and random written below stays zero.
  proto::ByteBuffer packet(proto::SEALED_OVERHEAD + 8, 0);
  packet[0] = proto::PACKET_MAGIC[0];
  packet[1] = proto::PACKET_MAGIC[1];
  packet[2] = proto::WIRE_VERSION;
  packet[3] = proto::FLAG_SEALED;
  // The stamp is written big-endian into bytes 8 to 15. i runs from 15 down to 8, taking the low
  // byte each step, so stamp 0x0102 leaves byte 15 = 0x02 and byte 14 = 0x01.
  for (std::size_t i = 16; i-- > 8;) {
    packet[i] = static_cast<std::uint8_t>(stamp);
    stamp >>= 8;
  }
  // random is written low byte first from byte 16 up to 23, so random 0x0102 gives byte 16 = 0x02
  // and byte 17 = 0x01.
  for (std::size_t i = 16; i < 24; ++i) {
    packet[i] = static_cast<std::uint8_t>(random);
    random >>= 8;
  }
  return packet;
}

}  // namespace quorvel::core::testing
