#include "net/blocking_pool.h"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "net/io_runtime.h"

namespace quorvel::net {

namespace {

// What the running pool thread does as it ends; see at_thread_end. A plain
// pointer: a thread_local with a destructor is what this replaces.
thread_local void (*thread_end)() = nullptr;

}  // namespace

struct BlockingPool::State {
  State(std::string name, std::size_t max, std::chrono::milliseconds idle_limit, asio::any_io_executor retry,
        StartThread start)
      : thread_name(std::move(name)),
        max_threads(max),
        idle(idle_limit),
        retry_on(std::move(retry)),
        start_thread(std::move(start)) {}

  const std::string thread_name;
  const std::size_t max_threads;
  const std::chrono::milliseconds idle;
  const asio::any_io_executor retry_on;
  const StartThread start_thread;

  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle_threads = 0;
  bool retry_armed = false;
  std::chrono::milliseconds retry_delay = THREAD_RETRY_FIRST;
};

bool BlockingPool::start_detached_thread(std::move_only_function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads, std::chrono::milliseconds idle,
                           asio::any_io_executor retry_on, StartThread start_thread)
    : state_(std::make_shared<State>(std::move(thread_name), max_threads < 1 ? 1 : max_threads, idle,
                                     std::move(retry_on), std::move(start_thread))) {}

BlockingPool::~BlockingPool() = default;

void BlockingPool::submit(std::move_only_function<void()> job) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  state_->ready.notify_one();
  grow(state_);
}

void BlockingPool::grow(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  // Idle threads already woken for earlier jobs are not idle for this one;
  // start a thread when the queue outgrows the idle ones.
  if (state->jobs.size() <= state->idle_threads || state->threads >= state->max_threads) return;
  ++state->threads;
  lock.unlock();
  const bool started = state->start_thread([state] { run_thread(state); });
  lock.lock();
  if (started) {
    state->retry_delay = THREAD_RETRY_FIRST;
    return;
  }
  // The job stays queued: a running thread takes it, or a retry starts one.
  --state->threads;
  if (!state->retry_on || state->retry_armed) return;
  state->retry_armed = true;
  lock.unlock();
  retry_later(state);
}

void BlockingPool::retry_later(const std::shared_ptr<State>& state) {
  std::chrono::milliseconds delay;
  {
    const std::lock_guard lock(state->mutex);
    delay = state->retry_delay;
    state->retry_delay = std::min(2 * delay, THREAD_RETRY_MOST);
  }
  auto timer = std::make_shared<asio::steady_timer>(state->retry_on, delay);
  timer->async_wait([state, timer](const std::error_code& error) {
    {
      const std::lock_guard lock(state->mutex);
      state->retry_armed = false;
    }
    // A runtime that stops cancels the timer; there is nothing to retry on.
    if (!error) grow(state);
  });
}

std::size_t BlockingPool::thread_count() const {
  const std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void BlockingPool::at_thread_end(void (*at_end)()) { thread_end = at_end; }

void BlockingPool::run_thread(const std::shared_ptr<State>& state) {
  set_current_thread_name(state->thread_name);
  std::unique_lock lock(state->mutex);
  while (true) {
    ++state->idle_threads;
    const bool woken = state->ready.wait_for(lock, state->idle, [&] { return !state->jobs.empty(); });
    --state->idle_threads;
    if (!woken) break;
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the next wait
    lock.lock();
  }
  --state->threads;
  lock.unlock();
  // Last, holding nothing: it may end the thread by a forced unwind.
  if (void (*at_end)() = std::exchange(thread_end, nullptr)) at_end();
}

}  // namespace quorvel::net
