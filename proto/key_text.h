// The text form of a key: standard base64 with padding, 44 characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proto/key.h"

namespace quorvel::proto {

// Accepts surrounding Unicode white space and zero to two '='; std::nullopt
// for anything that is not exactly 32 bytes.
std::optional<Key> parse_key_text(std::string_view text);

std::string key_to_base64(const Key& key);

}  // namespace quorvel::proto
