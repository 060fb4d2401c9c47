#include "net/handle_ops.h"

#include <asio/bind_executor.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>

#include "net/command_request.h"
#include "net/deadline.h"
#include "net/log.h"
#include "net/os_random.h"
#include "net/seed_join.h"
#include "proto/meta_tags.h"

namespace quorvel::net {

namespace {

constexpr const char* NET_LOG_TARGET = "quorvel_net";

template <class T>
using Answer = std::expected<T, NetError>;

template <class T>
OpResult<T> mapped(Answer<T> answer) {
  if (!answer) return std::unexpected(op_error(answer.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*answer);
  }
}

}  // namespace

asio::awaitable<std::expected<void, NetError>> request_set_meta(std::shared_ptr<NodeHandle> handle,
                                                                proto::ByteBuffer meta) {
  co_return co_await request_command<void>(*handle, [&meta](CommandReply<void> slot) {
    return Command{Command::SetMeta{std::move(meta), std::move(slot)}};
  });
}

asio::awaitable<std::expected<void, NetError>> request_keyring_change(std::shared_ptr<NodeHandle> handle,
                                                                      KeyChange op, proto::Key key) {
  co_return co_await request_command<void>(*handle, [op, &key](CommandReply<void> slot) {
    return Command{Command::Keyring{op, std::move(key), std::move(slot)}};
  });
}

asio::awaitable<OpResult<std::uint64_t>> join_op(std::shared_ptr<NodeHandle> handle,
                                                 std::optional<std::vector<Seed>> seeds, LookupFn lookup) {
  std::vector<Seed> list = seeds ? std::move(*seeds) : handle->default_seeds;
  co_return mapped(co_await join_seeds(std::move(list), handle, std::move(lookup)));
}

asio::awaitable<OpResult<void>> send_op(std::shared_ptr<NodeHandle> handle, std::string to, std::uint64_t epoch,
                                        proto::ByteBuffer data) {
  co_return mapped(co_await request_command<void>(*handle, [&](CommandReply<void> slot) {
    return Command{Command::Send{std::move(to), epoch, std::move(data), std::move(slot)}};
  }));
}

asio::awaitable<OpResult<void>> broadcast_op(std::shared_ptr<NodeHandle> handle, proto::ByteBuffer data) {
  co_return mapped(co_await request_command<void>(*handle, [&data](CommandReply<void> slot) {
    return Command{Command::Broadcast{std::move(data), std::move(slot)}};
  }));
}

asio::awaitable<OpResult<void>> set_meta_op(std::shared_ptr<NodeHandle> handle, std::vector<MetaEntry> entries) {
  auto meta = encode_meta(handle->max_meta_bytes, entries);
  if (!meta) co_return std::unexpected(meta.error());
  if (co_await handle->meta_lock.async_lock(asio::use_awaitable) != WaitOutcome::Woken) {
    // Only an abort cancels the wait; nobody reads this.
    co_return std::unexpected(OpError::of(OpError::Kind::Closed));
  }
  const AsyncLockHold hold(handle->meta_lock);
  co_return mapped(co_await request_set_meta(handle, std::move(*meta)));
}

asio::awaitable<OpResult<void>> update_meta_op(std::shared_ptr<NodeHandle> handle,
                                               std::vector<MetaChange> changes) {
  if (co_await handle->meta_lock.async_lock(asio::use_awaitable) != WaitOutcome::Woken) {
    co_return std::unexpected(OpError::of(OpError::Kind::Closed));
  }
  const AsyncLockHold hold(handle->meta_lock);
  // The actor publishes the new list before it answers a SetMeta, so the
  // list read under the lock holds the last metadata operation's result.
  std::vector<MetaEntry> entries = proto::decode_meta_pairs(local_member(*handle->shared).meta);
  apply_meta_changes(entries, changes);
  auto meta = encode_meta(handle->max_meta_bytes, entries);
  if (!meta) co_return std::unexpected(meta.error());
  co_return mapped(co_await request_set_meta(handle, std::move(*meta)));
}

asio::awaitable<OpResult<void>> key_op(std::shared_ptr<NodeHandle> handle, KeyChange op, proto::Key key) {
  co_return mapped(co_await request_keyring_change(std::move(handle), op, std::move(key)));
}

// g++ 12 with some optimisation settings inlines the coroutine frame's
// allocation down to ::operator new and then pairs it with the frame's own
// operator delete, which returns the block the same way; it warns about a
// mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<OpResult<bool>> leave_op(std::shared_ptr<NodeHandle> handle, core::Duration limit) {
  // Named, not bound or made inside the await: g++ 12 mishandles both
  // across a suspension.
  std::pair<ReplySlot<Answer<void>>, ReplyReceiver<Answer<void>>> made = make_reply_slot<Answer<void>>();
  ReplyReceiver<Answer<void>>& reply = made.second;
  Command command{Command::Leave{std::move(made.first)}};
  // The time limit covers the wait for the answer, not the wait for room.
  auto sending = handle->commands.async_send(std::move(command), asio::use_awaitable);
  SendResult<Command> sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(OpError::of(OpError::Kind::Closed));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline_after(limit));
  // The reply completes on our executor: a race member without one would
  // complete on a thread of asio's own.
  auto raced = co_await asio::experimental::make_parallel_group(
                   reply.async_wait(asio::bind_executor(executor, asio::experimental::deferred)),
                   timer.async_wait(asio::experimental::deferred))
                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::size_t first = std::get<0>(raced)[0];
  ReplyResult<Answer<void>>& answer = std::get<1>(raced);
  if (!answer && first == 1) {
    // The deadline came first; an answer that is there all the same wins.
    answer = reply.try_take();
    if (!answer) co_return true;
  }
  if (!answer) co_return std::unexpected(OpError::of(OpError::Kind::Closed));
  if (*answer || answer->error().kind == NetError::Kind::Left) co_return false;
  co_return std::unexpected(OpError::from_net(answer->error()));
}

#pragma GCC diagnostic pop

asio::awaitable<void> close_node(std::shared_ptr<NodeHandle> handle) {
  // Named, not bound or made inside the await: g++ 12 mishandles both
  // across a suspension.
  std::pair<ReplySlot<std::monostate>, ReplyReceiver<std::monostate>> made = make_reply_slot<std::monostate>();
  Command command{Command::Shutdown{std::move(made.first)}};
  auto sending = handle->commands.async_send(std::move(command), asio::use_awaitable);
  SendResult<Command> sent = co_await std::move(sending);
  if (sent) {
    auto waiting = made.second.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  }

  std::optional<TaskHandle> actor;
  {
    const std::lock_guard lock(handle->actor_mutex);
    actor.swap(handle->actor_slot);
  }
  // An earlier close took the actor and waits for it.
  if (!actor) co_return;
  const TaskOutcome outcome = co_await actor->async_join(asio::use_awaitable);
  if (outcome.end == TaskEnd::Panicked) {
    QUORVEL_LOG(Level::Error, NET_LOG_TARGET, "the node's actor panicked");
  }
}

asio::awaitable<bool> shutdown_task(std::shared_ptr<NodeHandle> handle, core::Duration limit) {
  const OpResult<bool> left = co_await leave_op(handle, limit);
  co_await close_node(std::move(handle));
  co_return left.value_or(false);
}

core::MemberView local_member(const NodeShared& shared) {
  const std::shared_ptr<const MemberList> members = shared.members.load();
  if (members->empty()) return {};
  return members->front();
}

std::optional<core::MemberView> member_by_name(const NodeShared& shared, std::string_view name) {
  const std::shared_ptr<const MemberList> members = shared.members.load();
  for (const core::MemberView& member : *members) {
    if (member.name == name) return member;
  }
  return std::nullopt;
}

MemberList member_list(const NodeShared& shared) {
  const std::shared_ptr<const MemberList> members = shared.members.load();
  MemberList live;
  live.reserve(members->size());
  for (const core::MemberView& member : *members) {
    if (proto::is_live(member.state)) live.push_back(member);
  }
  return live;
}

std::expected<proto::Key, std::error_code> random_key_bytes() {
  // Drawn straight into the key's own block: no other copy of the bytes
  // exists, and a failed draw is wiped with the key.
  proto::Key key = proto::Key::zeroed();
  if (!fill_os_random(std::as_writable_bytes(std::span(key.writable())))) {
    return std::unexpected(random_source_error());
  }
  return key;
}

namespace {

// The actor, when no close has taken it and it has not ended on its own;
// `take` leaves the slot empty, so that later releases find nothing to do.
std::optional<TaskHandle> running_actor(NodeHandle& handle, bool take) {
  std::optional<TaskHandle> actor;
  {
    const std::lock_guard lock(handle.actor_mutex);
    if (!handle.actor_slot) return std::nullopt;  // closed: the close waits for the actor
    if (take) actor.swap(handle.actor_slot);
  }
  if (handle.commands.is_closed()) return std::nullopt;  // the actor has ended on its own
  return handle.actor_abort;
}

}  // namespace

void drop_node(NodeHandle& handle) {
  const std::optional<TaskHandle> actor = running_actor(handle, false);
  if (!actor) return;
  if (local_member(*handle.shared).state != core::MemberState::Left) {
    QUORVEL_LOG(Level::Warn, NET_LOG_TARGET, DROPPED_NODE_TEXT);
  }
  actor->abort();
}

void abandon_node(NodeHandle& handle) {
  const std::optional<TaskHandle> actor = running_actor(handle, true);
  if (!actor) return;
  QUORVEL_LOG(Level::Warn, NET_LOG_TARGET, ABANDONED_START_TEXT);
  actor->abort();
}

}  // namespace quorvel::net
