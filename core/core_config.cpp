/*
 * Checks a core configuration before it is used. A fixed sequence of range checks on the timing
 * and count settings runs first. The size checks then build a throw-away wire context and compare
 * the room left in one datagram or one stream frame with worst-case framed sizes: an Alive beside
 * the largest Ping, a user broadcast beside that Ping, and a user message. Those sizes are summed
 * from lengths alone, with payload counts capped just past the room, so no setting makes a check
 * allocate or wrap. The first failing check returns its (field, message) pair.
 */
#include "core/core_config.h"

#include <algorithm>
#include <string>
#include <utility>

#include "proto/keyring.h"
#include "proto/message.h"
#include "proto/message_codec.h"
#include "proto/primitives.h"

namespace quorvel::core {

namespace {

// At or above the shipped default of one limit, the fault is blamed on the
// other setting: whoever raised a limit past its default is told about the
// setting that no longer fits, not about the one they just raised.
constexpr std::size_t DEFAULT_UDP_MAX_PAYLOAD = 1400;
// 0x800000 is 8 MiB, 8388608 bytes; the frame limit test rows sit one byte either side of it.
constexpr std::size_t DEFAULT_MAX_STREAM_FRAME = 0x800000;

using Fault = std::unexpected<CoreConfigError>;

Fault fault(std::string_view field, std::string_view message) { return Fault(CoreConfigError{field, message}); }

// Returns a view of a function-local static, so the Ping and Alive built from it never refer to a
// destroyed string.
std::string_view worst_name() {
  static const std::string name(proto::MAX_NODE_ID_LEN, 'n');
  return name;
}

proto::SocketAddress worst_address() {
  std::array<std::uint8_t, 16> octets;
  octets.fill(0xFF);
  return proto::SocketAddress::v6(octets, 0xFFFF);
}

// One leading byte, the varint length of the body, then the body itself. Each sum saturates, so a
// body near SIZE_MAX yields SIZE_MAX instead of wrapping.
std::size_t framed(std::size_t body) {
  return saturating_add(saturating_add(1, proto::varint_len(body)), body);
}

// `empty_body` is the body length with an empty payload, whose length
// prefix is one byte; the payload of n bytes replaces it.
std::size_t framed_with_payload(std::size_t empty_body, std::size_t n, std::size_t room) {
  // Any n above room + 1 is counted as room + 1, because the size already exceeds the room and the
  // check fails the same way. With room 1000 and n 5,000,000, 1001 bytes are counted.
  const std::size_t counted = std::min(n, saturating_add(room, 1));
  const std::size_t prefixed = saturating_add(proto::varint_len(counted), counted);
  return framed(saturating_add(empty_body - proto::prefixed_len(0), prefixed));
}

// Saturates at 0 when the overhead plus the 2-byte count exceeds the limit. With keys, a 1400-byte
// limit leaves 1400 - 48 - 2 = 1350.
std::size_t room_after(std::size_t limit, std::size_t overhead) { return saturating_sub(limit, overhead + 2); }

}  // namespace

std::size_t datagram_room(const proto::WireContext& context) {
  return room_after(context.limits.max_datagram, context.overhead());
}

std::size_t stream_room(const proto::WireContext& context) {
  return room_after(context.limits.max_frame, context.overhead());
}

std::size_t largest_ping_size() {
  const proto::WireMessage ping = proto::Ping{
      .seq = 0xFFFFFFFF,
      .target = worst_name(),
      .source = worst_name(),
      .source_address = worst_address(),
  };
  return proto::framed_size(ping);
}

std::size_t alive_with_meta_size(std::size_t n, std::size_t room) {
  const proto::WireMessage alive = proto::Alive{proto::MemberRecord{
      .incarnation = 0xFFFFFFFF,
      .name = worst_name(),
      .address = worst_address(),
      .meta = {},
      .version_min = 0xFF,
      .version_max = 0xFF,
      .epoch = U64_MAX,
  }};
  // The Alive must share a datagram with the largest Ping, so both sizes are added.
  return saturating_add(largest_ping_size(), framed_with_payload(proto::encoded_body_len(alive), n, room));
}

std::size_t user_broadcast_size(std::size_t n, std::size_t room) {
  const proto::WireMessage broadcast = proto::UserBroadcast{
      .origin = worst_name(),
      .origin_epoch = U64_MAX,
      .seq = U64_MAX,
      .data = {},
  };
  return framed_with_payload(proto::encoded_body_len(broadcast), n, room);
}

std::size_t user_message_size(std::size_t n, std::size_t room) {
  const proto::WireMessage send = proto::UserSend{
      .to = worst_name(),
      .to_epoch = U64_MAX,
      .from = worst_name(),
      .from_epoch = U64_MAX,
      .data = {},
  };
  return framed_with_payload(proto::encoded_body_len(send), n, room);
}

std::expected<proto::WireContext, proto::WireContextError> validation_wire_context(const CoreConfig& config) {
  // Only a copy of the first key goes into the keyring; the size checks read nothing else from the
  // key list.
  std::optional<proto::Keyring> keyring;
  if (config.keys && !config.keys->empty()) {
    std::vector<proto::Key> first;
    first.push_back(proto::Key::from_bytes(config.keys->front().bytes()));
    if (auto built = proto::new_keyring(std::move(first))) keyring = std::move(*built);
  }
  const proto::PacketLimits limits{
      .max_datagram = config.udp_max_payload,
      .max_frame = config.max_stream_frame,
      .max_meta = config.max_meta_bytes,
  };
  return proto::new_wire_context(config.cluster, limits, std::move(keyring));
}

std::expected<void, CoreConfigError> validate_core_config(const CoreConfig& c) {
  if (c.cluster.size() > proto::MAX_LABEL_LEN) return fault("cluster", "must be at most 255 bytes");
  if (c.keys && c.keys->empty()) return fault("security", "needs at least one key");
  if (c.probe_interval.is_zero()) return fault("probe_interval", "must be positive");
  if (c.probe_timeout.is_zero() || c.probe_timeout >= c.probe_interval) {
    return fault("probe_timeout", "must be positive and below probe_interval");
  }
  if (c.gossip_interval.is_zero() || c.gossip_interval > c.probe_interval) {
    return fault("gossip_interval", "must be positive and at most probe_interval");
  }
  if (c.suspicion_mult == 0) return fault("suspicion_mult", "must be positive");
  if (c.suspicion_max_mult == 0) return fault("suspicion_max_mult", "must be at least 1");
  if (c.expected_confirmations == 0) return fault("expected_confirmations", "must be positive");
  if (c.retransmit_mult == 0) return fault("retransmit_mult", "must be positive");
  if (c.tcp_timeout.is_zero()) return fault("tcp_timeout", "must be positive");
  if (c.join_retries == 0) return fault("join_retries", "must be at least 1");
  if (c.max_members == 0) return fault("max_members", "must be positive");
  if (c.max_new_members_per_packet == 0) return fault("max_new_members_per_packet", "must be positive");
  if (c.user_broadcast_queue == 0) return fault("user_broadcast_queue", "must be at least 1");

  // The context is built only once every range check has passed. A failure to build it, such as a
  // limit too small for the packet overhead, becomes the limits fault before any size is compared.
  const auto context = validation_wire_context(c);
  if (!context) return fault("limits", "too small to hold the packet overhead");

  const std::size_t dgram_room = datagram_room(*context);
  // With keys and a 1400-byte datagram the room is 1350, and the Ping takes 156 of it. 1091
  // metadata bytes still fit; 1092 do not. At a 1399-byte limit the same excess blames
  // udp_max_payload instead.
  if (dgram_room < alive_with_meta_size(c.max_meta_bytes, dgram_room)) {
    if (c.udp_max_payload >= DEFAULT_UDP_MAX_PAYLOAD) {
      return fault("max_meta_bytes", "must leave an Alive that fits a udp_max_payload datagram beside a Ping");
    }
    return fault("udp_max_payload", "must fit an Alive with max_meta_bytes of metadata beside a Ping");
  }
  // This check always blames max_user_broadcast. With keys and 1400 bytes, 1108 data bytes fit and
  // 1109 do not.
  if (dgram_room < saturating_add(largest_ping_size(), user_broadcast_size(c.max_user_broadcast, dgram_room))) {
    return fault("max_user_broadcast", "must fit a udp_max_payload datagram beside the largest Ping");
  }
  const std::size_t frame_room = stream_room(*context);
  // With keys and the 8388608-byte frame, the room is 8388558. That holds an 8388403-byte user
  // message but not an 8388404-byte one.
  if (frame_room < user_message_size(c.max_user_message, frame_room)) {
    if (c.max_stream_frame >= DEFAULT_MAX_STREAM_FRAME) {
      return fault("max_user_message", "must fit a max_stream_frame frame");
    }
    return fault("max_stream_frame", "must fit a max_user_message message");
  }
  return {};
}

}  // namespace quorvel::core
