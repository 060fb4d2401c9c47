/*
 * Builds the node's bounded command channel and unbounded rejoin channel, hands a destroyed handle
 * to drop_node, and reads a core's installed key ids, empty when it has no keyring.
 */
#include "net/node_shared.h"

#include "net/handle_ops.h"

namespace quorvel::net {

std::pair<Sender<Command>, Receiver<Command>> make_command_channel() {
  return make_channel<Command>(COMMAND_CAPACITY);
}

std::pair<Sender<std::vector<SocketAddr>>, Receiver<std::vector<SocketAddr>>> make_rejoin_channel() {
  return make_channel<std::vector<SocketAddr>>(std::nullopt);
}

NodeHandle::~NodeHandle() { drop_node(*this); }

KeyIdList keyring_key_ids(const core::Core& core) {
  if (!core.wire.keyring) return {};
  return core.wire.keyring->key_ids;
}

}  // namespace quorvel::net
