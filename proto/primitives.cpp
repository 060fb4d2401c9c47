#include "proto/primitives.h"

namespace quorvel::proto {
namespace {

constexpr std::size_t MAX_VARINT_LEN = 5;
// The fifth byte of a u32 varint carries only the top 4 bits.
constexpr std::uint8_t MAX_LAST_VARINT_BYTE = 0x0F;

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Appends one field through a writer sized for exactly that field.
template <typename Write>
void append(ByteBuffer& out, std::size_t len, Write write) {
  ByteWriter writer(append_room(out, len));
  write(writer);
  assert(writer.position() == out.data() + out.size());
}

}  // namespace

namespace detail {

std::expected<VarintRead, WireErrorCode> read_long_varint(Bytes input) {
  std::uint32_t value = 0;
  // Bounded by the u32 width so that a run of continuation bytes is refused
  // without looking past the fifth byte.
  for (std::size_t i = 0; i < MAX_VARINT_LEN; ++i) {
    if (i == input.size()) return fail(WireErrorCode::BadVarint);
    const std::uint8_t byte = input[i];
    if (i == MAX_VARINT_LEN - 1 && byte > MAX_LAST_VARINT_BYTE) return fail(WireErrorCode::BadVarint);
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      // A zero final group means a shorter form existed: one value, one encoding.
      if (i > 0 && byte == 0) return fail(WireErrorCode::BadVarint);
      return VarintRead{value, static_cast<std::uint32_t>(i + 1)};
    }
  }
  // Unreachable: the fifth byte either ends the varint or is refused above.
  return fail(WireErrorCode::BadVarint);
}

bool is_utf8_strict(Bytes text) {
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

}  // namespace detail

void write_varint(ByteBuffer& out, std::uint32_t value) {
  append(out, varint_len(value), [&](ByteWriter& w) { w.varint(value); });
}

void write_u16(ByteBuffer& out, std::uint16_t value) {
  append(out, 2, [&](ByteWriter& w) { w.u16(value); });
}

void write_u32(ByteBuffer& out, std::uint32_t value) {
  append(out, 4, [&](ByteWriter& w) { w.u32(value); });
}

void write_u64(ByteBuffer& out, std::uint64_t value) {
  append(out, 8, [&](ByteWriter& w) { w.u64(value); });
}

void write_bytes(ByteBuffer& out, Bytes bytes) {
  append(out, prefixed_len(bytes.size()), [&](ByteWriter& w) { w.bytes(bytes); });
}

void write_address(ByteBuffer& out, const SocketAddress& address) {
  append(out, address_len(address), [&](ByteWriter& w) { w.address(address); });
}

}  // namespace quorvel::proto
