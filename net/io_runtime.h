// The event loop that nodes run on: one io_context driven by a fixed number
// of worker threads, each named "quorvel-io" so that a stack dump or `top`
// shows whose threads they are. The loop holds work for its whole life, so
// workers wait for handlers rather than return while nodes are idle.
//
// Sole owner of its threads. Destruction ends every task still running on
// the loop (nodes and operations alike, see ~IoRuntime), lets the loop run
// dry within a short grace, then stops it and joins them. Handles,
// subscriptions and senders of its nodes may be released afterwards.
// Destroying it from one of its own workers would deadlock, so the owner
// releases it from outside (a node never owns the runtime it runs on).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvel::net {

inline constexpr std::string_view IO_THREAD_NAME = "quorvel-io";

// Names the calling thread; the kernel keeps at most 15 bytes of it.
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

class IoRuntime {
 public:
  // `threads` workers, at least 1. Fails when a thread cannot be started;
  // the workers already started are stopped and joined.
  static std::expected<std::unique_ptr<IoRuntime>, std::error_code> start(std::size_t threads);

  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;
  ~IoRuntime();

  asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t thread_count() const { return workers_.size(); }

 private:
  IoRuntime();

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace quorvel::net
