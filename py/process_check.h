// The process check of every method of a Node or an EventSub.
//
// Such an object is bound to the process that created it: after os.fork()
// the child has the object's memory but none of the runtime threads that
// drive the node, so a call there would wait for good or act on a copy of
// state that no longer moves. The child refuses instead, with QuorvelClosed
// "this cluster was created in another process; ...".
#pragma once

#include <cstdint>
#include <expected>

#include "py/errors.h"
#include "py/shared_runtime.h"

namespace quorvel::py {

inline std::expected<void, NodeError> check_process(std::uint32_t creator_pid) {
  if (creator_pid == current_process_id()) return {};
  return std::unexpected(NodeError{NodeError::Kind::Forked, {}, {}, {}, {}});
}

}  // namespace quorvel::py
