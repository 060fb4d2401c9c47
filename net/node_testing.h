// Running nodes on loopback for tests: start, close and read them from the
// test thread, with every wait bounded so that a fault fails a test
// instead of hanging it. Nodes bind 127.0.0.1 port 0 under the `local`
// preset, which runs without keys on loopback.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/config.h"
#include "net/handle_ops.h"
#include "net/io_runtime.h"
#include "net/log.h"
#include "net/net_testing.h"
#include "net/node_start.h"
#include "net/task_set.h"

namespace quorvel::net::testing {

inline Config local_config(const std::string& name, std::vector<Seed> seeds = {}) {
  Config config = preset_config(Preset::Local, name);
  config.bind = loopback(0);
  config.seeds = std::move(seeds);
  config.resolve_timeout = core::Duration::from_secs(5);
  return config;
}

template <class T>
std::optional<T> wait_for(std::future<T>& future, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Runs `operation` as the binding runs one: in a task of the runtime, which
// the runtime's end aborts. Empty when it has not ended within `limit`; a
// task that panicked throws here.
template <class T>
std::optional<T> run_in_task(IoRuntime& runtime, asio::awaitable<T> operation,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  const TaskHandle task = spawn_task(
      runtime.executor(),
      [](asio::awaitable<T> run, std::shared_ptr<std::promise<T>> result) -> asio::awaitable<void> {
        result->set_value(co_await std::move(run));
      }(std::move(operation), std::move(promise)));
  auto value = wait_for(future, limit);
  if (!value) task.abort();
  return value;
}

inline std::expected<StartedNode, NetError> start(IoRuntime& runtime, Config config, DropFilter drop = {}) {
  auto started =
      run_in_task(runtime, start_node(runtime.executor(), std::move(config), system_lookup, std::move(drop)));
  if (!started) return std::unexpected(NetError{NetError::Kind::Timeout});
  return std::move(*started);
}

inline bool close(IoRuntime& runtime, const std::shared_ptr<NodeHandle>& handle) {
  auto closed = [](std::shared_ptr<NodeHandle> node) -> asio::awaitable<bool> {
    co_await close_node(std::move(node));
    co_return true;
  };
  return run_in_task(runtime, closed(handle), std::chrono::seconds(10)).has_value();
}

// The member of that name as `handle` sees it, whatever its state.
inline std::optional<core::MemberView> seen(const NodeHandle& handle, const std::string& name) {
  return member_by_name(*handle.shared, name);
}

inline bool sees_state(const NodeHandle& handle, const std::string& name, core::MemberState state) {
  const auto member = seen(handle, name);
  return member && member->state == state;
}

// Closes every node it holds when it goes, whatever happened in the test.
class Cluster {
 public:
  explicit Cluster(std::size_t threads = 2) : runtime_(std::move(*IoRuntime::start(threads))) {
    set_log_level(level_from_env());
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  ~Cluster() {
    for (auto& node : nodes_) {
      if (node) close(*runtime_, node);
    }
    nodes_.clear();
    runtime_.reset();
  }

  IoRuntime& runtime() { return *runtime_; }

  // The handle, or nullptr when the start failed (the error is kept).
  std::shared_ptr<NodeHandle> add(Config config, DropFilter drop = {}) {
    auto started = start(*runtime_, std::move(config), std::move(drop));
    if (!started) {
      last_error = started.error();
      return nullptr;
    }
    std::shared_ptr<NodeHandle> node = started->take();
    nodes_.push_back(node);
    return node;
  }

  void close_node_now(const std::shared_ptr<NodeHandle>& handle) {
    close(*runtime_, handle);
    std::erase(nodes_, handle);
  }

  std::optional<NetError> last_error;

 private:
  std::unique_ptr<IoRuntime> runtime_;
  std::vector<std::shared_ptr<NodeHandle>> nodes_;
};

}  // namespace quorvel::net::testing
