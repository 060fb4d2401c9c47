// A mutex for tasks: a task that finds it held waits without blocking its
// thread. The handle's metadata operations hold one across a round trip to
// the actor, so that a read-modify-write of the metadata never interleaves
// with another.
//
// Unlocking hands the mutex straight to the oldest waiter, so waiters are
// served in order and none can be overtaken by a newcomer. A cancelled
// lock request leaves the queue without the mutex; one that was handed the
// mutex before its cancellation took effect completes as `Woken` and owns
// it, so the mutex is never lost between the two.
#pragma once

#include <asio/async_result.hpp>

#include <memory>
#include <mutex>
#include <utility>

#include "net/wakeup.h"

namespace quorvel::net {

class AsyncMutex {
 public:
  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  bool try_lock();
  // Only by the holder.
  void unlock();

  // Completion signature: void(WaitOutcome); `Woken` means the caller now
  // holds the mutex, `Cancelled` that it does not.
  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void(WaitOutcome)>(
        [state = state_](auto handler) {
          detail::wait_or_park(
              state, [](State& s) { return !std::exchange(s.held, true); }, std::move(handler));
        },
        token);
  }

 private:
  struct State {
    std::mutex mutex;
    bool held = false;
    detail::WaitList waiters;
    ~State() {
      waiters.take_all().complete_all(WaitOutcome::Cancelled);
    }
  };
  std::shared_ptr<State> state_;
};

// Owns a mutex that a completed lock request handed over, and unlocks it
// when it goes out of scope, also when the coroutine holding it is
// destroyed by an abort.
class AsyncLockHold {
 public:
  explicit AsyncLockHold(AsyncMutex& mutex) : mutex_(&mutex) {}
  AsyncLockHold(const AsyncLockHold&) = delete;
  AsyncLockHold& operator=(const AsyncLockHold&) = delete;
  ~AsyncLockHold() { mutex_->unlock(); }

 private:
  AsyncMutex* mutex_;
};

}  // namespace quorvel::net
