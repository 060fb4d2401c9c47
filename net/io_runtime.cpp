#include "net/io_runtime.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/invariant.h"
#include "net/task_set.h"

namespace quorvel::net {

namespace {
// The kernel's limit for a thread name, without the terminating zero.
constexpr std::size_t THREAD_NAME_MAX = 15;
// How long a runtime being destroyed lets queued work finish.
constexpr std::chrono::seconds SHUTDOWN_GRACE{2};
}  // namespace

void set_current_thread_name(std::string_view name) {
  const std::string truncated(name.substr(0, std::min(name.size(), THREAD_NAME_MAX)));
  // A name that cannot be set costs only a less readable stack dump.
  (void)pthread_setname_np(pthread_self(), truncated.c_str());
}

std::string current_thread_name() {
  std::array<char, THREAD_NAME_MAX + 1> name{};
  if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) return {};
  return std::string(name.data());
}

IoRuntime::IoRuntime() : work_(context_.get_executor()) {}

namespace {

// The kernel's limit on threads in the whole system, when it can be read.
std::optional<std::size_t> system_thread_limit() {
  std::ifstream file("/proc/sys/kernel/threads-max");
  std::size_t limit = 0;
  if (file >> limit) return limit;
  return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<IoRuntime>, std::error_code> IoRuntime::start(std::size_t threads) {
  core::check_invariant(threads > 0, "a runtime has at least one worker");
  // A count the system can never run fails at once with the error the
  // thread creation would give, rather than after starting (and joining)
  // every thread the system allows.
  if (const auto limit = system_thread_limit(); limit && threads > *limit) {
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  std::unique_ptr<IoRuntime> runtime(new IoRuntime());
  try {
    runtime->workers_.reserve(threads);
  } catch (const std::length_error&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      runtime->workers_.emplace_back([context = &runtime->context_] {
        set_current_thread_name(IO_THREAD_NAME);
        context->run();
      });
    } catch (const std::system_error& e) {
      return std::unexpected(e.code());  // the destructor joins the workers already started
    }
  }
  return runtime;
}

IoRuntime::~IoRuntime() {
  // Every task still running is ended first, as its own abort would end
  // it: a node's actor as when its last handle is dropped (its stream tasks
  // go with it, and its pending replies answer Closed, which ends the
  // operations waiting on them, in a task or not), and every operation run
  // in a task of its own. A task parked in one of our own primitives is
  // reachable only from that primitive: were the loop stopped under it, the
  // task and all it holds would never be freed, and a handle released later
  // would wake it on a loop that is gone. The loop then runs dry as the
  // aborts, the wake-ups they cause and the tasks' ends run. The grace only
  // bounds a wait that something outside our tasks holds open (a coroutine
  // spawned on its own, waiting on its own); the loop is stopped after it
  // all the same, and what such a wait holds stays where it is.
  abort_all_tasks(context_);
  work_.reset();
  const auto give_up = std::chrono::steady_clock::now() + SHUTDOWN_GRACE;
  while (!workers_.empty() && !context_.stopped() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  context_.stop();
  for (std::thread& worker : workers_) worker.join();
}

}  // namespace quorvel::net
