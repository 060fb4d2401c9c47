/*
 * Carries member events from the hub's publish and close into one bounded queue per subscriber,
 * and out again through reads that never block. publish copies each batch into every queue still
 * held, taking the hub's mutex and then each queue's, and forgets expired subscriptions in the
 * same pass. Each queue's ring overwrites its oldest event when full and counts the drop. A read
 * turns that count into an EventsLost and numbers every event it takes, so put_back_event can
 * return one ahead of everything not yet taken.
 */
#include "net/event_hub.h"

#include <algorithm>

#include "core/invariant.h"

namespace quorvel::net {

// Reply notices are not member events and map to nothing; every other alternative moves into the
// NetEvent alternative of the same type.
std::optional<NetEvent> event_of_notice(core::Notice notice) {
  return std::visit(
      [](auto&& value) -> std::optional<NetEvent> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, core::Notice::Reply>) {
          return std::nullopt;
        } else {
          return NetEvent{std::move(value)};
        }
      },
      std::move(notice.value));
}

bool EventRing::push_back(const NetEvent& event) {
  if (count_ == bound_) {
    // Full, and then the storage is exactly the bound: the oldest slot
    // becomes the newest.
    slots_[head_] = event;
    head_ = (head_ + 1) % slots_.size();
    return true;
  }
  if (count_ == slots_.size()) {
    // Grow by doubling, straightening the ring as its events move over.
    const std::size_t size = slots_.empty() ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(slots_.size() * 2, bound_));
    std::vector<NetEvent> grown(size);
    // Copies in age order, so the oldest lands at index 0, which is why head_ restarts at 0.
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  slots_[(head_ + count_) % slots_.size()] = event;
  ++count_;
  return false;
}

NetEvent EventRing::pop_front() {
  core::check_invariant(count_ > 0, "pop from an empty event ring");
  NetEvent event = std::move(slots_[head_]);
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return event;
}

std::optional<CloseReason> EventQueue::close_reason() const {
  const std::lock_guard lock(mutex_);
  if (!closed_) return std::nullopt;
  return close_reason_;
}

TakeOutcome try_take_event(EventQueue& queue) {
  const std::lock_guard lock(queue.mutex_);
  if (!queue.returned_.empty()) {
    TakenEvent taken = std::move(queue.returned_.front());
    queue.returned_.erase(queue.returned_.begin());
    return taken;
  }
  // The loss is reported before whatever came after it, closed or not.
  if (queue.lost_ > 0) {
    // The EventsLost takes the next place like any event, and the count resets so the next report
    // counts only drops after this one.
    return TakenEvent{++queue.taken_, NetEvent{EventsLost{std::exchange(queue.lost_, 0)}}};
  }
  if (!queue.queued_.empty()) return TakenEvent{++queue.taken_, queue.queued_.pop_front()};
  if (queue.closed_) return PopClosed{};
  return PopEmpty{};
}

PopOutcome try_pop_event(EventQueue& queue) {
  TakeOutcome taken = try_take_event(queue);
  if (auto* event = std::get_if<TakenEvent>(&taken)) return std::move(event->event);
  if (std::holds_alternative<PopClosed>(taken)) return PopClosed{};
  return PopEmpty{};
}

void put_back_event(EventQueue& queue, TakenEvent taken) {
  {
    const std::lock_guard lock(queue.mutex_);
    // Usually empty; more than one only when several readers gave up.
    const auto at = std::upper_bound(queue.returned_.begin(), queue.returned_.end(), taken.place,
                                     [](std::uint64_t place, const TakenEvent& other) { return place < other.place; });
    queue.returned_.insert(at, std::move(taken));
  }
  queue.wakeup_.notify();
}

namespace {

// The shortest subscriber list that a subscribe sweeps.
constexpr std::size_t SWEEP_FLOOR = 64;

}  // namespace

EventHub::EventHub(std::uint64_t capacity) : capacity_(capacity), sweep_at_(SWEEP_FLOOR) {
  core::check_invariant(capacity > 0, "an event queue holds at least one event");
}

std::shared_ptr<EventQueue> EventHub::subscribe() {
  auto queue = std::make_shared<EventQueue>(capacity_);
  const std::lock_guard lock(mutex_);
  if (closed_) {
    const std::lock_guard queue_lock(queue->mutex_);
    queue->closed_ = true;
    queue->close_reason_ = close_reason_;
  } else {
    if (subscribers_.size() >= sweep_at_) sweep();
    subscribers_.push_back(queue);
  }
  return queue;
}

void EventHub::sweep() {
  std::erase_if(subscribers_, [](const std::weak_ptr<EventQueue>& subscriber) { return subscriber.expired(); });
  rearm_sweep();
}

// With 10 live entries after a sweep, the next comes at max(64, 20) = 64; with 100 live, at 200.
void EventHub::rearm_sweep() { sweep_at_ = std::max(SWEEP_FLOOR, 2 * subscribers_.size()); }

bool EventHub::push(std::span<const NetEvent> batch, const std::weak_ptr<EventQueue>& subscriber) const {
  const std::shared_ptr<EventQueue> queue = subscriber.lock();
  if (!queue) return false;
  {
    const std::lock_guard lock(queue->mutex_);
    for (const NetEvent& event : batch) {
      if (queue->queued_.push_back(event)) ++queue->lost_;
    }
  }
  queue->wakeup_.notify();
  return true;
}

void EventHub::publish(std::span<const NetEvent> batch) {
  if (batch.empty()) return;
  const std::lock_guard lock(mutex_);
  // push returns false for a queue with no holder, so delivering and forgetting dead subscriptions
  // happen in one pass.
  std::erase_if(subscribers_, [&](const std::weak_ptr<EventQueue>& subscriber) { return !push(batch, subscriber); });
  rearm_sweep();
}

void EventHub::close(CloseReason reason) {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  close_reason_ = reason;
  // Moving the list out leaves the hub with no subscribers, so subscriber_count reads 0 and later
  // publishes reach nobody.
  std::vector<std::weak_ptr<EventQueue>> taken = std::move(subscribers_);
  subscribers_.clear();
  for (const std::weak_ptr<EventQueue>& subscriber : taken) {
    const std::shared_ptr<EventQueue> queue = subscriber.lock();
    if (!queue) continue;
    {
      const std::lock_guard queue_lock(queue->mutex_);
      queue->closed_ = true;
      queue->close_reason_ = reason;
    }
    queue->wakeup_.notify();
  }
}

std::size_t EventHub::subscriber_count() const {
  const std::lock_guard lock(mutex_);
  return subscribers_.size();
}

}  // namespace quorvel::net
