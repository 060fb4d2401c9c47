/*
 * Exercises stream framing: FrameReader cutting packets out of arbitrarily split byte streams, its
 * length limits, sticky errors and buffer compaction. It also covers the order of checks in
 * precheck_frame_header for plaintext and keyed filters, frame_filter_of, and seal_stream_frame
 * end to end. Frames are built by hand with length_field and frame_of so that each byte's place is
 * known, and read_in_chunks drives a reader the way a stream task does: append one chunk, then
 * drain every complete frame. The last cases seal a real Ack with a test keyring and carry it
 * through reading, the pre-check and opening.
 */
#include "proto/stream_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/key.h"
#include "proto/keyring.h"
#include "proto/packet.h"
#include "proto/payload.h"

namespace quorvel::proto {
namespace {

// The 4-byte big-endian length that starts every frame; for example, 9 gives 00 00 00 09.
ByteBuffer length_field(std::uint32_t len) {
  return {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

// A frame announcing len bytes whose packet counts up from fill, wrapping at 256, so packets of
// different frames differ and a misplaced byte shows.
ByteBuffer frame_of(std::uint32_t len, std::uint8_t fill) {
  ByteBuffer frame = length_field(len);
  for (std::uint32_t i = 0; i < len; ++i) {
    frame.push_back(static_cast<std::uint8_t>(fill + i));
  }
  return frame;
}

// Strips the 4-byte length field, giving what next_frame should return for this frame.
ByteBuffer packet_of(const ByteBuffer& frame) { return ByteBuffer(frame.begin() + 4, frame.end()); }

ByteBuffer concat(const std::vector<ByteBuffer>& parts) {
  ByteBuffer all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Takes every complete frame; the error, if the reader failed.
std::optional<FrameError> drain(FrameReader& reader, std::vector<ByteBuffer>& frames) {
  // Stops at the first error or at the first incomplete frame; the frames taken before an error
  // stay in the list.
  while (true) {
    auto next = reader.next_frame();
    if (!next) {
      return next.error();
    }
    if (!*next) {
      return std::nullopt;
    }
    frames.push_back(std::move(**next));
  }
}

// Feeds `stream` cut at `cut_points`, draining after each chunk as a stream
// task does; the bytes left unread end up in `left`.
std::vector<ByteBuffer> read_in_chunks(const ByteBuffer& stream, std::size_t max_frame,
                                       const std::vector<std::size_t>& cut_points, ByteBuffer& left) {
  FrameReader reader(max_frame);
  std::vector<ByteBuffer> frames;
  std::size_t from = 0;
  bool failed = false;
  // Appends the bytes from the previous cut up to the new one, then drains; once any drain reports
  // an error, failed stays true.
  auto feed = [&](std::size_t to) {
    reader.append(Bytes(stream).subspan(from, to - from));
    from = to;
    failed = failed || drain(reader, frames).has_value();
  };
  for (std::size_t cut : cut_points) {
    feed(cut);
  }
  // The last chunk runs to the end of the stream; when a cut already sits there, this appends
  // nothing.
  feed(stream.size());
  EXPECT_FALSE(failed);
  // The copy holds whatever the last drain left unread.
  left.assign(reader.unread().begin(), reader.unread().end());
  return frames;
}

// Every way of cutting a stream of two frames and a stray length byte must give the same two
// packets and leave that byte unread.
TEST(FrameReader, EverySplitOfASmallStreamYieldsTheSameFrames) {
  const ByteBuffer a = frame_of(4, 0x10);
  const ByteBuffer b = frame_of(5, 0x20);
  const ByteBuffer partial{0};  // the start of a third length field
  // 8 + 9 + 1 = 18 bytes, so 17 gaps and 2^17 cut masks.
  const ByteBuffer stream = concat({a, b, partial});
  const std::vector<ByteBuffer> expected{packet_of(a), packet_of(b)};

  // Bit i of the mask cuts the stream after byte i.
  const std::size_t gaps = stream.size() - 1;
  for (std::uint32_t mask = 0; mask < (1u << gaps); ++mask) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < gaps; ++i) {
      if (mask & (1u << i)) {
        cuts.push_back(i + 1);
      }
    }
    ByteBuffer left;
    // max_frame is 5, so frame b sits exactly at the limit and must still be accepted.
    const auto frames = read_in_chunks(stream, 5, cuts, left);
    ASSERT_EQ(frames, expected) << "cut mask " << mask;
    ASSERT_EQ(left, partial) << "cut mask " << mask;
  }
}

// Longer frames of mixed sizes, so that consumed prefixes cross half of the
// buffer at many different points and the unread bytes get moved.
TEST(FrameReader, TwoCutsAndEvenChunksOfALongerStreamYieldTheSameFrames) {
  // Total 8 + 44 + 11 + 104 + 8 + 8 = 183 bytes; the 100-byte frame equals the max_frame used
  // below.
  const std::vector<ByteBuffer> parts{frame_of(4, 1), frame_of(40, 2), frame_of(7, 3), frame_of(100, 4),
                                      frame_of(4, 5), frame_of(4, 6)};
  const ByteBuffer stream = concat(parts);
  std::vector<ByteBuffer> expected;
  for (const auto& part : parts) {
    expected.push_back(packet_of(part));
  }

  // Every pair of cut points with i <= j; when j equals i the second chunk is empty, so single
  // cuts are covered too.
  for (std::size_t i = 1; i < stream.size(); ++i) {
    for (std::size_t j = i; j < stream.size(); ++j) {
      ByteBuffer left;
      ASSERT_EQ(read_in_chunks(stream, 100, {i, j}, left), expected) << "cuts at " << i << ", " << j;
      ASSERT_TRUE(left.empty());
    }
  }
  // Then even chunk sizes, from 1 byte up to the whole stream in one append.
  for (std::size_t size = 1; size <= stream.size(); ++size) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = size; at < stream.size(); at += size) {
      cuts.push_back(at);
    }
    ByteBuffer left;
    ASSERT_EQ(read_in_chunks(stream, 100, cuts, left), expected) << "chunks of " << size;
    ASSERT_TRUE(left.empty());
  }
}

// A frame's length is judged against MIN_FRAME_LEN (4 here: L = 4 passes, L = 3 fails) and
// max_frame as soon as the length field is in, however much of the packet has arrived.
TEST(FrameReader, AnnouncedLengthAgainstTheLimits) {
  constexpr std::size_t max_frame = 16;
  struct Case {
    const char* name;
    std::uint32_t len;
    std::size_t packet_bytes_in;  // how much of the packet has arrived
    std::optional<FrameError> error;
    bool complete;
  };
  // At the upper bound, 16 passes and 17 fails with none of its packet present, so an oversized
  // frame is refused before any of it is buffered; a valid frame with one byte missing is merely
  // incomplete.
  const Case cases[] = {
      {"L = max_frame", 16, 16, std::nullopt, true},
      {"L = max_frame, one byte missing", 16, 15, std::nullopt, false},
      {"L = max_frame + 1, nothing of the packet yet", 17, 0, FrameError::TooLarge, false},
      {"largest u32", 0xFFFFFFFF, 0, FrameError::TooLarge, false},
      {"L = 4", 4, 4, std::nullopt, true},
      {"L = 3", 3, 3, FrameError::TooShort, false},
      {"L = 0", 0, 0, FrameError::TooShort, false},
  };
  for (const Case& c : cases) {
    ByteBuffer bytes = length_field(c.len);
    // The packet bytes present after the length field are filled with 0x40.
    bytes.resize(4 + c.packet_bytes_in, 0x40);

    FrameReader reader(max_frame);
    reader.append(bytes);
    const auto next = reader.next_frame();
    if (c.error) {
      ASSERT_FALSE(next) << c.name;
      EXPECT_EQ(next.error(), *c.error) << c.name;
      // The failure is also kept by the reader, not only returned.
      EXPECT_EQ(reader.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(next) << c.name;
      ASSERT_EQ(next->has_value(), c.complete) << c.name;
      if (c.complete) {
        EXPECT_EQ(**next, ByteBuffer(bytes.begin() + 4, bytes.end())) << c.name;
        EXPECT_TRUE(reader.unread().empty()) << c.name;
      }
    }
  }
}

// Once a frame is refused, the reader frees its buffer, ignores new bytes, and every later call
// returns the same error.
TEST(FrameReader, ErrorIsStickyAndReleasesTheBuffer) {
  struct Case {
    const char* name;
    ByteBuffer bad_frame;
    FrameError error;
  };
  const Case cases[] = {
      {"too large", frame_of(9, 0), FrameError::TooLarge},
      {"too short", frame_of(3, 0), FrameError::TooShort},
  };
  for (const Case& c : cases) {
    // max_frame 8 makes the 9-byte frame too large, while 4 stays the shortest frame accepted.
    FrameReader reader(8);
    // A good frame first, so that the error is met with bytes buffered.
    reader.append(concat({frame_of(4, 1), c.bad_frame, frame_of(4, 2)}));
    std::vector<ByteBuffer> frames;
    // Only the good frame before the bad one comes out; the good frame after it is never
    // delivered.
    EXPECT_EQ(drain(reader, frames), c.error) << c.name;
    EXPECT_EQ(frames.size(), 1u) << c.name;
    // Capacity 0 shows the buffer was released, not merely cleared.
    EXPECT_EQ(reader.capacity(), 0u) << c.name;
    EXPECT_TRUE(reader.unread().empty()) << c.name;

    // Two more rounds of appending and draining: the bytes are dropped, the error repeats, and no
    // memory is taken again.
    for (int round = 0; round < 2; ++round) {
      reader.append(frame_of(4, 3));
      EXPECT_EQ(drain(reader, frames), c.error) << c.name;
      EXPECT_EQ(frames.size(), 1u) << c.name;
      EXPECT_EQ(reader.capacity(), 0u) << c.name;
    }
  }
}

TEST(FrameReader, CompactionKeepsCapacityAndMovesOnlyPastHalf) {
  FrameReader reader(64);
  // 8 + 24 bytes: after the first frame 8 of 32 bytes are consumed, less
  // than half, so the second frame stays where it is.
  reader.append(concat({frame_of(4, 1), frame_of(20, 2)}));
  // front and capacity are recorded so that the later steps can show where the unread bytes sit
  // and that the vector never reallocated.
  const std::uint8_t* front = reader.unread().data();
  const std::size_t capacity = reader.capacity();

  ASSERT_TRUE(reader.next_frame().value().has_value());
  EXPECT_EQ(reader.unread().data(), front + 8);
  EXPECT_EQ(reader.unread().size(), 24u);

  // Taking the last buffered frame empties the buffer without freeing it.
  ASSERT_TRUE(reader.next_frame().value().has_value());
  EXPECT_TRUE(reader.unread().empty());
  EXPECT_EQ(reader.capacity(), capacity);

  // 8 + 8 + 3 bytes: the second frame brings the offset to 16 of 19, past
  // half, so the 3 unread bytes move to the front.
  reader.append(concat({frame_of(4, 3), frame_of(4, 4), ByteBuffer{0, 0, 0}}));
  // The 19 bytes fit in the capacity kept from the first append, so the vector does not reallocate
  // and the data starts at front again.
  ASSERT_EQ(reader.capacity(), capacity);
  ASSERT_EQ(reader.unread().data(), front);
  // After the first of these frames, 8 bytes are consumed and 11 remain: 8 < 11, so nothing moves
  // yet.
  ASSERT_TRUE(reader.next_frame().value().has_value());
  EXPECT_EQ(reader.unread().data(), front + 8);
  // Now 16 bytes are consumed against 3 remaining; 16 >= 3, so the 3 bytes are copied to the
  // front.
  ASSERT_TRUE(reader.next_frame().value().has_value());
  EXPECT_EQ(reader.unread().data(), front);
  EXPECT_EQ(reader.unread().size(), 3u);
  EXPECT_EQ(reader.capacity(), capacity);

  // Exactly half consumed (8 of 16 with the rest pending) also moves.
  FrameReader half(64);
  half.append(concat({frame_of(4, 5), ByteBuffer{0, 0, 0, 9, 1, 2, 3, 4}}));
  const std::uint8_t* half_front = half.unread().data();
  ASSERT_TRUE(half.next_frame().value().has_value());
  EXPECT_EQ(half.unread().data(), half_front);
  EXPECT_EQ(half.unread().size(), 8u);
  // The moved bytes announce a 9-byte packet but hold only 4 bytes of it, so the result is a value
  // without a frame.
  EXPECT_FALSE(half.next_frame().value().has_value());
}

// The filter's label tag in these cases; the "other cluster" row differs from it only in its last
// byte.
constexpr std::array<std::uint8_t, 4> LABEL_TAG{0xA1, 0xB2, 0xC3, 0xD4};

// Builds the 8 bytes the pre-check reads: two magic bytes, version, flags, then four bytes of
// label tag or key id; the defaults give a current, well-formed header.
ByteBuffer header(std::uint8_t flags, std::array<std::uint8_t, 4> tail, std::uint8_t version = WIRE_VERSION,
                  std::array<std::uint8_t, 2> magic = PACKET_MAGIC) {
  return {magic[0], magic[1], version, flags, tail[0], tail[1], tail[2], tail[3]};
}

// Big-endian bytes of a key id, in the order the header carries them.
std::array<std::uint8_t, 4> id_bytes(KeyId id) {
  return {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

struct PrecheckCase {
  const char* name;
  ByteBuffer bytes;
  PacketKind kind;
  std::optional<WireError> error;
};

// In the success branch, the streamed message that calls error() is evaluated only when the
// assertion fails, that is, when an error is present.
void run_precheck_cases(const FrameFilter& filter, std::span<const PrecheckCase> cases) {
  for (const PrecheckCase& c : cases) {
    const auto result = precheck_frame_header(filter, c.kind, c.bytes);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
    }
  }
}

// With no key ids, the filter accepts only unsealed packets whose label tag matches.
TEST(PrecheckFrameHeader, PlaintextFilter) {
  const FrameFilter filter{std::nullopt, LABEL_TAG};
  const auto stream = PacketKind::Stream;
  ByteBuffer seven = header(FLAG_STREAM, LABEL_TAG);
  seven.pop_back();
  ByteBuffer longer = header(FLAG_STREAM, LABEL_TAG);
  longer.insert(longer.end(), {0xEE, 0xEE, 0xEE, 0xEE});
  // Row order traces the check order: length, magic, version, reserved flags, kind, seal, then
  // label. "version 0 before reserved flags" sets flags 0xFF and still reports the version. "kind
  // before seal" sends FLAG_SEALED without FLAG_STREAM on a stream and gets KindMismatch rather
  // than SealMismatch.
  const PrecheckCase cases[] = {
      {"empty", {}, stream, WireError{WireErrorCode::Truncated}},
      {"7 bytes", seven, stream, WireError{WireErrorCode::Truncated}},
      {"bad magic", header(FLAG_STREAM, LABEL_TAG, 1, {0x71, 0x77}), stream, WireError{WireErrorCode::BadMagic}},
      {"bad magic before bad version", header(0xFF, LABEL_TAG, 9, {0x76, 0x71}), stream,
       WireError{WireErrorCode::BadMagic}},
      {"version 2", header(FLAG_STREAM, LABEL_TAG, 2), stream, WireError::unsupported_version(2)},
      {"version 0 before reserved flags", header(0xFF, LABEL_TAG, 0), stream, WireError::unsupported_version(0)},
      {"flag 0x04", header(0x04 | FLAG_STREAM, LABEL_TAG), stream, WireError{WireErrorCode::ReservedFlags}},
      {"flag 0x80", header(0x80 | FLAG_STREAM, LABEL_TAG), stream, WireError{WireErrorCode::ReservedFlags}},
      {"datagram packet on a stream", header(0, LABEL_TAG), stream, WireError{WireErrorCode::KindMismatch}},
      {"stream packet as a datagram", header(FLAG_STREAM, LABEL_TAG), PacketKind::Datagram,
       WireError{WireErrorCode::KindMismatch}},
      {"kind before seal", header(FLAG_SEALED, LABEL_TAG), stream, WireError{WireErrorCode::KindMismatch}},
      {"sealed packet", header(FLAG_STREAM | FLAG_SEALED, LABEL_TAG), stream,
       WireError{WireErrorCode::SealMismatch}},
      {"other cluster", header(FLAG_STREAM, {0xA1, 0xB2, 0xC3, 0xD5}), stream,
       WireError{WireErrorCode::LabelMismatch}},
      {"this cluster", header(FLAG_STREAM, LABEL_TAG), stream, std::nullopt},
      {"only the first 8 bytes count", longer, stream, std::nullopt},
      {"datagram of this cluster", header(0, LABEL_TAG), PacketKind::Datagram, std::nullopt},
  };
  run_precheck_cases(filter, cases);
}

// With key ids, the filter accepts only sealed packets whose key id is installed; the label tag is
// not compared on this path.
TEST(PrecheckFrameHeader, SealedFilter) {
  const FrameFilter filter{std::vector<KeyId>{0x0000BEEF, 0xDEADBEEF}, LABEL_TAG};
  const auto stream = PacketKind::Stream;
  const auto sealed = FLAG_STREAM | FLAG_SEALED;
  // The "byte order matters" row sends the bytes of 0x0000BEEF reversed; it is refused, so the id
  // is read big-endian.
  const PrecheckCase cases[] = {
      {"plaintext packet", header(FLAG_STREAM, LABEL_TAG), stream, WireError{WireErrorCode::SealMismatch}},
      {"kind before seal", header(FLAG_SEALED, id_bytes(0xDEADBEEF)), stream,
       WireError{WireErrorCode::KindMismatch}},
      {"reserved flags before seal", header(0x04 | FLAG_STREAM, id_bytes(0xDEADBEEF)), stream,
       WireError{WireErrorCode::ReservedFlags}},
      {"key in use", header(sealed, id_bytes(0x0000BEEF)), stream, std::nullopt},
      {"other installed key", header(sealed, id_bytes(0xDEADBEEF)), stream, std::nullopt},
      {"unknown key", header(sealed, id_bytes(0x0000BEEE)), stream, WireError::unknown_key(0x0000BEEE)},
      {"byte order matters", header(sealed, id_bytes(0xEFBE0000)), stream, WireError::unknown_key(0xEFBE0000)},
  };
  run_precheck_cases(filter, cases);
}

// The id search runs over blocks of 16 and then a tail: every position in
// every shape of list must be found, and nothing else.
TEST(PrecheckFrameHeader, KeyIdSearchFindsEveryPositionInBlocksAndTail) {
  // The counts cover no ids, a tail only, exactly one block of 16, a block and a tail, two blocks,
  // and two blocks with an 8-id tail.
  for (std::size_t count : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 40u}) {
    std::vector<KeyId> ids;
    for (std::size_t i = 0; i < count; ++i) {
      // The ids are distinct, each with a nonzero top byte; for example, i = 2 gives 0x03000000 +
      // 14 = 0x0300000E. The missing id below has top byte 0, so it matches none of them.
      ids.push_back(static_cast<KeyId>(0x01000000u * (i + 1) + i * 7));
    }
    const FrameFilter filter{ids, LABEL_TAG};
    for (std::size_t i = 0; i < count; ++i) {
      const auto result =
          precheck_frame_header(filter, PacketKind::Stream, header(FLAG_STREAM | FLAG_SEALED, id_bytes(ids[i])));
      EXPECT_TRUE(result) << count << " ids, position " << i;
    }
    const KeyId missing = 0x00ABCDEF;
    EXPECT_EQ(precheck_frame_header(filter, PacketKind::Stream,
                                    header(FLAG_STREAM | FLAG_SEALED, id_bytes(missing))),
              std::unexpected(WireError::unknown_key(missing)))
        << count << " ids";
  }
}

// A key whose bytes count up from seed; seeds 1 and 2 give two different keys.
Key test_key(std::uint8_t seed) {
  std::array<std::uint8_t, KEY_LEN> bytes{};
  for (std::size_t i = 0; i < KEY_LEN; ++i) {
    bytes[i] = static_cast<std::uint8_t>(seed + i);
  }
  return Key::from_bytes(bytes);
}

// A wire context labelled "frames", optionally with a keyring of two keys; the cases below read
// its limits, keyring and label hash.
WireContext test_context(bool keyed) {
  std::optional<Keyring> ring;
  if (keyed) {
    std::vector<Key> keys;
    keys.push_back(test_key(1));
    keys.push_back(test_key(2));
    ring = new_keyring(std::move(keys)).value();
  }
  auto context = new_wire_context(as_bytes("frames"), PacketLimits{1400, 256, 64}, std::move(ring));
  EXPECT_TRUE(context);
  return std::move(*context);
}

// The filter mirrors its context: key ids in keyring order when keyed, none when not, and the
// first four label-hash bytes either way.
TEST(FrameFilterOf, CopiesKeyIdsInOrderAndTheLabelTag) {
  const WireContext keyed = test_context(true);
  const FrameFilter sealed = frame_filter_of(keyed);
  ASSERT_TRUE(sealed.key_ids);
  EXPECT_EQ(*sealed.key_ids, (std::vector<KeyId>{key_id(keyed.keyring->keys[0]), key_id(keyed.keyring->keys[1])}));
  EXPECT_TRUE(std::equal(sealed.label_tag.begin(), sealed.label_tag.end(), keyed.label_hash.begin()));

  const FrameFilter plain = frame_filter_of(test_context(false));
  EXPECT_FALSE(plain.key_ids);
  // Both contexts use the same label, so their tags must match.
  EXPECT_EQ(plain.label_tag, sealed.label_tag);
}

// A sealed frame must pass every later stage, for both plaintext and keyed contexts: the reader,
// the pre-check on its first 8 bytes, and opening.
TEST(SealStreamFrame, WritesAFrameThatReadsPrechecksAndOpens) {
  const Nonce nonce{1, 2, 3};
  const WireMessage ack = Ack{77};
  for (bool keyed : {false, true}) {
    const WireContext context = test_context(keyed);
    // Whatever the caller already holds stays in front of the frame.
    ByteBuffer out{0xAA, 0xBB};
    ASSERT_TRUE(seal_stream_frame(context, std::span(&ack, 1), nonce, out)) << "keyed " << keyed;
    ASSERT_EQ(out[0], 0xAA);
    ASSERT_EQ(out[1], 0xBB);

    FrameReader reader(context.limits.max_frame);
    reader.append(Bytes(out).subspan(2));
    auto next = reader.next_frame();
    ASSERT_TRUE(next && *next) << "keyed " << keyed;
    ByteBuffer packet = std::move(**next);
    // The two bytes held before the frame plus the 4-byte length field make 6; the packet is the
    // rest.
    EXPECT_EQ(packet.size(), out.size() - 6);
    EXPECT_TRUE(reader.unread().empty());

    const auto pre = precheck_frame_header(frame_filter_of(context), PacketKind::Stream, Bytes(packet).first(8));
    EXPECT_TRUE(pre) << "keyed " << keyed;
    auto view = open_packet(context, PacketKind::Stream, packet);
    ASSERT_TRUE(view) << "keyed " << keyed << ": " << view.error().text();
    const auto message = next_message(*view);
    ASSERT_TRUE(message && std::holds_alternative<Ack>(*message));
    EXPECT_EQ(std::get<Ack>(*message).seq, 77u);
  }
}

// Refusing an empty batch, or a message carrying 300 payload bytes, must leave out exactly as it
// was, with the caller's three bytes untouched.
TEST(SealStreamFrame, RefusalLeavesTheOutputAsItWas) {
  const Nonce nonce{};
  const ByteBuffer big(300, 0x5A);
  const WireMessage too_large = UserSend{"b", 0, "a", 0, big};
  for (bool keyed : {false, true}) {
    const WireContext context = test_context(keyed);
    const ByteBuffer before{1, 2, 3};
    ByteBuffer out = before;
    EXPECT_FALSE(seal_stream_frame(context, {}, nonce, out)) << "no messages, keyed " << keyed;
    EXPECT_EQ(out, before);
    EXPECT_FALSE(seal_stream_frame(context, std::span(&too_large, 1), nonce, out)) << "too large, keyed " << keyed;
    EXPECT_EQ(out, before);
  }
}

}  // namespace
}  // namespace quorvel::proto
