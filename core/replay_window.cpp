/*
 * Builds a replay window from the TCP timeout and the nonce stream key, and raises its low-water
 * mark.
 */
#include "core/replay_window.h"

#include <sodium.h>

#include <algorithm>

namespace quorvel::core {

namespace {

constexpr char REPLAY_HASH_KDF_CONTEXT[crypto_kdf_CONTEXTBYTES + 1] = "qvreplay";
constexpr std::uint64_t REPLAY_HASH_SUBKEY_ID = 1;

}  // namespace

ReplayWindow new_replay_window(Duration tcp_timeout, std::uint64_t now,
                               std::span<const std::uint8_t, NONCE_STREAM_KEY_LEN> secret) {
  static_assert(crypto_kdf_KEYBYTES == NONCE_STREAM_KEY_LEN);
  std::array<std::uint8_t, REPLAY_HASH_KEY_LEN> hash_key;
  crypto_kdf_derive_from_key(hash_key.data(), hash_key.size(), REPLAY_HASH_SUBKEY_ID, REPLAY_HASH_KDF_CONTEXT,
                             secret.data());
  ReplayWindow window{
      .window = std::min(saturating_mul(tcp_timeout.as_nanos(), 2), REPLAY_WINDOW_CAP.as_nanos()),
      .offset_ms = 0,
      .low_water_ms = 0,
      .last_advance = now,
      .last_jump = std::nullopt,
      .nonces = ReplaySet(hash_key),
      .synced = false,
      .free_adoption = false,
  };
  // The stack copy of the derived key is wiped once the set holds its own.
  sodium_memzero(hash_key.data(), hash_key.size());
  return window;
}

void raise_low_water(ReplayWindow& window, std::uint64_t mark_ms) {
  // An equal or lower mark changes nothing, so the mark never decreases.
  if (mark_ms <= window.low_water_ms) return;
  window.low_water_ms = mark_ms;
  window.nonces.drop_below(mark_ms);
}

}  // namespace quorvel::core
