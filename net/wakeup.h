// Two notifications for waiting tasks, both safe to fire from any thread.
//
// `Wakeup` carries one permit. A wake given while nobody waits is kept, once:
// the next wait takes it and returns at once, however many wakes came
// before. A wake given while tasks wait completes the oldest of them. A
// subscription's reader waits on one; the actor wakes it once per batch,
// and a reader that finds the batch already taken simply waits again.
//
// `Notifier` wakes everyone who waits, and remembers nothing but a
// generation count. A waiter reads the generation before it looks at the
// guarded state and waits for a generation other than the one it read, so
// a notification between its look and its wait is never missed. Readers
// waiting for inbound bytes use one.
//
// Both complete a waiting operation with `Cancelled` when its cancellation
// slot fires, or when the primitive itself goes away, and with `Woken`
// otherwise. Nothing is consumed by a cancelled wait.
#pragma once

#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "net/completion.h"

namespace quorvel::net {

enum class WaitOutcome : std::uint8_t { Woken, Cancelled };

namespace detail {

// Parked waits keyed by a ticket, oldest first. Not locked: its owner's
// mutex guards it.
class WaitList {
 public:
  struct Entry {
    std::uint64_t ticket = 0;
    Completion<WaitOutcome> done;
  };

  std::uint64_t next_ticket() { return ++last_ticket_; }
  void add(std::uint64_t ticket, Completion<WaitOutcome> done) {
    entries_.push_back(Entry{ticket, std::move(done)});
  }
  bool empty() const { return entries_.empty(); }
  Completion<WaitOutcome> take_front() {
    Completion<WaitOutcome> done = std::move(entries_.front().done);
    entries_.pop_front();
    return done;
  }
  Completion<WaitOutcome> take(std::uint64_t ticket) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->ticket == ticket) {
        Completion<WaitOutcome> done = std::move(it->done);
        entries_.erase(it);
        return done;
      }
    }
    return {};
  }
  // Waits taken out together; completing them needs no allocation, since
  // their list nodes move over as they are.
  class Batch {
   public:
    void complete_all(WaitOutcome outcome) {
      for (Entry& entry : entries_) entry.done(outcome);
      entries_.clear();
    }

   private:
    friend class WaitList;
    std::list<Entry> entries_;
  };

  Batch take_all() {
    Batch batch;
    batch.entries_.splice(batch.entries_.end(), entries_);
    return batch;
  }

 private:
  std::list<Entry> entries_;
  std::uint64_t last_ticket_ = 0;
};

// Completes a wait with `Cancelled` if it is still parked.
template <class State>
struct WaitCanceller {
  std::weak_ptr<State> state;
  std::uint64_t ticket;

  void operator()(asio::cancellation_type) const {
    const std::shared_ptr<State> alive = state.lock();
    if (!alive) return;
    Completion<WaitOutcome> done;
    {
      const std::lock_guard lock(alive->mutex);
      done = alive->waiters.take(ticket);
    }
    if (done) done(WaitOutcome::Cancelled);
  }
};

// The body of every wait: under the state's mutex, `ready` either lets the
// caller through at once (taking whatever it grants) or the handler is
// parked with a canceller. An immediate completion runs after the mutex
// is released.
template <class State, class Ready, class Handler>
void wait_or_park(const std::shared_ptr<State>& state, Ready ready, Handler handler) {
  std::unique_lock lock(state->mutex);
  if (ready(*state)) {
    lock.unlock();
    Completion<WaitOutcome>(std::move(handler))(WaitOutcome::Woken);
    return;
  }
  const std::uint64_t ticket = state->waiters.next_ticket();
  install_canceller(handler, WaitCanceller<State>{state, ticket});
  state->waiters.add(ticket, Completion<WaitOutcome>(std::move(handler)));
}

}  // namespace detail

class Wakeup {
 public:
  Wakeup() : state_(std::make_shared<State>()) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify();
  // Takes the permit without waiting; true when there was one.
  bool try_take();

  // Completion signature: void(WaitOutcome).
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(WaitOutcome)>(
        [state = state_](auto handler) {
          detail::wait_or_park(
              state, [](State& s) { return std::exchange(s.permit, false); }, std::move(handler));
        },
        token);
  }

 private:
  struct State {
    std::mutex mutex;
    bool permit = false;
    detail::WaitList waiters;
    ~State();
  };
  std::shared_ptr<State> state_;
};

class Notifier {
 public:
  Notifier() : state_(std::make_shared<State>()) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  std::uint64_t generation() const;
  // Raises the generation and wakes every waiter.
  void notify_all();

  // Completes once the generation differs from `since` (at once if it
  // already does). Completion signature: void(WaitOutcome).
  template <class Token>
  auto async_wait(std::uint64_t since, Token&& token) {
    return asio::async_initiate<Token, void(WaitOutcome)>(
        [state = state_, since](auto handler) {
          detail::wait_or_park(
              state, [since](const State& s) { return s.generation != since; }, std::move(handler));
        },
        token);
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::uint64_t generation = 0;
    detail::WaitList waiters;
    ~State();
  };
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::net
