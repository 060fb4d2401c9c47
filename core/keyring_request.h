// The request that applies one keyring change, built by the node actor from
// a keyring command, with what its log line shows: a verb and the key's id
// (never the key).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/core_request.h"
#include "proto/key.h"

namespace quorvel::core {

enum class KeyringOperation : std::uint8_t { Install = 0, Use = 1, Remove = 2 };

struct KeyringRequest {
  CoreRequest request;  // KeyInstall, KeyUse or KeyRemove, carrying the key
  std::string_view verb;  // "installed", "now encrypting with" or "removed"
  proto::KeyId key_id = 0;
};

KeyringRequest keyring_request(KeyringOperation operation, proto::Key key);

}  // namespace quorvel::core
