#include "net/wakeup.h"

namespace quorvel::net {

void Wakeup::notify() {
  detail::Completion<WaitOutcome> done;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty()) {
      state_->permit = true;
      return;
    }
    done = state_->waiters.take_front();
  }
  done(WaitOutcome::Woken);
}

bool Wakeup::try_take() {
  const std::lock_guard lock(state_->mutex);
  return std::exchange(state_->permit, false);
}

// Nobody can wake a parked waiter any more; it learns so instead of
// hanging with its event loop's work held.
Wakeup::State::~State() {
  waiters.take_all().complete_all(WaitOutcome::Cancelled);
}

std::uint64_t Notifier::generation() const {
  const std::lock_guard lock(state_->mutex);
  return state_->generation;
}

void Notifier::notify_all() {
  detail::WaitList::Batch woken;
  {
    const std::lock_guard lock(state_->mutex);
    ++state_->generation;
    woken = state_->waiters.take_all();
  }
  woken.complete_all(WaitOutcome::Woken);
}

Notifier::State::~State() {
  waiters.take_all().complete_all(WaitOutcome::Cancelled);
}

}  // namespace quorvel::net
