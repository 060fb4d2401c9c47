#include "net/io_runtime.h"

#include <pthread.h>

#include <algorithm>
#include <array>

#include "core/invariant.h"

namespace quorvel::net {

namespace {
// The kernel's limit for a thread name, without the terminating zero.
constexpr std::size_t THREAD_NAME_MAX = 15;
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

std::expected<std::unique_ptr<IoRuntime>, std::error_code> IoRuntime::start(std::size_t threads) {
  core::check_invariant(threads > 0, "a runtime has at least one worker");
  std::unique_ptr<IoRuntime> runtime(new IoRuntime());
  runtime->workers_.reserve(threads);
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
  work_.reset();
  context_.stop();
  for (std::thread& worker : workers_) worker.join();
}

}  // namespace quorvel::net
