#include "net/lookup_pool.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "net/blocking_pool.h"

namespace quorvel::net {

namespace {

struct ProcessPool {
  ProcessPool(pid_t owner)
      : pid(owner),
        pool(LOOKUP_THREAD_NAME, LOOKUP_THREADS_MAX,
             std::chrono::duration_cast<std::chrono::milliseconds>(LOOKUP_THREAD_IDLE)) {}

  const pid_t pid;
  BlockingPool pool;
};

// Never freed: detached threads use it until the process ends. After a fork
// the parent's pool is abandoned rather than touched, since its mutex may
// have been held by a thread that the child does not have.
std::atomic<ProcessPool*> current_pool{nullptr};

BlockingPool& pool_of_this_process() {
  const pid_t pid = ::getpid();
  ProcessPool* state = current_pool.load(std::memory_order_acquire);
  while (state == nullptr || state->pid != pid) {
    auto fresh = std::make_unique<ProcessPool>(pid);
    if (current_pool.compare_exchange_weak(state, fresh.get(), std::memory_order_acq_rel)) {
      return fresh.release()->pool;
    }
  }
  return state->pool;
}

}  // namespace

void submit_lookup_job(std::move_only_function<void() noexcept> job) {
  pool_of_this_process().submit(std::move(job));
}

}  // namespace quorvel::net
