// A one-shot reply: the actor completes a command's `ReplySlot` at most
// once, and the operation that sent the command waits on its
// `ReplyReceiver`. A slot dropped without a value closes the reply, so an
// actor that stops never leaves a caller waiting. A cancelled wait leaves
// the reply where it is: a later wait, or `try_take`, still gets it.
#pragma once

#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/invariant.h"
#include "net/completion.h"

namespace quorvel::net {

enum class ReplyError : std::uint8_t { Empty, Closed, Cancelled };

template <class T>
using ReplyResult = std::expected<T, ReplyError>;

template <class T>
class ReplySlot;
template <class T>
class ReplyReceiver;

namespace detail {

template <class T>
struct ReplyState {
  std::mutex mutex;
  std::optional<T> value;
  bool slot_gone = false;      // completed or dropped: nothing more will come
  bool receiver_gone = false;
  std::uint64_t ticket = 0;    // of the parked wait, 0 when none
  std::uint64_t last_ticket = 0;
  Completion<ReplyResult<T>> waiter;

  // Called with the mutex held, once the slot is gone.
  Completion<ReplyResult<T>> take_waiter() {
    ticket = 0;
    return std::move(waiter);
  }
  ReplyResult<T> take_result() {
    if (value) {
      ReplyResult<T> result(std::move(*value));
      value.reset();
      return result;
    }
    return std::unexpected(slot_gone ? ReplyError::Closed : ReplyError::Empty);
  }
  ~ReplyState() {
    if (waiter) waiter(std::unexpected(ReplyError::Cancelled));
  }
};

template <class T>
struct ReplyCanceller {
  std::weak_ptr<ReplyState<T>> state;
  std::uint64_t ticket;

  void operator()(asio::cancellation_type) const {
    const auto alive = state.lock();
    if (!alive) return;
    Completion<ReplyResult<T>> done;
    {
      const std::lock_guard lock(alive->mutex);
      if (alive->ticket != ticket) return;
      done = alive->take_waiter();
    }
    done(std::unexpected(ReplyError::Cancelled));
  }
};

}  // namespace detail

template <class T>
std::pair<ReplySlot<T>, ReplyReceiver<T>> make_reply_slot() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySlot<T>(state), ReplyReceiver<T>(state)};
}

template <class T>
class ReplySlot {
 public:
  ReplySlot(ReplySlot&&) noexcept = default;
  ReplySlot& operator=(ReplySlot&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplySlot() { close(); }

  // False when nobody will read the reply any more; the value is dropped.
  bool complete(T value) {
    core::check_invariant(state_ != nullptr, "a reply slot is completed at most once");
    detail::Completion<ReplyResult<T>> done;
    bool read = true;
    {
      const std::lock_guard lock(state_->mutex);
      state_->slot_gone = true;
      if (state_->receiver_gone) {
        read = false;
      } else if (state_->waiter) {
        done = state_->take_waiter();
      } else {
        state_->value.emplace(std::move(value));
      }
    }
    state_.reset();
    if (done) done(ReplyResult<T>(std::move(value)));
    return read;
  }

  bool is_closed() const {
    const std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  friend std::pair<ReplySlot<T>, ReplyReceiver<T>> make_reply_slot<T>();
  explicit ReplySlot(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    detail::Completion<ReplyResult<T>> done;
    {
      const std::lock_guard lock(state_->mutex);
      state_->slot_gone = true;
      if (state_->waiter) done = state_->take_waiter();
    }
    state_.reset();
    if (done) done(std::unexpected(ReplyError::Closed));
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReplyReceiver() { release(); }

  // `Empty` while the reply may still come.
  ReplyResult<T> try_take() {
    const std::lock_guard lock(state_->mutex);
    return state_->take_result();
  }

  // Completion signature: void(ReplyResult<T>): the value, `Closed`, or
  // `Cancelled`. One wait at a time.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(ReplyResult<T>)>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          if (state->value || state->slot_gone) {
            ReplyResult<T> result = state->take_result();
            lock.unlock();
            detail::Completion<ReplyResult<T>>(std::move(handler))(std::move(result));
            return;
          }
          core::check_invariant(!state->waiter, "one wait at a time on a reply");
          const std::uint64_t ticket = ++state->last_ticket;
          detail::install_canceller(handler, detail::ReplyCanceller<T>{state, ticket});
          state->ticket = ticket;
          state->waiter = detail::Completion<ReplyResult<T>>(std::move(handler));
        },
        token);
  }

 private:
  friend std::pair<ReplySlot<T>, ReplyReceiver<T>> make_reply_slot<T>();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::optional<T> unread;
    {
      const std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      unread = std::move(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

}  // namespace quorvel::net
