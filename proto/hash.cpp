/*
 * Hashes the whole input with BLAKE3 and keeps only the first 8 output bytes; the stack hasher is
 * not wiped afterwards.
 */
#include "proto/hash.h"

#include <blake3.h>

namespace quorvel::proto {

std::array<std::uint8_t, 8> blake3_prefix8(Bytes input) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, input.data(), input.size());
  std::array<std::uint8_t, 8> prefix{};
  blake3_hasher_finalize(&hasher, prefix.data(), prefix.size());
  return prefix;
}

}  // namespace quorvel::proto
