// Waiting reads of an event subscription.
//
// A subscription is a queue of the event hub with an asynchronous lock in
// front of it: one reader at a time waits on the queue, later readers wait
// for the lock in their order of arrival, and a read that does not wait
// tries the lock and gives up when it is taken. Lock order: the
// subscription's lock, then the queue's mutex.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "core/duration.h"
#include "net/async_mutex.h"
#include "net/event_hub.h"
#include "net/op_error.h"

namespace quorvel::net {

struct Subscription {
  explicit Subscription(std::shared_ptr<EventQueue> queue) : queue(std::move(queue)) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  AsyncMutex lock;
  const std::shared_ptr<EventQueue> queue;
};

struct NextClosed {
  bool operator==(const NextClosed&) const = default;
};
struct NextTimedOut {
  bool operator==(const NextTimedOut&) const = default;
};

// An event; the queue closed normally and is drained; or the time limit
// passed first.
using NextOutcome = std::variant<NetEvent, NextClosed, NextTimedOut>;

// The next event of the subscription. The time limit starts once the lock
// is held; when the event and the deadline are both ready the event is
// taken. A queue closed because the actor failed gives OpError Failed once
// drained.
asio::awaitable<OpResult<NextOutcome>> event_sub_next_op(std::shared_ptr<Subscription> subscription,
                                                         std::optional<core::Duration> limit);

}  // namespace quorvel::net
