#include "proto/message_codec.h"

#include <cassert>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "proto/primitives.h"

// Reads one field into `name` or returns its error from the enclosing
// function. Every decoder below is a straight sequence of these, so the first
// failing field in wire order is the result.
#define QV_READ(name, expr)                                      \
  auto name##_read = (expr);                                     \
  if (!name##_read) return std::unexpected(name##_read.error()); \
  auto name = *name##_read

namespace quorvel::proto {
namespace {

constexpr std::uint8_t MAX_MEMBER_STATE = static_cast<std::uint8_t>(MemberState::Left);
constexpr std::uint8_t MIN_KIND = static_cast<std::uint8_t>(MessageKind::Ping);
constexpr std::uint8_t MAX_KIND = static_cast<std::uint8_t>(MessageKind::UserBroadcast);

std::unexpected<WireError> fail(WireErrorCode code) { return std::unexpected(WireError{code}); }

std::uint32_t checked_u32(std::size_t value) {
  assert(value <= std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(value);
}

std::size_t optional_epoch_len(std::uint64_t epoch) { return epoch == 0 ? 0 : 8; }

void write_optional_epoch(ByteBuffer& out, std::uint64_t epoch) {
  if (epoch != 0) write_u64(out, epoch);
}

// One push-pull entry off the front of `rest`: its length, state and record.
// On success `rest` advances past the whole entry, whatever its record left
// unread.
std::expected<PushPullEntry, WireError> read_push_pull_entry(ByteCursor& rest, std::size_t max_meta) {
  QV_READ(len, read_varint(rest));
  if (len > rest.size()) return fail(WireErrorCode::LengthOverrun);
  if (len == 0) return fail(WireErrorCode::Truncated);
  const std::uint8_t state = rest[0];
  if (state > MAX_MEMBER_STATE) return fail(WireErrorCode::BadMemberState);
  ByteCursor record_bytes = rest.subspan(1, len - 1);
  QV_READ(record, read_member_record(record_bytes, max_meta));
  rest = rest.subspan(len);
  return PushPullEntry{record, static_cast<MemberState>(state)};
}

std::size_t push_pull_entry_len(const PushPullEntry& entry) {
  const std::size_t len = 1 + member_record_len(entry.record);
  return varint_len(len) + len;
}

// Walks a copy of the entries, handing each to `visit`; returns how many were
// visited. Decoded entries are walked by the same parser as the receiver's, so
// length and writer agree on which entries exist.
template <typename Visit>
std::uint32_t for_each_entry(PushPullEntries entries, Visit&& visit) {
  std::uint32_t count = 0;
  while (auto entry = next_push_pull_entry(entries)) {
    visit(*entry);
    ++count;
  }
  return count;
}

std::expected<WireMessage, WireError> decode_ping(ByteCursor body) {
  QV_READ(seq, read_u32(body));
  QV_READ(target, read_node_id(body));
  QV_READ(source, read_node_id(body));
  QV_READ(source_address, read_address(body));
  return Ping{seq, target, source, source_address};
}

std::expected<WireMessage, WireError> decode_indirect_ping(ByteCursor body) {
  QV_READ(seq, read_u32(body));
  QV_READ(target, read_node_id(body));
  QV_READ(target_address, read_address(body));
  QV_READ(requester_address, read_address(body));
  QV_READ(want_nack, read_bool(body));
  return IndirectPing{seq, target, target_address, requester_address, want_nack};
}

template <typename Accusation>
std::expected<WireMessage, WireError> decode_accusation(ByteCursor body) {
  QV_READ(incarnation, read_u32(body));
  QV_READ(member, read_node_id(body));
  QV_READ(accuser, read_node_id(body));
  QV_READ(epoch, read_optional_epoch(body));
  return Accusation{incarnation, member, accuser, epoch};
}

std::expected<WireMessage, WireError> decode_push_pull_state(ByteCursor body, std::size_t max_meta) {
  QV_READ(join, read_bool(body));
  QV_READ(count, read_varint(body));
  // Every entry takes at least one byte, so a larger count is a lie that
  // would otherwise make the loop below spin on an empty rest.
  if (count > body.size()) return fail(WireErrorCode::LengthOverrun);
  const ByteCursor entries_start = body;
  for (std::uint32_t i = 0; i < count; ++i) {
    QV_READ(entry, read_push_pull_entry(body, max_meta));
    (void)entry;
  }
  const Bytes entry_bytes = entries_start.first(entries_start.size() - body.size());
  return PushPullState{join, EncodedPushPullEntries{entry_bytes, count, max_meta}};
}

std::expected<WireMessage, WireError> decode_user_send(ByteCursor body) {
  QV_READ(to, read_node_id(body));
  QV_READ(to_epoch, read_u64(body));
  QV_READ(from, read_node_id(body));
  QV_READ(from_epoch, read_u64(body));
  QV_READ(data, read_bytes(body));
  return UserSend{to, to_epoch, from, from_epoch, data};
}

std::expected<WireMessage, WireError> decode_user_broadcast(ByteCursor body) {
  QV_READ(origin, read_node_id(body));
  if (body.size() < 16) return fail(WireErrorCode::Truncated);
  QV_READ(origin_epoch, read_u64(body));
  QV_READ(seq, read_u64(body));
  QV_READ(data, read_bytes(body));
  return UserBroadcast{origin, origin_epoch, seq, data};
}

std::expected<WireMessage, WireError> decode_known(MessageKind kind, ByteCursor body, const PacketLimits& limits) {
  switch (kind) {
    case MessageKind::Ping: return decode_ping(body);
    case MessageKind::IndirectPing: return decode_indirect_ping(body);
    case MessageKind::Ack: {
      QV_READ(seq, read_u32(body));
      return Ack{seq};
    }
    case MessageKind::Nack: {
      QV_READ(seq, read_u32(body));
      return Nack{seq};
    }
    case MessageKind::Alive: {
      QV_READ(record, read_member_record(body, limits.max_meta));
      return Alive{record};
    }
    case MessageKind::Suspect: return decode_accusation<Suspect>(body);
    case MessageKind::Dead: return decode_accusation<Dead>(body);
    case MessageKind::PushPullState: return decode_push_pull_state(body, limits.max_meta);
    case MessageKind::UserSend: return decode_user_send(body);
    case MessageKind::UserBroadcast: return decode_user_broadcast(body);
  }
  std::abort();  // callers pass only kinds in range
}

std::size_t body_len(const Ping& m) {
  return 4 + prefixed_len(m.target.size()) + prefixed_len(m.source.size()) + address_len(m.source_address);
}
std::size_t body_len(const IndirectPing& m) {
  return 4 + prefixed_len(m.target.size()) + address_len(m.target_address) + address_len(m.requester_address) + 1;
}
std::size_t body_len(const Ack&) { return 4; }
std::size_t body_len(const Nack&) { return 4; }
std::size_t body_len(const Alive& m) { return member_record_len(m.record); }
template <typename Accusation>
  requires std::is_same_v<Accusation, Suspect> || std::is_same_v<Accusation, Dead>
std::size_t body_len(const Accusation& m) {
  return 4 + prefixed_len(m.member.size()) + prefixed_len(m.accuser.size()) + optional_epoch_len(m.epoch);
}
std::size_t body_len(const PushPullState& m) {
  std::size_t entries_len = 0;
  const std::uint32_t count =
      for_each_entry(m.entries, [&](const PushPullEntry& entry) { entries_len += push_pull_entry_len(entry); });
  return 1 + varint_len(count) + entries_len;
}
std::size_t body_len(const UserSend& m) {
  return prefixed_len(m.to.size()) + 8 + prefixed_len(m.from.size()) + 8 + prefixed_len(m.data.size());
}
std::size_t body_len(const UserBroadcast& m) {
  return prefixed_len(m.origin.size()) + 8 + 8 + prefixed_len(m.data.size());
}

void write_body(ByteBuffer& out, const Ping& m) {
  write_u32(out, m.seq);
  write_bytes(out, as_bytes(m.target));
  write_bytes(out, as_bytes(m.source));
  write_address(out, m.source_address);
}
void write_body(ByteBuffer& out, const IndirectPing& m) {
  write_u32(out, m.seq);
  write_bytes(out, as_bytes(m.target));
  write_address(out, m.target_address);
  write_address(out, m.requester_address);
  out.push_back(m.want_nack ? 1 : 0);
}
void write_body(ByteBuffer& out, const Ack& m) { write_u32(out, m.seq); }
void write_body(ByteBuffer& out, const Nack& m) { write_u32(out, m.seq); }
void write_body(ByteBuffer& out, const Alive& m) { write_member_record(out, m.record); }
template <typename Accusation>
  requires std::is_same_v<Accusation, Suspect> || std::is_same_v<Accusation, Dead>
void write_body(ByteBuffer& out, const Accusation& m) {
  write_u32(out, m.incarnation);
  write_bytes(out, as_bytes(m.member));
  write_bytes(out, as_bytes(m.accuser));
  write_optional_epoch(out, m.epoch);
}
void write_body(ByteBuffer& out, const PushPullState& m) {
  out.push_back(m.join ? 1 : 0);
  // Counted by a walk of its own so that the count always matches the
  // entries written, even for decoded entries that stop parsing early.
  write_varint(out, for_each_entry(m.entries, [](const PushPullEntry&) {}));
  for_each_entry(m.entries, [&](const PushPullEntry& entry) {
    write_varint(out, checked_u32(1 + member_record_len(entry.record)));
    out.push_back(static_cast<std::uint8_t>(entry.state));
    write_member_record(out, entry.record);
  });
}
void write_body(ByteBuffer& out, const UserSend& m) {
  write_bytes(out, as_bytes(m.to));
  write_u64(out, m.to_epoch);
  write_bytes(out, as_bytes(m.from));
  write_u64(out, m.from_epoch);
  write_bytes(out, m.data);
}
void write_body(ByteBuffer& out, const UserBroadcast& m) {
  write_bytes(out, as_bytes(m.origin));
  write_u64(out, m.origin_epoch);
  write_u64(out, m.seq);
  write_bytes(out, m.data);
}

}  // namespace

std::expected<MemberRecord, WireError> read_member_record(ByteCursor& cursor, std::size_t max_meta) {
  ByteCursor rest = cursor;
  QV_READ(incarnation, read_u32(rest));
  QV_READ(name, read_node_id(rest));
  QV_READ(address, read_address(rest));
  QV_READ(meta_len, read_varint(rest));
  // Overrun first: a length beyond the input says the record is garbage,
  // which matters more than what the length would have meant.
  if (meta_len > rest.size()) return fail(WireErrorCode::LengthOverrun);
  if (meta_len > max_meta) return fail(WireErrorCode::MetadataTooLarge);
  const Bytes meta = rest.first(meta_len);
  rest = rest.subspan(meta_len);
  if (rest.size() < 2) return fail(WireErrorCode::Truncated);
  const std::uint8_t version_min = rest[0];
  const std::uint8_t version_max = rest[1];
  if (version_min < 1 || version_min > version_max) return fail(WireErrorCode::BadVersionRange);
  rest = rest.subspan(2);
  QV_READ(epoch, read_optional_epoch(rest));
  cursor = rest;
  return MemberRecord{incarnation, name, address, meta, version_min, version_max, epoch};
}

void write_member_record(ByteBuffer& out, const MemberRecord& record) {
  write_u32(out, record.incarnation);
  write_bytes(out, as_bytes(record.name));
  write_address(out, record.address);
  write_bytes(out, record.meta);
  out.push_back(record.version_min);
  out.push_back(record.version_max);
  write_optional_epoch(out, record.epoch);
}

std::size_t member_record_len(const MemberRecord& record) {
  return 4 + prefixed_len(record.name.size()) + address_len(record.address) + prefixed_len(record.meta.size()) +
         2 + optional_epoch_len(record.epoch);
}

std::expected<std::optional<WireMessage>, WireError> decode_message(std::uint8_t kind, Bytes body,
                                                                    const PacketLimits& limits) {
  // Unknown kinds are skipped rather than refused so that a later protocol
  // revision can add messages that older nodes pass over.
  if (kind < MIN_KIND || kind > MAX_KIND) return std::nullopt;
  auto message = decode_known(static_cast<MessageKind>(kind), body, limits);
  if (!message) return std::unexpected(message.error());
  return std::optional<WireMessage>(*message);
}

std::size_t encoded_body_len(const WireMessage& message, std::size_t total) {
  return total + std::visit([](const auto& m) { return body_len(m); }, message);
}

std::size_t framed_size(const WireMessage& message) {
  const std::size_t body = encoded_body_len(message);
  return 1 + varint_len(body) + body;
}

void write_message_body(ByteBuffer& out, const WireMessage& message) {
  std::visit([&](const auto& m) { write_body(out, m); }, message);
}

void write_payload(std::span<const WireMessage> messages, ByteBuffer& out) {
  write_varint(out, checked_u32(messages.size()));
  for (const WireMessage& message : messages) {
    const std::size_t body = encoded_body_len(message);
    out.push_back(static_cast<std::uint8_t>(kind_of(message)));
    write_varint(out, checked_u32(body));
    [[maybe_unused]] const std::size_t body_start = out.size();
    write_message_body(out, message);
    // The size function and the writer must never disagree: the length
    // prefix was already emitted from the former.
    assert(out.size() - body_start == body);
  }
}

std::optional<PushPullEntry> next_push_pull_entry(PushPullEntries& rest) {
  if (auto* built = std::get_if<std::span<const PushPullEntry>>(&rest)) {
    if (built->empty()) return std::nullopt;
    const PushPullEntry entry = built->front();
    *built = built->subspan(1);
    return entry;
  }
  auto& encoded = std::get<EncodedPushPullEntries>(rest);
  if (encoded.count == 0) return std::nullopt;
  --encoded.count;
  auto entry = read_push_pull_entry(encoded.bytes, encoded.max_meta);
  if (!entry) {
    encoded = EncodedPushPullEntries{{}, 0, encoded.max_meta};
    return std::nullopt;
  }
  return *entry;
}

}  // namespace quorvel::proto
