// The operations of a node handle.
//
// Every operation that changes the node is a `Command` sent to the actor
// on the bounded command channel, with a one-shot reply slot the actor
// answers through; the operation waits for that answer. The channel orders
// concurrent operations, and a full channel makes senders wait, which is
// what keeps a flood of calls from growing memory while the actor is busy.
// A closed channel or a reply slot dropped unanswered (the actor ended) is
// `Closed`, at once and without waiting.
//
// Readers never talk to the actor: they copy from the member list it
// publishes whole, so a reader never waits and never sees a list half
// built.
//
// The asynchronous operations are coroutines for tasks of the runtime and
// take the handle by shared pointer: an operation in flight keeps the handle
// alive. When the task running one is aborted the operation stops at its
// next wait; a metadata operation then releases the meta lock, and a
// command already handed to the actor is still carried out.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/duration.h"
#include "core/member_table.h"
#include "net/meta_writer.h"
#include "net/net_error.h"
#include "net/node_shared.h"
#include "net/op_error.h"
#include "net/seed.h"
#include "net/seed_resolution.h"
#include "proto/bytes.h"
#include "proto/key.h"

namespace quorvel::net {

// Commands carried out by the actor, NetError as the actor answered.
asio::awaitable<std::expected<void, NetError>> request_set_meta(std::shared_ptr<NodeHandle> handle,
                                                                proto::ByteBuffer meta);
asio::awaitable<std::expected<void, NetError>> request_keyring_change(std::shared_ptr<NodeHandle> handle,
                                                                      KeyChange op, proto::Key key);

// The join through the given seeds, or the handle's default seeds when none
// are given. `lookup` replaces the system's resolver.
asio::awaitable<OpResult<std::uint64_t>> join_op(std::shared_ptr<NodeHandle> handle,
                                                 std::optional<std::vector<Seed>> seeds,
                                                 LookupFn lookup = system_lookup);
asio::awaitable<OpResult<void>> send_op(std::shared_ptr<NodeHandle> handle, std::string to, std::uint64_t epoch,
                                        proto::ByteBuffer data);
asio::awaitable<OpResult<void>> broadcast_op(std::shared_ptr<NodeHandle> handle, proto::ByteBuffer data);
// Encodes first; oversized or malformed metadata never takes the lock.
asio::awaitable<OpResult<void>> set_meta_op(std::shared_ptr<NodeHandle> handle, std::vector<MetaEntry> entries);
// A read-modify-write of the published local metadata under the meta lock.
asio::awaitable<OpResult<void>> update_meta_op(std::shared_ptr<NodeHandle> handle, std::vector<MetaChange> changes);
asio::awaitable<OpResult<void>> key_op(std::shared_ptr<NodeHandle> handle, KeyChange op, proto::Key key);

// True when `limit` ran out before the leave was answered; the node keeps
// running and the leave goes on. A reply of `Left` counts as done. Closed
// gives Closed; any other refusal travels as Net.
asio::awaitable<OpResult<bool>> leave_op(std::shared_ptr<NodeHandle> handle, core::Duration limit);

// Asks the actor to stop and waits for it to end; the first close waits,
// later ones return at once. Logs ERROR "the node's actor panicked" when the
// actor ended on a broken invariant. Never fails.
asio::awaitable<void> close_node(std::shared_ptr<NodeHandle> handle);

// A leave under `limit`, then a close; the leave's bool, false on any error.
asio::awaitable<bool> shutdown_task(std::shared_ptr<NodeHandle> handle, core::Duration limit);

// Readers of the published member list, local member first. Before the
// first publication the list is empty and `local_member` is a default view.
core::MemberView local_member(const NodeShared& shared);
// Whatever the member's state.
std::optional<core::MemberView> member_by_name(const NodeShared& shared, std::string_view name);
// Alive and suspect members only, in list order.
MemberList member_list(const NodeShared& shared);

// 32 bytes of the operating system's secure random source, in a key that
// wipes them; the error's text is "unexpected situation".
std::expected<proto::Key, std::error_code> random_key_bytes();

inline constexpr std::string_view DROPPED_NODE_TEXT =
    "node dropped without leave() or close(); peers will see a crash";
inline constexpr std::string_view ABANDONED_START_TEXT =
    "node start abandoned; the half-started node was stopped, and a peer that took in its join will see it fail";

// Run when the last holder releases the handle (from its destructor). A
// node whose actor still runs and that nobody closed is aborted, with WARN
// DROPPED_NODE_TEXT unless it had left.
void drop_node(NodeHandle& handle);

// Stops a node that its start built but never handed over (StartedNode,
// node_start.h): its actor is aborted unless it has ended, with WARN
// ABANDONED_START_TEXT, and the handle's own release later does nothing.
void abandon_node(NodeHandle& handle);

}  // namespace quorvel::net
