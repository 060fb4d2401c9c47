// Threads for work that must not run on the runtime's workers: jobs that
// block, or that wait for something the workers must never wait for (the
// binding's completion steps take the Python interpreter).
//
// No thread exists until the first job: the pool starts one whenever a job
// arrives and none is idle, up to its maximum, and an idle thread ends
// after `idle` without work, so a quiet process keeps no spare threads.
// Jobs beyond the maximum queue for the next free thread.
//
// The threads are detached and share the queue with the pool through a
// reference of their own, so dropping the pool never waits for a job; the
// threads finish what is queued and end when idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::net {

class BlockingPool {
 public:
  BlockingPool(std::string thread_name, std::size_t max_threads, std::chrono::milliseconds idle);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues `job`; from any thread. A job must not throw. It may end its
  // thread by a forced unwind (pthread_exit), which is why the job is not
  // noexcept: unwinding through a noexcept frame would abort the process.
  void submit(std::move_only_function<void()> job);

  // Threads started and not yet ended.
  std::size_t thread_count() const;

 private:
  struct State;
  static void run_thread(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace quorvel::net
