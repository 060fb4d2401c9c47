// Encoding and decoding of single messages, member records and push-pull
// entries. `encoded_body_len` is exactly what the writers emit, always: the
// core sizes packets and queues with it before anything is written, and the
// writers make room for that many bytes once and fill them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "proto/bytes.h"
#include "proto/message.h"
#include "proto/packet_limits.h"
#include "proto/primitives.h"
#include "proto/wire_error.h"

namespace quorvel::proto {

std::expected<MemberRecord, WireError> read_member_record(ByteCursor& cursor, std::size_t max_meta);
void write_member_record(ByteBuffer& out, const MemberRecord& record);

// A kind byte outside 1..10 gives std::nullopt: the message is skipped.
std::expected<std::optional<WireMessage>, WireError> decode_message(std::uint8_t kind, Bytes body,
                                                                    const PacketLimits& limits);

// Every check of `decode_message`, by the same field readers, without
// building the message: what `check_payload` runs on each body. A kind
// outside 1..10 passes.
ReadResult check_message_body(std::uint8_t kind, Bytes body, const PacketLimits& limits);

// Appends the body of one message (no kind byte, no length).
void write_message_body(ByteBuffer& out, const WireMessage& message);

// Appends the message count and every message with its kind and length.
void write_payload(std::span<const WireMessage> messages, ByteBuffer& out);

// The same into exactly `encoded_payload_len(messages)` bytes that the caller
// has made room for: the packet sealer sizes the whole packet once.
void write_payload(std::span<const WireMessage> messages, ByteWriter& out);

// Takes the next entry off `rest`; std::nullopt at the end (or on a fault,
// which cannot occur for entries that passed `check_payload`).
std::optional<PushPullEntry> next_push_pull_entry(PushPullEntries& rest);

// --- Sizes -----------------------------------------------------------------
// Inline, as the core sizes every message it queues with them. Each body
// length matches its writer in message_codec.cpp byte for byte; the writers
// assert it, and the round-trip tests and fuzzers exercise it.

inline std::size_t member_record_len(const MemberRecord& record) {
  return 4 + prefixed_len(record.name.size()) + address_len(record.address) + prefixed_len(record.meta.size()) +
         2 + (record.epoch == 0 ? 0 : 8);
}

namespace detail {

inline std::size_t body_len(const Ping& m) {
  return 4 + prefixed_len(m.target.size()) + prefixed_len(m.source.size()) + address_len(m.source_address);
}
inline std::size_t body_len(const IndirectPing& m) {
  return 4 + prefixed_len(m.target.size()) + address_len(m.target_address) + address_len(m.requester_address) + 1;
}
inline std::size_t body_len(const Ack&) { return 4; }
inline std::size_t body_len(const Nack&) { return 4; }
inline std::size_t body_len(const Alive& m) { return member_record_len(m.record); }
inline std::size_t body_len(const Suspect& m) {
  return 4 + prefixed_len(m.member.size()) + prefixed_len(m.accuser.size()) + (m.epoch == 0 ? 0 : 8);
}
inline std::size_t body_len(const Dead& m) {
  return 4 + prefixed_len(m.member.size()) + prefixed_len(m.accuser.size()) + (m.epoch == 0 ? 0 : 8);
}
// Walks the entries, re-parsing decoded ones: out of line.
std::size_t body_len(const PushPullState& m);
inline std::size_t body_len(const UserSend& m) {
  return prefixed_len(m.to.size()) + 8 + prefixed_len(m.from.size()) + 8 + prefixed_len(m.data.size());
}
inline std::size_t body_len(const UserBroadcast& m) {
  return prefixed_len(m.origin.size()) + 8 + 8 + prefixed_len(m.data.size());
}

}  // namespace detail

// The exact body length of `message`.
inline std::size_t encoded_body_len(const WireMessage& message) {
  return std::visit([](const auto& m) { return detail::body_len(m); }, message);
}

// Bytes a message takes inside a payload: kind byte, body length, body.
inline std::size_t framed_size(const WireMessage& message) {
  const std::size_t body = encoded_body_len(message);
  return 1 + varint_len(body) + body;
}

// Bytes of a whole payload: the message count and every framed message.
inline std::size_t encoded_payload_len(std::span<const WireMessage> messages) {
  std::size_t len = varint_len(messages.size());
  for (const WireMessage& message : messages) len += framed_size(message);
  return len;
}

}  // namespace quorvel::proto
