// Encoding and decoding of single messages, member records and push-pull
// entries. `encoded_body_len` is exactly what the writers emit, always: the
// core sizes packets and queues with it before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "proto/bytes.h"
#include "proto/message.h"
#include "proto/packet_limits.h"
#include "proto/wire_error.h"

namespace quorvel::proto {

std::expected<MemberRecord, WireError> read_member_record(ByteCursor& cursor, std::size_t max_meta);
void write_member_record(ByteBuffer& out, const MemberRecord& record);
std::size_t member_record_len(const MemberRecord& record);

// A kind byte outside 1..10 gives std::nullopt: the message is skipped.
std::expected<std::optional<WireMessage>, WireError> decode_message(std::uint8_t kind, Bytes body,
                                                                    const PacketLimits& limits);

// Adds the exact body length of `message` to `total`.
std::size_t encoded_body_len(const WireMessage& message, std::size_t total = 0);

// Bytes a message takes inside a payload: kind byte, body length, body.
std::size_t framed_size(const WireMessage& message);

// Appends the body of one message (no kind byte, no length).
void write_message_body(ByteBuffer& out, const WireMessage& message);

// Appends the message count and every message with its kind and length.
void write_payload(std::span<const WireMessage> messages, ByteBuffer& out);

// Takes the next entry off `rest`; std::nullopt at the end (or on a fault,
// which cannot occur for entries that passed `check_payload`).
std::optional<PushPullEntry> next_push_pull_entry(PushPullEntries& rest);

}  // namespace quorvel::proto
