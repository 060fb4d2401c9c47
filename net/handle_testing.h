// A node handle without a node, for tests of the handle's operations: the
// test holds the command receiver and plays the actor, taking each command
// and answering through its reply slot, on one event loop that the test
// polls.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/member_table.h"
#include "net/node_shared.h"
#include "net/task_set.h"

namespace quorvel::net::testing {

// Waits until aborted, as an actor with nothing to do.
inline asio::awaitable<void> idle_actor() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
  co_await timer.async_wait(asio::use_awaitable);
}

struct TestNodeOptions {
  std::vector<Seed> default_seeds;
  core::Duration join_timeout = core::Duration::from_secs(30);
  std::uint64_t max_meta_bytes = 64;
};

class TestNode {
 public:
  explicit TestNode(TestNodeOptions options = {}) : TestNode(std::move(options), nullptr) {}
  using ActorBody = asio::awaitable<void> (*)(Receiver<Command>);

  // `actor`, when given, runs as the node's actor task and owns the
  // command receiver; otherwise the actor idles and the test takes the
  // commands.
  TestNode(TestNodeOptions options, ActorBody actor) {
    auto [sender, receiver] = make_command_channel();
    shared = std::make_shared<NodeShared>(8);
    TaskHandle task;
    if (actor != nullptr) {
      task = spawn_task(io.get_executor(), actor(std::move(receiver)));
    } else {
      receiver_.emplace(std::move(receiver));
      task = spawn_task(io.get_executor(), idle_actor());
    }
    handle = std::make_shared<NodeHandle>(std::move(options.default_seeds),
                                          SocketAddr::v4({127, 0, 0, 1}, 7946), task,
                                          std::move(sender), shared, options.join_timeout, options.max_meta_bytes);
    publish({local_view("local", {}, core::MemberState::Alive)});
  }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  // Runs what is ready, without waiting.
  void poll() {
    io.restart();
    io.poll();
  }

  // The next command the actor would take, after letting the operations run.
  std::optional<Command> take() {
    poll();
    if (!receiver_) return std::nullopt;
    RecvResult<Command> command = receiver_->try_pop();
    if (!command) return std::nullopt;
    return std::move(*command);
  }
  std::size_t queued() const { return receiver_ ? receiver_->size() : 0; }

  // The actor ends: the channel closes, queued commands are dropped, and
  // the task is over.
  void end_actor() {
    receiver_.reset();
    handle->actor_abort.abort();
    poll();
  }

  void publish(MemberList members) { shared->members.store(std::make_shared<const MemberList>(std::move(members))); }

  static core::MemberView local_view(std::string name, proto::ByteBuffer meta, core::MemberState state) {
    core::MemberView view;
    view.name = std::move(name);
    view.meta = std::move(meta);
    view.address = proto::SocketAddress::v4({127, 0, 0, 1}, 7946);
    view.state = state;
    return view;
  }

  // Declared first, destroyed last: operations still parked in it hold the
  // handle.
  asio::io_context io;
  std::shared_ptr<NodeShared> shared;
  std::shared_ptr<NodeHandle> handle;

 private:
  // Destroyed before the handle, as an actor's receiver goes before its last
  // handle: the handle then finds the actor ended and aborts nothing.
  std::optional<Receiver<Command>> receiver_;
};

// An operation that throws is a failure of the test.
inline void expect_no_exception(const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the operation threw: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "the operation threw";
  }
}

// Starts `op` on `io`; the result appears once it has finished.
template <class T>
std::shared_ptr<std::optional<T>> start(asio::io_context& io, asio::awaitable<T> op) {
  auto result = std::make_shared<std::optional<T>>();
  asio::co_spawn(io, std::move(op), [result](std::exception_ptr error, T value) {
    expect_no_exception(error);
    if (!error) *result = std::move(value);
  });
  return result;
}

inline std::shared_ptr<bool> start(asio::io_context& io, asio::awaitable<void> op) {
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(io, std::move(op), [done](std::exception_ptr error) {
    expect_no_exception(error);
    if (!error) *done = true;
  });
  return done;
}

}  // namespace quorvel::net::testing
