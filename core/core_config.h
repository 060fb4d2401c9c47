// The core's settings and the checks that guard them. The binding runs the
// same checks when a configuration is built, so a configuration that passed
// there is never refused by `new_core` for its settings.
//
// A settings fault is a (field, message) pair of static texts: the first
// failing check in a fixed order, so a user fixes one thing at a time and
// always sees the same complaint for the same configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "proto/bytes.h"
#include "proto/key.h"
#include "proto/packet.h"

namespace quorvel::core {

// Holds key material, so it moves but never copies; the keys wipe themselves.
struct CoreConfig {
  proto::ByteBuffer cluster;
  std::optional<std::vector<proto::Key>> keys;  // absent: plaintext mode
  Duration probe_interval;
  Duration probe_timeout;
  Duration dead_reclaim;
  Duration gossip_interval;
  Duration gossip_to_the_dead;
  Duration push_pull_interval;  // zero: no periodic push-pull
  Duration reconnect_interval;  // zero: no push-pull with dead members
  Duration rejoin_interval;     // the runtime's; never read by the core
  Duration tcp_timeout;
  std::size_t udp_max_payload = 0;
  std::size_t max_stream_frame = 0;
  std::size_t max_meta_bytes = 0;
  std::size_t indirect_checks = 0;
  std::size_t gossip_nodes = 0;
  std::size_t max_members = 0;
  std::size_t max_new_members_per_packet = 0;
  std::size_t max_user_message = 0;
  std::size_t max_user_broadcast = 0;
  std::size_t user_broadcast_queue = 0;
  std::uint32_t suspicion_mult = 0;
  std::uint32_t suspicion_max_mult = 0;
  std::uint32_t expected_confirmations = 0;
  std::uint32_t awareness_max = 0;
  std::uint32_t retransmit_mult = 0;
  std::uint32_t join_retries = 0;
  bool tcp_fallback_ping = false;
  bool local_health = false;
  bool nacks = false;
  bool dynamic_suspicion = false;
  bool buddy_system = false;
};

struct CoreConfigError {
  std::string_view field;
  std::string_view message;

  bool operator==(const CoreConfigError&) const = default;
};

std::expected<void, CoreConfigError> validate_core_config(const CoreConfig& config);

// A throw-away context for the size checks: the label, the three limits and,
// with keys, a keyring of the first key alone.
std::expected<proto::WireContext, proto::WireContextError> validation_wire_context(const CoreConfig& config);

// Room for messages in one datagram or one stream packet: the limit less the
// packet overhead and 2 bytes (the message count), 0 when that is negative.
std::size_t datagram_room(const proto::WireContext& context);
std::size_t stream_room(const proto::WireContext& context);

// Worst-case framed sizes: every name 64 bytes, every address IPv6, every
// number with all bits set. Those taking n size n payload bytes, counted as
// at most room + 1 (beyond that every check already fails), so no size
// setting, however large, makes a check build anything large. Sums saturate.
std::size_t largest_ping_size();
// The largest Ping plus an Alive carrying n metadata bytes.
std::size_t alive_with_meta_size(std::size_t n, std::size_t room);
std::size_t user_broadcast_size(std::size_t n, std::size_t room);
std::size_t user_message_size(std::size_t n, std::size_t room);

}  // namespace quorvel::core
