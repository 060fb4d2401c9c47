#include "proto/primitives.h"

#include <cassert>
#include <limits>

namespace quorvel::proto {
namespace {

constexpr std::size_t MAX_VARINT_LEN = 5;
// The fifth byte of a u32 varint carries only the top 4 bits.
constexpr std::uint8_t MAX_LAST_VARINT_BYTE = 0x0F;

constexpr std::uint8_t ADDRESS_TAG_V4 = 4;
constexpr std::uint8_t ADDRESS_TAG_V6 = 6;

std::unexpected<WireError> fail(WireErrorCode code) { return std::unexpected(WireError{code}); }

std::uint64_t read_be(Bytes bytes) {
  std::uint64_t value = 0;
  for (std::uint8_t byte : bytes) value = (value << 8) | byte;
  return value;
}

void write_be(ByteBuffer& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::expected<std::uint32_t, WireError> read_varint(ByteCursor& cursor) {
  std::uint32_t value = 0;
  // Bounded by the u32 width so that a run of continuation bytes is refused
  // without looking past the fifth byte.
  for (std::size_t i = 0; i < MAX_VARINT_LEN; ++i) {
    if (i == cursor.size()) return fail(WireErrorCode::BadVarint);
    const std::uint8_t byte = cursor[i];
    if (i == MAX_VARINT_LEN - 1 && byte > MAX_LAST_VARINT_BYTE) return fail(WireErrorCode::BadVarint);
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      // A zero final group means a shorter form existed: one value, one encoding.
      if (i > 0 && byte == 0) return fail(WireErrorCode::BadVarint);
      cursor = cursor.subspan(i + 1);
      return value;
    }
  }
  // Unreachable: the fifth byte either ends the varint or is refused above.
  return fail(WireErrorCode::BadVarint);
}

std::expected<std::uint32_t, WireError> read_u32(ByteCursor& cursor) {
  if (cursor.size() < 4) return fail(WireErrorCode::Truncated);
  const auto value = static_cast<std::uint32_t>(read_be(cursor.first(4)));
  cursor = cursor.subspan(4);
  return value;
}

std::expected<std::uint64_t, WireError> read_u64(ByteCursor& cursor) {
  if (cursor.size() < 8) return fail(WireErrorCode::Truncated);
  const std::uint64_t value = read_be(cursor.first(8));
  cursor = cursor.subspan(8);
  return value;
}

std::expected<std::string_view, WireError> read_node_id(ByteCursor& cursor) {
  ByteCursor rest = cursor;
  auto len = read_varint(rest);
  if (!len) return std::unexpected(len.error());
  if (*len > rest.size()) return fail(WireErrorCode::LengthOverrun);
  const Bytes id = rest.first(*len);
  if (id.empty() || id.size() > MAX_NODE_ID_LEN || !is_utf8(id)) return fail(WireErrorCode::BadNodeId);
  cursor = rest.subspan(*len);
  return as_text(id);
}

std::expected<Bytes, WireError> read_bytes(ByteCursor& cursor) {
  ByteCursor rest = cursor;
  auto len = read_varint(rest);
  if (!len) return std::unexpected(len.error());
  if (*len > rest.size()) return fail(WireErrorCode::LengthOverrun);
  cursor = rest.subspan(*len);
  return rest.first(*len);
}

std::expected<SocketAddress, WireError> read_address(ByteCursor& cursor) {
  if (cursor.empty()) return fail(WireErrorCode::Truncated);
  const std::uint8_t tag = cursor[0];
  std::size_t octet_count = 0;
  if (tag == ADDRESS_TAG_V4) {
    octet_count = 4;
  } else if (tag == ADDRESS_TAG_V6) {
    octet_count = 16;
  } else {
    return fail(WireErrorCode::BadAddress);
  }
  const std::size_t len = 1 + octet_count + 2;
  if (cursor.size() < len) return fail(WireErrorCode::Truncated);

  SocketAddress address;
  address.family = tag == ADDRESS_TAG_V6 ? SocketAddress::Family::V6 : SocketAddress::Family::V4;
  for (std::size_t i = 0; i < octet_count; ++i) address.octets[i] = cursor[1 + i];
  address.port = static_cast<std::uint16_t>(read_be(cursor.subspan(1 + octet_count, 2)));
  cursor = cursor.subspan(len);
  return address;
}

std::expected<bool, WireError> read_bool(ByteCursor& cursor) {
  if (cursor.empty()) return fail(WireErrorCode::Truncated);
  if (cursor[0] > 1) return fail(WireErrorCode::BadBool);
  const bool value = cursor[0] == 1;
  cursor = cursor.subspan(1);
  return value;
}

std::expected<std::uint64_t, WireError> read_optional_epoch(ByteCursor& cursor) {
  if (cursor.empty()) return 0;
  return read_u64(cursor);
}

bool is_utf8(Bytes text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The allowed range of the second byte excludes overlong forms (E0, F0),
    // surrogates (ED) and code points above U+10FFFF (F4).
    std::size_t len = 0;
    std::uint8_t second_min = 0x80;
    std::uint8_t second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) second_min = 0xA0;
      if (lead == 0xED) second_max = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) second_min = 0x90;
      if (lead == 0xF4) second_max = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < len) return false;
    if (text[i + 1] < second_min || text[i + 1] > second_max) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (!is_continuation(text[i + k])) return false;
    }
    i += len;
  }
  return true;
}

void write_varint(ByteBuffer& out, std::uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void write_u16(ByteBuffer& out, std::uint16_t value) { write_be(out, value, 2); }
void write_u32(ByteBuffer& out, std::uint32_t value) { write_be(out, value, 4); }
void write_u64(ByteBuffer& out, std::uint64_t value) { write_be(out, value, 8); }

void write_bytes(ByteBuffer& out, Bytes bytes) {
  // Lengths travel as u32 varints; anything longer is far beyond every size
  // limit and can only come from a caller's bug.
  assert(bytes.size() <= std::numeric_limits<std::uint32_t>::max());
  write_varint(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_address(ByteBuffer& out, const SocketAddress& address) {
  const std::size_t octet_count = address.is_v6() ? 16 : 4;
  out.push_back(address.is_v6() ? ADDRESS_TAG_V6 : ADDRESS_TAG_V4);
  out.insert(out.end(), address.octets.begin(), address.octets.begin() + octet_count);
  write_u16(out, address.port);
}

}  // namespace quorvel::proto
