/*
 * Tests the message codec in three groups: table-driven decode cases, round trips, and walks of
 * push-pull entries. Each decode case gives a kind, a raw body and either the expected error code
 * or the expected message. The cases go through the fields in wire order, so the code shows which
 * reader fails first. A round trip writes a message and checks `encoded_body_len` and
 * `framed_size` against what was actually written, then decodes the body back and compares it with
 * the original. Further tests check that decoded push-pull entries are written again byte for
 * byte, that padding and broken entries are dropped, and that seeded random messages survive a
 * write, decode and rewrite unchanged.
 */
#include "proto/message_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "proto/testing/codec_testing.h"
#include "proto/primitives.h"

namespace quorvel::proto {
namespace {

using testing::hex;
using testing::ipv4;
using testing::ipv6;
using testing::same_message;
using testing::Wire;

// The decoder takes the raw kind byte, so each case turns its enum back into the number that would
// arrive on the wire.
constexpr std::uint8_t kind_byte(MessageKind kind) { return static_cast<std::uint8_t>(kind); }

// One decode case; `want` holds an error code when the body must be refused, or the exact message
// it must decode to.
struct DecodeCase {
  const char* name;
  MessageKind kind;
  ByteBuffer body;
  std::variant<WireErrorCode, WireMessage> want;
  // Eight by default, so the Alive cases can show 8 bytes of metadata passing and 9 failing; one
  // case sets 0.
  std::size_t max_meta = 8;
};

// Runs every case in order and reports each failure under the case's name.
void run_decode_cases(std::span<const DecodeCase> cases) {
  for (const DecodeCase& c : cases) {
    // The trace adds the body's hex to any failure inside this loop, so a failing case shows its
    // bytes.
    SCOPED_TRACE(std::string(c.name) + " [" + hex(c.body) + "]");
    // Exactly sized so that a read past the body trips the address sanitizer.
    const std::vector<std::uint8_t> body(c.body.begin(), c.body.end());
    // Only the third limit varies here: of the limits, the shown readers consult only `max_meta`.
    const auto got = decode_message(kind_byte(c.kind), body, PacketLimits{1400, 65536, c.max_meta});
    // For an error case, a success stops the test at the ASSERT, before `error()` is read, and
    // `continue` skips the message checks.
    if (const auto* code = std::get_if<WireErrorCode>(&c.want)) {
      ASSERT_FALSE(got.has_value()) << "expected error " << WireError{*code}.text();
      EXPECT_EQ(got.error().code, *code) << got.error().text() << " instead of " << WireError{*code}.text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // A known kind never decodes to nullopt, so an empty inner optional here would mean the kind
    // was taken as unknown.
    ASSERT_TRUE(got->has_value());
    EXPECT_TRUE(same_message(**got, std::get<WireMessage>(c.want)));
  }
}

TEST(DecodeMessage, PingAndIndirectPing) {
  // Each failing case ends its body one field earlier or breaks one field. For example, three
  // bytes cannot hold the 4-byte seq, so the result is Truncated. A u32 with nothing after it
  // fails at the target's length varint as BadVarint. The last Ping case shows that five trailing
  // bytes after the address are ignored.
  const DecodeCase cases[] = {
      {"ping empty", MessageKind::Ping, {}, WireErrorCode::Truncated},
      {"ping 3 bytes", MessageKind::Ping, Wire().raw({0, 0, 1}).bytes, WireErrorCode::Truncated},
      {"ping target from empty rest", MessageKind::Ping, Wire().u32(1).bytes, WireErrorCode::BadVarint},
      {"ping empty target", MessageKind::Ping, Wire().u32(1).varint(0).bytes, WireErrorCode::BadNodeId},
      {"ping source from empty rest", MessageKind::Ping, Wire().u32(1).id("b").bytes, WireErrorCode::BadVarint},
      {"ping source overruns", MessageKind::Ping, Wire().u32(1).id("b").varint(9).raw({'a'}).bytes,
       WireErrorCode::LengthOverrun},
      {"ping no address", MessageKind::Ping, Wire().u32(1).id("b").id("a").bytes, WireErrorCode::Truncated},
      {"ping address tag 9", MessageKind::Ping, Wire().u32(1).id("b").id("a").u8(9).fill(6).bytes,
       WireErrorCode::BadAddress},
      {"ping with trailing bytes", MessageKind::Ping, Wire().u32(77).id("b").id("a").address(ipv4(3)).fill(5).bytes,
       Ping{77, "b", "a", ipv4(3)}},
      {"indirect ping 3 bytes", MessageKind::IndirectPing, Wire().raw({0, 0, 1}).bytes, WireErrorCode::Truncated},
      {"indirect ping target from empty rest", MessageKind::IndirectPing, Wire().u32(1).bytes,
       WireErrorCode::BadVarint},
      {"indirect ping no target address", MessageKind::IndirectPing, Wire().u32(1).id("t").bytes,
       WireErrorCode::Truncated},
      {"indirect ping requester tag 5", MessageKind::IndirectPing,
       Wire().u32(1).id("t").address(ipv4(1)).u8(5).fill(6).bytes, WireErrorCode::BadAddress},
      {"indirect ping no want_nack", MessageKind::IndirectPing,
       Wire().u32(1).id("t").address(ipv4(1)).address(ipv6(2)).bytes, WireErrorCode::Truncated},
      {"indirect ping want_nack 2", MessageKind::IndirectPing,
       Wire().u32(1).id("t").address(ipv4(1)).address(ipv6(2)).u8(2).bytes, WireErrorCode::BadBool},
      {"indirect ping", MessageKind::IndirectPing,
       Wire().u32(9).id("t").address(ipv6(1)).address(ipv4(2)).u8(1).fill(2).bytes,
       IndirectPing{9, "t", ipv6(1), ipv4(2), true}},
  };
  run_decode_cases(cases);
}

TEST(DecodeMessage, AckAndNack) {
  // "ack of 6 bytes" shows two things: seq is read big-endian ({1,2,3,4} gives 0x01020304), and
  // bytes after it are ignored.
  const DecodeCase cases[] = {
      {"ack empty", MessageKind::Ack, {}, WireErrorCode::Truncated},
      {"ack 3 bytes", MessageKind::Ack, Wire().raw({1, 2, 3}).bytes, WireErrorCode::Truncated},
      {"ack of 6 bytes reads the first 4", MessageKind::Ack, Wire().raw({1, 2, 3, 4, 5, 6}).bytes,
       Ack{0x01020304}},
      {"nack 3 bytes", MessageKind::Nack, Wire().raw({1, 2, 3}).bytes, WireErrorCode::Truncated},
      {"nack", MessageKind::Nack, Wire().u32(0xFFFFFFFF).bytes, Nack{0xFFFFFFFF}},
  };
  run_decode_cases(cases);
}

// A record's fields up to (not including) its metadata.
Wire record_head() { return std::move(Wire().u32(5).id("m").address(ipv4(4))); }

// Metadata uses the default limit of 8. A length of 20 with only 3 bytes left gives LengthOverrun
// rather than MetadataTooLarge, because `read_record_fields` checks the overrun first. The epoch
// is optional: no bytes left gives 0, 3 bytes give Truncated, and anything after 8 bytes is
// ignored.
TEST(DecodeMessage, AliveRecordChecksInOrder) {
  static const std::uint8_t META8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // A view over the static array, so the expected Alive's metadata compares against these eight
  // bytes.
  const Bytes meta8(META8);
  const DecodeCase cases[] = {
      {"3 bytes", MessageKind::Alive, Wire().raw({0, 0, 5}).bytes, WireErrorCode::Truncated},
      {"name from empty rest", MessageKind::Alive, Wire().u32(5).bytes, WireErrorCode::BadVarint},
      {"name of 65 bytes", MessageKind::Alive, Wire().u32(5).varint(65).fill(65, 'x').bytes,
       WireErrorCode::BadNodeId},
      {"no address", MessageKind::Alive, Wire().u32(5).id("m").bytes, WireErrorCode::Truncated},
      {"no meta length", MessageKind::Alive, record_head().bytes, WireErrorCode::BadVarint},
      {"meta at the limit", MessageKind::Alive, record_head().data(meta8).raw({1, 1}).bytes,
       Alive{{5, "m", ipv4(4), meta8, 1, 1, 0}}},
      {"meta one above the limit", MessageKind::Alive, record_head().varint(9).fill(9).raw({1, 1}).bytes,
       WireErrorCode::MetadataTooLarge},
      {"meta overrun wins over too large", MessageKind::Alive, record_head().varint(20).fill(3).bytes,
       WireErrorCode::LengthOverrun},
      {"meta overrun by one", MessageKind::Alive, record_head().varint(3).fill(2).bytes,
       WireErrorCode::LengthOverrun},
      {"no versions", MessageKind::Alive, record_head().varint(0).bytes, WireErrorCode::Truncated},
      {"one version byte", MessageKind::Alive, record_head().varint(0).u8(1).bytes, WireErrorCode::Truncated},
      {"versions 0..1", MessageKind::Alive, record_head().varint(0).raw({0, 1}).bytes,
       WireErrorCode::BadVersionRange},
      {"versions 2..1", MessageKind::Alive, record_head().varint(0).raw({2, 1}).bytes,
       WireErrorCode::BadVersionRange},
      {"versions 1..255", MessageKind::Alive, record_head().varint(0).raw({1, 255}).bytes,
       Alive{{5, "m", ipv4(4), {}, 1, 255, 0}}},
      {"epoch cut short", MessageKind::Alive, record_head().varint(0).raw({1, 1}).fill(3).bytes,
       WireErrorCode::Truncated},
      {"epoch and ignored tail", MessageKind::Alive,
       record_head().varint(0).raw({1, 1}).u64(1718000000000).fill(4).bytes,
       Alive{{5, "m", ipv4(4), {}, 1, 1, 1718000000000}}},
      {"meta limit 0 refuses one byte", MessageKind::Alive, record_head().varint(1).fill(1).raw({1, 1}).bytes,
       WireErrorCode::MetadataTooLarge, 0},
  };
  run_decode_cases(cases);
}

TEST(DecodeMessage, SuspectAndDead) {
  // Suspect and Dead share one reader, so the same optional-epoch rule holds for both. A body
  // ending right after the accuser decodes with epoch 0. Three extra bytes are too few for an
  // epoch, which gives Truncated. Twelve extra bytes give an epoch from the first 8, and the last
  // 4 are ignored.
  const DecodeCase cases[] = {
      {"suspect 3 bytes", MessageKind::Suspect, Wire().raw({0, 0, 0}).bytes, WireErrorCode::Truncated},
      {"suspect member from empty rest", MessageKind::Suspect, Wire().u32(3).bytes, WireErrorCode::BadVarint},
      {"suspect accuser from empty rest", MessageKind::Suspect, Wire().u32(3).id("m").bytes,
       WireErrorCode::BadVarint},
      {"suspect bad accuser", MessageKind::Suspect, Wire().u32(3).id("m").raw({2, 0xC0, 0xAF}).bytes,
       WireErrorCode::BadNodeId},
      {"suspect ending after accuser has epoch 0", MessageKind::Suspect, Wire().u32(3).id("m").id("a").bytes,
       Suspect{3, "m", "a", 0}},
      {"suspect with 3 extra bytes", MessageKind::Suspect, Wire().u32(3).id("m").id("a").fill(3).bytes,
       WireErrorCode::Truncated},
      {"suspect with 12 extra bytes", MessageKind::Suspect,
       Wire().u32(3).id("m").id("a").u64(0x0102030405060708).fill(4).bytes,
       Suspect{3, "m", "a", 0x0102030405060708}},
      {"dead 3 bytes", MessageKind::Dead, Wire().raw({0, 0, 0}).bytes, WireErrorCode::Truncated},
      {"dead accuser from empty rest", MessageKind::Dead, Wire().u32(3).id("m").bytes, WireErrorCode::BadVarint},
      {"dead with 7 extra bytes", MessageKind::Dead, Wire().u32(3).id("m").id("m").fill(7).bytes,
       WireErrorCode::Truncated},
      {"dead of a member that left", MessageKind::Dead, Wire().u32(4).id("m").id("m").u64(99).bytes,
       Dead{4, "m", "m", 99}},
  };
  run_decode_cases(cases);
}

TEST(DecodeMessage, PushPullState) {
  const MemberRecord rec_a{1, "a", ipv4(1), {}, 1, 1, 0};
  const MemberRecord rec_b{2, "b", ipv6(2), {}, 1, 3, 1718000000000};
  // An entry's length prefix counts its state byte plus the record, so these cases write 1 +
  // len_a, or one less or a few more to cut or pad the entry.
  const std::size_t len_a = member_record_len(rec_a);
  // The decoded result of the last case must equal these two entries, with rec_b's padding and the
  // bytes after the last entry dropped.
  const PushPullEntry two[] = {{rec_a, MemberState::Suspect}, {rec_b, MemberState::Left}};
  // The cases run in the order the push-pull reader checks: join, count, count against the bytes
  // left, then for each entry its length, a length of 0 giving Truncated, the state (4 is above
  // Left), and the record. A count of 3 with only 2 bytes left fails before any entry is read,
  // since each entry takes at least one byte.
  const DecodeCase cases[] = {
      {"empty body", MessageKind::PushPullState, {}, WireErrorCode::Truncated},
      {"join 2", MessageKind::PushPullState, Wire().u8(2).varint(0).bytes, WireErrorCode::BadBool},
      {"only the join byte", MessageKind::PushPullState, Wire().u8(1).bytes, WireErrorCode::BadVarint},
      {"malformed count", MessageKind::PushPullState, Wire().u8(1).raw({0x80, 0x00}).bytes,
       WireErrorCode::BadVarint},
      {"count above bytes left", MessageKind::PushPullState, Wire().u8(0).varint(3).fill(2).bytes,
       WireErrorCode::LengthOverrun},
      {"no entries", MessageKind::PushPullState, Wire().u8(1).varint(0).fill(3).bytes,
       PushPullState{true, std::span<const PushPullEntry>{}}},
      {"entry length overruns", MessageKind::PushPullState, Wire().u8(0).varint(1).varint(5).fill(3).bytes,
       WireErrorCode::LengthOverrun},
      {"entry length 0", MessageKind::PushPullState, Wire().u8(0).varint(1).varint(0).fill(3).bytes,
       WireErrorCode::Truncated},
      {"state 4", MessageKind::PushPullState,
       Wire().u8(0).varint(1).varint(static_cast<std::uint32_t>(1 + len_a)).u8(4).record(rec_a).bytes,
       WireErrorCode::BadMemberState},
      {"record error ends the decode", MessageKind::PushPullState,
       Wire()
           .u8(0)
           .varint(1)
           .varint(static_cast<std::uint32_t>(1 + len_a))
           .u8(0)
           .record({1, "a", ipv4(1), {}, 0, 1, 0})
           .bytes,
       WireErrorCode::BadVersionRange},
      {"record meta above the limit", MessageKind::PushPullState,
       Wire().u8(0).varint(1).varint(26).u8(0).u32(1).id("a").address(ipv4(1)).varint(9).fill(9).raw({1, 1}).bytes,
       WireErrorCode::MetadataTooLarge},
      {"record cut by its entry length", MessageKind::PushPullState,
       Wire().u8(0).varint(1).varint(static_cast<std::uint32_t>(1 + len_a - 1)).u8(0).record(rec_a).bytes,
       WireErrorCode::Truncated},
      {"second entry missing", MessageKind::PushPullState,
       Wire().u8(0).varint(2).varint(static_cast<std::uint32_t>(1 + len_a)).u8(1).record(rec_a).bytes,
       WireErrorCode::BadVarint},
      // Without an epoch the record's last field is the optional epoch, so
      // whatever follows inside the entry is read as one.
      {"entry padding after a record without epoch", MessageKind::PushPullState,
       Wire().u8(0).varint(1).varint(static_cast<std::uint32_t>(1 + len_a + 3)).u8(1).record(rec_a).fill(3).bytes,
       WireErrorCode::Truncated},
      {"entry padding after the epoch is skipped", MessageKind::PushPullState,
       Wire()
           .u8(1)
           .varint(2)
           .varint(static_cast<std::uint32_t>(1 + len_a))
           .u8(1)
           .record(rec_a)
           .varint(static_cast<std::uint32_t>(1 + member_record_len(rec_b) + 3))
           .u8(3)
           .record(rec_b)
           .fill(3)  // inside the second entry
           .fill(2)  // after the last entry
           .bytes,
       PushPullState{true, std::span<const PushPullEntry>(two)}},
  };
  run_decode_cases(cases);
}

TEST(DecodeMessage, UserMessages) {
  static const std::uint8_t DATA[] = {0xDE, 0xAD};
  // Unlike the optional epochs of records and accusations, to_epoch, from_epoch, origin_epoch and
  // seq are always 8 bytes, so seven bytes give Truncated. An empty body fails at the first name's
  // length varint, because both bodies start with a name.
  const DecodeCase cases[] = {
      {"send empty body", MessageKind::UserSend, {}, WireErrorCode::BadVarint},
      {"send to_epoch cut", MessageKind::UserSend, Wire().id("to").fill(7).bytes, WireErrorCode::Truncated},
      {"send from from empty rest", MessageKind::UserSend, Wire().id("to").u64(1).bytes, WireErrorCode::BadVarint},
      {"send from_epoch cut", MessageKind::UserSend, Wire().id("to").u64(1).id("fr").fill(7).bytes,
       WireErrorCode::Truncated},
      {"send no data length", MessageKind::UserSend, Wire().id("to").u64(1).id("fr").u64(2).bytes,
       WireErrorCode::BadVarint},
      {"send data overruns", MessageKind::UserSend, Wire().id("to").u64(1).id("fr").u64(2).varint(3).fill(2).bytes,
       WireErrorCode::LengthOverrun},
      {"send", MessageKind::UserSend, Wire().id("to").u64(0).id("fr").u64(2).data(DATA).fill(1).bytes,
       UserSend{"to", 0, "fr", 2, DATA}},
      {"broadcast empty body", MessageKind::UserBroadcast, {}, WireErrorCode::BadVarint},
      {"broadcast 15 bytes after origin", MessageKind::UserBroadcast, Wire().id("o").fill(15).bytes,
       WireErrorCode::Truncated},
      {"broadcast no data length", MessageKind::UserBroadcast, Wire().id("o").u64(1).u64(2).bytes,
       WireErrorCode::BadVarint},
      {"broadcast", MessageKind::UserBroadcast, Wire().id("o").u64(1).u64(2).data(DATA).bytes,
       UserBroadcast{"o", 1, 2, DATA}},
  };
  run_decode_cases(cases);
}

// Kinds 0, 11, 42 and 255 all return success with no message, without reading the body. Every
// known kind would refuse these two bytes, so a success shows the body was never read.
TEST(DecodeMessage, UnknownKindsAreSkippedWhateverTheBody) {
  const std::vector<std::uint8_t> body = {0xFF, 0x80};
  for (int kind : {0, 11, 42, 255}) {
    // Default limits, since an unknown kind never reaches a reader that consults them.
    const auto got = decode_message(static_cast<std::uint8_t>(kind), body, PacketLimits{});
    ASSERT_TRUE(got.has_value()) << kind;
    EXPECT_FALSE(got->has_value()) << kind;
  }
}

// Decoded names and data are views into the body, so a message kept after its buffer is gone must
// first copy what it keeps.
TEST(DecodeMessage, BorrowsFromTheBody) {
  const ByteBuffer body = Wire().id("to").u64(1).id("from").u64(2).data(as_bytes("hello")).bytes;
  const auto got = decode_message(kind_byte(MessageKind::UserSend), body, PacketLimits{});
  ASSERT_TRUE(got.has_value() && got->has_value());
  const auto& send = std::get<UserSend>(**got);
  const auto inside = [&](const void* p) {
    return p >= static_cast<const void*>(body.data()) && p < static_cast<const void*>(body.data() + body.size());
  };
  EXPECT_TRUE(inside(send.to.data()));
  EXPECT_TRUE(inside(send.from.data()));
  EXPECT_TRUE(inside(send.data.data()));
}

// Writes `message`, checks the size function against the writer, and decodes
// the body back. Returns the body.
ByteBuffer round_trip(const std::string& row, const WireMessage& message) {
  // Labels every failure in this round trip with the caller's row.
  SCOPED_TRACE(row);
  ByteBuffer body;
  write_message_body(body, message);
  // The size function must equal the written length exactly, since the writers make room for that
  // many bytes and abort on any difference.
  EXPECT_EQ(encoded_body_len(message), body.size());

  ByteBuffer payload;
  write_payload(std::span(&message, 1), payload);
  // One count byte for the single message, then its framed size. A body of 128 bytes or more takes
  // a two-byte length, which sends `write_framed` down its memmove path.
  EXPECT_EQ(payload.size(), 1 + framed_size(message));

  // A metadata limit of 1 << 20, so the 200-byte metadata of `long_meta` passes.
  const auto back = decode_message(kind_byte(kind_of(message)), body, PacketLimits{1400, 65536, 1 << 20});
  EXPECT_TRUE(back.has_value()) << back.error().text();
  // EXPECT with guards instead of ASSERT, so the body is still returned and a failing row does not
  // dereference an error.
  if (back.has_value()) {
    EXPECT_TRUE(back->has_value());
    if (back->has_value()) {
      EXPECT_TRUE(same_message(**back, message));
    }
  }
  return body;
}

// The rows cover the edges of each field: a 64-byte name (the 65-byte one is refused above), the
// largest u32 and u64, both address helpers, epochs absent and set, empty data, all four member
// states, and 200-byte metadata and data that need a two-byte length.
TEST(RoundTrip, OneOfEveryKind) {
  static const std::uint8_t META[] = {1, 'k', 1, 'v'};
  static const std::uint8_t DATA[] = {0, 1, 2, 3};
  // 200 bytes is above the one-byte varint range, so both the field's prefix and the message's
  // framed length take two bytes.
  static const std::vector<std::uint8_t> LONG(200, 0x5A);  // two-byte length
  const std::string max_name(64, 'q');
  const MemberRecord v4_no_epoch{7, "node-a", ipv4(1), META, 1, 1, 0};
  const MemberRecord v6_epoch{0xFFFFFFFF, "n\xC3\xB6" "de-b", ipv6(2, 65535), {}, 1, 255, 1718000000000};
  const MemberRecord long_meta{0, max_name, ipv4(3, 0), LONG, 2, 2, 1};
  const PushPullEntry entries[] = {
      {v4_no_epoch, MemberState::Alive},
      {v6_epoch, MemberState::Suspect},
      {long_meta, MemberState::Dead},
      {v4_no_epoch, MemberState::Left},
  };
  struct Case {
    const char* name;
    WireMessage message;
  };
  const Case cases[] = {
      {"ping v4", Ping{1, "target", "source", ipv4(9)}},
      {"ping v6", Ping{0xFFFFFFFF, max_name, "s", ipv6(9, 1)}},
      {"indirect ping", IndirectPing{2, "t", ipv4(1), ipv6(2), true}},
      {"indirect ping no nack", IndirectPing{2, "t", ipv6(1), ipv4(2), false}},
      {"ack", Ack{0}},
      {"nack", Nack{0x80000000}},
      {"alive v4 no epoch", Alive{v4_no_epoch}},
      {"alive v6 epoch", Alive{v6_epoch}},
      {"alive long meta", Alive{long_meta}},
      {"suspect no epoch", Suspect{1, "m", "a", 0}},
      {"suspect epoch", Suspect{1, "m", "a", 0xFFFFFFFFFFFFFFFFull}},
      {"dead no epoch", Dead{2, "m", "m", 0}},
      {"dead epoch", Dead{2, "m", "a", 5}},
      {"push-pull empty", PushPullState{false, std::span<const PushPullEntry>{}}},
      {"push-pull built", PushPullState{true, std::span<const PushPullEntry>(entries)}},
      {"user send", UserSend{"to", 0, "from", 1718000000000, DATA}},
      {"user send long data", UserSend{"to", 3, "from", 0, LONG}},
      {"user send no data", UserSend{"to", 3, "from", 4, {}}},
      {"user broadcast", UserBroadcast{"origin", 9, 0xFFFFFFFFFFFFFFFFull, DATA}},
  };
  for (const Case& c : cases) round_trip(c.name, c.message);
}

// A decoded PushPullState holds its entries still encoded; writing it must re-parse them and give
// the same bytes as the built entries.
TEST(RoundTrip, DecodedPushPullEntriesAreWrittenAgainTheSameWay) {
  const MemberRecord a{1, "a", ipv4(1), {}, 1, 1, 0};
  const MemberRecord b{2, "b", ipv6(2), {}, 1, 1, 77};
  const PushPullEntry entries[] = {{a, MemberState::Alive}, {b, MemberState::Dead}};
  const PushPullState built{true, std::span<const PushPullEntry>(entries)};
  const ByteBuffer built_body = round_trip("built", built);

  // The records have no metadata, so a metadata limit of 8 is enough; the decode uses no other
  // limit.
  const auto decoded = decode_message(kind_byte(MessageKind::PushPullState), built_body, PacketLimits{0, 0, 8});
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
  // Makes sure the rewrite below runs on the encoded form and not on a span.
  ASSERT_TRUE(std::holds_alternative<EncodedPushPullEntries>(std::get<PushPullState>(**decoded).entries));
  EXPECT_EQ(hex(round_trip("decoded", **decoded)), hex(built_body));

  // Padding inside entries is not carried over: the size function must follow
  // the writer, not the received length.
  const ByteBuffer padded = Wire()
                                .u8(1)
                                .varint(2)
                                .varint(static_cast<std::uint32_t>(1 + member_record_len(a)))
                                .u8(0)
                                .record(a)
                                .varint(static_cast<std::uint32_t>(1 + member_record_len(b) + 4))
                                .u8(2)
                                .record(b)
                                .fill(4)
                                .bytes;
  const auto from_padded = decode_message(kind_byte(MessageKind::PushPullState), padded, PacketLimits{0, 0, 8});
  ASSERT_TRUE(from_padded.has_value() && from_padded->has_value());
  // The size is computed from the records, not from the received entry length, so the 4 padding
  // bytes drop out. Both entry lengths stay one varint byte, so the body shrinks by exactly 4.
  EXPECT_EQ(encoded_body_len(**from_padded), padded.size() - 4);
  EXPECT_EQ(hex(round_trip("decoded with padding", **from_padded)), hex(built_body));
}

// The entries claim a count of 2, but the second has length 0. `read_push_pull_entry` refuses
// that, and `next_push_pull_entry` then empties the cursor, so the walk yields only one entry.
TEST(RoundTrip, EntriesThatStopParsingAreCountedAsWritten) {
  // Encoded entries that never went through a decode: the second is broken.
  const MemberRecord a{1, "a", ipv4(1), {}, 1, 1, 0};
  const ByteBuffer bytes = Wire()
                               .varint(static_cast<std::uint32_t>(1 + member_record_len(a)))
                               .u8(0)
                               .record(a)
                               .varint(0)
                               .bytes;
  // Built by hand, never checked by a decode, so the broken entry reaches the writer.
  const PushPullState message{false, EncodedPushPullEntries{bytes, 2, 8}};
  ByteBuffer body;
  write_message_body(body, message);
  // The size function walks the same entries with the same parser, so it stops at the same point
  // as the writer.
  EXPECT_EQ(encoded_body_len(message), body.size());
  // join, count 1, the one good entry.
  EXPECT_EQ(hex(body), hex(Wire().u8(0).varint(1).raw(Bytes(bytes).first(bytes.size() - 1)).bytes));
}

// Both forms must give the same entries in order; once the end is reached, every further call
// keeps returning nullopt.
TEST(NextPushPullEntry, WalksBothFormsAndStopsAtTheEnd) {
  const MemberRecord a{1, "a", ipv4(1), {}, 1, 1, 0};
  const MemberRecord b{2, "b", ipv6(2), {}, 1, 2, 9};
  const PushPullEntry entries[] = {{a, MemberState::Suspect}, {b, MemberState::Left}};
  ByteBuffer body;
  write_message_body(body, PushPullState{false, std::span<const PushPullEntry>(entries)});
  const auto decoded = decode_message(kind_byte(MessageKind::PushPullState), body, PacketLimits{0, 0, 8});
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());

  // `rest` is a fresh copy on each pass, since `next_push_pull_entry` advances the cursor it is
  // given.
  for (PushPullEntries rest : {PushPullEntries(std::span<const PushPullEntry>(entries)),
                               std::get<PushPullState>(**decoded).entries}) {
    // Alternative 0 of PushPullEntries is the span of built entries.
    SCOPED_TRACE(rest.index() == 0 ? "built" : "decoded");
    for (const PushPullEntry& want : entries) {
      const auto got = next_push_pull_entry(rest);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->state, want.state);
      EXPECT_TRUE(testing::same_record(got->record, want.record));
    }
    EXPECT_FALSE(next_push_pull_entry(rest).has_value());
    EXPECT_FALSE(next_push_pull_entry(rest).has_value());
  }
}

TEST(RoundTrip, RandomMessages) {
  // A fixed seed, so a failing row number always points at the same message.
  testing::MessageGenerator generator(0x9E3779B97F4A7C15ull);
  for (int i = 0; i < 3000; ++i) {
    testing::Arena arena;
    const WireMessage message = generator.next(arena);
    const std::string row = "message " + std::to_string(i) + " kind " + std::to_string(message.index() + 1);
    const ByteBuffer body = round_trip(row, message);
    // Stops at the first failing row instead of reporting up to 3000 of them.
    if (::testing::Test::HasFailure()) break;
    // Writing what was decoded gives the same bytes, push-pull entries included.
    const auto decoded = decode_message(kind_byte(kind_of(message)), body, PacketLimits{0, 0, 1 << 20});
    ASSERT_TRUE(decoded.has_value() && decoded->has_value()) << row;
    ByteBuffer again;
    write_message_body(again, **decoded);
    // ASSERT rather than EXPECT, so a size mismatch stops the test before the bytes are compared.
    ASSERT_EQ(encoded_body_len(**decoded), again.size()) << row;
    ASSERT_TRUE(again == body) << row;
  }
}

}  // namespace
}  // namespace quorvel::proto
