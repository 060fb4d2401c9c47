#include "py/shared_runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>

#include "net/log.h"

namespace quorvel::py {

namespace {

// The process-wide record behind shared_runtime.
struct SharedRuntime {
  std::mutex mutex;
  Runtime* runtime = nullptr;  // never freed
  std::uint64_t threads = 0;
  std::uint32_t pid = 0;
};

// Never destroyed: runtime threads outlive every static destructor.
SharedRuntime& record() {
  static SharedRuntime* const made = new SharedRuntime();
  return *made;
}

// In a forked child the mutex may have been held by a parent thread that
// the child does not have (a build or a lookup under way). Whatever the
// record held belongs to the parent, so the child starts from an empty one;
// the parent's runtime is forgotten, not released.
void reset_in_child() { new (&record()) SharedRuntime(); }

[[maybe_unused]] const int fork_handler_registered = [] {
  (void)record();
  return ::pthread_atfork(nullptr, nullptr, reset_in_child);
}();

}  // namespace

std::chrono::milliseconds blocking_thread_idle() {
  const char* text = std::getenv(BLOCKING_IDLE_ENV);
  if (text == nullptr) return BLOCKING_THREAD_IDLE;
  const std::string_view digits(text);
  std::uint32_t millis = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), millis);
  if (error != std::errc() || end != digits.data() + digits.size()) return BLOCKING_THREAD_IDLE;
  return std::chrono::milliseconds(millis);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::expected<Runtime*, net::NetError> shared_runtime(std::optional<std::uint64_t> threads) {
  const std::uint32_t pid = current_process_id();
  SharedRuntime& shared = record();
  const std::lock_guard lock(shared.mutex);
  if (shared.runtime != nullptr && shared.pid == pid) {
    if (threads && *threads != shared.threads) {
      QUORVEL_LOG(net::Level::Warn, RUNTIME_LOG_TARGET,
                  "runtime_threads is set once per process; keeping the running value", {"requested", *threads},
                  {"running", shared.threads});
    }
    return shared.runtime;
  }
  const std::uint64_t count = threads.value_or(1);
  auto io = net::IoRuntime::start(static_cast<std::size_t>(count));
  if (!io) return std::unexpected(net::NetError::from_io(io.error()));
  asio::any_io_executor workers = (*io)->executor();
  shared.runtime = new Runtime{
      .io = std::move(*io),
      .blocking = net::BlockingPool(std::string(net::IO_THREAD_NAME), BLOCKING_THREADS_MAX, blocking_thread_idle(),
                                    std::move(workers)),
  };
  shared.threads = count;
  shared.pid = pid;
  return shared.runtime;
}

}  // namespace quorvel::py
