// Waiting reads of an event subscription.
//
// A subscription is a queue of the event hub with an asynchronous lock in
// front of it: one reader at a time waits on the queue, later readers wait
// for the lock in their order of arrival, and a read that does not wait
// tries the lock and gives up when it is taken. Lock order: the
// subscription's lock, then the queue's mutex.
//
// A read lets the lock go when it ends, never later: a reader that has yet
// to take its event (an event loop that has not run, a thread that gave
// up) holds up nobody. What keeps a taken event from being lost on that
// way is that it goes back to the queue whenever it does not reach its
// reader (see HeldEvent and EventHandOver); the whole life of a taken
// event, through the binding to Python, is told in py/event_sub_type.h.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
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

// An event a read took, on its way to its reader. One not marked delivered
// when this is dropped goes back to its queue, so a reader that vanishes
// between the take and the hand-over loses nothing. Holds no lock. Its
// life: py/event_sub_type.h.
class HeldEvent {
 public:
  HeldEvent(std::shared_ptr<EventQueue> queue, TakenEvent taken)
      : queue_(std::move(queue)), taken_(std::move(taken)) {}
  HeldEvent() = default;  // holds nothing
  HeldEvent(HeldEvent&& other) noexcept
      : queue_(std::move(other.queue_)), taken_(std::exchange(other.taken_, std::nullopt)) {}
  // Gives back what this one held (as its end would), then takes `other`'s.
  HeldEvent& operator=(HeldEvent&& other) noexcept;
  HeldEvent(const HeldEvent&) = delete;
  HeldEvent& operator=(const HeldEvent&) = delete;
  ~HeldEvent() { put_back(); }

  explicit operator bool() const { return taken_.has_value(); }
  const NetEvent& event() const { return taken_->event; }
  // The reader has the event: dropping this gives nothing back.
  void delivered() { taken_.reset(); }
  NetEvent take() {
    NetEvent event = std::move(taken_->event);
    taken_.reset();
    return event;
  }

 private:
  void put_back();

  std::shared_ptr<EventQueue> queue_;
  std::optional<TakenEvent> taken_;
};

// Where a read leaves its event for a reader that may give up at any time,
// also after the read has ended: an awaiting future that is cancelled, or
// whose result its awaiting code never takes. The read leaves the event
// here while it still holds the lock, so an event whose reader gave up
// earlier is back in the queue before any later read can take what came
// after it. A read whose reader gives up while it waits ends at once,
// without waiting for the reader's own cancel to reach it: that may need
// an event loop that is not running. Safe from any thread. Its part in
// the life of a taken event: py/event_sub_type.h.
class EventHandOver {
 public:
  EventHandOver() = default;
  EventHandOver(const EventHandOver&) = delete;
  EventHandOver& operator=(const EventHandOver&) = delete;
  // An event that never reached its reader goes back (HeldEvent's end).
  ~EventHandOver();

  // The read's side, under the subscription's lock.
  void hold(HeldEvent event);
  bool given_up() const;
  // Completes once the reader has given up (at once if it has already).
  // Completion signature: void(WaitOutcome).
  template <class Token>
  auto async_wait_given_up(Token&& token) {
    return given_up_wakeup_.async_wait(std::forward<Token>(token));
  }
  // `f` of the held event, or of nullptr when none is held.
  template <class F>
  auto with_event(F f) {
    const std::lock_guard lock(mutex_);
    return f(held_ ? &held_.event() : static_cast<const NetEvent*>(nullptr));
  }
  // The event reached the reader: it is kept only for a later give_back.
  void delivered();
  // The reader gave up, or never took the event it was given: the event
  // goes back, and so does any that the read leaves here later.
  void give_back();

 private:
  mutable std::mutex mutex_;
  HeldEvent held_;
  bool given_up_ = false;
  bool delivered_ = false;
  Wakeup given_up_wakeup_;
};

struct NextClosed {
  bool operator==(const NextClosed&) const = default;
};
struct NextTimedOut {
  bool operator==(const NextTimedOut&) const = default;
};
// The event was left in the read's EventHandOver.
struct NextHandedOver {
  bool operator==(const NextHandedOver&) const = default;
};

// An event, given back unless its reader marks it delivered; the queue
// closed normally and is drained; or the time limit passed first.
using HeldOutcome = std::variant<HeldEvent, NextClosed, NextTimedOut>;
using HandedOutcome = std::variant<NextHandedOver, NextClosed>;

// The next event of the subscription. The time limit starts once the lock
// is held; when the event and the deadline are both ready the event is
// taken. A queue closed because the actor failed gives OpError Failed once
// drained.
asio::awaitable<OpResult<HeldOutcome>> event_sub_next_held(std::shared_ptr<Subscription> subscription,
                                                           std::optional<core::Duration> limit);
// The same read without a time limit, for a reader that may give up after
// it ended: the event is left in `hand_over` before the lock goes.
asio::awaitable<OpResult<HandedOutcome>> event_sub_next_handed(std::shared_ptr<Subscription> subscription,
                                                               std::shared_ptr<EventHandOver> hand_over);

// A read that never waits: std::nullopt when the lock is taken, the queue
// is empty or it is closed.
std::optional<NetEvent> try_next_event(Subscription& subscription);

}  // namespace quorvel::net
