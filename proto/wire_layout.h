// Where the fields of a packet header sit, and the big-endian loads and
// stores that every fixed-width wire field goes through. Everything that
// reads or writes a header (sealing and opening, the frame pre-check, the
// replay rules of the core) takes its offsets from here, so the layout is
// written down once.
//
//   0  2  magic            4  8  plaintext: label hash, payload at 12
//   2  1  version          4  4  sealed: key id (u32)
//   3  1  flags            8 24  sealed: nonce (a u64 stamp, 16 random bytes)
//                         32  n  sealed: payload, then a 16-byte tag
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "proto/aead.h"

namespace quorvel::proto {

inline constexpr std::array<std::uint8_t, 2> PACKET_MAGIC{0x71, 0x76};
inline constexpr std::uint8_t WIRE_VERSION = 1;
inline constexpr std::uint8_t FLAG_SEALED = 0x01;
inline constexpr std::uint8_t FLAG_STREAM = 0x02;

inline constexpr std::size_t MAGIC_OFFSET = 0;
inline constexpr std::size_t VERSION_OFFSET = 2;
inline constexpr std::size_t FLAGS_OFFSET = 3;
inline constexpr std::size_t FIXED_HEADER_LEN = 4;  // magic, version, flags
inline constexpr std::size_t LABEL_HASH_OFFSET = FIXED_HEADER_LEN;
inline constexpr std::size_t LABEL_HASH_LEN = 8;
inline constexpr std::size_t KEY_ID_OFFSET = FIXED_HEADER_LEN;
inline constexpr std::size_t KEY_ID_LEN = 4;
inline constexpr std::size_t NONCE_OFFSET = KEY_ID_OFFSET + KEY_ID_LEN;
// The first bytes of a nonce: the sender's packet clock in milliseconds.
inline constexpr std::size_t NONCE_STAMP_LEN = 8;

inline constexpr std::size_t PLAIN_OVERHEAD = LABEL_HASH_OFFSET + LABEL_HASH_LEN;  // 12
inline constexpr std::size_t SEALED_HEADER_LEN = NONCE_OFFSET + NONCE_LEN;        // 32
inline constexpr std::size_t SEALED_OVERHEAD = SEALED_HEADER_LEN + TAG_LEN;      // 48

template <typename T>
T load_be(const std::uint8_t* in) {
  T value;
  std::memcpy(&value, in, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  return value;
}

// Returns the position after the stored bytes.
template <typename T>
std::uint8_t* store_be(std::uint8_t* out, T value) {
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  std::memcpy(out, &value, sizeof value);
  return out + sizeof value;
}

inline std::uint64_t nonce_stamp(const Nonce& nonce) { return load_be<std::uint64_t>(nonce.data()); }

}  // namespace quorvel::proto
