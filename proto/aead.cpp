#include "proto/aead.h"

#include <sodium.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace quorvel::proto {

namespace {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

constexpr std::size_t HCHACHA_INPUT_LEN = crypto_core_hchacha20_INPUTBYTES;  // 16
constexpr std::size_t IETF_NONCE_LEN = crypto_stream_chacha20_ietf_NONCEBYTES;  // 12
constexpr std::size_t POLY_KEY_LEN = crypto_onetimeauth_poly1305_KEYBYTES;  // 32

static_assert(TAG_LEN == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(NONCE_LEN == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(KEY_LEN == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(NONCE_LEN == HCHACHA_INPUT_LEN + IETF_NONCE_LEN - 4);

void update_padded(crypto_onetimeauth_poly1305_state& state, Bytes bytes) {
  static constexpr std::uint8_t ZEROS[16]{};
  crypto_onetimeauth_poly1305_update(&state, bytes.data(), bytes.size());
  crypto_onetimeauth_poly1305_update(&state, ZEROS, (16 - bytes.size() % 16) % 16);
}

void store_le64(std::uint8_t* out, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace

void aead_seal_in_place(MutableBytes text, std::span<std::uint8_t, TAG_LEN> tag, Bytes associated,
                        std::span<const std::uint8_t, NONCE_LEN> nonce, const Key& key) {
  ensure_sodium();
  // The library wants a non-null text pointer even for an empty text.
  std::uint8_t spare = 0;
  std::uint8_t* const data = text.empty() ? &spare : text.data();
  unsigned long long tag_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(data, tag.data(), &tag_len, data, text.size(),
                                                      associated.data(), associated.size(), nullptr, nonce.data(),
                                                      key.bytes().data());
  assert(tag_len == TAG_LEN);
}

// The same construction as the library's own decrypt, taken apart so that a
// failed tag leaves the text alone: the library zeroes its output on failure,
// and the caller may still have another key to try on the same bytes.
bool aead_open_in_place(MutableBytes text, std::span<const std::uint8_t, TAG_LEN> tag, Bytes associated,
                        std::span<const std::uint8_t, NONCE_LEN> nonce, const Key& key) {
  ensure_sodium();
  if (text.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return false;  // longer than any sealer could have produced
  }

  std::uint8_t subkey[KEY_LEN];
  crypto_core_hchacha20(subkey, nonce.data(), key.bytes().data(), nullptr);
  std::uint8_t ietf_nonce[IETF_NONCE_LEN]{};
  std::memcpy(ietf_nonce + 4, nonce.data() + HCHACHA_INPUT_LEN, NONCE_LEN - HCHACHA_INPUT_LEN);

  // Block 0 of the key stream keys Poly1305; the text starts at block 1.
  std::uint8_t poly_key[POLY_KEY_LEN];
  crypto_stream_chacha20_ietf(poly_key, sizeof poly_key, ietf_nonce, subkey);

  crypto_onetimeauth_poly1305_state state;
  crypto_onetimeauth_poly1305_init(&state, poly_key);
  sodium_memzero(poly_key, sizeof poly_key);
  update_padded(state, associated);
  update_padded(state, text);
  std::uint8_t lengths[16];
  store_le64(lengths, associated.size());
  store_le64(lengths + 8, text.size());
  crypto_onetimeauth_poly1305_update(&state, lengths, sizeof lengths);
  std::uint8_t computed[TAG_LEN];
  crypto_onetimeauth_poly1305_final(&state, computed);
  sodium_memzero(&state, sizeof state);

  const bool verified = crypto_verify_16(computed, tag.data()) == 0;
  sodium_memzero(computed, sizeof computed);
  if (verified && !text.empty()) {
    crypto_stream_chacha20_ietf_xor_ic(text.data(), text.data(), text.size(), ietf_nonce, 1, subkey);
  }
  sodium_memzero(subkey, sizeof subkey);
  return verified;
}

}  // namespace quorvel::proto
