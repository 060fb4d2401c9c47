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
  // An event a read took but could not hand to its reader (the reader had
  // gone, cancelled); the next read returns it before the queue. Touched
  // only by the holder of `lock`.
  std::optional<NetEvent> kept;
};

// An event taken by a read, with the subscription's lock still held. The
// lock is let go when this is dropped; an event not marked delivered by
// then goes back to the subscription for the next read, so a reader that
// vanishes between the take and the hand-over loses nothing.
class HeldEvent {
 public:
  HeldEvent(std::shared_ptr<Subscription> subscription, NetEvent event)
      : subscription_(std::move(subscription)), event_(std::move(event)) {}
  HeldEvent() = default;  // holds nothing
  HeldEvent(HeldEvent&& other) noexcept = default;
  // Lets go of what this one held (as its end would), then takes `other`'s.
  HeldEvent& operator=(HeldEvent&& other) noexcept;
  HeldEvent(const HeldEvent&) = delete;
  HeldEvent& operator=(const HeldEvent&) = delete;
  ~HeldEvent();

  const NetEvent& event() const { return *event_; }
  // The reader has the event: dropping this only lets the lock go.
  void delivered() { event_.reset(); }
  NetEvent take() {
    NetEvent event = std::move(*event_);
    event_.reset();
    return event;
  }

 private:
  void release();

  std::shared_ptr<Subscription> subscription_;
  std::optional<NetEvent> event_;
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
using HeldOutcome = std::variant<HeldEvent, NextClosed, NextTimedOut>;

// The next event of the subscription. The time limit starts once the lock
// is held; when the event and the deadline are both ready the event is
// taken. A queue closed because the actor failed gives OpError Failed once
// drained.
asio::awaitable<OpResult<NextOutcome>> event_sub_next_op(std::shared_ptr<Subscription> subscription,
                                                         std::optional<core::Duration> limit);
// The same read, with the event still held under the lock until the
// reader has it (see HeldEvent).
asio::awaitable<OpResult<HeldOutcome>> event_sub_next_held(std::shared_ptr<Subscription> subscription,
                                                           std::optional<core::Duration> limit);

// A read that never waits: std::nullopt when the lock is taken, the queue
// is empty or it is closed.
std::optional<NetEvent> try_next_event(Subscription& subscription);

}  // namespace quorvel::net
