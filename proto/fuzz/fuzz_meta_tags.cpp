// Checks and decodes arbitrary bytes as metadata tags. Whatever the checker
// accepts must decode to pairs that write back to exactly the same bytes
// (varints are accepted only in their shortest form, so the format has one
// encoding per list), with non-empty, distinct keys; whatever it refuses
// must decode to nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "proto/bytes.h"
#include "proto/meta_tags.h"
#include "proto/primitives.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::proto;
  const Bytes input(data, size);
  const bool valid = check_meta_tags(input).has_value();
  const auto pairs = decode_meta_pairs(input);
  if (pairs.empty() == (valid && size > 0)) __builtin_trap();
  if (!valid) return 0;

  ByteBuffer again;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [key, value] = pairs[i];
    if (key.empty()) __builtin_trap();
    for (std::size_t j = 0; j < i; ++j) {
      if (pairs[j].first == key) __builtin_trap();
    }
    write_bytes(again, as_bytes(key));
    write_bytes(again, as_bytes(value));
  }
  if (again.size() != size || !std::equal(again.begin(), again.end(), input.begin())) __builtin_trap();
  return 0;
}
