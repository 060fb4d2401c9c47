/*
 * Keeps key bytes in a heap block. Every path that gives up a block, whether destruction or move
 * assignment, goes through release(), which zeroes the bytes with sodium_memzero before freeing
 * them. same_key and key_id read through bytes(), so an empty key counts as 32 zero bytes in both.
 */
#include "proto/key.h"

#include <blake3.h>
#include <sodium.h>

#include <cstring>

#include "proto/wire_layout.h"

namespace quorvel::proto {

Key Key::zeroed() { return Key(std::make_unique<std::array<std::uint8_t, KEY_LEN>>()); }

Key Key::from_bytes(std::span<const std::uint8_t, KEY_LEN> bytes) {
  Key key = zeroed();
  std::memcpy(key.block_->data(), bytes.data(), KEY_LEN);
  return key;
}

std::span<std::uint8_t, KEY_LEN> Key::writable() {
  // An empty key gets a fresh zeroed block here, so writing into it never touches the shared
  // NO_BYTES.
  if (!block_) block_ = std::make_unique<std::array<std::uint8_t, KEY_LEN>>();
  return *block_;
}

Key& Key::operator=(Key&& other) noexcept {
  // Without this check, a self-move would wipe and free the very block it is about to keep.
  if (this != &other) {
    release();
    block_ = std::move(other.block_);
  }
  return *this;
}

Key::~Key() { release(); }

void Key::wipe() {
  if (block_) sodium_memzero(block_->data(), KEY_LEN);
}

void Key::release() {
  wipe();
  block_.reset();
}

bool same_key(const Key& a, const Key& b) {
  // Word by word, folding every difference into one accumulator: the time
  // taken must not tell how many leading bytes two keys share.
  std::uint64_t diff = 0;
  // Four 8-byte words cover the 32 bytes; this relies on KEY_LEN being a multiple of 8.
  for (std::size_t offset = 0; offset < KEY_LEN; offset += sizeof(std::uint64_t)) {
    std::uint64_t wa;
    std::uint64_t wb;
    std::memcpy(&wa, a.bytes().data() + offset, sizeof wa);
    std::memcpy(&wb, b.bytes().data() + offset, sizeof wb);
    diff |= wa ^ wb;
  }
  return diff == 0;
}

KeyId key_id(const Key& key) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, key.bytes().data(), KEY_LEN);
  std::array<std::uint8_t, 4> head{};
  blake3_hasher_finalize(&hasher, head.data(), head.size());
  // The hasher's chunk buffer still holds the key bytes.
  sodium_memzero(&hasher, sizeof hasher);
  // Big-endian: the first hash byte becomes the most significant byte of the id.
  return load_be<KeyId>(head.data());
}

std::string key_id_text(KeyId id) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(8, '0');
  for (std::size_t i = 0; i < 8; ++i) {
    // Digits are filled from the right, 4 bits at a time: 0xabc puts 'c' at text[7], 'b' at
    // text[6], 'a' at text[5], and leaves "00000" in front.
    text[7 - i] = DIGITS[(id >> (4 * i)) & 0xf];
  }
  return text;
}

}  // namespace quorvel::proto
