/*
 * Turns a keyring operation into the core request that carries the key, its log verb and the key's
 * id, which is read before the key is moved.
 */
#include "core/keyring_request.h"

#include <utility>

namespace quorvel::core {

KeyringRequest keyring_request(KeyringOperation operation, proto::Key key) {
  const proto::KeyId id = proto::key_id(key);
  switch (operation) {
    case KeyringOperation::Install:
      return {CoreRequest{CoreRequest::KeyInstall{std::move(key)}}, "installed", id};
    case KeyringOperation::Use:
      return {CoreRequest{CoreRequest::KeyUse{std::move(key)}}, "now encrypting with", id};
    case KeyringOperation::Remove:
      // Any value outside the three also lands here, as a removal.
      break;
  }
  return {CoreRequest{CoreRequest::KeyRemove{std::move(key)}}, "removed", id};
}

}  // namespace quorvel::core
