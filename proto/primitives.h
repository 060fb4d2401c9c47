// Wire primitives: LEB128 varints of u32, big-endian fixed-width integers,
// node ids, length-prefixed bytes, addresses, booleans and the optional
// trailing epoch. Readers advance the cursor only past what they consumed
// and never read beyond it; writers emit the shortest form.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "proto/bytes.h"
#include "proto/socket_address.h"
#include "proto/wire_error.h"

namespace quorvel::proto {

inline constexpr std::size_t MAX_NODE_ID_LEN = 64;
inline constexpr std::size_t IPV4_ADDRESS_LEN = 7;   // tag, 4 octets, port
inline constexpr std::size_t IPV6_ADDRESS_LEN = 19;  // tag, 16 octets, port

// Bytes the shortest varint of `value` takes: 1 to 5.
constexpr std::size_t varint_len(std::uint64_t value) {
  return value < (1u << 7) ? 1 : value < (1u << 14) ? 2 : value < (1u << 21) ? 3 : value < (1u << 28) ? 4 : 5;
}

// Bytes a node id or byte string of `len` bytes takes with its length prefix.
constexpr std::size_t prefixed_len(std::size_t len) { return varint_len(len) + len; }

inline std::size_t address_len(const SocketAddress& address) {
  return address.is_v6() ? IPV6_ADDRESS_LEN : IPV4_ADDRESS_LEN;
}

std::expected<std::uint32_t, WireError> read_varint(ByteCursor& cursor);
std::expected<std::uint32_t, WireError> read_u32(ByteCursor& cursor);
std::expected<std::uint64_t, WireError> read_u64(ByteCursor& cursor);
std::expected<std::string_view, WireError> read_node_id(ByteCursor& cursor);
std::expected<Bytes, WireError> read_bytes(ByteCursor& cursor);
std::expected<SocketAddress, WireError> read_address(ByteCursor& cursor);
std::expected<bool, WireError> read_bool(ByteCursor& cursor);
// The last field of a body: absent means 0.
std::expected<std::uint64_t, WireError> read_optional_epoch(ByteCursor& cursor);

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_utf8(Bytes text);

void write_varint(ByteBuffer& out, std::uint32_t value);
void write_u16(ByteBuffer& out, std::uint16_t value);
void write_u32(ByteBuffer& out, std::uint32_t value);
void write_u64(ByteBuffer& out, std::uint64_t value);
void write_bytes(ByteBuffer& out, Bytes bytes);
void write_address(ByteBuffer& out, const SocketAddress& address);

}  // namespace quorvel::proto
