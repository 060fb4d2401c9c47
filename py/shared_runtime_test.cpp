/*
 * Tests the process-wide runtime, counting worker threads by the names listed in /proc/self/task.
 * The first test needs an unbuilt runtime (it expects zero "quorvel-io" threads), so it must run
 * before any other test in the process builds one. It checks that the first count holds and that a
 * different later count only warns through the log bridge. A second test checks how the pool's
 * idle time is parsed from the environment. The last test forks while another thread holds the
 * record's mutex, and checks that the child builds its own working runtime.
 */
#include "py/shared_runtime.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/child_process_testing.h"
#include "net/log.h"
#include "py/log_bridge.h"

namespace quorvel::py {
namespace {

using namespace std::chrono_literals;

// Linux cuts a comm name to 15 characters, and "quorvel-io" fits within that.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Workers name themselves once they run, a moment after the build returns.
std::size_t threads_named_soon(const std::string& name, std::size_t expected) {
  // Polls every 2 ms for up to 10 s and returns the last count even when it never matched, so a
  // failed EXPECT shows the real number.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  std::size_t count = threads_named(name);
  while (count != expected && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(2ms);
    count = threads_named(name);
  }
  return count;
}

// One story, since the runtime is built once per process: the first user's
// count holds, later counts only warn, and every user gets the same one.
// The warning goes through the module's own subscriber into the buffer.
TEST(Runtime, BuiltOnceWithTheFirstCountAndKept) {
  // With the module's subscriber installed, the runtime WARN lands in LogBuffer; the previous
  // subscriber is restored at the end.
  const auto previous = net::set_log_subscriber(std::make_shared<LogSubscriber>());
  const net::LogLevel saved_level = net::log_level();
  // 30 is Python's WARNING level. The drain then clears records left from earlier.
  route_to_python(log_level_from_python(30));
  (void)LogBuffer::instance().drain();

  EXPECT_EQ(threads_named("quorvel-io"), 0u);
  auto first = shared_runtime(2);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->io->thread_count(), 2u);
  EXPECT_EQ(threads_named_soon("quorvel-io", 2), 2u);

  auto same_count = shared_runtime(2);
  auto no_count = shared_runtime();
  ASSERT_TRUE(same_count && no_count);
  EXPECT_EQ(*same_count, *first);
  EXPECT_EQ(*no_count, *first);
  // A matching count or no count must log nothing.
  EXPECT_TRUE(LogBuffer::instance().drain().records.empty());

  auto other_count = shared_runtime(3);
  ASSERT_TRUE(other_count);
  EXPECT_EQ(*other_count, *first);
  EXPECT_EQ((*first)->io->thread_count(), 2u);
  const DrainedLogs warned = LogBuffer::instance().drain();
  ASSERT_EQ(warned.records.size(), 1u);
  // The fields are appended to the message as key=value pairs, and the record keeps level 30.
  EXPECT_EQ(warned.records[0],
            (LogRecord{"_quorvel::runtime",
                       "runtime_threads is set once per process; keeping the running value requested=3 running=2",
                       30}));

  std::promise<std::string> ran;
  // Posted work runs on a worker, which has named itself "quorvel-io".
  asio::post((*first)->executor(), [&ran] { ran.set_value(net::current_thread_name()); });
  EXPECT_EQ(ran.get_future().get(), "quorvel-io");

  LogBuffer::instance().set_routed_to_python(false);
  net::set_log_level(saved_level);
  net::set_log_subscriber(previous);
}

// The pool's idle end, shortened through the environment for tests; any
// text that is not a whole number of milliseconds keeps the default.
TEST(Runtime, BlockingIdleComesFromTheEnvironmentWhenItIsANumber) {
  struct Case {
    const char* text;  // nullptr: unset
    std::chrono::milliseconds expected;
  };
  // from_chars into uint32 rejects "-5" and "", "99999999999" is out of range, and "2.5" and "10
  // s" fail the whole-text check; "0" is accepted as 0 ms.
  const Case cases[] = {
      {nullptr, BLOCKING_THREAD_IDLE},
      {"250", 250ms},
      {"0", 0ms},
      {"", BLOCKING_THREAD_IDLE},
      {"-5", BLOCKING_THREAD_IDLE},
      {"2.5", BLOCKING_THREAD_IDLE},
      {"10 s", BLOCKING_THREAD_IDLE},
      {"99999999999", BLOCKING_THREAD_IDLE},
  };
  // The variable's prior value is put back afterwards, so later tests see it unchanged.
  const char* saved = std::getenv(BLOCKING_IDLE_ENV);
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    if (c.text == nullptr) {
      ::unsetenv(BLOCKING_IDLE_ENV);
    } else {
      ::setenv(BLOCKING_IDLE_ENV, c.text, 1);
    }
    EXPECT_EQ(blocking_thread_idle(), c.expected) << (c.text ? c.text : "unset");
  }
  if (previous) {
    ::setenv(BLOCKING_IDLE_ENV, previous->c_str(), 1);
  } else {
    ::unsetenv(BLOCKING_IDLE_ENV);
  }
}

// Blocks inside the runtime lookup's WARN, so a fork happens while the
// lookup holds the record's mutex.
class StallingSubscriber : public net::LogSubscriber {
 public:
  explicit StallingSubscriber(std::latch& inside) : inside_(inside) {}
  void log_event(const net::LogEvent&) override {
    // The latch releases the main thread while this call is still inside the lookup.
    // shared_runtime logs under its lock_guard, so the mutex stays held for the 300 ms sleep.
    inside_.count_down();
    std::this_thread::sleep_for(300ms);
  }

 private:
  std::latch& inside_;
};

TEST(Runtime, ForkedChildBuildsItsOwnEvenWhileTheParentHeldTheLock) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a multi-threaded process";
#endif
  if (!net::testing::FORKED_CHILD_MAY_ALLOCATE) {
    GTEST_SKIP() << "a sanitizer's allocator may be left locked in the child of a multi-threaded process";
  }
  auto parents = shared_runtime();
  ASSERT_TRUE(parents);
  std::latch inside(1);
  const auto previous = net::set_log_subscriber(std::make_shared<StallingSubscriber>(inside));
  const net::LogLevel saved_level = net::log_level();
  net::set_log_level(net::LOG_WARN);
  // 99 differs from the running count, so this lookup takes the warning path and stalls in the
  // subscriber while holding the lock.
  std::thread stalled([] { (void)shared_runtime(99); });
  inside.wait();

  // Forks while the mutex is held by a thread the child will not have; the child-side atfork
  // handler replaces the record.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto own = shared_runtime();
    // Exit code 2 means the build failed or returned the parent's runtime; 3 means posted work did
    // not run within 10 s. _exit keeps the child out of the parent's exit handlers.
    if (!own || *own == *parents) ::_exit(2);
    std::promise<void> ran;
    asio::post((*own)->executor(), [&ran] { ran.set_value(); });
    ::_exit(ran.get_future().wait_for(10s) == std::future_status::ready ? 0 : 3);
  }
  // No status means the child did not exit in time, which is taken as a hang on the lock.
  const std::optional<int> status = net::testing::wait_child(child, 20s);
  stalled.join();
  net::set_log_subscriber(previous);
  net::set_log_level(saved_level);
  ASSERT_TRUE(status.has_value()) << "the child hung on the runtime lock";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  // The fork leaves the parent's record intact: the same runtime comes back.
  auto again = shared_runtime();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *parents);
}

}  // namespace
}  // namespace quorvel::py
