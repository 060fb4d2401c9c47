/*
 * Tests the packet codec end to end: building a WireContext from a label, limits and an optional
 * keyring, sealing message batches with seal_packet, then opening them with open_packet and
 * walking the result with next_message. Fixed limits, a fixed nonce and keys filled from one byte
 * make sealed output deterministic, so expected bytes can be rebuilt directly with libsodium.
 * Tables of cases pin down which error each malformed input yields, the order the checks run in,
 * and that a refused call leaves both the output and the input buffer unchanged. Key rotation,
 * colliding key ids and allocation-free opening come last.
 */
#include "proto/packet.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "proto/hash.h"
#include "proto/message_codec.h"
#include "proto/test_heap_spy.h"

namespace quorvel::proto {
namespace {

using testing::HeapSpy;

// Datagram limit 200, frame limit 400, metadata limit 64: small enough that refusals and exact-fit
// packets are cheap to build.
constexpr PacketLimits SMALL{200, 400, 64};
// Large enough for a whole Batch, including its 100-byte user data and 40-byte metadata.
constexpr PacketLimits ROOMY{1400, 65536, 512};
constexpr std::string_view LABEL = "cluster";

// Every byte of the key is `fill`, so equal fills give equal keys and the same key id across
// separate contexts.
Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, KEY_LEN> bytes;
  bytes.fill(fill);
  return Key::from_bytes(bytes);
}

// Builds a fresh Key from the bytes of another, for rings that each need their own Key objects.
Key copy_of(const Key& key) { return Key::from_bytes(key.bytes()); }

// Asserts instead of returning an error, so only labels and limits the context accepts may be
// passed.
WireContext plain_context(const PacketLimits& limits = SMALL, std::string_view label = LABEL) {
  auto context = new_wire_context(as_bytes(label), limits, std::nullopt);
  assert(context.has_value());
  return std::move(*context);
}

WireContext sealed_context(std::vector<Key> keys, const PacketLimits& limits = SMALL,
                           std::string_view label = LABEL) {
  auto context = new_wire_context(as_bytes(label), limits, new_keyring(std::move(keys)));
  assert(context.has_value());
  return std::move(*context);
}

// A one-key ring: that key both seals and is the only one that opens.
WireContext sealed_context(std::uint8_t fill, const PacketLimits& limits = SMALL, std::string_view label = LABEL) {
  std::vector<Key> keys;
  keys.push_back(key_of(fill));
  return sealed_context(std::move(keys), limits, label);
}

// Fixed nonce bytes 0xa0, 0xa1, ... so two seals of the same input give identical bytes, which the
// layout test compares against.
Nonce test_nonce() {
  Nonce nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  return nonce;
}

// Records a failure without stopping if sealing is refused; the returned buffer is then empty.
ByteBuffer seal(const WireContext& context, PacketKind kind, std::span<const WireMessage> messages) {
  ByteBuffer out;
  const auto sealed = seal_packet(context, kind, messages, test_nonce(), out);
  EXPECT_TRUE(sealed.has_value());
  return out;
}

ByteBuffer seal_ack(const WireContext& context, PacketKind kind = PacketKind::Datagram, std::uint32_t seq = 7) {
  const WireMessage ack = Ack{seq};
  return seal(context, kind, {&ack, 1});
}

// Expects the view to hold exactly one message and returns its seq, or 0 if that message is
// missing or not an Ack. The walk advances the copy taken as the parameter.
std::uint32_t only_ack_seq(PayloadView view) {
  std::optional<WireMessage> message = next_message(view);
  EXPECT_TRUE(message.has_value());
  EXPECT_FALSE(next_message(view).has_value());
  if (!message || !std::holds_alternative<Ack>(*message)) return 0;
  return std::get<Ack>(*message).seq;
}

// The bare payload, count included, with no header, hash or tag: the reference both packet forms
// are compared against.
ByteBuffer payload_bytes(std::span<const WireMessage> messages) {
  ByteBuffer out;
  write_payload(messages, out);
  return out;
}

const SocketAddress ADDRESS_V4 = SocketAddress::v4({10, 0, 0, 1}, 7946);
const SocketAddress ADDRESS_V6 = SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7946);
const ByteBuffer META(40, 0x6d);

// Every record shares the same leading number, IPv4 address and last field; tests vary only the
// name, the metadata and the version range.
MemberRecord record_of(std::string_view name, Bytes meta = {}, std::uint8_t version_min = 1,
                       std::uint8_t version_max = 1) {
  return MemberRecord{3, name, ADDRESS_V4, meta, version_min, version_max, 1700000000000};
}

// One message of every kind.
struct Batch {
  // One entry carries metadata and an IPv4 address, the other none and an IPv6 address, so both
  // address forms and both metadata cases cross the wire.
  std::array<PushPullEntry, 2> entries{
      PushPullEntry{record_of("alpha", META), MemberState::Alive},
      PushPullEntry{MemberRecord{9, "beta", ADDRESS_V6, {}, 1, 1, 0}, MemberState::Left},
  };
  ByteBuffer data = ByteBuffer(100, 0x64);
  std::vector<WireMessage> messages{
      Ping{1, "target", "source", ADDRESS_V4},
      IndirectPing{2, "target", ADDRESS_V6, ADDRESS_V4, true},
      Ack{3},
      Nack{4},
      Alive{record_of("gamma", META)},
      Suspect{5, "delta", "gamma", 1700000000001},
      Dead{6, "delta", "delta", 0},
      PushPullState{true, std::span<const PushPullEntry>(entries)},
      UserSend{"to", 11, "from", 12, data},
      UserBroadcast{"origin", 13, 14, data},
  };
};

// Keyed contexts refuse limits below 51 and plaintext ones below 15; as MIN_SEALED_LIMIT and
// MIN_PLAIN_LIMIT are overhead plus 3, this fixes the sealed overhead at 48 and the plaintext
// overhead at 12. The datagram and frame limits are each checked on their own.
TEST(WireContext, LabelAndLimits) {
  struct Case {
    const char* name;
    std::size_t label_len;
    bool keyed;
    std::size_t max_datagram;
    std::size_t max_frame;
    std::optional<WireContextError> refusal;
  };
  const Case cases[] = {
      {"label of 255", 255, true, 1400, 1400, std::nullopt},
      {"label of 256", 256, true, 1400, 1400, WireContextError::LabelTooLong},
      {"empty label", 0, false, 1400, 1400, std::nullopt},
      {"keyed, limits of 51", 8, true, 51, 51, std::nullopt},
      {"keyed, datagram limit 50", 8, true, 50, 51, WireContextError::LimitsTooSmall},
      {"keyed, frame limit 50", 8, true, 51, 50, WireContextError::LimitsTooSmall},
      {"plaintext, limits of 15", 8, false, 15, 15, std::nullopt},
      {"plaintext, datagram limit 14", 8, false, 14, 15, WireContextError::LimitsTooSmall},
      {"plaintext, frame limit 14", 8, false, 15, 14, WireContextError::LimitsTooSmall},
      {"label checked before limits", 256, false, 0, 0, WireContextError::LabelTooLong},
  };
  for (const Case& c : cases) {
    // A label of `label_len` copies of one letter; 255 is MAX_LABEL_LEN, the longest accepted.
    const std::string label(c.label_len, 'l');
    std::optional<Keyring> ring;
    if (c.keyed) {
      std::vector<Key> keys;
      keys.push_back(key_of(1));
      ring = new_keyring(std::move(keys));
    }
    // The metadata limit is 0 here, since construction checks only the label and the two packet
    // limits.
    const auto context = new_wire_context(as_bytes(label), {c.max_datagram, c.max_frame, 0}, std::move(ring));
    if (c.refusal) {
      EXPECT_EQ(context, std::unexpected(*c.refusal)) << c.name;
      continue;
    }
    ASSERT_TRUE(context.has_value()) << c.name;
    // On success the context holds its own copy of the label and the 8-byte hash prefix that
    // plaintext packets carry.
    EXPECT_EQ(as_text(context->label), label) << c.name;
    EXPECT_EQ(context->label_hash, blake3_prefix8(as_bytes(label))) << c.name;
    EXPECT_EQ(context->sealed(), c.keyed) << c.name;
  }
}

// Limits of 50 are one under the keyed minimum, so the context is refused while it holds a keyring
// of two keys.
TEST(WireContext, RefusedKeyringIsWiped) {
  std::vector<Key> keys;
  keys.push_back(key_of(1));
  keys.push_back(key_of(2));
  Keyring ring = new_keyring(std::move(keys));
  HeapSpy spy;
  // Watching the key buffers lets the spy report whether they were zeroed before being freed: the
  // two keys and unknown_id_key, three in all.
  spy.watch(ring.keys[0].bytes().data(), KEY_LEN);
  spy.watch(ring.keys[1].bytes().data(), KEY_LEN);
  spy.watch(ring.unknown_id_key.bytes().data(), KEY_LEN);
  EXPECT_FALSE(new_wire_context(as_bytes(LABEL), {50, 50, 0}, std::move(ring)).has_value());
  // All three watched buffers must be freed by the time the refusal returns, none of them with key
  // bytes still in it.
  EXPECT_EQ(spy.watched_freed(), 3u);
  EXPECT_EQ(spy.freed_unwiped(), 0u);
}

// Plaintext is four header bytes (two magic, version 1, flags), the 8-byte label hash, then the
// payload. Sealed is the same four bytes with FLAG_SEALED added, the key id big-endian, the nonce,
// then the ciphertext with its tag.
TEST(SealPacket, HeaderLayout) {
  const Batch batch;
  const ByteBuffer payload = payload_bytes(batch.messages);
  for (PacketKind kind : {PacketKind::Datagram, PacketKind::Stream}) {
    const std::uint8_t stream_flag = kind == PacketKind::Stream ? FLAG_STREAM : 0;
    const WireContext roomy_plain = plain_context(ROOMY);
    const ByteBuffer plain = seal(roomy_plain, kind, batch.messages);
    ByteBuffer expected{0x71, 0x76, 1, stream_flag};
    expected.insert(expected.end(), roomy_plain.label_hash.begin(), roomy_plain.label_hash.end());
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(plain, expected);

    // The sealed form is the library's own combined output over the payload,
    // with the header and the label as associated data.
    const WireContext roomy_sealed = sealed_context(5, ROOMY);
    const ByteBuffer sealed = seal(roomy_sealed, kind, batch.messages);
    const KeyId id = key_id(key_of(5));
    const Nonce nonce = test_nonce();
    ByteBuffer header{0x71,
                      0x76,
                      1,
                      static_cast<std::uint8_t>(stream_flag | FLAG_SEALED),
                      static_cast<std::uint8_t>(id >> 24),
                      static_cast<std::uint8_t>(id >> 16),
                      static_cast<std::uint8_t>(id >> 8),
                      static_cast<std::uint8_t>(id)};
    header.insert(header.end(), nonce.begin(), nonce.end());
    // The label itself, not its hash, follows the header in the associated data, so a packet
    // sealed under another label fails authentication.
    ByteBuffer associated = header;
    associated.insert(associated.end(), LABEL.begin(), LABEL.end());
    // Combined mode writes the ciphertext followed by the tag, so the buffer is the payload length
    // plus TAG_LEN.
    ByteBuffer cipher(payload.size() + TAG_LEN);
    crypto_aead_xchacha20poly1305_ietf_encrypt(cipher.data(), nullptr, payload.data(), payload.size(),
                                               associated.data(), associated.size(), nullptr, nonce.data(),
                                               key_of(5).bytes().data());
    expected = header;
    expected.insert(expected.end(), cipher.begin(), cipher.end());
    EXPECT_EQ(sealed, expected);
  }
}

// Sealing appends to a non-empty buffer, and decoding what was opened then writing it again must
// give back the exact payload bytes, in both modes and both kinds.
TEST(SealPacket, RoundTripAppendsToWhatIsThere) {
  const Batch batch;
  const ByteBuffer payload = payload_bytes(batch.messages);
  const ByteBuffer placeholder{0, 0, 0, 0};
  struct Case {
    const char* name;
    bool sealed;
    PacketKind kind;
  };
  const Case cases[] = {
      {"plaintext datagram", false, PacketKind::Datagram},
      {"plaintext stream", false, PacketKind::Stream},
      {"sealed datagram", true, PacketKind::Datagram},
      {"sealed stream", true, PacketKind::Stream},
  };
  for (const Case& c : cases) {
    const WireContext context = c.sealed ? sealed_context(5, ROOMY) : plain_context(ROOMY);
    // Four bytes already in the buffer show that sealing appends and never rewrites earlier
    // content.
    ByteBuffer out = placeholder;
    ASSERT_TRUE(seal_packet(context, c.kind, batch.messages, test_nonce(), out)) << c.name;
    EXPECT_TRUE(std::equal(placeholder.begin(), placeholder.end(), out.begin())) << c.name;
    // The packet adds exactly the overhead to the payload: 12 bytes in plaintext, 48 sealed.
    EXPECT_EQ(out.size(), placeholder.size() + context.overhead() + payload.size()) << c.name;

    // Only the packet's own bytes, after the placeholder, are opened and decrypted in place.
    const auto view = open_packet(context, c.kind, MutableBytes(out).subspan(placeholder.size()));
    ASSERT_TRUE(view.has_value()) << c.name << ": " << view.error().text();
    PayloadView walk = *view;
    std::vector<WireMessage> decoded;
    while (auto message = next_message(walk)) decoded.push_back(*message);
    // Writing what was read gives the bytes that were sent.
    EXPECT_EQ(payload_bytes(decoded), payload) << c.name;
  }
}

// Records are checked before the size: metadata against max_meta, then the version range (minimum
// at least 1, minimum not above maximum), message by message in order, entries of a push-pull
// state included; only then is the total compared with the limit.
TEST(SealPacket, Refusals) {
  const ByteBuffer over_meta(SMALL.max_meta + 1, 1);
  const ByteBuffer full_meta(SMALL.max_meta, 1);
  const ByteBuffer big_data(1000, 2);
  const std::array<PushPullEntry, 2> bad_meta_entries{PushPullEntry{record_of("a")},
                                                      PushPullEntry{record_of("b", over_meta)}};
  const std::array<PushPullEntry, 2> bad_version_entries{PushPullEntry{record_of("a")},
                                                         PushPullEntry{record_of("b", {}, 2, 1)}};
  // An encoded entry of length 1 whose state byte 9 does not parse.
  const ByteBuffer unparsable_entry{0x01, 0x09};
  struct Case {
    const char* name;
    std::vector<WireMessage> messages;
    std::optional<EncodeError> refusal;
  };
  // The unparsable encoded entry is accepted, as the check of encoded entries stops at the first
  // one that does not parse. In "records before size" a 1000-byte broadcast that alone is too
  // large still yields MetadataTooLarge from the later record.
  const Case cases[] = {
      {"no messages", {}, EncodeError::NoMessages},
      {"metadata of max_meta", {Alive{record_of("a", full_meta)}}, std::nullopt},
      {"metadata over max_meta", {Alive{record_of("a", over_meta)}}, EncodeError::MetadataTooLarge},
      {"versions 1..255", {Alive{record_of("a", {}, 1, 255)}}, std::nullopt},
      {"versions 0..1", {Alive{record_of("a", {}, 0, 1)}}, EncodeError::BadVersionRange},
      {"versions 2..1", {Alive{record_of("a", {}, 2, 1)}}, EncodeError::BadVersionRange},
      {"metadata before versions", {Alive{record_of("a", over_meta, 0, 1)}}, EncodeError::MetadataTooLarge},
      {"messages in order",
       {Alive{record_of("a", {}, 0, 1)}, Alive{record_of("b", over_meta)}},
       EncodeError::BadVersionRange},
      {"push-pull entry metadata",
       {PushPullState{false, std::span<const PushPullEntry>(bad_meta_entries)}},
       EncodeError::MetadataTooLarge},
      {"push-pull entry versions",
       {PushPullState{false, std::span<const PushPullEntry>(bad_version_entries)}},
       EncodeError::BadVersionRange},
      {"unparsable encoded entry ends the check",
       {PushPullState{false, EncodedPushPullEntries{unparsable_entry, 1, SMALL.max_meta}}},
       std::nullopt},
      {"records before size",
       {UserBroadcast{"o", 1, 1, big_data}, Alive{record_of("a", over_meta)}},
       EncodeError::MetadataTooLarge},
      {"too large", {UserBroadcast{"o", 1, 1, big_data}}, EncodeError::PayloadTooLarge},
  };
  // Every case runs in both modes, so these refusals do not depend on encryption.
  for (bool sealed : {false, true}) {
    const WireContext context = sealed ? sealed_context(5) : plain_context();
    for (const Case& c : cases) {
      // Starting from non-empty output shows that a refusal keeps the earlier bytes and adds none.
      ByteBuffer out{0xaa, 0xbb, 0xcc, 0xdd};
      const ByteBuffer before = out;
      const auto result = seal_packet(context, PacketKind::Datagram, c.messages, test_nonce(), out);
      if (c.refusal) {
        EXPECT_EQ(result, std::unexpected(*c.refusal)) << c.name << (sealed ? ", sealed" : ", plaintext");
        EXPECT_EQ(out, before) << c.name << (sealed ? ", sealed" : ", plaintext");
      } else {
        EXPECT_TRUE(result.has_value()) << c.name << (sealed ? ", sealed" : ", plaintext");
      }
    }
  }
}

// Push-pull entries read back from a packet stay in encoded form, and sealing them again checks
// their metadata against the limit of the context that seals, not the one that opened them: 100
// bytes fits ROOMY's 512 but not SMALL's 64.
TEST(SealPacket, DecodedPushPullEntriesAreCheckedAgainstTheSealingLimit) {
  const ByteBuffer meta(100, 1);
  const std::array<PushPullEntry, 1> entries{PushPullEntry{record_of("a", meta)}};
  const WireMessage state = PushPullState{true, std::span<const PushPullEntry>(entries)};
  const WireContext roomy = plain_context(ROOMY);
  ByteBuffer packet = seal(roomy, PacketKind::Stream, {&state, 1});
  auto view = open_packet(roomy, PacketKind::Stream, packet);
  ASSERT_TRUE(view.has_value());
  const std::optional<WireMessage> decoded = next_message(*view);
  ASSERT_TRUE(decoded.has_value());
  // Opening does not rebuild the entries as MemberRecords; they stay EncodedPushPullEntries.
  ASSERT_TRUE(std::holds_alternative<EncodedPushPullEntries>(std::get<PushPullState>(*decoded).entries));

  ByteBuffer out;
  EXPECT_TRUE(seal_packet(roomy, PacketKind::Stream, {&*decoded, 1}, test_nonce(), out));
  out.clear();
  EXPECT_EQ(seal_packet(plain_context(SMALL), PacketKind::Stream, {&*decoded, 1}, test_nonce(), out),
            std::unexpected(EncodeError::MetadataTooLarge));
  EXPECT_TRUE(out.empty());
}

// A broadcast whose payload, count included, is exactly `payload_len` bytes.
struct SizedBatch {
  ByteBuffer data;
  WireMessage message;
};

// Tries data lengths from 0 upward until one count byte plus the framed broadcast equals
// `payload_len`. If the framing skips over that size the test fails and an empty batch comes back.
SizedBatch batch_of_payload(std::size_t payload_len) {
  for (std::size_t len = 0; len < payload_len; ++len) {
    SizedBatch batch{ByteBuffer(len, 0x42), Ack{}};
    batch.message = UserBroadcast{"n", 1, 1, batch.data};
    // The 1 is the count of one message, which fits in a single byte.
    if (1 + framed_size(batch.message) == payload_len) return batch;
  }
  ADD_FAILURE() << "no broadcast fills " << payload_len << " bytes";
  return {};
}

// For SMALL, a plaintext datagram payload of 200 - 12 = 188 bytes seals to exactly 200 bytes and
// opens, while 189 is refused; sealed, the boundary is 200 - 48 = 152. Frames work the same with
// 400.
TEST(SealPacket, SizeLimitIsExact) {
  for (bool sealed : {false, true}) {
    for (PacketKind kind : {PacketKind::Datagram, PacketKind::Stream}) {
      const std::string name = std::string(sealed ? "sealed " : "plaintext ") +
                               (kind == PacketKind::Datagram ? "datagram" : "stream");
      const WireContext context = sealed ? sealed_context(5) : plain_context();
      const std::size_t limit = context.limit(kind);

      SizedBatch fits = batch_of_payload(limit - context.overhead());
      ByteBuffer out;
      ASSERT_TRUE(seal_packet(context, kind, {&fits.message, 1}, test_nonce(), out)) << name;
      EXPECT_EQ(out.size(), limit) << name;
      EXPECT_TRUE(open_packet(context, kind, out).has_value()) << name;

      SizedBatch over = batch_of_payload(limit - context.overhead() + 1);
      out.clear();
      EXPECT_EQ(seal_packet(context, kind, {&over.message, 1}, test_nonce(), out),
                std::unexpected(EncodeError::PayloadTooLarge))
          << name;
      EXPECT_TRUE(out.empty()) << name;
    }
  }
}

// Most cases break one check while the ones before it pass, so the error shows their order: size
// limit, length, magic, version, reserved flags, kind, sealed or not, header length, label or key,
// then payload or tag. "version 0 before flags" sets every flag bit yet must report the version.
TEST(OpenPacket, HeaderChecksInOrder) {
  const WireContext plain = plain_context();
  const WireContext sealed = sealed_context(5);
  const WireContext other_label = plain_context(SMALL, "other");
  const WireContext sealed_other_label = sealed_context(5, SMALL, "other");
  const WireContext sealed_other_key = sealed_context(6);

  auto with = [](ByteBuffer packet, std::size_t at, std::uint8_t value) {
    packet[at] = value;
    return packet;
  };
  auto flipped = [](ByteBuffer packet, std::size_t at) {
    packet[at] ^= 0x01;
    return packet;
  };
  // A plaintext header with the right label hash and nothing after it, so the count varint is
  // missing.
  ByteBuffer header_only{0x71, 0x76, 1, 0};
  header_only.insert(header_only.end(), plain.label_hash.begin(), plain.label_hash.end());
  ByteBuffer empty_count = header_only;
  empty_count.push_back(0x00);
  // A sealed header with key 5's id, zero-padded to exactly SEALED_OVERHEAD (48) bytes: zero
  // nonce, zero tag and no ciphertext, so the tag fails; one byte less is Truncated.
  ByteBuffer sealed_empty{0x71, 0x76, 1, FLAG_SEALED};
  const KeyId id5 = key_id(key_of(5));
  for (int shift = 24; shift >= 0; shift -= 8) sealed_empty.push_back(static_cast<std::uint8_t>(id5 >> shift));
  sealed_empty.resize(SEALED_OVERHEAD, 0);
  const ByteBuffer plain_datagram = seal_ack(plain);
  const ByteBuffer sealed_datagram = seal_ack(sealed);

  struct Case {
    const char* name;
    const WireContext& context;
    PacketKind kind;
    ByteBuffer packet;
    WireError error;
  };
  const Case cases[] = {
      {"over the datagram limit, garbage", plain, PacketKind::Datagram, ByteBuffer(SMALL.max_datagram + 1, 0xee),
       {WireErrorCode::TooLarge}},
      {"over the frame limit, garbage", sealed, PacketKind::Stream, ByteBuffer(SMALL.max_frame + 1, 0xee),
       {WireErrorCode::TooLarge}},
      {"three bytes", plain, PacketKind::Datagram, {0x71, 0x76, 1}, {WireErrorCode::Truncated}},
      {"bad magic", plain, PacketKind::Datagram, with(plain_datagram, 1, 0x77), {WireErrorCode::BadMagic}},
      {"version 2", plain, PacketKind::Datagram, with(plain_datagram, 2, 2), WireError::unsupported_version(2)},
      {"version 0 before flags", sealed, PacketKind::Datagram, with(with(sealed_datagram, 2, 0), 3, 0xff),
       WireError::unsupported_version(0)},
      {"reserved flag on a valid packet", plain, PacketKind::Datagram, with(plain_datagram, 3, 0x04),
       {WireErrorCode::ReservedFlags}},
      {"reserved flag on a sealed packet", sealed, PacketKind::Datagram, with(sealed_datagram, 3, 0x81),
       {WireErrorCode::ReservedFlags}},
      {"stream packet as datagram", plain, PacketKind::Datagram, seal_ack(plain, PacketKind::Stream),
       {WireErrorCode::KindMismatch}},
      {"datagram packet as stream", sealed, PacketKind::Stream, sealed_datagram, {WireErrorCode::KindMismatch}},
      {"sealed packet, plaintext context", plain, PacketKind::Datagram, sealed_datagram,
       {WireErrorCode::SealMismatch}},
      {"plaintext packet, sealed context", sealed, PacketKind::Datagram, plain_datagram,
       {WireErrorCode::SealMismatch}},
      {"four header bytes, plaintext", plain, PacketKind::Datagram, {0x71, 0x76, 1, 0}, {WireErrorCode::Truncated}},
      {"other cluster label", plain, PacketKind::Datagram, seal_ack(other_label), {WireErrorCode::LabelMismatch}},
      {"plaintext header only", plain, PacketKind::Datagram, header_only, {WireErrorCode::BadVarint}},
      {"plaintext count of zero", plain, PacketKind::Datagram, empty_count, {WireErrorCode::EmptyPayload}},
      {"sealed, 47 bytes", sealed, PacketKind::Datagram, ByteBuffer(sealed_empty.begin(), sealed_empty.end() - 1),
       {WireErrorCode::Truncated}},
      {"sealed, 48 bytes, forged tag", sealed, PacketKind::Datagram, sealed_empty, {WireErrorCode::AuthFailed}},
      {"ciphertext bit flipped", sealed, PacketKind::Datagram, flipped(sealed_datagram, SEALED_HEADER_LEN),
       {WireErrorCode::AuthFailed}},
      {"tag bit flipped", sealed, PacketKind::Datagram, flipped(sealed_datagram, sealed_datagram.size() - 1),
       {WireErrorCode::AuthFailed}},
      {"nonce bit flipped", sealed, PacketKind::Datagram, flipped(sealed_datagram, 8), {WireErrorCode::AuthFailed}},
      {"sealed under another cluster label", sealed, PacketKind::Datagram, seal_ack(sealed_other_label),
       {WireErrorCode::AuthFailed}},
      {"sealed under a key not installed", sealed, PacketKind::Datagram, seal_ack(sealed_other_key),
       WireError::unknown_key(key_id(key_of(6)))},
  };
  for (const Case& c : cases) {
    ByteBuffer packet = c.packet;
    const auto result = open_packet(c.context, c.kind, packet);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": got " << result.error().text();
    // Opening decrypts in place, so a refusal must not leave partly decrypted bytes in the
    // caller's buffer.
    EXPECT_EQ(packet, c.packet) << c.name << ": a refused packet must be left as it was";
  }
  EXPECT_EQ(WireError::unsupported_version(2).text(), "unsupported wire version 2");
}

// A plaintext packet padded to exactly the limit must open; the padding is a second message of
// unknown kind 42, which next_message does not return, since only the Ack comes back.
TEST(OpenPacket, ExactLimitOpens) {
  for (PacketKind kind : {PacketKind::Datagram, PacketKind::Stream}) {
    const WireContext context = plain_context();
    const std::size_t limit = context.limit(kind);
    // An Ack followed by a message of unknown kind 42 that pads the packet.
    ByteBuffer packet{0x71, 0x76, 1, static_cast<std::uint8_t>(kind == PacketKind::Stream ? FLAG_STREAM : 0)};
    packet.insert(packet.end(), context.label_hash.begin(), context.label_hash.end());
    // Header 12 bytes, count 1, the framed Ack 6, and the unknown message's kind byte plus a
    // two-byte varint length 3; what is left is its body. For the 200-byte datagram limit, pad =
    // 200 - 12 - 1 - 6 - 3 = 178, written as 0xb2 0x01.
    const std::size_t pad = limit - packet.size() - 1 - 6 - 3;
    // Count 2, then the Ack framed in six bytes ending in seq 9 as four big-endian bytes, then
    // kind 42 and its length as a varint, low seven bits first with the continuation bit set.
    packet.insert(packet.end(), {2, 3, 4, 0, 0, 0, 9, 42, static_cast<std::uint8_t>(0x80 | (pad & 0x7f)),
                                 static_cast<std::uint8_t>(pad >> 7)});
    packet.resize(limit, 0);
    ASSERT_EQ(packet.size(), limit);
    const auto view = open_packet(context, kind, packet);
    ASSERT_TRUE(view.has_value()) << view.error().text();
    EXPECT_EQ(only_ack_seq(*view), 9u);
  }
}

// Installing a key lets it open without changing the sealing key; using it moves sealing to it
// while the old key still opens; removing the old key makes its packets unknown_key again.
TEST(OpenPacket, RotationKeepsEveryInstalledKeyOpening) {
  WireContext node = sealed_context(1);
  const WireContext peer_on_2 = sealed_context(2);
  const WireContext peer_on_1 = sealed_context(1);

  ByteBuffer from_2 = seal_ack(peer_on_2, PacketKind::Datagram, 20);
  EXPECT_EQ(open_packet(node, PacketKind::Datagram, from_2),
            std::unexpected(WireError::unknown_key(key_id(key_of(2)))));

  ASSERT_TRUE(keyring_install(node, key_of(2)));
  from_2 = seal_ack(peer_on_2, PacketKind::Datagram, 21);
  auto view = open_packet(node, PacketKind::Datagram, from_2);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(only_ack_seq(*view), 21u);
  // Installing does not change the key that seals.
  ByteBuffer ours = seal_ack(node, PacketKind::Datagram, 22);
  view = open_packet(peer_on_1, PacketKind::Datagram, ours);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(only_ack_seq(*view), 22u);

  ASSERT_TRUE(keyring_use(node, key_of(2)));
  ours = seal_ack(node, PacketKind::Datagram, 23);
  view = open_packet(peer_on_2, PacketKind::Datagram, ours);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(only_ack_seq(*view), 23u);
  ByteBuffer from_1 = seal_ack(peer_on_1, PacketKind::Datagram, 24);
  view = open_packet(node, PacketKind::Datagram, from_1);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(only_ack_seq(*view), 24u);

  ASSERT_TRUE(keyring_remove(node, key_of(1)));
  from_1 = seal_ack(peer_on_1, PacketKind::Datagram, 25);
  EXPECT_EQ(open_packet(node, PacketKind::Datagram, from_1),
            std::unexpected(WireError::unknown_key(key_id(key_of(1)))));
}

// The error text must print the id with its leading zero digit. A key whose id has its top four
// bits clear is searched for, then its packet is opened in a context holding only the next fill's
// key, so the id is unknown.
TEST(OpenPacket, UnknownKeyTextShowsLeadingZeros) {
  // About one key in sixteen has an id below 2^28.
  std::uint8_t fill = 0;
  while (key_id(key_of(fill)) >= (1u << 28)) ++fill;
  const KeyId id = key_id(key_of(fill));
  ByteBuffer packet = seal_ack(sealed_context(fill));
  const auto result = open_packet(sealed_context(fill + 1), PacketKind::Datagram, packet);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), WireError::unknown_key(id));
  // The expected text puts a literal 0 in front of all but the first character of key_id_text(id).
  EXPECT_EQ(result.error().text(), "no key with id 0" + key_id_text(id).substr(1));
}

// Two different keys with the same key id, found by brute force over keys
// made from a counter: a 32-bit collision takes some 2^16 to 2^17 tries.
class SharedKeyId : public ::testing::Test {
 protected:
  // Stores the first two counters whose keys share an id; if none collide within 2^22 counters
  // both stay 0 and SetUp fails every test of the suite.
  static void SetUpTestSuite() {
    std::unordered_map<KeyId, std::uint64_t> seen;
    seen.reserve(1 << 18);
    for (std::uint64_t counter = 0; counter < (1u << 22); ++counter) {
      const auto [at, inserted] = seen.emplace(key_id(counter_key(counter)), counter);
      if (!inserted) {
        first_ = at->second;
        second_ = counter;
        return;
      }
    }
  }

  // The counter's bytes, in host order, fill the start of the key and the rest stays zero, so
  // distinct counters give distinct keys.
  static Key counter_key(std::uint64_t counter) {
    std::array<std::uint8_t, KEY_LEN> bytes{};
    std::memcpy(bytes.data(), &counter, sizeof counter);
    return Key::from_bytes(bytes);
  }

  static Key first() { return counter_key(first_); }
  static Key second() { return counter_key(second_); }

  // Guards against a failed search and checks the pair really shares an id while differing as
  // keys.
  void SetUp() override {
    ASSERT_NE(first_, second_) << "no two keys with one id were found";
    ASSERT_EQ(key_id(first()), key_id(second()));
    ASSERT_FALSE(same_key(first(), second()));
  }

  // Each context gets its own copies, since the vector of keys is moved into its ring.
  static WireContext ring_of(std::initializer_list<const Key*> keys) {
    std::vector<Key> copies;
    for (const Key* key : keys) copies.push_back(copy_of(*key));
    return sealed_context(std::move(copies));
  }

  static inline std::uint64_t first_ = 0;
  static inline std::uint64_t second_ = 0;
};

// With two keys under one id, opening must try each until one authenticates: from_b needs the
// second key after the first fails, while from_a opens on the first.
TEST_F(SharedKeyId, EveryKeyWithTheIdIsTried) {
  const Key a = first();
  const Key b = second();
  const WireContext both = ring_of({&a, &b});

  ByteBuffer from_b = seal_ack(ring_of({&b}), PacketKind::Datagram, 31);
  // The first key fails on these bytes; the second still sees them intact.
  auto view = open_packet(both, PacketKind::Datagram, from_b);
  ASSERT_TRUE(view.has_value()) << view.error().text();
  EXPECT_EQ(only_ack_seq(*view), 31u);

  ByteBuffer from_a = seal_ack(ring_of({&a}), PacketKind::Datagram, 32);
  view = open_packet(both, PacketKind::Datagram, from_a);
  ASSERT_TRUE(view.has_value()) << view.error().text();
  EXPECT_EQ(only_ack_seq(*view), 32u);
}

// A matching id whose keys all fail is reported as AuthFailed, not unknown_key, and the packet
// bytes come back unchanged.
TEST_F(SharedKeyId, MatchingIdWithoutTheKeyIsAuthFailed) {
  const Key a = first();
  const Key b = second();
  const ByteBuffer from_b = seal_ack(ring_of({&b}));
  ByteBuffer packet = from_b;
  EXPECT_EQ(open_packet(ring_of({&a}), PacketKind::Datagram, packet),
            std::unexpected(WireError{WireErrorCode::AuthFailed}));
  EXPECT_EQ(packet, from_b);
}

// Opening and walking every message and push-pull entry makes no heap allocation, whether the
// packet opens or is refused for an unknown key or a forged tag.
TEST(OpenPacket, OpeningAndWalkingDoNotAllocate) {
  const Batch batch;
  const WireContext sealed = sealed_context(5, ROOMY);
  const WireContext plain = plain_context(ROOMY);
  const WireContext sealed_other_key = sealed_context(6, ROOMY);
  ByteBuffer other_key = seal(sealed_other_key, PacketKind::Stream, batch.messages);
  ByteBuffer forged = seal(sealed, PacketKind::Stream, batch.messages);
  forged.back() ^= 1;
  struct Case {
    const char* name;
    const WireContext& context;
    ByteBuffer packet;
    bool opens;
  };
  // All packets are built before the spy starts, so only open_packet and the walk are counted.
  Case cases[] = {
      {"sealed", sealed, seal(sealed, PacketKind::Stream, batch.messages), true},
      {"plaintext", plain, seal(plain, PacketKind::Stream, batch.messages), true},
      {"unknown key", sealed, other_key, false},
      {"forged tag", sealed, forged, false},
  };
  for (Case& c : cases) {
    std::size_t messages = 0;
    std::size_t entries = 0;
    bool opened = false;
    std::size_t allocations = 0;
    {
      // The spy and the view live in this block, and the count is read before either is destroyed.
      HeapSpy spy;
      auto view = open_packet(c.context, PacketKind::Stream, c.packet);
      opened = view.has_value();
      if (opened) {
        while (auto message = next_message(*view)) {
          ++messages;
          if (auto* state = std::get_if<PushPullState>(&*message)) {
            PushPullEntries rest = state->entries;
            while (next_push_pull_entry(rest)) ++entries;
          }
        }
      }
      allocations = spy.allocations();
    }
    EXPECT_EQ(opened, c.opens) << c.name;
    EXPECT_EQ(allocations, 0u) << c.name;
    if (c.opens) {
      EXPECT_EQ(messages, batch.messages.size()) << c.name;
      EXPECT_EQ(entries, batch.entries.size()) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvel::proto
