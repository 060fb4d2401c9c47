// The event hub: member events from the node actor to every subscriber of
// one node, without the actor ever waiting for a reader.
//
// Each subscription owns a bounded `EventQueue`; the hub keeps only weak
// references, so a subscription ends when its last holder lets go and the
// hub forgets it at the next non-empty publication, or at a later
// subscribe once enough have gone. Each queue gets its own deep copy of
// every event. A full queue drops its oldest event and counts it; the
// reader learns of the loss by an `EventsLost` made at read time, before
// any event that followed the loss, so the count is exact however many
// publications it spans. A read that took an event it could not hand on
// puts it back, ahead of the loss and the queue; the whole life of a taken
// event is told in py/event_sub_type.h.
//
// Locks: the hub's mutex before a queue's mutex, never the other way; a
// queue's wake-up is given after its mutex is released, once per batch.
// The actor is the only writer (publish and close); readers take only
// their queue's mutex.
#pragma once

#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/compose.hpp>
#include <asio/post.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/output.h"
#include "net/wakeup.h"

namespace quorvel::net {

struct EventsLost {
  std::uint64_t lost = 0;  // events dropped since the reader last saw an EventsLost

  bool operator==(const EventsLost&) const = default;
};

// One member event, owning all its data. The variant index is the event
// kind: 0 MemberJoined to 7 UserMessage (the core's notice tag - 1), and 8
// EventsLost, which only a read makes.
struct NetEvent {
  std::variant<core::Notice::MemberJoined, core::Notice::MemberSuspect, core::Notice::MemberRecovered,
               core::Notice::MemberDead, core::Notice::MemberLeft, core::Notice::MemberUpdated,
               core::Notice::NameConflict, core::Notice::UserMessage, EventsLost>
      value;

  std::uint8_t kind() const { return static_cast<std::uint8_t>(value.index()); }
};

// The event of a core notice, or std::nullopt for a reply notice.
std::optional<NetEvent> event_of_notice(core::Notice notice);

enum class CloseReason : std::uint8_t { Normal = 0, Failed = 1 };

// A first-in first-out ring of at most `bound` events that allocates
// nothing until its first push and grows by doubling up to its bound; an
// idle subscription costs no event storage. Once full, a push overwrites
// the oldest event in place, reusing its name and metadata buffers.
class EventRing {
 public:
  explicit EventRing(std::uint64_t bound) : bound_(bound) {}

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // True when the oldest event was dropped to make room.
  bool push_back(const NetEvent& event);
  NetEvent pop_front();

 private:
  std::uint64_t bound_;
  std::vector<NetEvent> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

struct PopClosed {
  bool operator==(const PopClosed&) const = default;
};
struct PopEmpty {
  bool operator==(const PopEmpty&) const = default;
};
using PopOutcome = std::variant<NetEvent, PopClosed, PopEmpty>;

// An event as a read took it, with its place among everything taken from
// its queue: a read that cannot hand the event on puts it back there.
struct TakenEvent {
  std::uint64_t place = 0;
  NetEvent event;
};
using TakeOutcome = std::variant<TakenEvent, PopClosed, PopEmpty>;

class EventQueue;
PopOutcome try_pop_event(EventQueue& queue);
// The same read, keeping the event's place.
TakeOutcome try_take_event(EventQueue& queue);
// Gives back an event that a read took but could not hand on; from then
// on, the next read takes it again, before anything not yet taken and
// before events given back from later places. Reads before then take what
// follows it, and an event taken after it that another read has already
// handed on stays where it went. Wakes a waiting reader.
void put_back_event(EventQueue& queue, TakenEvent taken);

class EventQueue {
 public:
  explicit EventQueue(std::uint64_t capacity) : queued_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Set once the queue is closed; the queue may still hold events.
  std::optional<CloseReason> close_reason() const;

 private:
  friend class EventHub;
  friend struct PopAccess;
  friend TakeOutcome try_take_event(EventQueue& queue);
  friend void put_back_event(EventQueue& queue, TakenEvent taken);

  Wakeup wakeup_;
  mutable std::mutex mutex_;
  // Given back by reads, by place; they were taken before any loss still
  // unreported and before everything queued, so they are read first.
  std::vector<TakenEvent> returned_;
  std::uint64_t taken_ = 0;  // events taken so far: the places
  EventRing queued_;
  std::uint64_t lost_ = 0;
  bool closed_ = false;
  CloseReason close_reason_ = CloseReason::Normal;
};

class EventHub {
 public:
  // `capacity` bounds every queue of this hub; at least 1.
  explicit EventHub(std::uint64_t capacity);
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  std::uint64_t capacity() const { return capacity_; }

  // A new queue that receives only what is published from now on; one
  // closed from birth, with the hub's reason, once the hub is closed.
  std::shared_ptr<EventQueue> subscribe();
  // Copies the batch, in order, into every live queue.
  void publish(std::span<const NetEvent> batch);
  // Closes the hub and every queue; once, when the actor's state goes.
  void close(CloseReason reason);

  std::size_t subscriber_count() const;

 private:
  // False when the subscription has no holder left.
  bool push(std::span<const NetEvent> batch, const std::weak_ptr<EventQueue>& subscriber) const;

  // Forgets the subscriptions that have no holder left. Under the mutex.
  void sweep();
  // After the list was swept (by `sweep` or a publication): the next sweep
  // comes when the list has doubled, so its cost per subscribe stays
  // constant. Under the mutex.
  void rearm_sweep();

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<EventQueue>> subscribers_;
  // A hub that never publishes still forgets dropped subscriptions: a
  // subscribe that finds the list this long sweeps it first. Set to twice
  // what a sweep leaves, so the list stays within twice the live ones (or
  // the floor) at a constant cost per subscribe.
  std::size_t sweep_at_;
  bool closed_ = false;
  CloseReason close_reason_ = CloseReason::Normal;
};

inline std::shared_ptr<EventQueue> subscribe_events(EventHub& hub) { return hub.subscribe(); }
inline void publish_events(EventHub& hub, std::span<const NetEvent> batch) { hub.publish(batch); }
inline void close_event_hub(EventHub& hub, CloseReason reason) { hub.close(reason); }

// Why next_event finished without an event.
enum class NextEventEnd : std::uint8_t { Closed, Cancelled };
using NextEvent = std::expected<TakenEvent, NextEventEnd>;

struct PopAccess {
  static Wakeup& wakeup(EventQueue& queue) { return queue.wakeup_; }
};

namespace detail {

struct NextEventOp {
  std::shared_ptr<EventQueue> queue;
  bool started = false;

  template <class Self>
  void operator()(Self& self, WaitOutcome outcome = WaitOutcome::Woken) {
    if (!started) {
      // Never complete inside the initiating call: a callback would run on
      // the caller's stack instead of its executor.
      started = true;
      asio::post(std::move(self));
      return;
    }
    // The composed operation records a cancellation from its start, also
    // one that came while no wait was parked to hear it (before this first
    // step ran, or between a wake-up and this step); a read that was
    // cancelled takes nothing and never parks again.
    const bool cancelled = self.get_cancellation_state().cancelled() != asio::cancellation_type::none;
    if (outcome == WaitOutcome::Cancelled || cancelled) {
      self.complete(std::unexpected(NextEventEnd::Cancelled));
      return;
    }
    TakeOutcome popped = try_take_event(*queue);
    if (auto* taken = std::get_if<TakenEvent>(&popped)) {
      self.complete(NextEvent(std::move(*taken)));
    } else if (std::holds_alternative<PopClosed>(popped)) {
      self.complete(std::unexpected(NextEventEnd::Closed));
    } else {
      // A permit left from a batch an earlier read already took leads here
      // again, to another wait.
      PopAccess::wakeup(*queue).async_wait(std::move(self));
    }
  }
};

}  // namespace detail

// The next event with its place, or `Closed` once the queue is closed and
// drained.
// Completion signature: void(NextEvent). A cancelled read takes nothing.
// One reader at a time per queue.
template <class Token>
auto next_event(std::shared_ptr<EventQueue> queue, Token&& token) {
  return asio::async_compose<Token, void(NextEvent)>(detail::NextEventOp{std::move(queue)}, token);
}

}  // namespace quorvel::net
