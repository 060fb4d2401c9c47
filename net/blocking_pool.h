// Threads for work that must not run on the runtime's workers: jobs that
// block, or that wait for something the workers must never wait for (the
// binding's completion steps take the Python interpreter).
//
// No thread exists until the first job: the pool starts one whenever a job
// arrives and none is idle, up to its maximum, and an idle thread ends
// after `idle` without work, so a quiet process keeps no spare threads.
// Jobs beyond the maximum queue for the next free thread.
//
// A thread that cannot be started (the process or its cgroup at its thread
// limit, memory short) leaves the job queued and the pool as it was. Given
// an executor to retry on, the pool tries again on a timer there, sooner
// first, until a thread starts; a job that arrived while no thread could
// be made therefore still runs once one can. Without one, the next
// submission tries again.
//
// The threads are detached and share the queue with the pool through a
// reference of their own, so dropping the pool never waits for a job; the
// threads finish what is queued and end when idle.
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::net {

// The first retry of a thread that could not be started comes after
// THREAD_RETRY_FIRST; each further one waits twice as long, up to
// THREAD_RETRY_MOST.
inline constexpr std::chrono::milliseconds THREAD_RETRY_FIRST{10};
inline constexpr std::chrono::milliseconds THREAD_RETRY_MOST{1000};

class BlockingPool {
 public:
  // Starts a detached thread that runs `body`; false when the system gives
  // no thread, and `body` is then dropped without running.
  using StartThread = std::function<bool(std::move_only_function<void()> body)>;
  static bool start_detached_thread(std::move_only_function<void()> body);

  // `retry_on` runs the retries of a failed thread start (none without
  // it); `start_thread` makes the threads, and is where a test makes a
  // start fail.
  BlockingPool(std::string thread_name, std::size_t max_threads, std::chrono::milliseconds idle,
               asio::any_io_executor retry_on = {}, StartThread start_thread = start_detached_thread);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues `job`; from any thread. A job must not throw. It may end its
  // thread by a forced unwind (pthread_exit), which is why the job is not
  // noexcept: unwinding through a noexcept frame would abort the process.
  void submit(std::move_only_function<void()> job);

  // Threads started and not yet ended.
  std::size_t thread_count() const;

  // From a job: `at_end` runs on this pool thread after its last job, as
  // the thread ends. It runs in an ordinary frame of the pool's, unlike a
  // thread_local's destructor (noexcept, and run where the thread is
  // already ending), so it may take something that can end the thread by a
  // forced unwind: the interpreter, to give back this thread's state.
  static void at_thread_end(void (*at_end)());

 private:
  struct State;
  static void run_thread(const std::shared_ptr<State>& state);
  // Starts a thread when the queue holds more jobs than there are idle
  // threads and the pool is below its maximum; arms a retry when it cannot.
  static void grow(const std::shared_ptr<State>& state);
  static void retry_later(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace quorvel::net
