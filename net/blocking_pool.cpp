#include "net/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "net/io_runtime.h"

namespace quorvel::net {

struct BlockingPool::State {
  State(std::string name, std::size_t max, std::chrono::milliseconds idle_limit)
      : thread_name(std::move(name)), max_threads(max), idle(idle_limit) {}

  const std::string thread_name;
  const std::size_t max_threads;
  const std::chrono::milliseconds idle;

  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle_threads = 0;
};

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads, std::chrono::milliseconds idle)
    : state_(std::make_shared<State>(std::move(thread_name), max_threads < 1 ? 1 : max_threads, idle)) {}

BlockingPool::~BlockingPool() = default;

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  // Idle threads already woken for earlier jobs are not idle for this one;
  // start a thread when the queue outgrows the idle ones.
  const bool start = state_->jobs.size() > state_->idle_threads && state_->threads < state_->max_threads;
  if (start) ++state_->threads;
  lock.unlock();
  state_->ready.notify_one();
  if (!start) return;
  try {
    std::thread([state = state_] { run_thread(state); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had now: the job waits for a running thread, or for
    // the next submission to try again.
    lock.lock();
    --state_->threads;
  }
}

std::size_t BlockingPool::thread_count() const {
  const std::lock_guard lock(state_->mutex);
  return state_->threads;
}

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
}

}  // namespace quorvel::net
