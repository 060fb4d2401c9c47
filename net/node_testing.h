// Running nodes on loopback for tests: start, close and read them from the
// test thread, with every wait bounded so that a fault fails a test
// instead of hanging it. Nodes bind 127.0.0.1 port 0 under the `local`
// preset, which runs without keys on loopback.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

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

// As the binding starts a node: from a task on a strand of its own.
inline std::expected<StartedNode, NetError> start(IoRuntime& runtime, Config config, DropFilter drop = {}) {
  auto future = asio::co_spawn(asio::make_strand(runtime.executor()),
                               start_node(runtime.executor(), std::move(config), system_lookup, std::move(drop)),
                               asio::use_future);
  auto started = wait_for(future);
  if (!started) return std::unexpected(NetError{NetError::Kind::Timeout});
  return std::move(*started);
}

inline bool close(IoRuntime& runtime, const std::shared_ptr<NodeHandle>& handle) {
  auto future = asio::co_spawn(asio::make_strand(runtime.executor()), close_node(handle), asio::use_future);
  return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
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
