// Parses arbitrary text as a key. Whatever parses must survive a round trip
// through its own text form unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proto/key.h"
#include "proto/key_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::proto;
  auto key = parse_key_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!key) return 0;
  const KeyText text = key_to_base64(*key);
  auto again = parse_key_text(text.view());
  if (!again || !same_key(*key, *again)) __builtin_trap();
  return 0;
}
