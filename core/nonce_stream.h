// The ChaCha20 key stream (20 rounds, 64-bit block counter from 0, zero
// 64-bit nonce) that supplies the random half of every nonce this node seals
// with. It is consumed 16 bytes at a time from one buffered 64-byte block.
//
// The key and the buffered block are secret: whoever learns them predicts
// every later nonce. Both are wiped on destruction and when moved from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::core {

inline constexpr std::size_t NONCE_STREAM_KEY_LEN = 32;
inline constexpr std::size_t NONCE_RANDOM_LEN = 16;

class NonceStream {
 public:
  explicit NonceStream(std::span<const std::uint8_t, NONCE_STREAM_KEY_LEN> key);
  NonceStream(NonceStream&& other) noexcept;
  NonceStream& operator=(NonceStream&& other) noexcept;
  NonceStream(const NonceStream&) = delete;
  NonceStream& operator=(const NonceStream&) = delete;
  ~NonceStream();

  // The next 16 bytes of the key stream.
  std::array<std::uint8_t, NONCE_RANDOM_LEN> next16();

 private:
  static constexpr std::size_t BLOCK_LEN = 64;

  void wipe();

  std::array<std::uint8_t, NONCE_STREAM_KEY_LEN> key_{};
  std::array<std::uint8_t, BLOCK_LEN> block_{};
  std::size_t used_ = BLOCK_LEN;  // nothing buffered
  std::uint64_t next_block_ = 0;
  bool exhausted_ = false;  // all 2^64 blocks handed out
};

}  // namespace quorvel::core
