// Carrying out what the core asked for. After every call into the core the
// actor empties its two output queues here: datagrams go straight to the
// socket (no queue in between; a full socket buffer drops the datagram like
// any other failure), streams are opened, fed and closed through their
// tasks, member events go to the subscribers, and waiting callers get their
// replies. Readers never ask the actor: the member list, the key ids and the
// frame filter are rebuilt here and swapped in whole, and the member list is
// swapped in before the events that announce its change are published.
#pragma once

#include <memory>

#include "core/core.h"
#include "net/actor.h"
#include "net/node_shared.h"

namespace quorvel::net {

// A pending reply taken out with the outcome of its Reply notice; carried
// out at the end of a flush.
struct Completion {
  PendingReply pending;
  core::ReplyOutcome outcome;
};

void flush_outputs(Actor& actor, bool after_tick);

// The local member first, then every member of the table in name order,
// whatever its state.
MemberList build_member_views(const core::Core& core);

// Publishes the core's key ids and a frame filter built from them; run right
// after the core has carried out a keyring change, before its reply.
void republish_keys(const core::Core& core, NodeShared& shared, SharedFrameFilter& filter);

}  // namespace quorvel::net
