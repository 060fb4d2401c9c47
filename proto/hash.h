// BLAKE3 as the codec uses it. Hasher states that absorbed key material are
// wiped before they go out of scope.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "proto/bytes.h"

namespace quorvel::proto {

// The first 8 bytes of the BLAKE3 hash of `input` (the cluster label hash).
std::array<std::uint8_t, 8> blake3_prefix8(Bytes input);

}  // namespace quorvel::proto
