/*
 * Tests the two-pass payload reader and the writer together: each way `check_payload` refuses
 * input and which error wins when several apply, how unknown kinds are counted but never yielded,
 * that packet limits reach the message decoder, and that walked messages point into the payload
 * bytes. Writer output is read back through `check_payload` and `next_message`, at varint length
 * boundaries and in seeded random batches.
 */
#include "proto/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "proto/testing/codec_testing.h"
#include "proto/message_codec.h"

namespace quorvel::proto {
namespace {

using testing::hex;
using testing::ipv4;
using testing::same_message;
using testing::Wire;

// The third field is `max_meta`; LimitsReachTheDecoder relies on it being 64.
const PacketLimits LIMITS{1400, 65536, 64};

// One message as it sits in a payload: kind byte, body length, body.
Wire& framed(Wire& wire, std::uint8_t kind, const ByteBuffer& body) {
  // Kind byte, varint body length, then the body, the layout `read_framed` takes apart.
  return wire.u8(kind).varint(static_cast<std::uint32_t>(body.size())).raw(body);
}

// An Ack or Nack body is just its sequence number as a 4-byte big-endian u32.
ByteBuffer ack_body(std::uint32_t seq) { return Wire().u32(seq).bytes; }

TEST(CheckPayload, RefusalsInOrder) {
  struct Case {
    const char* name;
    ByteBuffer payload;
    WireErrorCode want;
  };
  const ByteBuffer ack = ack_body(1);
  // Cases run from the count inward: count errors come before any message is read, framing errors
  // before body decoding, and a body error wins over trailing bytes. In "count 3 with 5 bytes", 5
  // / 2 = 2 framed messages at most fit, fewer than 3, so LengthOverrun comes before any message
  // is read.
  const Case cases[] = {
      {"empty payload: no count", {}, WireErrorCode::BadVarint},
      {"malformed count", {0x80, 0x00, 3, 0}, WireErrorCode::BadVarint},
      {"count 0", {0x00}, WireErrorCode::EmptyPayload},
      {"count 0 with bytes after", {0x00, 3, 0}, WireErrorCode::EmptyPayload},
      {"count 3 with 5 bytes", {3, 3, 0, 3, 0, 3}, WireErrorCode::LengthOverrun},
      {"count beyond the input is refused before reading messages", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF},
       WireErrorCode::LengthOverrun},
      {"second message has no byte left", framed(Wire().varint(2), 3, Wire().u32(1).fill(1).bytes).bytes,
       WireErrorCode::Truncated},
      {"second message is a lone kind byte", framed(Wire().varint(2), 3, Wire().u32(1).bytes).u8(3).bytes,
       WireErrorCode::BadVarint},
      {"malformed body length", Wire().varint(1).u8(3).raw({0x80, 0x00}).bytes, WireErrorCode::BadVarint},
      {"body length beyond input", Wire().varint(1).u8(3).varint(5).u32(1).bytes, WireErrorCode::LengthOverrun},
      {"decode error ends the check", Wire().varint(1).u8(3).varint(3).raw({1, 2, 3}).bytes,
       WireErrorCode::Truncated},
      {"decode error after an unknown kind", framed(Wire().varint(2).u8(42).varint(0), 4, {1}).bytes,
       WireErrorCode::Truncated},
      {"decode error wins over trailing bytes", Wire().varint(1).u8(3).varint(3).raw({1, 2, 3}).fill(4).bytes,
       WireErrorCode::Truncated},
      {"trailing bytes", framed(Wire().varint(1), 3, ack).u8(0).bytes, WireErrorCode::TrailingBytes},
      {"trailing bytes after unknown kinds", Wire().varint(1).u8(0).varint(1).u8(9).u8(9).bytes,
       WireErrorCode::TrailingBytes},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> exact(c.payload.begin(), c.payload.end());
    const auto got = check_payload(exact, LIMITS);
    ASSERT_FALSE(got.has_value()) << c.name << " [" << hex(c.payload) << "] was accepted";
    EXPECT_EQ(got.error().code, c.want) << c.name << " [" << hex(c.payload) << "]: " << got.error().text();
  }
}

// Kinds 0, 42 and 255 are unknown here; 3 decodes as Ack and 4 as Nack, judging by the expected
// messages.
TEST(CheckPayload, MessagesOfUnknownKindAreSkipped) {
  Wire wire;
  wire.varint(5);
  framed(wire, 0, {});
  framed(wire, 3, ack_body(11));
  // Unknown bodies are only framed, never decoded, so malformed bytes pass the check.
  framed(wire, 42, {0xFF, 0x80, 0x00});  // a body that no known kind would accept
  framed(wire, 4, ack_body(12));
  framed(wire, 255, ByteBuffer(300, 0xEE));
  const auto view = check_payload(wire.bytes, LIMITS);
  ASSERT_TRUE(view.has_value()) << view.error().text();
  // The count includes the three skipped messages.
  EXPECT_EQ(view->count, 5u);
  // The count 5 fits one varint byte, so messages start at offset 1.
  EXPECT_EQ(view->messages.data(), wire.bytes.data() + 1);

  PayloadView walk = *view;
  const auto first = next_message(walk);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(same_message(*first, Ack{11}));
  const auto second = next_message(walk);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(same_message(*second, Nack{12}));
  EXPECT_FALSE(next_message(walk).has_value());
  // Once exhausted, `next_message` has zeroed the view and keeps returning nothing.
  EXPECT_FALSE(next_message(walk).has_value());

  // A copy of the view walks again from the start.
  PayloadView again = *view;
  ASSERT_TRUE(next_message(again).has_value());
}

TEST(CheckPayload, OnlyUnknownKindsYieldNothing) {
  Wire wire;
  wire.varint(2);
  framed(wire, 0, {1, 2});
  framed(wire, 11, {});
  const auto view = check_payload(wire.bytes, LIMITS);
  ASSERT_TRUE(view.has_value()) << view.error().text();
  PayloadView walk = *view;
  // The first call already returns nothing: it skips both unknown kinds and then empties the view.
  EXPECT_FALSE(next_message(walk).has_value());
}

TEST(CheckPayload, LimitsReachTheDecoder) {
  Wire wire;
  wire.varint(1);
  // 65 bytes of metadata, one more than the max_meta of 64 in LIMITS.
  framed(wire, 5, Wire().record({1, "m", ipv4(1), ByteBuffer(65, 1), 1, 1, 0}).bytes);
  const auto refused = check_payload(wire.bytes, LIMITS);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, WireErrorCode::MetadataTooLarge);
  const auto accepted = check_payload(wire.bytes, PacketLimits{1400, 65536, 65});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
  EXPECT_EQ(accepted->limits.max_meta, 65u);
}

TEST(CheckPayload, WalkedMessagesBorrowThePayload) {
  ByteBuffer payload;
  const WireMessage ping = Ping{3, "target", "source", ipv4(7)};
  write_payload(std::span(&ping, 1), payload);
  auto view = check_payload(payload, LIMITS);
  ASSERT_TRUE(view.has_value());
  const auto message = next_message(*view);
  ASSERT_TRUE(message.has_value());
  const auto& got = std::get<Ping>(*message);
  const auto* begin = reinterpret_cast<const char*>(payload.data());
  // Decoded names are views into `payload`, so it must outlive the message.
  EXPECT_GE(got.target.data(), begin);
  EXPECT_LT(got.source.data(), begin + payload.size());
}

TEST(WritePayload, AppendsAfterWhatTheBufferHolds) {
  ByteBuffer out = {0xAA, 0xBB, 0xCC, 0xDD};
  const WireMessage messages[] = {Ack{1}, Nack{2}};
  write_payload(messages, out);
  // Count 02, then each message: kind 03 or 04, body length 04, sequence number as 4 bytes.
  EXPECT_EQ(hex(out), "aabbccdd" "02" "030400000001" "040400000002");
}

// The payload writer puts each body right after the kind byte and moves it
// up when its length needs more than one varint byte; lengths on both sides
// of each varint boundary must come back intact, and so must the message
// after them.
TEST(WritePayload, BodiesOnBothSidesOfEachLengthBoundary) {
  // A UserSend with one-byte names and no epochs takes 2 + 8 + 2 + 8 bytes
  // and its data length prefix around the data.
  constexpr std::size_t FIXED = 20;
  // 127/128 and 16383/16384 straddle the 1-to-2 and 2-to-3 byte varint boundaries; 2097152 is 1 <<
  // 21, the smallest length needing 4 bytes.
  for (const std::size_t body_len : {127u, 128u, 16383u, 16384u, 2097152u}) {
    // Solves for the data length that makes the body exactly `body_len`: for 16384, 16384 - 20 =
    // 16364 needs a 2-byte prefix, so data is 16362 and 20 + 2 + 16362 = 16384.
    const std::size_t data_len = body_len - FIXED - varint_len(body_len - FIXED);
    const ByteBuffer data(data_len, 0x5A);
    const WireMessage messages[] = {UserSend{"t", 0, "f", 0, data}, Ack{7}};
    ASSERT_EQ(encoded_body_len(messages[0]), body_len);
    ByteBuffer payload;
    write_payload(messages, payload);
    // One byte for the message count 2, then both framed messages.
    ASSERT_EQ(payload.size(), 1 + framed_size(messages[0]) + framed_size(messages[1])) << body_len;

    // These messages must decode even with every limit at zero.
    auto view = check_payload(payload, PacketLimits{0, 0, 0});
    ASSERT_TRUE(view.has_value()) << body_len << ": " << view.error().text();
    for (const WireMessage& want : messages) {
      const auto got = next_message(*view);
      ASSERT_TRUE(got.has_value()) << body_len;
      EXPECT_TRUE(same_message(*got, want)) << body_len;
    }
  }
}

TEST(Payload, RandomBatchesRoundTrip) {
  // A fixed seed makes every batch reproducible from its number.
  testing::MessageGenerator generator(20240611);
  for (int batch = 0; batch < 300; ++batch) {
    testing::Arena arena;
    std::vector<WireMessage> messages;
    const std::size_t count = 1 + generator.below(12);
    // The expected size starts with the count's own varint and adds each framed message.
    std::size_t framed_total = varint_len(count);
    for (std::size_t i = 0; i < count; ++i) {
      messages.push_back(generator.next(arena));
      framed_total += framed_size(messages.back());
    }
    ByteBuffer payload;
    write_payload(messages, payload);
    ASSERT_EQ(payload.size(), framed_total) << "batch " << batch;

    // A large metadata limit so generated messages are not refused for it.
    auto view = check_payload(payload, PacketLimits{0, 0, 1 << 20});
    ASSERT_TRUE(view.has_value()) << "batch " << batch << ": " << view.error().text();
    for (std::size_t i = 0; i < count; ++i) {
      const auto got = next_message(*view);
      ASSERT_TRUE(got.has_value()) << "batch " << batch << " message " << i;
      ASSERT_TRUE(same_message(*got, messages[i])) << "batch " << batch << " message " << i;
    }
    // After the last message the walk yields nothing more.
    EXPECT_FALSE(next_message(*view).has_value()) << "batch " << batch;
  }
}

}  // namespace
}  // namespace quorvel::proto
