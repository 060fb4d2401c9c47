#include "proto/message_codec.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "proto/primitives.h"

// Reads one field in place or returns its error from the enclosing function.
// Every reader below is a straight sequence of these, so the first failing
// field in wire order is the result.
#define QV_READ(expr)                                  \
  do {                                                 \
    auto read_ = (expr);                               \
    if (!read_) return std::unexpected(read_.error()); \
  } while (false)

namespace quorvel::proto {
namespace {

constexpr std::uint8_t MAX_MEMBER_STATE = static_cast<std::uint8_t>(MemberState::Left);
constexpr std::uint8_t MIN_KIND = static_cast<std::uint8_t>(MessageKind::Ping);
constexpr std::uint8_t MAX_KIND = static_cast<std::uint8_t>(MessageKind::UserBroadcast);

std::unexpected<WireErrorCode> fail(WireErrorCode code) { return std::unexpected(code); }

std::uint32_t checked_u32(std::size_t value) {
  assert(value <= std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(value);
}

// Unknown kinds are skipped rather than refused so that a later protocol
// revision can add messages that older nodes pass over.
bool is_known_kind(std::uint8_t kind) { return kind >= MIN_KIND && kind <= MAX_KIND; }

// The writers store into room made from the size functions. A disagreement
// between the two would write past that room, so it ends the process rather
// than being left to the debug builds' asserts.
void expect_written(const ByteWriter& writer, const std::uint8_t* end) {
  if (writer.position() != end) std::abort();
}

// --- Decoding ----------------------------------------------------------------

// The fields of a member record, in wire order, into `record`; `cursor`
// advances only on success.
ReadResult read_record_fields(ByteCursor& cursor, std::size_t max_meta, MemberRecord& record) {
  // A local cursor, not the caller's: it stays in registers across the
  // readers instead of going through memory at every field.
  ByteCursor rest = cursor;
  QV_READ(read_u32(rest, record.incarnation));
  QV_READ(read_node_id(rest, record.name));
  QV_READ(read_address(rest, record.address));
  std::uint32_t meta_len = 0;
  QV_READ(read_varint(rest, meta_len));
  // Overrun first: a length beyond the input says the record is garbage,
  // which matters more than what the length would have meant.
  if (meta_len > rest.size()) return fail(WireErrorCode::LengthOverrun);
  if (meta_len > max_meta) return fail(WireErrorCode::MetadataTooLarge);
  record.meta = rest.first(meta_len);
  rest = rest.subspan(meta_len);
  if (rest.size() < 2) return fail(WireErrorCode::Truncated);
  record.version_min = rest[0];
  record.version_max = rest[1];
  if (record.version_min < 1 || record.version_min > record.version_max) {
    return fail(WireErrorCode::BadVersionRange);
  }
  rest = rest.subspan(2);
  QV_READ(read_optional_epoch(rest, record.epoch));
  cursor = rest;
  return {};
}

// One push-pull entry off the front of `rest`: its length, state and record.
// On success `rest` advances past the whole entry, whatever its record left
// unread.
ReadResult read_push_pull_entry(ByteCursor& rest, std::size_t max_meta, PushPullEntry& entry) {
  std::uint32_t len = 0;
  QV_READ(read_varint(rest, len));
  if (len > rest.size()) return fail(WireErrorCode::LengthOverrun);
  if (len == 0) return fail(WireErrorCode::Truncated);
  const std::uint8_t state = rest[0];
  if (state > MAX_MEMBER_STATE) return fail(WireErrorCode::BadMemberState);
  entry.state = static_cast<MemberState>(state);
  ByteCursor record_bytes = rest.subspan(1, len - 1);
  QV_READ(read_record_fields(record_bytes, max_meta, entry.record));
  rest = rest.subspan(len);
  return {};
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

// One body reader per kind, each filling the kind's own struct in place.
// `decode_message` reads into the WireMessage it returns, `check_message_body`
// into a local it drops: both passes over a received payload run these same
// readers, so they cannot drift apart in what they accept, and neither builds
// and copies a whole WireMessage per field or per check.

ReadResult read_body(ByteCursor body, const PacketLimits&, Ping& m) {
  QV_READ(read_u32(body, m.seq));
  QV_READ(read_node_id(body, m.target));
  QV_READ(read_node_id(body, m.source));
  QV_READ(read_address(body, m.source_address));
  return {};
}

ReadResult read_body(ByteCursor body, const PacketLimits&, IndirectPing& m) {
  QV_READ(read_u32(body, m.seq));
  QV_READ(read_node_id(body, m.target));
  QV_READ(read_address(body, m.target_address));
  QV_READ(read_address(body, m.requester_address));
  QV_READ(read_bool(body, m.want_nack));
  return {};
}

template <typename Reply>
  requires std::is_same_v<Reply, Ack> || std::is_same_v<Reply, Nack>
ReadResult read_body(ByteCursor body, const PacketLimits&, Reply& m) {
  QV_READ(read_u32(body, m.seq));
  return {};
}

ReadResult read_body(ByteCursor body, const PacketLimits& limits, Alive& m) {
  return read_record_fields(body, limits.max_meta, m.record);
}

template <typename Accusation>
  requires std::is_same_v<Accusation, Suspect> || std::is_same_v<Accusation, Dead>
ReadResult read_body(ByteCursor body, const PacketLimits&, Accusation& m) {
  QV_READ(read_u32(body, m.incarnation));
  QV_READ(read_node_id(body, m.member));
  QV_READ(read_node_id(body, m.accuser));
  QV_READ(read_optional_epoch(body, m.epoch));
  return {};
}

ReadResult read_body(ByteCursor body, const PacketLimits& limits, PushPullState& m) {
  QV_READ(read_bool(body, m.join));
  std::uint32_t count = 0;
  QV_READ(read_varint(body, count));
  // Every entry takes at least one byte, so a larger count is a lie that
  // would otherwise make the loop below spin on an empty rest.
  if (count > body.size()) return fail(WireErrorCode::LengthOverrun);
  const ByteCursor entries_start = body;
  PushPullEntry entry;
  for (std::uint32_t i = 0; i < count; ++i) {
    QV_READ(read_push_pull_entry(body, limits.max_meta, entry));
  }
  const Bytes entry_bytes = entries_start.first(entries_start.size() - body.size());
  m.entries = EncodedPushPullEntries{entry_bytes, count, limits.max_meta};
  return {};
}

ReadResult read_body(ByteCursor body, const PacketLimits&, UserSend& m) {
  QV_READ(read_node_id(body, m.to));
  QV_READ(read_u64(body, m.to_epoch));
  QV_READ(read_node_id(body, m.from));
  QV_READ(read_u64(body, m.from_epoch));
  QV_READ(read_bytes(body, m.data));
  return {};
}

ReadResult read_body(ByteCursor body, const PacketLimits&, UserBroadcast& m) {
  QV_READ(read_node_id(body, m.origin));
  QV_READ(read_u64(body, m.origin_epoch));
  QV_READ(read_u64(body, m.seq));
  QV_READ(read_bytes(body, m.data));
  return {};
}

// Calls `read` with the message type of a known kind byte, and the body and
// limits passed on by value: a capture by reference would put the body in
// memory and make every field read wait on it.
template <typename Read>
ReadResult read_kind(std::uint8_t kind, Bytes body, const PacketLimits& limits, Read&& read) {
  switch (static_cast<MessageKind>(kind)) {
    case MessageKind::Ping: return read(std::type_identity<Ping>{}, body, limits);
    case MessageKind::IndirectPing: return read(std::type_identity<IndirectPing>{}, body, limits);
    case MessageKind::Ack: return read(std::type_identity<Ack>{}, body, limits);
    case MessageKind::Nack: return read(std::type_identity<Nack>{}, body, limits);
    case MessageKind::Alive: return read(std::type_identity<Alive>{}, body, limits);
    case MessageKind::Suspect: return read(std::type_identity<Suspect>{}, body, limits);
    case MessageKind::Dead: return read(std::type_identity<Dead>{}, body, limits);
    case MessageKind::PushPullState: return read(std::type_identity<PushPullState>{}, body, limits);
    case MessageKind::UserSend: return read(std::type_identity<UserSend>{}, body, limits);
    case MessageKind::UserBroadcast: return read(std::type_identity<UserBroadcast>{}, body, limits);
  }
  std::abort();  // callers pass only known kinds
}

// --- Writing -----------------------------------------------------------------
// Each writer stores exactly `detail::body_len` bytes of its kind. They take
// the writer by value and give it back advanced: a writer reached through a
// reference could be aliased by the very bytes it stores, so the compiler
// would reload and store its position around every field.

ByteWriter write_record(ByteWriter out, const MemberRecord& record) {
  out.u32(record.incarnation);
  out.bytes(as_bytes(record.name));
  out.address(record.address);
  out.bytes(record.meta);
  out.u8(record.version_min);
  out.u8(record.version_max);
  if (record.epoch != 0) out.u64(record.epoch);
  return out;
}

ByteWriter write_body(ByteWriter out, const Ping& m) {
  out.u32(m.seq);
  out.bytes(as_bytes(m.target));
  out.bytes(as_bytes(m.source));
  out.address(m.source_address);
  return out;
}
ByteWriter write_body(ByteWriter out, const IndirectPing& m) {
  out.u32(m.seq);
  out.bytes(as_bytes(m.target));
  out.address(m.target_address);
  out.address(m.requester_address);
  out.u8(m.want_nack ? 1 : 0);
  return out;
}
template <typename Reply>
  requires std::is_same_v<Reply, Ack> || std::is_same_v<Reply, Nack>
ByteWriter write_body(ByteWriter out, const Reply& m) {
  out.u32(m.seq);
  return out;
}
ByteWriter write_body(ByteWriter out, const Alive& m) { return write_record(out, m.record); }
template <typename Accusation>
  requires std::is_same_v<Accusation, Suspect> || std::is_same_v<Accusation, Dead>
ByteWriter write_body(ByteWriter out, const Accusation& m) {
  out.u32(m.incarnation);
  out.bytes(as_bytes(m.member));
  out.bytes(as_bytes(m.accuser));
  if (m.epoch != 0) out.u64(m.epoch);
  return out;
}
ByteWriter write_body(ByteWriter out, const PushPullState& m) {
  out.u8(m.join ? 1 : 0);
  // Counted by a walk of its own so that the count always matches the
  // entries written, even for decoded entries that stop parsing early.
  out.varint(for_each_entry(m.entries, [](const PushPullEntry&) {}));
  for_each_entry(m.entries, [&](const PushPullEntry& entry) {
    out.varint(checked_u32(1 + member_record_len(entry.record)));
    out.u8(static_cast<std::uint8_t>(entry.state));
    out = write_record(out, entry.record);
  });
  return out;
}
ByteWriter write_body(ByteWriter out, const UserSend& m) {
  out.bytes(as_bytes(m.to));
  out.u64(m.to_epoch);
  out.bytes(as_bytes(m.from));
  out.u64(m.from_epoch);
  out.bytes(m.data);
  return out;
}
ByteWriter write_body(ByteWriter out, const UserBroadcast& m) {
  out.bytes(as_bytes(m.origin));
  out.u64(m.origin_epoch);
  out.u64(m.seq);
  out.bytes(m.data);
  return out;
}

// One message with its kind byte and body length. Every body was sized when
// the room for the payload was made, so rather than size it again for its
// length prefix, the body is written first, at one byte after the kind byte:
// where it belongs when its length takes one varint byte, as nearly every
// body's does. The rare longer body is then moved up by the extra bytes its
// length takes. It never reaches beyond where it finally ends, so it stays
// within the room.
ByteWriter write_framed(ByteWriter out, const WireMessage& message) {
  std::uint8_t* const body = out.position() + 2;
  const std::uint8_t* const body_end =
      std::visit([body](const auto& m) { return write_body(ByteWriter(body), m).position(); }, message);
  const auto len = static_cast<std::size_t>(body_end - body);
  assert(len == encoded_body_len(message));
  if (const std::size_t extra = varint_len(len) - 1; extra > 0) std::memmove(body + extra, body, len);
  out.u8(static_cast<std::uint8_t>(kind_of(message)));
  out.varint(checked_u32(len));
  return ByteWriter(out.position() + len);
}

}  // namespace

std::size_t detail::body_len(const PushPullState& m) {
  std::size_t entries_len = 0;
  const std::uint32_t count = for_each_entry(m.entries, [&](const PushPullEntry& entry) {
    const std::size_t len = 1 + member_record_len(entry.record);
    entries_len += varint_len(len) + len;
  });
  return 1 + varint_len(count) + entries_len;
}

std::expected<MemberRecord, WireError> read_member_record(ByteCursor& cursor, std::size_t max_meta) {
  std::expected<MemberRecord, WireError> record{std::in_place};
  if (auto read = read_record_fields(cursor, max_meta, *record); !read) {
    record = std::unexpected(WireError{read.error()});
  }
  return record;
}

void write_member_record(ByteBuffer& out, const MemberRecord& record) {
  const ByteWriter writer = write_record(ByteWriter(append_room(out, member_record_len(record))), record);
  expect_written(writer, out.data() + out.size());
}

std::expected<std::optional<WireMessage>, WireError> decode_message(std::uint8_t kind, Bytes body,
                                                                    const PacketLimits& limits) {
  // Read in place into the value returned.
  std::expected<std::optional<WireMessage>, WireError> result{std::in_place};
  if (!is_known_kind(kind)) return result;
  auto read = read_kind(kind, body, limits,
                        [&result]<typename M>(std::type_identity<M>, Bytes body, const PacketLimits& limits) {
                          return read_body(body, limits, std::get<M>(result->emplace(std::in_place_type<M>)));
                        });
  if (!read) result = std::unexpected(WireError{read.error()});
  return result;
}

// Flattened: the check of a whole payload is this function once per message,
// with the kind's readers and every field reader inlined into it, rather
// than a chain of calls per message and per record.
[[gnu::flatten]] ReadResult check_message_body(std::uint8_t kind, Bytes body, const PacketLimits& limits) {
  if (!is_known_kind(kind)) return {};
  return read_kind(kind, body, limits, []<typename M>(std::type_identity<M>, Bytes body, const PacketLimits& limits) {
    M message;  // read into and dropped
    return read_body(body, limits, message);
  });
}

void write_message_body(ByteBuffer& out, const WireMessage& message) {
  ByteWriter writer(append_room(out, encoded_body_len(message)));
  writer = std::visit([writer](const auto& m) { return write_body(writer, m); }, message);
  expect_written(writer, out.data() + out.size());
}

void write_payload(std::span<const WireMessage> messages, ByteWriter& out) {
  ByteWriter writer = out;  // a local, for the reason given above the writers
  writer.varint(checked_u32(messages.size()));
  for (const WireMessage& message : messages) writer = write_framed(writer, message);
  out = writer;
}

void write_payload(std::span<const WireMessage> messages, ByteBuffer& out) {
  ByteWriter writer(append_room(out, encoded_payload_len(messages)));
  write_payload(messages, writer);
  expect_written(writer, out.data() + out.size());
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
  std::optional<PushPullEntry> entry{std::in_place};
  if (!read_push_pull_entry(encoded.bytes, encoded.max_meta, *entry)) {
    encoded = EncodedPushPullEntries{{}, 0, encoded.max_meta};
    entry.reset();
  }
  return entry;
}

}  // namespace quorvel::proto
