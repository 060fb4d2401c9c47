// Wire primitives: LEB128 varints of u32, big-endian fixed-width integers,
// node ids, length-prefixed bytes, addresses, booleans and the optional
// trailing epoch. Readers advance the cursor only past what they consumed
// and never read beyond it; writers emit the shortest form.
//
// The readers are defined here, inline: every field of every received
// message goes through them, and a call per field used to cost more than the
// field itself. Rare slow paths (long varints, non-ASCII text) stay out of
// line in primitives.cpp.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <string_view>

#include "proto/bytes.h"
#include "proto/socket_address.h"
#include "proto/wire_error.h"
#include "proto/wire_layout.h"

namespace quorvel::proto {

inline constexpr std::size_t MAX_NODE_ID_LEN = 64;
inline constexpr std::size_t IPV4_ADDRESS_LEN = 7;   // tag, 4 octets, port
inline constexpr std::size_t IPV6_ADDRESS_LEN = 19;  // tag, 16 octets, port
inline constexpr std::uint8_t ADDRESS_TAG_V4 = 4;
inline constexpr std::uint8_t ADDRESS_TAG_V6 = 6;

// Bytes the shortest varint of `value` takes: 1 to 5.
constexpr std::size_t varint_len(std::uint64_t value) {
  return value < (1u << 7) ? 1 : value < (1u << 14) ? 2 : value < (1u << 21) ? 3 : value < (1u << 28) ? 4 : 5;
}

// Bytes a node id or byte string of `len` bytes takes with its length prefix.
constexpr std::size_t prefixed_len(std::size_t len) { return varint_len(len) + len; }

inline std::size_t address_len(const SocketAddress& address) {
  return address.is_v6() ? IPV6_ADDRESS_LEN : IPV4_ADDRESS_LEN;
}

namespace detail {

inline std::unexpected<WireErrorCode> fail(WireErrorCode code) { return std::unexpected(code); }

// In the machine's byte order, for checks that treat every byte alike.
template <typename T>
T load(const std::uint8_t* in) {
  T value;
  std::memcpy(&value, in, sizeof value);
  return value;
}

// Copies `n` bytes, WIDTH <= n <= 2 x WIDTH, as two fixed-width copies from
// both ends that overlap in the middle: nothing outside the `n` bytes is
// read or written, and no call is made.
template <std::size_t WIDTH>
void copy_ends(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  std::uint8_t head[WIDTH];
  std::uint8_t tail[WIDTH];
  std::memcpy(head, from, WIDTH);
  std::memcpy(tail, from + n - WIDTH, WIDTH);
  std::memcpy(to, head, WIDTH);
  std::memcpy(to + n - WIDTH, tail, WIDTH);
}

// Names, metadata and the like are a few dozen bytes at most, where a call to
// memcpy costs more than the copy itself.
inline void copy_short(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    copy_ends<16>(to, from, n);
  } else if (n >= 8) {
    copy_ends<8>(to, from, n);
  } else if (n >= 4) {
    copy_ends<4>(to, from, n);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// The general readers behind the inline fast paths below. They take their
// input by value: a cursor whose address escaped into an out-of-line call
// would have to live in memory in every reader it passes through.
struct VarintRead {
  std::uint32_t value;
  std::uint32_t len;  // bytes taken
};
std::expected<VarintRead, WireErrorCode> read_long_varint(Bytes input);
bool is_utf8_strict(Bytes text);

}  // namespace detail

// --- Readers ---------------------------------------------------------------
// Each reader comes in two forms. The first stores the field into `out` and
// gives only an error code (no field error carries a detail): the message
// readers fill a message in place with it. Both choices keep every value in
// registers; handing a string_view back inside a std::expected, or a
// std::expected<void, WireError> out of a call, makes GCC assemble it on the
// stack in pieces and read it back whole, a store-forwarding stall each time.
// The second form returns the value, for everyone else.

// The outcome of an in-place read.
using ReadResult = std::expected<void, WireErrorCode>;

inline ReadResult read_varint(ByteCursor& cursor, std::uint32_t& out) {
  // Lengths and counts almost always fit one byte.
  if (!cursor.empty() && cursor[0] < 0x80) {
    out = cursor[0];
    cursor = cursor.subspan(1);
    return {};
  }
  const auto read = detail::read_long_varint(cursor);
  if (!read) return std::unexpected(read.error());
  out = read->value;
  cursor = cursor.subspan(read->len);
  return {};
}

inline ReadResult read_u32(ByteCursor& cursor, std::uint32_t& out) {
  if (cursor.size() < 4) return detail::fail(WireErrorCode::Truncated);
  out = load_be<std::uint32_t>(cursor.data());
  cursor = cursor.subspan(4);
  return {};
}

inline ReadResult read_u64(ByteCursor& cursor, std::uint64_t& out) {
  if (cursor.size() < 8) return detail::fail(WireErrorCode::Truncated);
  out = load_be<std::uint64_t>(cursor.data());
  cursor = cursor.subspan(8);
  return {};
}

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
inline bool is_utf8(Bytes text) {
  // Names and metadata keys are nearly always ASCII, which is valid as it
  // stands: test 8 bytes at a time for a high bit (the last word may overlap
  // the one before), and leave anything else to the strict walk.
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;
  const std::size_t size = text.size();
  if (size < 8) {
    for (std::uint8_t byte : text) {
      if (byte >= 0x80) return detail::is_utf8_strict(text);
    }
    return true;
  }
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i + 8 < size; i += 8) seen |= detail::load<std::uint64_t>(text.data() + i);
  seen |= detail::load<std::uint64_t>(text.data() + size - 8);
  return (seen & HIGH_BITS) == 0 || detail::is_utf8_strict(text);
}

inline ReadResult read_node_id(ByteCursor& cursor, std::string_view& out) {
  ByteCursor rest = cursor;
  std::uint32_t len = 0;
  if (auto read = read_varint(rest, len); !read) return read;
  if (len > rest.size()) return detail::fail(WireErrorCode::LengthOverrun);
  const Bytes id = rest.first(len);
  if (id.empty() || id.size() > MAX_NODE_ID_LEN || !is_utf8(id)) return detail::fail(WireErrorCode::BadNodeId);
  out = as_text(id);
  cursor = rest.subspan(len);
  return {};
}

inline ReadResult read_bytes(ByteCursor& cursor, Bytes& out) {
  ByteCursor rest = cursor;
  std::uint32_t len = 0;
  if (auto read = read_varint(rest, len); !read) return read;
  if (len > rest.size()) return detail::fail(WireErrorCode::LengthOverrun);
  out = rest.first(len);
  cursor = rest.subspan(len);
  return {};
}

inline ReadResult read_address(ByteCursor& cursor, SocketAddress& out) {
  if (cursor.empty()) return detail::fail(WireErrorCode::Truncated);
  const std::uint8_t tag = cursor[0];
  if (tag != ADDRESS_TAG_V4 && tag != ADDRESS_TAG_V6) return detail::fail(WireErrorCode::BadAddress);
  const bool v6 = tag == ADDRESS_TAG_V6;
  const std::size_t len = v6 ? IPV6_ADDRESS_LEN : IPV4_ADDRESS_LEN;
  if (cursor.size() < len) return detail::fail(WireErrorCode::Truncated);

  const std::uint8_t* const octets = cursor.data() + 1;
  out.octets = {};
  if (v6) {
    out.family = SocketAddress::Family::V6;
    std::memcpy(out.octets.data(), octets, 16);
  } else {
    out.family = SocketAddress::Family::V4;
    std::memcpy(out.octets.data(), octets, 4);
  }
  out.port = load_be<std::uint16_t>(cursor.data() + len - 2);
  out.flowinfo = 0;
  out.scope_id = 0;
  cursor = cursor.subspan(len);
  return {};
}

inline ReadResult read_bool(ByteCursor& cursor, bool& out) {
  if (cursor.empty()) return detail::fail(WireErrorCode::Truncated);
  if (cursor[0] > 1) return detail::fail(WireErrorCode::BadBool);
  out = cursor[0] == 1;
  cursor = cursor.subspan(1);
  return {};
}

// The last field of a body: absent means 0.
inline ReadResult read_optional_epoch(ByteCursor& cursor, std::uint64_t& out) {
  if (cursor.empty()) {
    out = 0;
    return {};
  }
  return read_u64(cursor, out);
}

// The same readers, giving the value.

inline std::expected<std::uint32_t, WireError> read_varint(ByteCursor& cursor) {
  std::uint32_t value{};
  if (auto read = read_varint(cursor, value); !read) return std::unexpected(WireError{read.error()});
  return value;
}

inline std::expected<std::uint32_t, WireError> read_u32(ByteCursor& cursor) {
  std::uint32_t value{};
  if (auto read = read_u32(cursor, value); !read) return std::unexpected(WireError{read.error()});
  return value;
}

inline std::expected<std::uint64_t, WireError> read_u64(ByteCursor& cursor) {
  std::uint64_t value{};
  if (auto read = read_u64(cursor, value); !read) return std::unexpected(WireError{read.error()});
  return value;
}

inline std::expected<std::string_view, WireError> read_node_id(ByteCursor& cursor) {
  std::string_view value{};
  if (auto read = read_node_id(cursor, value); !read) return std::unexpected(WireError{read.error()});
  return value;
}

inline std::expected<Bytes, WireError> read_bytes(ByteCursor& cursor) {
  Bytes value{};
  if (auto read = read_bytes(cursor, value); !read) return std::unexpected(WireError{read.error()});
  return value;
}

inline std::expected<SocketAddress, WireError> read_address(ByteCursor& cursor) {
  SocketAddress value{};
  if (auto read = read_address(cursor, value); !read) return std::unexpected(WireError{read.error()});
  return value;
}

inline std::expected<bool, WireError> read_bool(ByteCursor& cursor) {
  bool value{};
  if (auto read = read_bool(cursor, value); !read) return std::unexpected(WireError{read.error()});
  return value;
}

inline std::expected<std::uint64_t, WireError> read_optional_epoch(ByteCursor& cursor) {
  std::uint64_t value{};
  if (auto read = read_optional_epoch(cursor, value); !read) return std::unexpected(WireError{read.error()});
  return value;
}

// --- Writers ---------------------------------------------------------------

// Stores wire fields into memory that is already sized for them. The codec
// knows every length before it writes (`encoded_body_len`), so it makes room
// once and then stores without a capacity check per field; whoever hands out
// the memory checks afterwards that exactly that much was written.
class ByteWriter {
 public:
  explicit ByteWriter(std::uint8_t* at) : at_(at) {}

  std::uint8_t* position() const { return at_; }

  void u8(std::uint8_t value) { *at_++ = value; }
  void u16(std::uint16_t value) { at_ = store_be(at_, value); }
  void u32(std::uint32_t value) { at_ = store_be(at_, value); }
  void u64(std::uint64_t value) { at_ = store_be(at_, value); }

  void varint(std::uint32_t value) {
    while (value >= 0x80) {
      *at_++ = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
    }
    *at_++ = static_cast<std::uint8_t>(value);
  }

  // The bytes alone, no length.
  void raw(Bytes bytes) {
    detail::copy_short(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }

  // Length-prefixed: a node id or a byte string. Lengths travel as u32
  // varints; anything longer is far beyond every size limit.
  void bytes(Bytes bytes) {
    assert(bytes.size() <= std::numeric_limits<std::uint32_t>::max());
    varint(static_cast<std::uint32_t>(bytes.size()));
    raw(bytes);
  }

  void address(const SocketAddress& address) {
    if (address.is_v6()) {
      u8(ADDRESS_TAG_V6);
      std::memcpy(at_, address.octets.data(), 16);
      at_ += 16;
    } else {
      u8(ADDRESS_TAG_V4);
      std::memcpy(at_, address.octets.data(), 4);
      at_ += 4;
    }
    u16(address.port);
  }

 private:
  std::uint8_t* at_;
};

// Makes room for `len` more bytes at the end of `out`; returns where they start.
inline std::uint8_t* append_room(ByteBuffer& out, std::size_t len) {
  const std::size_t start = out.size();
  out.resize(start + len);
  return out.data() + start;
}

void write_varint(ByteBuffer& out, std::uint32_t value);
void write_u16(ByteBuffer& out, std::uint16_t value);
void write_u32(ByteBuffer& out, std::uint32_t value);
void write_u64(ByteBuffer& out, std::uint64_t value);
void write_bytes(ByteBuffer& out, Bytes bytes);
void write_address(ByteBuffer& out, const SocketAddress& address);

}  // namespace quorvel::proto
