#include "proto/packet.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "proto/hash.h"
#include "proto/message_codec.h"
#include "proto/primitives.h"

namespace quorvel::proto {

namespace {

constexpr std::uint8_t RESERVED_FLAGS_FLOOR = 0x04;  // any flag above the two defined bits
constexpr std::size_t MAX_ASSOCIATED_LEN = SEALED_HEADER_LEN + MAX_LABEL_LEN;

static_assert(LABEL_HASH_LEN == std::tuple_size_v<decltype(WireContext::label_hash)>);

// The header and the label, bound into the tag so that a packet of another
// cluster fails to open even under a shared key. Lives on the stack: opening
// must not allocate.
struct AssociatedData {
  std::array<std::uint8_t, MAX_ASSOCIATED_LEN> bytes;
  std::size_t len;

  AssociatedData(Bytes header, Bytes label) : len(SEALED_HEADER_LEN + label.size()) {
    assert(header.size() == SEALED_HEADER_LEN);
    assert(label.size() <= MAX_LABEL_LEN);
    std::memcpy(bytes.data(), header.data(), SEALED_HEADER_LEN);
    std::memcpy(bytes.data() + SEALED_HEADER_LEN, label.data(), label.size());
  }
  Bytes view() const { return {bytes.data(), len}; }
};

std::expected<void, EncodeError> check_record(const MemberRecord& record, std::size_t max_meta) {
  if (record.meta.size() > max_meta) {
    return std::unexpected(EncodeError::MetadataTooLarge);
  }
  if (record.version_min < 1 || record.version_min > record.version_max) {
    return std::unexpected(EncodeError::BadVersionRange);
  }
  return {};
}

// Only the records a peer would refuse are checked: an oversized metadata or
// an impossible version range would make the whole packet undecodable.
std::expected<void, EncodeError> check_message(const WireMessage& message, std::size_t max_meta) {
  if (const auto* alive = std::get_if<Alive>(&message)) {
    return check_record(alive->record, max_meta);
  }
  if (const auto* state = std::get_if<PushPullState>(&message)) {
    // Walk a copy: the message itself is not ours to advance. Encoded
    // entries come back re-parsed; the walk ends quietly at the first that
    // does not parse.
    PushPullEntries rest = state->entries;
    while (const std::optional<PushPullEntry> entry = next_push_pull_entry(rest)) {
      if (auto checked = check_record(entry->record, max_meta); !checked) {
        return checked;
      }
    }
  }
  return {};
}

}  // namespace

std::expected<WireContext, WireContextError> new_wire_context(Bytes label, const PacketLimits& limits,
                                                              std::optional<Keyring> keyring) {
  if (label.size() > MAX_LABEL_LEN) {
    drop_keyring(keyring);
    return std::unexpected(WireContextError::LabelTooLong);
  }
  const std::size_t minimum = keyring ? MIN_SEALED_LIMIT : MIN_PLAIN_LIMIT;
  if (limits.max_datagram < minimum || limits.max_frame < minimum) {
    drop_keyring(keyring);
    return std::unexpected(WireContextError::LimitsTooSmall);
  }
  // `new_keyring` builds no empty keyring; one put together by hand would
  // make every seal read a key id that is not there.
  if (keyring && keyring->keys.empty()) {
    std::abort();
  }
  WireContext context;
  context.label.assign(label.begin(), label.end());
  context.label_hash = blake3_prefix8(label);
  context.limits = limits;
  context.keyring = std::move(keyring);
  return context;
}

std::expected<void, EncodeError> seal_packet(const WireContext& context, PacketKind kind,
                                             std::span<const WireMessage> messages, const Nonce& nonce,
                                             ByteBuffer& out) {
  if (messages.empty()) {
    return std::unexpected(EncodeError::NoMessages);
  }
  // Checked and sized in one pass; a refusal of any message still comes
  // before the size is judged.
  std::size_t payload_len = varint_len(messages.size());
  for (const WireMessage& message : messages) {
    if (auto checked = check_message(message, context.limits.max_meta); !checked) {
      return checked;
    }
    payload_len += framed_size(message);
  }
  // Added rather than subtracted: a context built by hand with limits below
  // the overhead must refuse, not wrap around.
  if (payload_len + context.overhead() > context.limit(kind)) {
    return std::unexpected(EncodeError::PayloadTooLarge);
  }

  // Room for the whole packet, tag included, made once; the header and the
  // payload are then stored straight into it.
  const std::size_t start = out.size();
  const std::size_t packet_len = context.overhead() + payload_len;
  ByteWriter writer(append_room(out, packet_len));
  std::uint8_t* const packet = out.data() + start;
  writer.raw(PACKET_MAGIC);
  writer.u8(WIRE_VERSION);
  const std::uint8_t stream_flag = kind == PacketKind::Stream ? FLAG_STREAM : 0;

  if (!context.sealed()) {
    writer.u8(stream_flag);
    writer.raw(context.label_hash);
    write_payload(messages, writer);
    // The room was sized from `framed_size`; a writer that disagrees with it
    // is a bug that has already stored outside the room.
    if (writer.position() != packet + packet_len) std::abort();
    return {};
  }

  const Keyring& ring = *context.keyring;
  writer.u8(stream_flag | FLAG_SEALED);
  writer.u32(ring.key_ids.front());
  writer.raw(nonce);
  write_payload(messages, writer);
  if (writer.position() != packet + SEALED_HEADER_LEN + payload_len) std::abort();

  const AssociatedData associated({packet, SEALED_HEADER_LEN}, context.label);
  aead_seal_in_place({packet + SEALED_HEADER_LEN, payload_len},
                     std::span<std::uint8_t, TAG_LEN>(packet + SEALED_HEADER_LEN + payload_len, TAG_LEN),
                     associated.view(), std::span<const std::uint8_t, NONCE_LEN>(nonce), ring.keys.front());
  return {};
}

std::expected<PayloadView, WireError> open_packet(const WireContext& context, PacketKind kind,
                                                  MutableBytes packet) {
  const std::size_t len = packet.size();
  // The size limit comes first so that an oversized input costs nothing more.
  if (len > context.limit(kind)) {
    return std::unexpected(WireError{WireErrorCode::TooLarge});
  }
  if (len < FIXED_HEADER_LEN) {
    return std::unexpected(WireError{WireErrorCode::Truncated});
  }
  if (!std::equal(PACKET_MAGIC.begin(), PACKET_MAGIC.end(), packet.begin() + MAGIC_OFFSET)) {
    return std::unexpected(WireError{WireErrorCode::BadMagic});
  }
  if (packet[VERSION_OFFSET] != WIRE_VERSION) {
    return std::unexpected(WireError::unsupported_version(packet[VERSION_OFFSET]));
  }
  const std::uint8_t flags = packet[FLAGS_OFFSET];
  if (flags >= RESERVED_FLAGS_FLOOR) {
    return std::unexpected(WireError{WireErrorCode::ReservedFlags});
  }
  const bool stream_flag = (flags & FLAG_STREAM) != 0;
  if (stream_flag != (kind == PacketKind::Stream)) {
    return std::unexpected(WireError{WireErrorCode::KindMismatch});
  }
  const bool sealed_flag = (flags & FLAG_SEALED) != 0;

  if (!context.sealed()) {
    if (sealed_flag) {
      return std::unexpected(WireError{WireErrorCode::SealMismatch});
    }
    if (len < PLAIN_OVERHEAD) {
      return std::unexpected(WireError{WireErrorCode::Truncated});
    }
    if (!std::equal(context.label_hash.begin(), context.label_hash.end(), packet.begin() + LABEL_HASH_OFFSET)) {
      return std::unexpected(WireError{WireErrorCode::LabelMismatch});
    }
    return check_payload(packet.subspan(PLAIN_OVERHEAD), context.limits);
  }

  if (!sealed_flag) {
    return std::unexpected(WireError{WireErrorCode::SealMismatch});
  }
  if (len < SEALED_OVERHEAD) {
    return std::unexpected(WireError{WireErrorCode::Truncated});
  }
  const KeyId received_id = load_be<KeyId>(packet.data() + KEY_ID_OFFSET);
  const std::span<const std::uint8_t, NONCE_LEN> nonce(packet.data() + NONCE_OFFSET, NONCE_LEN);
  const MutableBytes text = packet.subspan(SEALED_HEADER_LEN, len - SEALED_OVERHEAD);
  const std::span<const std::uint8_t, TAG_LEN> tag(packet.data() + len - TAG_LEN, TAG_LEN);
  const AssociatedData associated(packet.first(SEALED_HEADER_LEN), context.label);

  const Keyring& ring = *context.keyring;
  bool id_matched = false;
  for (std::size_t i = 0; i < ring.key_ids.size(); ++i) {
    if (ring.key_ids[i] != received_id) {
      continue;
    }
    id_matched = true;
    // A failed attempt leaves the text as it was, so a later key with the
    // same id sees the same ciphertext.
    if (aead_open_in_place(text, tag, associated.view(), nonce, ring.keys[i])) {
      return check_payload(text, context.limits);
    }
  }
  if (id_matched) {
    return std::unexpected(WireError{WireErrorCode::AuthFailed});
  }
  // Spend the same cipher work as a wrong key would, so that the time taken
  // does not tell a prober which key ids are installed.
  (void)aead_open_in_place(text, tag, associated.view(), nonce, ring.unknown_id_key);
  return std::unexpected(WireError::unknown_key(received_id));
}

}  // namespace quorvel::proto
