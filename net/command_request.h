// The request-with-reply pattern behind every command of a node handle.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <expected>
#include <utility>

#include "net/net_error.h"
#include "net/node_shared.h"

namespace quorvel::net {

// Sends the command that `build` makes around a new reply slot, waiting
// while the channel is full, then waits for the answer. A closed channel
// (the command is dropped with its data), or a slot dropped without an
// answer, is Closed.
template <class T, class Build>
asio::awaitable<std::expected<T, NetError>> request_command(NodeHandle& handle, Build build) {
  auto [slot, reply] = make_reply_slot<std::expected<T, NetError>>();
  SendResult<Command> sent = co_await handle.commands.async_send(build(std::move(slot)), asio::use_awaitable);
  if (!sent) co_return std::unexpected(NetError{NetError::Kind::Closed});
  ReplyResult<std::expected<T, NetError>> answer = co_await reply.async_wait(asio::use_awaitable);
  if (!answer) co_return std::unexpected(NetError{NetError::Kind::Closed});
  co_return std::move(*answer);
}

}  // namespace quorvel::net
