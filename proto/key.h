// Key material. A `Key` owns 32 bytes in a heap block of its own and wipes
// them before the block is freed; it cannot be copied, and moving it hands
// over the block, so no stray copy of the bytes is ever left behind.
//
// A moved-from key is empty: it holds no block, reads as 32 zero bytes,
// `wipe()` leaves it as it is, and `writable()` gives it a fresh zeroed block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quorvel::proto {

inline constexpr std::size_t KEY_LEN = 32;

// First 4 bytes of the BLAKE3 hash of a key, big-endian.
using KeyId = std::uint32_t;

class Key {
 public:
  // A key of 32 zero bytes, to be filled through `writable()`.
  static Key zeroed();
  static Key from_bytes(std::span<const std::uint8_t, KEY_LEN> bytes);

  Key(Key&& other) noexcept = default;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key();

  bool empty() const { return block_ == nullptr; }
  std::span<const std::uint8_t, KEY_LEN> bytes() const {
    if (!block_) return NO_BYTES;
    return *block_;
  }
  std::span<std::uint8_t, KEY_LEN> writable();
  // Zeroes the bytes now; the key stays usable as 32 zero bytes.
  void wipe();

 private:
  static constexpr std::array<std::uint8_t, KEY_LEN> NO_BYTES{};

  explicit Key(std::unique_ptr<std::array<std::uint8_t, KEY_LEN>> block) : block_(std::move(block)) {}
  void release();

  std::unique_ptr<std::array<std::uint8_t, KEY_LEN>> block_;
};

// Compares all 32 bytes without a data-dependent branch.
bool same_key(const Key& a, const Key& b);

KeyId key_id(const Key& key);

// 8 lower-case hex digits, zero-padded.
std::string key_id_text(KeyId id);

}  // namespace quorvel::proto
