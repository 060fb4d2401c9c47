/*
 * Table-driven checks of the wire primitives: varints, big-endian fixed-width integers,
 * length-prefixed node ids and byte strings, strict UTF-8 validation, the inline byte copier,
 * socket addresses, bools and the optional trailing epoch. Most readers go through check_read,
 * which runs a reader lambda over a fresh cursor. It then compares either the value and the number
 * of bytes taken, or the error code returned. Writers are checked by reading their output back and
 * requiring the cursor to end empty, so a writer and its reader must agree on length as well as
 * value.
 */
#include "proto/primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "proto/testing/codec_testing.h"

namespace quorvel::proto {
namespace {

using testing::hex;
using testing::ipv4;
using testing::ipv6;

// What a reader should give: a value and how many bytes it took, or an error.
template <typename T>
struct Expect {
  // Holds the value for a success row or the error code for a failure row; a row written as
  // {err(code)} fills only this and leaves consumed at 0, which is never checked on the error
  // path.
  std::variant<T, WireErrorCode> result;
  // Bytes the reader must have taken on success, measured as the input size minus what the cursor
  // still holds.
  std::size_t consumed = 0;
};

template <typename T>
Expect<T> ok(T value, std::size_t consumed) {
  return {value, consumed};
}
// Returns the code unchanged; it only makes failure rows read alike, since {err(code)}
// brace-initialises the variant with its error alternative.
inline auto err(WireErrorCode code) { return code; }

// Runs `read` over an exactly sized heap copy of `input`, so that a read past
// the cursor's end shows up under the address sanitizer.
template <typename T, typename Read>
void check_read(const std::string& row, const std::vector<std::uint8_t>& input, const Expect<T>& want, Read read) {
  SCOPED_TRACE(row + " [" + hex(input) + "]");
  const std::vector<std::uint8_t> exact(input.begin(), input.end());
  ByteCursor cursor(exact);
  const auto got = read(cursor);
  // An error row passes only when the reader fails with exactly that code; the value checks below
  // are then skipped.
  if (const auto* code = std::get_if<WireErrorCode>(&want.result)) {
    ASSERT_FALSE(got.has_value()) << "expected error " << static_cast<int>(*code);
    EXPECT_EQ(got.error().code, *code);
    return;
  }
  ASSERT_TRUE(got.has_value()) << "unexpected error " << got.error().text();
  EXPECT_EQ(*got, std::get<T>(want.result));
  // For example, the row "stops at the first byte without high bit" reads 5 from three bytes and
  // must leave two, so 3 - 2 = 1 byte consumed.
  EXPECT_EQ(input.size() - cursor.size(), want.consumed);
}

// Each varint byte carries 7 value bits, least significant group first, and a set high bit means
// another byte follows; a u32 takes at most five bytes and only its shortest encoding is accepted.
TEST(Varint, ReadingRules) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    Expect<std::uint32_t> want;
  };
  // Worked rows: {0x80, 0x01} is 0 + (1 << 7) = 128. Four 0xFF bytes give 28 one bits, and a fifth
  // byte 0x0F fills bits 28 to 31, giving 4294967295. A fifth byte 0x10 would set bit 32, outside
  // the u32. A last byte 0x00 after a continuation adds nothing, so {0x81, 0x80, 0x00} is a
  // three-byte spelling of 1 and is refused as overlong.
  const Case cases[] = {
      {"empty input is malformed, not short", {}, {err(WireErrorCode::BadVarint)}},
      {"zero", {0x00}, ok<std::uint32_t>(0, 1)},
      {"largest one-byte", {0x7F}, ok<std::uint32_t>(127, 1)},
      {"smallest two-byte", {0x80, 0x01}, ok<std::uint32_t>(128, 2)},
      {"stops at the first byte without high bit", {0x05, 0xFF, 0xFF}, ok<std::uint32_t>(5, 1)},
      {"u32 max", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, ok<std::uint32_t>(4294967295u, 5)},
      {"smallest five-byte", {0x80, 0x80, 0x80, 0x80, 0x01}, ok<std::uint32_t>(1u << 28, 5)},
      {"largest four-byte", {0xFF, 0xFF, 0xFF, 0x7F}, ok<std::uint32_t>((1u << 28) - 1, 4)},
      {"overlong zero", {0x80, 0x00}, {err(WireErrorCode::BadVarint)}},
      {"overlong one", {0x81, 0x80, 0x00}, {err(WireErrorCode::BadVarint)}},
      {"overlong five-byte", {0xFF, 0xFF, 0xFF, 0xFF, 0x00}, {err(WireErrorCode::BadVarint)}},
      {"fifth byte above 4 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, {err(WireErrorCode::BadVarint)}},
      {"fifth byte with high bit", {0xFF, 0xFF, 0xFF, 0xFF, 0x8F}, {err(WireErrorCode::BadVarint)}},
      {"sixth byte is never taken", {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, {err(WireErrorCode::BadVarint)}},
      {"continuation at the end", {0x80}, {err(WireErrorCode::BadVarint)}},
      {"continuation at the end of four", {0xFF, 0xFF, 0xFF, 0xFF}, {err(WireErrorCode::BadVarint)}},
  };
  // The lambda adapts read_varint to check_read; the other reading-rules tables below use the same
  // shape.
  for (const Case& c : cases) check_read(c.name, c.input, c.want, [](ByteCursor& cur) { return read_varint(cur); });
}

// Every value must be written in exactly varint_len bytes, read back to itself and leave nothing
// behind in the buffer.
TEST(Varint, WriterEmitsShortestFormThatReadsBack) {
  // Each pair sits on a length boundary: 127/128, 16383/16384, 2097151/2097152 and
  // 268435455/268435456 are the largest values of one to four bytes and the smallest of the next;
  // for example, 16383 = 2^14 - 1 fits two bytes and 16384 needs three.
  std::vector<std::uint32_t> values = {0,        1,           127,         128,         16383,      16384,
                                       2097151,  2097152,     268435455,   268435456,   4294967295u};
  // A fixed seed keeps the random values the same on every run.
  std::mt19937 rng(20240611);
  // Shifting by a random 0 to 31 bits spreads the values over every bit length; unshifted random
  // values would almost all need five bytes.
  for (int i = 0; i < 500; ++i) values.push_back(rng() >> (rng() % 32));
  for (std::uint32_t value : values) {
    ByteBuffer out;
    write_varint(out, value);
    EXPECT_EQ(out.size(), varint_len(value)) << value;
    ByteCursor cursor(out);
    const auto back = read_varint(cursor);
    ASSERT_TRUE(back.has_value()) << value << " [" << hex(out) << "]";
    EXPECT_EQ(*back, value);
    EXPECT_TRUE(cursor.empty()) << value;
  }
}

// Fixed-width fields are big-endian and take exactly their width: a u32 read from five bytes takes
// the first four and leaves the fifth, and fewer bytes than the width give Truncated.
TEST(FixedWidth, BigEndianAndTruncation) {
  check_read("u32", {0x12, 0x34, 0x56, 0x78, 0x9A}, ok<std::uint32_t>(0x12345678u, 4),
             [](ByteCursor& cur) { return read_u32(cur); });
  check_read("u32 short", {0x12, 0x34, 0x56}, Expect<std::uint32_t>{err(WireErrorCode::Truncated)},
             [](ByteCursor& cur) { return read_u32(cur); });
  check_read("u64", {1, 2, 3, 4, 5, 6, 7, 8}, ok<std::uint64_t>(0x0102030405060708ull, 8),
             [](ByteCursor& cur) { return read_u64(cur); });
  check_read("u64 short", {1, 2, 3, 4, 5, 6, 7}, Expect<std::uint64_t>{err(WireErrorCode::Truncated)},
             [](ByteCursor& cur) { return read_u64(cur); });

  // Writers append one field after another with no padding, so 2 + 4 + 8 bytes give 28 hex digits.
  ByteBuffer out;
  write_u16(out, 0x1F9A);
  write_u32(out, 0xDEADBEEF);
  write_u64(out, 0x0102030405060708ull);
  EXPECT_EQ(hex(out), "1f9adeadbeef0102030405060708");
}

// Builds a varint length followed by len copies of fill; for len 200 the length takes two bytes,
// since 200 is above the one-byte maximum of 127.
std::vector<std::uint8_t> prefixed(std::size_t len, std::uint8_t fill = 'n') {
  testing::Wire wire;
  wire.varint(static_cast<std::uint32_t>(len)).fill(len, fill);
  return wire.bytes;
}

// Node ids are a varint length from 1 to 64 followed by that many bytes of valid UTF-8, returned
// as a view.
TEST(NodeId, ReadingRules) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    Expect<std::string_view> want;
  };
  // The expected view of the 64-byte row points into this string, so it is declared before the
  // table and outlives it.
  const std::string sixty_four(64, 'n');
  // Row order shows the check order: the length varint first (BadVarint), then whether that many
  // bytes follow (LengthOverrun), and only then the 1..64 range and UTF-8 (BadNodeId). {0x50, 'a',
  // 'b'} announces 80, above 64, yet reports the overrun because only two bytes follow. {0x01,
  // 'a', 'z'} takes 2 bytes and leaves 'z'.
  const Case cases[] = {
      {"empty rest is a missing length", {}, {err(WireErrorCode::BadVarint)}},
      {"one byte", {0x01, 'a', 'z'}, ok<std::string_view>("a", 2)},
      {"64 bytes", prefixed(64), ok<std::string_view>(sixty_four, 65)},
      {"zero length", {0x00, 'a'}, {err(WireErrorCode::BadNodeId)}},
      {"65 bytes", prefixed(65), {err(WireErrorCode::BadNodeId)}},
      {"cut multi-byte sequence", {0x04, 0xC3, 0xA9, 0xE2, 0x82}, {err(WireErrorCode::BadNodeId)}},
      {"valid UTF-8", {0x05, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}, ok<std::string_view>("\xC3\xA9\xE2\x82\xAC", 6)},
      {"invalid UTF-8", {0x02, 0xC0, 0x80}, {err(WireErrorCode::BadNodeId)}},
      {"length beyond input", {0x03, 'a', 'b'}, {err(WireErrorCode::LengthOverrun)}},
      {"overrun wins over a bad length", {0x50, 'a', 'b'}, {err(WireErrorCode::LengthOverrun)}},
      {"overrun wins over empty id bytes", {0x02, 0xFF}, {err(WireErrorCode::LengthOverrun)}},
      {"malformed length", {0x80, 0x00, 'a'}, {err(WireErrorCode::BadVarint)}},
  };
  for (const Case& c : cases) check_read(c.name, c.input, c.want, [](ByteCursor& cur) { return read_node_id(cur); });
}

// Byte strings are a varint length and that many bytes with no range limit, so length 0 is
// accepted here, while a node id refuses it.
TEST(ByteString, ReadingRules) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    std::variant<std::size_t, WireErrorCode> want;  // length read, or error
  };
  const Case cases[] = {
      {"empty rest", {}, WireErrorCode::BadVarint},
      {"empty string", {0x00, 0x07}, std::size_t{0}},
      {"200 bytes with a two-byte length", prefixed(200), std::size_t{200}},
      {"length beyond input", {0x02, 0x01}, WireErrorCode::LengthOverrun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cursor runs over the row's own vector rather than a copy, so the pointer checks below
    // can compare against c.input.
    ByteCursor cursor(c.input);
    const auto got = read_bytes(cursor);
    if (const auto* code = std::get_if<WireErrorCode>(&c.want)) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, *code);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    const std::size_t len = std::get<std::size_t>(c.want);
    EXPECT_EQ(got->size(), len);
    // A view into the input, not a copy.
    EXPECT_EQ(got->data(), c.input.data() + varint_len(len));
    // The cursor must stand right after the string; for the 200-byte row that is 2 + 200 bytes
    // into the input.
    EXPECT_EQ(cursor.data(), got->data() + len);
  }
}

// Validation follows strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF and no
// cut sequences, while NUL is an ordinary valid byte.
TEST(Utf8, StrictValidation) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    bool valid;
  };
  // The edge rows pin each bound on the second byte: after 0xE0 it must be at least 0xA0, after
  // 0xED at most 0x9F, after 0xF0 at least 0x90 and after 0xF4 at most 0x8F. The bytes 0xC0, 0xC1
  // and 0xF5 and above never start a sequence.
  const Case cases[] = {
      {"ascii with NUL", {'a', 0x00, 'b'}, true},
      {"two-byte", {0xC3, 0xA9}, true},
      {"three-byte", {0xE2, 0x82, 0xAC}, true},
      {"four-byte", {0xF0, 0x9F, 0x98, 0x80}, true},
      {"last before surrogates", {0xED, 0x9F, 0xBF}, true},
      {"first after surrogates", {0xEE, 0x80, 0x80}, true},
      {"U+10FFFF", {0xF4, 0x8F, 0xBF, 0xBF}, true},
      {"stray continuation", {0x80}, false},
      {"overlong two-byte", {0xC0, 0x80}, false},
      {"overlong two-byte C1", {0xC1, 0xBF}, false},
      {"overlong three-byte", {0xE0, 0x80, 0x80}, false},
      {"overlong three-byte edge", {0xE0, 0x9F, 0xBF}, false},
      {"overlong four-byte", {0xF0, 0x8F, 0xBF, 0xBF}, false},
      {"high surrogate", {0xED, 0xA0, 0x80}, false},
      {"low surrogate", {0xED, 0xBF, 0xBF}, false},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, false},
      {"lead F5", {0xF5, 0x80, 0x80, 0x80}, false},
      {"lead FF", {0xFF}, false},
      {"cut two-byte", {'a', 0xC3}, false},
      {"cut four-byte", {0xF0, 0x9F, 0x98}, false},
      {"bad third byte", {0xE2, 0x82, 0x41}, false},
      {"bad fourth byte", {0xF0, 0x9F, 0x98, 0xC0}, false},
  };
  for (const Case& c : cases) {
    // An exactly sized copy, so a read one past the end shows up under the address sanitizer.
    const std::vector<std::uint8_t> exact(c.input.begin(), c.input.end());
    EXPECT_EQ(is_utf8(exact), c.valid) << c.name;
  }
}

// The ASCII fast path tests 8-byte words (the last one overlapping the one
// before) and hands anything with a high bit to the strict walk: a fault
// there would accept a bad byte in one word position or refuse good text.
TEST(Utf8, LongInputsWhereverTheNonAsciiByteSits) {
  struct Case {
    std::size_t len;  // of an ASCII text 'a'...
    std::size_t at;   // where `bytes` replace its characters
    std::vector<std::uint8_t> bytes;
    bool valid;
  };
  // For {9, 8, {0x80}} the words cover bytes 0..7 and then the overlapping 1..8, so byte 8 is seen
  // only by the last word; {24, 20, ...} puts a four-byte sequence flush against the end, 20 + 4 =
  // 24.
  const Case cases[] = {
      {8, 0, {}, true},
      {9, 0, {}, true},
      {64, 0, {}, true},
      {8, 0, {0xC3, 0xA9}, true},
      {8, 6, {0xC3, 0xA9}, true},
      {9, 7, {0xC3, 0xA9}, true},   // across the first word and the overlapping last
      {16, 7, {0xC3, 0xA9}, true},  // across two words
      {17, 8, {0xE2, 0x82, 0xAC}, true},
      {24, 20, {0xF0, 0x9F, 0x98, 0x80}, true},
      {8, 0, {0xFF}, false},
      {8, 7, {0xFF}, false},
      {9, 8, {0x80}, false},   // only in the overlapping last word
      {15, 7, {0xC0}, false},  // a lead byte cut short in the middle
      {16, 15, {0xC3}, false},  // a lead byte at the very end
      {33, 24, {0xED, 0xA0, 0x80}, false},  // a surrogate in a middle word
      {64, 63, {0x80}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> text(c.len, 'a');
    // The signed cast keeps the iterator offset well-typed; in every row, at plus the size of
    // bytes stays within len.
    std::copy(c.bytes.begin(), c.bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_EQ(is_utf8(text), c.valid) << "length " << c.len << ", [" << hex(c.bytes) << "] at " << c.at;
  }
}

// Short copies are made inline from both ends of the bytes with overlapping
// fixed-width moves; every length must land exactly, reading nothing past
// the source (an exact heap copy, for the address sanitizer) and writing
// nothing outside its place.
TEST(ByteWriter, CopiesEveryLengthExactly) {
  // A guard byte sits on each side of the destination; a write before or after it changes one of
  // them.
  constexpr std::uint8_t GUARD = 0xEE;
  // Every length from 0 to 80 is copied, including the empty copy, so each way the two end moves
  // can overlap is met.
  for (std::size_t len = 0; len <= 80; ++len) {
    std::vector<std::uint8_t> source(len);
    // The values 1..len are distinct and nonzero for these lengths and never equal the guard, so a
    // shifted or doubled byte shows.
    for (std::size_t i = 0; i < len; ++i) source[i] = static_cast<std::uint8_t>(i + 1);
    std::vector<std::uint8_t> out(len + 2, GUARD);
    // The writer starts one byte in, right after the front guard.
    ByteWriter writer(out.data() + 1);
    writer.raw(source);
    // raw must advance the writer by exactly len bytes.
    EXPECT_EQ(writer.position(), out.data() + 1 + len) << len;
    EXPECT_EQ(out.front(), GUARD) << len;
    EXPECT_EQ(out.back(), GUARD) << len;
    EXPECT_TRUE(std::equal(source.begin(), source.end(), out.begin() + 1)) << len;
  }
}

// An address on the wire is a tag byte, 4 for IPv4 or 6 for IPv6, then 4 or 16 octets, then a
// big-endian 16-bit port.
TEST(Address, ReadingRules) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    Expect<SocketAddress> want;
  };
  const SocketAddress v6 = SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 443);
  // IPv4 takes 1 + 4 + 2 = 7 bytes, with port 0x1F0A = 7946, and leaves the trailing 0xEE; IPv6
  // takes 1 + 16 + 2 = 19 bytes, with port 0x01BB = 443. An unknown tag gives BadAddress even with
  // nothing after it, so the tag is judged before any length; a known tag with too few bytes gives
  // Truncated.
  const Case cases[] = {
      {"empty", {}, {err(WireErrorCode::Truncated)}},
      {"IPv4", {4, 192, 168, 1, 9, 0x1F, 0x0A, 0xEE}, ok(SocketAddress::v4({192, 168, 1, 9}, 7946), 7)},
      {"IPv6",
       {6, 0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x01, 0xBB},
       ok(v6, 19)},
      {"tag 5", {5, 1, 2, 3, 4, 5, 6}, {err(WireErrorCode::BadAddress)}},
      {"tag 5 alone", {5}, {err(WireErrorCode::BadAddress)}},
      {"tag 0", {0, 1, 2, 3, 4, 5, 6}, {err(WireErrorCode::BadAddress)}},
      {"IPv4 without port", {4, 1, 2, 3, 4}, {err(WireErrorCode::Truncated)}},
      {"IPv4 with half a port", {4, 1, 2, 3, 4, 0}, {err(WireErrorCode::Truncated)}},
      {"IPv6 with 15 octets", {6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {err(WireErrorCode::Truncated)}},
      {"IPv6 with half a port",
       {6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0},
       {err(WireErrorCode::Truncated)}},
  };
  for (const Case& c : cases) check_read(c.name, c.input, c.want, [](ByteCursor& cur) { return read_address(cur); });
}

// Writing and reading back at the extremes of each family must give the same address in exactly
// address_len bytes.
TEST(Address, RoundTripsAndTakesItsStatedLength) {
  for (const SocketAddress& address : {ipv4(1, 0), ipv4(255, 65535), ipv6(1, 1), ipv6(0, 65535)}) {
    ByteBuffer out;
    write_address(out, address);
    EXPECT_EQ(out.size(), address_len(address)) << address.to_string();
    ByteCursor cursor(out);
    const auto back = read_address(cursor);
    ASSERT_TRUE(back.has_value()) << address.to_string();
    EXPECT_EQ(*back, address);
    EXPECT_TRUE(cursor.empty());
  }
}

// Flow information and scope id never reach the wire: writing leaves them out, and reading sets
// them to 0.
TEST(Address, FlowInformationAndScopeIdStayOffTheWire) {
  const SocketAddress plain = ipv6(1, 7946);
  SocketAddress local = plain;
  local.flowinfo = 0x12345;
  local.scope_id = 3;
  ByteBuffer written;
  write_address(written, local);
  ByteBuffer written_plain;
  write_address(written_plain, plain);
  EXPECT_EQ(written, written_plain);

  // Read into an address that had both: the read clears them.
  ByteCursor cursor(written);
  SocketAddress back = local;
  ASSERT_TRUE(read_address(cursor, back).has_value());
  // Equality covers every field, including flowinfo and scope_id, so a value kept from before the
  // read would fail here.
  EXPECT_EQ(back, plain);
}

// Only 0 and 1 are bools; any other byte gives BadBool. A present byte is taken alone, which
// leaves the 9 in the false row.
TEST(Bool, ReadingRules) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    Expect<bool> want;
  };
  const Case cases[] = {
      {"empty", {}, {err(WireErrorCode::Truncated)}},
      {"false", {0, 9}, ok(false, 1)},
      {"true", {1}, ok(true, 1)},
      {"two", {2}, {err(WireErrorCode::BadBool)}},
      {"0xFF", {0xFF}, {err(WireErrorCode::BadBool)}},
  };
  for (const Case& c : cases) check_read(c.name, c.input, c.want, [](ByteCursor& cur) { return read_bool(cur); });
}

// The epoch is an optional trailing field: no bytes at all read as 0 and take nothing, and a
// partial field of 1 to 7 bytes gives Truncated. Eight bytes are read big-endian, and anything
// after them is left.
TEST(OptionalEpoch, ReadingRules) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    Expect<std::uint64_t> want;
  };
  const Case cases[] = {
      {"absent reads as 0", {}, ok<std::uint64_t>(0, 0)},
      {"one byte", {1}, {err(WireErrorCode::Truncated)}},
      {"seven bytes", {1, 2, 3, 4, 5, 6, 7}, {err(WireErrorCode::Truncated)}},
      {"eight bytes", {0, 0, 1, 0x8F, 0x0D, 0x18, 0x0B, 0xC0}, ok<std::uint64_t>(0x18F0D180BC0ull, 8)},
      {"extra bytes after are left", {0, 0, 0, 0, 0, 0, 0, 9, 0xEE, 0xEE, 0xEE}, ok<std::uint64_t>(9, 8)},
  };
  for (const Case& c : cases)
    check_read(c.name, c.input, c.want, [](ByteCursor& cur) { return read_optional_epoch(cur); });
}

}  // namespace
}  // namespace quorvel::proto
