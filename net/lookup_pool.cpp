#include "net/lookup_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorvel::net {

namespace {

struct PoolState {
  explicit PoolState(pid_t owner) : pid(owner) {}

  const pid_t pid;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::move_only_function<void() noexcept>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

// Never freed: detached threads use it until the process ends. After a fork
// the parent's state is abandoned rather than touched, since its mutex may
// have been held by a thread that the child does not have.
std::atomic<PoolState*> current_pool{nullptr};

PoolState& pool_state() {
  const pid_t pid = ::getpid();
  PoolState* state = current_pool.load(std::memory_order_acquire);
  while (state == nullptr || state->pid != pid) {
    auto fresh = std::make_unique<PoolState>(pid);
    if (current_pool.compare_exchange_weak(state, fresh.get(), std::memory_order_acq_rel)) {
      return *fresh.release();
    }
  }
  return *state;
}

void run_pool_thread(PoolState& state) {
  ::pthread_setname_np(::pthread_self(), LOOKUP_THREAD_NAME);
  std::unique_lock lock(state.mutex);
  while (true) {
    ++state.idle;
    const bool woken = state.ready.wait_for(lock, LOOKUP_THREAD_IDLE, [&] { return !state.jobs.empty(); });
    --state.idle;
    if (!woken) break;
    auto job = std::move(state.jobs.front());
    state.jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the next wait
    lock.lock();
  }
  --state.threads;
}

}  // namespace

void submit_lookup_job(std::move_only_function<void() noexcept> job) {
  PoolState& state = pool_state();
  std::unique_lock lock(state.mutex);
  state.jobs.push_back(std::move(job));
  // Idle threads that are already woken for earlier jobs are not idle for
  // this one; start a thread when the queue outgrows the idle ones.
  const bool start = state.jobs.size() > state.idle && state.threads < LOOKUP_THREADS_MAX;
  if (start) ++state.threads;
  lock.unlock();
  state.ready.notify_one();
  if (!start) return;
  try {
    std::thread(run_pool_thread, std::ref(state)).detach();
  } catch (const std::system_error&) {
    // No thread to be had now: the job waits for a running thread, or for
    // the next submission to try again; its caller's deadline still holds.
    lock.lock();
    --state.threads;
  }
}

}  // namespace quorvel::net
