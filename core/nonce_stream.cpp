/*
 * Buffers one 64-byte ChaCha20 key-stream block and hands it out 16 bytes at a time, producing the
 * next block by counter only when the buffer is spent; moves and destruction zero the key and
 * buffer.
 */
#include "core/nonce_stream.h"

#include <sodium.h>

#include <algorithm>

#include "core/invariant.h"

namespace quorvel::core {

NonceStream::NonceStream(std::span<const std::uint8_t, NONCE_STREAM_KEY_LEN> key) {
  std::copy(key.begin(), key.end(), key_.begin());
}

NonceStream::NonceStream(NonceStream&& other) noexcept
    : key_(other.key_),
      block_(other.block_),
      used_(other.used_),
      next_block_(other.next_block_),
      exhausted_(other.exhausted_) {
  other.wipe();
}

NonceStream& NonceStream::operator=(NonceStream&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    block_ = other.block_;
    used_ = other.used_;
    next_block_ = other.next_block_;
    exhausted_ = other.exhausted_;
    other.wipe();
  }
  return *this;
}

NonceStream::~NonceStream() { wipe(); }

// Setting used_ to BLOCK_LEN means nothing is buffered, so a wiped object never hands out stale
// bytes.
void NonceStream::wipe() {
  sodium_memzero(key_.data(), key_.size());
  sodium_memzero(block_.data(), block_.size());
  used_ = BLOCK_LEN;
}

std::array<std::uint8_t, NONCE_RANDOM_LEN> NonceStream::next16() {
  static_assert(BLOCK_LEN % NONCE_RANDOM_LEN == 0);
  // Every fourth call (64 / 16) finds the buffer spent; XORing a zeroed block with the key stream
  // yields the raw stream block at counter next_block_.
  if (used_ == BLOCK_LEN) {
    check_invariant(!exhausted_, "the nonce key stream ran out");
    static constexpr std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> zero_nonce{};
    block_.fill(0);
    crypto_stream_chacha20_xor_ic(block_.data(), block_.data(), block_.size(), zero_nonce.data(), next_block_,
                                  key_.data());
    used_ = 0;
    // The counter wrapping to 0 marks all blocks used, so a later refill aborts instead of
    // repeating block 0.
    if (++next_block_ == 0) exhausted_ = true;
  }
  std::array<std::uint8_t, NONCE_RANDOM_LEN> out;
  std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(used_), NONCE_RANDOM_LEN, out.begin());
  used_ += NONCE_RANDOM_LEN;
  return out;
}

}  // namespace quorvel::core
