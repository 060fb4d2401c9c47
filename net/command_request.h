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
  // Named, not bound or made inside the await: g++ 12 mishandles both
  // across a suspension.
  using Answer = std::expected<T, NetError>;
  std::pair<ReplySlot<Answer>, ReplyReceiver<Answer>> made = make_reply_slot<Answer>();
  Command command = build(std::move(made.first));
  auto sending = handle.commands.async_send(std::move(command), asio::use_awaitable);
  SendResult<Command> sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(NetError{NetError::Kind::Closed});
  auto waiting = made.second.async_wait(asio::use_awaitable);
  ReplyResult<Answer> answer = co_await std::move(waiting);
  if (!answer) co_return std::unexpected(NetError{NetError::Kind::Closed});
  co_return std::move(*answer);
}

}  // namespace quorvel::net
