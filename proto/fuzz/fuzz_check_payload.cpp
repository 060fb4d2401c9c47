// Checks arbitrary bytes as a clear payload and walks what passes, push-pull
// entries included. Reaches the message decoders directly, which sealed
// packets hide behind authentication.
#include <cstddef>
#include <cstdint>

#include "proto/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::fuzz;
  if (auto view = check_payload(Bytes(data, size), FUZZ_LIMITS)) walk_payload(*view);
  return 0;
}
