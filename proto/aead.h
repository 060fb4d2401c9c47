// XChaCha20-Poly1305 (IETF) in place, with the tag kept apart from the text.
//
// Opening verifies the tag before it decrypts anything: a failed attempt
// leaves the buffer exactly as it was, so the next key that shares the key
// id can try the same bytes. Every working copy of key material is wiped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/bytes.h"
#include "proto/key.h"

namespace quorvel::proto {

inline constexpr std::size_t NONCE_LEN = 24;
inline constexpr std::size_t TAG_LEN = 16;

using Nonce = std::array<std::uint8_t, NONCE_LEN>;

void aead_seal_in_place(MutableBytes text, std::span<std::uint8_t, TAG_LEN> tag, Bytes associated,
                        std::span<const std::uint8_t, NONCE_LEN> nonce, const Key& key);

// True when the tag verified and `text` now holds the clear text.
bool aead_open_in_place(MutableBytes text, std::span<const std::uint8_t, TAG_LEN> tag, Bytes associated,
                        std::span<const std::uint8_t, NONCE_LEN> nonce, const Key& key);

}  // namespace quorvel::proto
