// BLAKE3 for the cluster label hash. It sees no secret, so its hasher state
// is not wiped; the hashes of key material (key ids, the derived key of the
// keyring) are taken beside the keys, where the hasher is wiped after use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "proto/bytes.h"

namespace quorvel::proto {

// The first 8 bytes of the BLAKE3 hash of `input` (the cluster label hash).
std::array<std::uint8_t, 8> blake3_prefix8(Bytes input);

}  // namespace quorvel::proto
