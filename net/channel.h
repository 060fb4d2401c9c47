// A first-in first-out channel from any number of senders to one receiver,
// bounded or unbounded: commands from the node handles to the actor, notices
// from stream tasks, address lists from a rejoin resolution.
//
// The actor waits on several inputs at once and takes from them in a fixed
// order of priority, so the receiver never waits by taking: it waits for
// readiness (an item is queued, or the channel is closed) and then takes with
// `try_pop`. A readiness wait that loses a race to another input consumes
// nothing, and nothing is lost.
//
// A sender that finds a bounded channel full parks its value in the channel
// and waits for room, oldest first. Room made by `try_pop` goes to the oldest
// parked values, so they keep their order, and a later send cannot overtake
// them. A cancelled send gets its value back; a send that completed had its
// value queued.
//
// Closing: the receiver sees `Closed` once the last sender has gone and the
// queue is drained. When the receiver closes the channel or goes away,
// every send fails with `Closed` and gets its value back; values already
// queued stay readable after `close` and are dropped with the receiver.
//
// One mutex guards the shared queue; completions run on their own executors
// after it is released. The receiver takes everything queued over with one
// lock and then reads it without locking, so senders and receiver contend
// once per batch rather than once per value. Values taken over count
// against the bound until read.
#pragma once

#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/invariant.h"
#include "net/completion.h"
#include "net/wakeup.h"

namespace quorvel::net {

enum class ChannelError : std::uint8_t { Full, Closed, Cancelled };

// A send that did not happen hands its value back.
template <class T>
struct Unsent {
  ChannelError error = ChannelError::Closed;
  T value;
};

template <class T>
using SendResult = std::expected<void, Unsent<T>>;

enum class RecvError : std::uint8_t { Empty, Closed };

template <class T>
using RecvResult = std::expected<T, RecvError>;

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  struct ParkedSend {
    std::uint64_t ticket = 0;
    T value;
    Completion<SendResult<T>> done;
  };

  explicit ChannelState(std::optional<std::size_t> bound) : bound(bound) {}
  ~ChannelState() {
    waiters.take_all().complete_all(WaitOutcome::Cancelled);
  }

  // Values the receiver has taken over but not yet read count against the
  // bound, so the channel never holds more than the bound in all.
  bool full() const { return bound && queue.size() + unread.load(std::memory_order_relaxed) >= *bound; }
  // Parked values count: the next take-over moves them in.
  bool ready() const { return !queue.empty() || !parked.empty() || senders == 0 || closed; }
  // A new value must wait behind parked ones even when room has appeared
  // that they have not been moved into yet.
  bool must_wait() const { return full() || !parked.empty(); }
  // With the mutex held, after every change of `parked`.
  void count_parked() { parked_count.store(parked.size(), std::memory_order_relaxed); }

  // With the mutex held: moves parked values into the room there is, oldest
  // first; the caller completes the sends after unlocking.
  std::list<ParkedSend> admit_parked() {
    std::list<ParkedSend> admitted;
    while (!parked.empty() && !full()) {
      queue.push_back(std::move(parked.front().value));
      admitted.splice(admitted.end(), parked, parked.begin());
    }
    count_parked();
    return admitted;
  }

  std::mutex mutex;
  std::deque<T> queue;
  const std::optional<std::size_t> bound;
  std::size_t senders = 1;
  bool closed = false;  // by the receiver: no send succeeds any more
  std::list<ParkedSend> parked;
  std::uint64_t last_ticket = 0;
  WaitList waiters;
  // Written by the receiver alone, read by senders under the mutex.
  std::atomic<std::size_t> unread{0};
  // Lets the receiver see without locking whether a sender waits for room.
  std::atomic<std::size_t> parked_count{0};
};

template <class T>
void complete_admitted(std::list<typename ChannelState<T>::ParkedSend>& admitted) {
  for (auto& send : admitted) send.done(SendResult<T>{});
}

template <class T>
struct SendCanceller {
  std::weak_ptr<ChannelState<T>> state;
  std::uint64_t ticket;

  void operator()(asio::cancellation_type) const {
    const auto alive = state.lock();
    if (!alive) return;
    std::optional<typename ChannelState<T>::ParkedSend> taken;
    {
      const std::lock_guard lock(alive->mutex);
      for (auto it = alive->parked.begin(); it != alive->parked.end(); ++it) {
        if (it->ticket == ticket) {
          taken.emplace(std::move(*it));
          alive->parked.erase(it);
          alive->count_parked();
          break;
        }
      }
    }
    if (taken) {
      taken->done(std::unexpected(Unsent<T>{ChannelError::Cancelled, std::move(taken->value)}));
    }
  }
};

}  // namespace detail

// `bound` absent: unbounded. A bound of 0 is a broken invariant.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> bound) {
  core::check_invariant(!bound || *bound > 0, "a bounded channel holds at least one value");
  auto state = std::make_shared<detail::ChannelState<T>>(bound);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      const std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  SendResult<T> try_send(T value) {
    detail::WaitList::Batch woken;
    {
      const std::lock_guard lock(state_->mutex);
      if (state_->closed) return std::unexpected(Unsent<T>{ChannelError::Closed, std::move(value)});
      if (state_->must_wait()) return std::unexpected(Unsent<T>{ChannelError::Full, std::move(value)});
      state_->queue.push_back(std::move(value));
      if (!state_->waiters.empty()) woken = state_->waiters.take_all();
    }
    woken.complete_all(WaitOutcome::Woken);
    return {};
  }

  // Waits while a bounded channel is full. Completion signature:
  // void(SendResult<T>); the value comes back on `Closed` and `Cancelled`.
  template <class Token>
  auto async_send(T value, Token&& token) {
    return asio::async_initiate<Token, void(SendResult<T>)>(
        [state = state_](auto handler, T value) {
          std::unique_lock lock(state->mutex);
          if (state->closed) {
            lock.unlock();
            detail::Completion<SendResult<T>>(std::move(handler))(
                std::unexpected(Unsent<T>{ChannelError::Closed, std::move(value)}));
            return;
          }
          if (!state->must_wait()) {
            state->queue.push_back(std::move(value));
            detail::WaitList::Batch woken = state->waiters.take_all();
            lock.unlock();
            woken.complete_all(WaitOutcome::Woken);
            detail::Completion<SendResult<T>>(std::move(handler))(SendResult<T>{});
            return;
          }
          const std::uint64_t ticket = ++state->last_ticket;
          detail::install_canceller(handler, detail::SendCanceller<T>{state, ticket});
          state->parked.push_back({ticket, std::move(value), detail::Completion<SendResult<T>>(std::move(handler))});
          state->count_parked();
        },
        token, std::move(value));
  }

  // True once the receiver has closed the channel or gone away.
  bool is_closed() const {
    const std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::optional<std::size_t>);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    detail::WaitList::Batch woken;
    {
      const std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) woken = state_->waiters.take_all();
    }
    woken.complete_all(WaitOutcome::Woken);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), local_(std::move(other.local_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      shut();
      state_ = std::move(other.state_);
      local_ = std::move(other.local_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { shut(); }

  RecvResult<T> try_pop() {
    if (local_.empty() && !take_over()) {
      const std::lock_guard lock(state_->mutex);
      return std::unexpected(state_->senders == 0 || state_->closed ? RecvError::Closed : RecvError::Empty);
    }
    T item = std::move(local_.front());
    local_.pop_front();
    if (state_->bound) {
      state_->unread.fetch_sub(1, std::memory_order_relaxed);
      // A sender that parked meanwhile gets the room just made. One that
      // this look misses is admitted at the next take-over at the latest.
      if (state_->parked_count.load(std::memory_order_relaxed) > 0) {
        std::list<typename detail::ChannelState<T>::ParkedSend> admitted;
        {
          const std::lock_guard lock(state_->mutex);
          admitted = state_->admit_parked();
        }
        detail::complete_admitted<T>(admitted);
      }
    }
    return item;
  }

  // Completes with `Woken` once an item is queued or the channel is closed,
  // without taking anything. Completion signature: void(WaitOutcome).
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return asio::async_initiate<Token, void(WaitOutcome)>(
        [state = state_, taken_over = !local_.empty()](auto handler) {
          detail::wait_or_park(
              state, [taken_over](const detail::ChannelState<T>& s) { return taken_over || s.ready(); },
              std::move(handler));
        },
        token);
  }

  // No send succeeds from now on; parked senders get their values back.
  // Values already queued stay readable.
  void close() {
    std::list<typename detail::ChannelState<T>::ParkedSend> refused;
    {
      const std::lock_guard lock(state_->mutex);
      state_->closed = true;
      refused = std::move(state_->parked);
      state_->parked.clear();
      state_->count_parked();
    }
    for (auto& send : refused) {
      send.done(std::unexpected(Unsent<T>{ChannelError::Closed, std::move(send.value)}));
    }
  }

  std::size_t size() const {
    const std::lock_guard lock(state_->mutex);
    return local_.size() + state_->queue.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::optional<std::size_t>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Takes every queued value over into `local_` with one lock, so that the
  // reads that follow take no lock at all while senders keep sending.
  // False when nothing is queued.
  bool take_over() {
    std::list<typename detail::ChannelState<T>::ParkedSend> admitted;
    bool taken = false;
    {
      const std::lock_guard lock(state_->mutex);
      // Everything taken over earlier has been read: parked values that a
      // read missed get their room now, before the queue is looked at.
      state_->unread.store(0, std::memory_order_relaxed);
      admitted = state_->admit_parked();
      if (!state_->queue.empty()) {
        local_.swap(state_->queue);
        state_->unread.store(local_.size(), std::memory_order_relaxed);
        std::list<typename detail::ChannelState<T>::ParkedSend> more = state_->admit_parked();
        admitted.splice(admitted.end(), more);
        taken = true;
      }
    }
    detail::complete_admitted<T>(admitted);
    return taken;
  }

  void shut() {
    if (!state_) return;
    close();
    // Queued values die outside the lock: they may own reply slots whose
    // destruction wakes someone.
    std::deque<T> dropped;
    {
      const std::lock_guard lock(state_->mutex);
      dropped = std::move(state_->queue);
      state_->queue.clear();
    }
    local_.clear();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  // Values taken over from the queue and not yet read, oldest first; the
  // receiver's alone.
  std::deque<T> local_;
};

}  // namespace quorvel::net
