/*
 * Implements the immediate lock and an unlock that hands ownership to the oldest parked waiter.
 */
#include "net/async_mutex.h"

#include "core/invariant.h"

namespace quorvel::net {

bool AsyncMutex::try_lock() {
  const std::lock_guard lock(state_->mutex);
  if (state_->held) return false;
  state_->held = true;
  return true;
}

void AsyncMutex::unlock() {
  detail::Completion<WaitOutcome> next;
  {
    const std::lock_guard lock(state_->mutex);
    core::check_invariant(state_->held, "unlock of an async mutex nobody holds");
    if (state_->waiters.empty()) {
      state_->held = false;
      return;
    }
    // Stays held: ownership passes to the oldest waiter.
    next = state_->waiters.take_front();
  }
  // Completed outside the guard, so the handler never runs under the state lock.
  next(WaitOutcome::Woken);
}

}  // namespace quorvel::net
