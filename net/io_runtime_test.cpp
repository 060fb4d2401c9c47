#include "net/io_runtime.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "net/event_hub.h"
#include "net/handle_ops.h"
#include "net/node_testing.h"

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;
using testing::local_config;
using testing::loopback;

// What a runtime's teardown may take with nodes left on it: far less than
// its grace of 2 s, with room for a busy machine under a sanitizer. A
// teardown that waits for the grace shows as 2 s.
constexpr std::chrono::milliseconds TEARDOWN_BOUND{1'000};

std::chrono::milliseconds timed_teardown(std::unique_ptr<IoRuntime>& runtime) {
  const auto asked = std::chrono::steady_clock::now();
  runtime.reset();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
}

TEST(IoRuntime, WorkersAreNamedAndRunHandlers) {
  auto runtime = IoRuntime::start(2);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ((*runtime)->thread_count(), 2u);

  std::promise<std::string> name;
  asio::post((*runtime)->executor(), [&name] { name.set_value(current_thread_name()); });
  EXPECT_EQ(name.get_future().get(), "quorvel-io");
  runtime->reset();  // stops and joins with work still held
}

// A count no machine can run is an error value at once: no thread is
// started, nothing is thrown.
TEST(IoRuntime, ACountBeyondTheSystemFailsAtOnce) {
  for (const std::size_t threads : {std::size_t{1} << 62, std::numeric_limits<std::size_t>::max()}) {
    auto runtime = IoRuntime::start(threads);
    ASSERT_FALSE(runtime.has_value()) << threads;
    EXPECT_EQ(runtime.error().category(), std::generic_category()) << threads;
  }
}

// A runtime destroyed under a running node ends the node as a dropped
// handle would, at once rather than after its grace. What the program
// still holds of the node (its handle, a subscription, a sender of its
// commands) stays readable and is released afterwards without touching
// the runtime that is gone.
TEST(IoRuntime, DestroyedUnderARunningNodeEndsItAndLeavesItsHandleSafe) {
  auto runtime = std::move(*IoRuntime::start(2));
  auto started = testing::start(*runtime, local_config("left-running"));
  ASSERT_TRUE(started.has_value()) << debug_string(started.error());
  std::shared_ptr<NodeHandle> node = started->take();
  std::shared_ptr<EventQueue> events = subscribe_events(node->shared->events);
  std::optional<Sender<Command>> sender(node->commands);

  const std::chrono::milliseconds took = timed_teardown(runtime);
  EXPECT_LT(took, TEARDOWN_BOUND) << "the teardown took " << took.count() << " ms";
  EXPECT_TRUE(node->commands.is_closed()) << "the node's actor ended";
  EXPECT_EQ(events->close_reason(), CloseReason::Normal);
  EXPECT_EQ(local_member(*node->shared).name, "left-running");

  sender.reset();
  events.reset();
  node.reset();
}

// The only handle of a node is held by a join waiting on a peer that takes
// the connection and never answers. Destroying the runtime ends the node
// and the join, at once, and frees both: the handle goes with the join.
// The join runs in a task of the runtime, as the binding runs operations,
// or in a coroutine the runtime knows nothing of, which the node's end
// frees all the same.
TEST(IoRuntime, DestroyedUnderAJoinInFlightFreesTheJoinAndItsNode) {
  for (const bool in_a_task : {true, false}) {
    SCOPED_TRACE(in_a_task ? "the join in a task" : "the join in a bare coroutine");
    // The kernel takes the connection from the backlog; nobody reads it.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage any{};
    socklen_t length = to_sockaddr(loopback(0), any);
    ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&any), length), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&any), &length), 0);
    const SocketAddr silent_addr = loopback(ntohs(reinterpret_cast<const sockaddr_in&>(any).sin_port));

    auto runtime = std::move(*IoRuntime::start(2));
    auto started = testing::start(*runtime, local_config("joining"));
    ASSERT_TRUE(started.has_value()) << debug_string(started.error());
    std::shared_ptr<NodeHandle> node = started->take();
    const std::weak_ptr<NodeHandle> watched = node;
    auto join = join_op(std::move(node), std::vector<Seed>{silent_addr});
    TaskHandle task;
    if (in_a_task) {
      task = spawn_task(runtime->executor(), [](auto joining) -> asio::awaitable<void> {
        co_await std::move(joining);
      }(std::move(join)));
    } else {
      asio::co_spawn(runtime->executor(), std::move(join), asio::detached);
    }
    pollfd waiting{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 20'000), 1) << "the join's stream reached the peer";
    const int taken = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(taken, 0);

    const std::chrono::milliseconds took = timed_teardown(runtime);
    EXPECT_LT(took, TEARDOWN_BOUND) << "the teardown took " << took.count() << " ms";
    EXPECT_TRUE(watched.expired()) << "the join and its node were freed";
    // Aborted, or answered Closed by the node's end if that came first.
    if (in_a_task) {
      EXPECT_TRUE(task.outcome().has_value()) << "the join's task ended";
    }
    if (taken >= 0) ::close(taken);
    ::close(silent);
  }
}

TEST(ThreadName, LongNamesAreCut) {
  std::promise<std::string> name;
  std::thread([&name] {
    set_current_thread_name("a-name-longer-than-fifteen-bytes");
    name.set_value(current_thread_name());
  }).join();
  EXPECT_EQ(name.get_future().get(), "a-name-longer-t");
}

}  // namespace
}  // namespace quorvel::net
