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
// and waits for room, oldest first. Room made by `try_pop` is filled at once
// from the oldest parked sender, so parked values keep their order and a
// value never sits outside the queue while there is room for it. A cancelled
// send gets its value back; a send that completed had its value queued.
//
// Closing: the receiver sees `Closed` once the last sender has gone and the
// queue is drained. When the receiver closes the channel or goes away,
// every send fails with `Closed` and gets its value back; values already
// queued stay readable after `close` and are dropped with the receiver.
//
// One mutex guards everything; completions run on their own executors after
// it is released.
#pragma once

#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>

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
    for (auto& done : waiters.take_all()) done(WaitOutcome::Cancelled);
  }

  bool full() const { return bound && queue.size() >= *bound; }
  bool ready() const { return !queue.empty() || senders == 0 || closed; }

  std::mutex mutex;
  std::deque<T> queue;
  const std::optional<std::size_t> bound;
  std::size_t senders = 1;
  bool closed = false;  // by the receiver: no send succeeds any more
  std::list<ParkedSend> parked;
  std::uint64_t last_ticket = 0;
  WaitList waiters;
};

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
    std::vector<detail::Completion<WaitOutcome>> woken;
    {
      const std::lock_guard lock(state_->mutex);
      if (state_->closed) return std::unexpected(Unsent<T>{ChannelError::Closed, std::move(value)});
      if (state_->full()) return std::unexpected(Unsent<T>{ChannelError::Full, std::move(value)});
      state_->queue.push_back(std::move(value));
      if (!state_->waiters.empty()) woken = state_->waiters.take_all();
    }
    for (auto& done : woken) done(WaitOutcome::Woken);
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
          if (!state->full()) {
            state->queue.push_back(std::move(value));
            std::vector<detail::Completion<WaitOutcome>> woken = state->waiters.take_all();
            lock.unlock();
            for (auto& done : woken) done(WaitOutcome::Woken);
            detail::Completion<SendResult<T>>(std::move(handler))(SendResult<T>{});
            return;
          }
          const std::uint64_t ticket = ++state->last_ticket;
          detail::install_canceller(handler, detail::SendCanceller<T>{state, ticket});
          state->parked.push_back({ticket, std::move(value), detail::Completion<SendResult<T>>(std::move(handler))});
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
    std::vector<detail::Completion<WaitOutcome>> woken;
    {
      const std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) woken = state_->waiters.take_all();
    }
    for (auto& done : woken) done(WaitOutcome::Woken);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      shut();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { shut(); }

  RecvResult<T> try_pop() {
    std::optional<typename detail::ChannelState<T>::ParkedSend> moved_in;
    std::optional<T> item;
    {
      const std::lock_guard lock(state_->mutex);
      if (state_->queue.empty()) {
        return std::unexpected(state_->senders == 0 || state_->closed ? RecvError::Closed : RecvError::Empty);
      }
      item.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      if (!state_->parked.empty()) {
        moved_in.emplace(std::move(state_->parked.front()));
        state_->parked.pop_front();
        state_->queue.push_back(std::move(moved_in->value));
      }
    }
    if (moved_in) moved_in->done(SendResult<T>{});
    return std::move(*item);
  }

  // Completes with `Woken` once an item is queued or the channel is closed,
  // without taking anything. Completion signature: void(WaitOutcome).
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return asio::async_initiate<Token, void(WaitOutcome)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->ready()) {
            lock.unlock();
            detail::Completion<WaitOutcome>(std::move(handler))(WaitOutcome::Woken);
            return;
          }
          const std::uint64_t ticket = state->waiters.next_ticket();
          detail::install_canceller(handler, detail::WaitCanceller<detail::ChannelState<T>>{state, ticket});
          state->waiters.add(ticket, detail::Completion<WaitOutcome>(std::move(handler)));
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
    }
    for (auto& send : refused) {
      send.done(std::unexpected(Unsent<T>{ChannelError::Closed, std::move(send.value)}));
    }
  }

  std::size_t size() const {
    const std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::optional<std::size_t>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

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
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace quorvel::net
