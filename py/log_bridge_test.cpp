/*
 * Tests the log buffer and the module's log subscriber: overflow and drop counting, the Python
 * level thresholds, both kinds of wait, routing between the buffer and standard error, and a fork
 * taken while another thread pushes. The first tests use a private LogBuffer. The BufferedLogs
 * fixture works on the process-wide instance, installing the module subscriber and restoring the
 * previous subscriber and level afterwards, so each test starts from an empty buffer whatever
 * earlier tests left behind.
 */
#include "py/log_bridge.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/child_process_testing.h"
#include "net/task_set.h"

namespace quorvel::py {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each record has a distinct message, so equality checks can tell which records survived and in
// what order.
LogRecord numbered(int i) { return LogRecord{"t", "record " + std::to_string(i), 20}; }

TEST(LogBuffer, FullBufferDropsItsOldestAndCountsOnce) {
  LogBuffer buffer;
  // CAPACITY + 1 pushes of records 0 to 4096: record 0 is pushed out, records 1 to 4096 stay, and
  // the dropped count is 1.
  for (int i = 0; i <= static_cast<int>(LOG_BUFFER_CAPACITY); ++i) buffer.push(numbered(i));
  DrainedLogs first = buffer.drain();
  ASSERT_EQ(first.records.size(), LOG_BUFFER_CAPACITY);
  EXPECT_EQ(first.records.front(), numbered(1));
  EXPECT_EQ(first.records.back(), numbered(static_cast<int>(LOG_BUFFER_CAPACITY)));
  EXPECT_EQ(first.dropped, 1u);

  // Draining resets the dropped count, so a second drain with no pushes in between reports
  // nothing.
  DrainedLogs second = buffer.drain();
  EXPECT_TRUE(second.records.empty());
  EXPECT_EQ(second.dropped, 0u);
  EXPECT_FALSE(buffer.has_records());
}

TEST(LogBuffer, PythonLevelsSelectThresholds) {
  struct Case {
    std::int64_t python;
    net::LogLevel threshold;
  };
  // Each band is probed on both sides of its edge (5/6, 10/11, 20/21, 30/31, 50/51), along with a
  // negative level and the largest int64.
  const Case cases[] = {
      {-5, net::LOG_TRACE}, {0, net::LOG_TRACE},  {5, net::LOG_TRACE},  {6, net::LOG_DEBUG},
      {10, net::LOG_DEBUG}, {11, net::LOG_INFO},  {20, net::LOG_INFO},  {21, net::LOG_WARN},
      {30, net::LOG_WARN},  {31, net::LOG_ERROR}, {40, net::LOG_ERROR}, {50, net::LOG_ERROR},
      {51, net::LOG_OFF},   {INT64_MAX, net::LOG_OFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_level_from_python(c.python), c.threshold) << "python level " << c.python;
  }
}

TEST(LogBuffer, WaitEndsAtItsDeadlineOrAtAPush) {
  LogBuffer buffer;
  // A deadline that has already passed returns at once without sleeping; the 20 ms wait with no
  // push runs out and reports false.
  EXPECT_FALSE(buffer.wait_until(Clock::now()));
  EXPECT_FALSE(buffer.wait_until(Clock::now() + 20ms));

  std::thread pusher([&buffer] {
    std::this_thread::sleep_for(20ms);
    buffer.push(numbered(0));
  });
  // The push arrives after about 20 ms; the 60 s deadline is only an upper bound, so a missed wake
  // would show up as a slow test rather than a pass.
  EXPECT_TRUE(buffer.wait_until(Clock::now() + 60s));
  pusher.join();
  // Waiting takes nothing out.
  EXPECT_TRUE(buffer.wait_until(Clock::now()));
  EXPECT_EQ(buffer.drain().records.size(), 1u);
}

TEST(LogBuffer, AwaitableWaitCompletesOnAPushAndStopsWhenAborted) {
  asio::io_context io;
  LogBuffer buffer;
  std::optional<net::TaskOutcome> woken;
  std::optional<net::TaskOutcome> aborted;
  net::spawn_task(io.get_executor(), buffer.wait_for_record(), [&](const net::TaskOutcome& o) { woken = o; });
  const net::TaskHandle stopped = net::spawn_task(io.get_executor(), buffer.wait_for_record(),
                                                  [&](const net::TaskOutcome& o) { aborted = o; });
  // The first poll suspends both tasks on the notifier, since the buffer is empty.
  io.poll();
  EXPECT_FALSE(woken);

  // Aborting one waiter ends only that task, as Aborted; the other keeps waiting until the push.
  stopped.abort();
  io.poll();
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->end, net::TaskEnd::Aborted);
  EXPECT_FALSE(woken);

  buffer.push(numbered(0));
  io.poll();
  ASSERT_TRUE(woken);
  EXPECT_EQ(woken->end, net::TaskEnd::Finished);
}

// Installs the module's subscriber for one test and puts back what was there.
class BufferedLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = net::log_level();
    // The previous subscriber is kept so TearDown can put it back; the drain clears records left
    // in the shared instance by earlier tests.
    previous_ = net::set_log_subscriber(std::make_shared<LogSubscriber>());
    (void)LogBuffer::instance().drain();
  }
  void TearDown() override {
    // Routing goes back to standard error first, so nothing logged while the subscriber is
    // restored lands in the buffer.
    LogBuffer::instance().set_routed_to_python(false);
    (void)LogBuffer::instance().drain();
    net::set_log_subscriber(previous_);
    net::set_log_level(saved_level_);
  }

 private:
  net::LogLevel saved_level_ = net::LOG_LEVEL_DEFAULT;
  std::shared_ptr<net::LogSubscriber> previous_;
};

TEST_F(BufferedLogs, RoutedRecordsCarryLevelTargetAndTextAndHonourTheThreshold) {
  struct Case {
    std::int64_t python;
    net::Level event;
    bool buffered;
  };
  // Python 10 maps to debug, so Debug is kept and Trace is not; 0 keeps Trace; 50 keeps Error; 51
  // turns logging off; and 30 drops Info.
  const Case cases[] = {
      {10, net::Level::Debug, true}, {10, net::Level::Trace, false}, {0, net::Level::Trace, true},
      {50, net::Level::Error, true}, {51, net::Level::Error, false}, {30, net::Level::Info, false},
  };
  for (const Case& c : cases) {
    // Each case reroutes with its own threshold, which also resets the level left by the case
    // before it.
    route_to_python(log_level_from_python(c.python));
    QUORVEL_LOG(c.event, "quorvel_net::actor", "probe", {"n", std::uint64_t{3}}, {"to", "10.0.0.1:7946"});
    const DrainedLogs drained = LogBuffer::instance().drain();
    if (!c.buffered) {
      EXPECT_TRUE(drained.records.empty()) << "python level " << c.python;
      continue;
    }
    ASSERT_EQ(drained.records.size(), 1u) << "python level " << c.python;
    // The fields are appended to the message as key=value pairs, and the level is looked up the
    // same way log_event looks it up.
    const LogRecord expected{"quorvel_net::actor", "probe n=3 to=10.0.0.1:7946",
                             PYTHON_LOG_LEVELS[static_cast<std::size_t>(c.event)]};
    EXPECT_EQ(drained.records[0], expected) << "python level " << c.python;
  }
}

TEST_F(BufferedLogs, StderrGetsOneLineAndKeepsTheBuffer) {
  route_to_python(net::LOG_TRACE);
  QUORVEL_LOG(net::Level::Info, "quorvel_net", "kept");
  route_to_stderr();
  // Setting the level after route_to_stderr keeps the test independent of whatever QUORVEL_LOG
  // holds in the environment.
  net::set_log_level(net::LOG_WARN);
  ::testing::internal::CaptureStderr();
  QUORVEL_LOG(net::Level::Warn, "_quorvel::runtime", "shown", {"requested", std::uint64_t{3}});
  QUORVEL_LOG(net::Level::Info, "_quorvel::runtime", "hidden");
  // The Warn line passes the WARN threshold and the Info line does not; exactly one line, with its
  // field, reaches standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quorvel  WARN _quorvel::runtime: shown requested=3\n");
  const DrainedLogs drained = LogBuffer::instance().drain();
  ASSERT_EQ(drained.records.size(), 1u);
  // Switching back to standard error leaves the record buffered while routed in place for the
  // drain.
  EXPECT_EQ(drained.records[0].message, "kept");
}

TEST_F(BufferedLogs, BackToStderrRereadsTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    net::LogLevel level;
  };
  // An unset variable gives WARN, and the padded and long-form spellings shown here still select
  // their levels.
  const Case cases[] = {
      {nullptr, net::LOG_WARN},
      {" DEBUG ", net::LOG_DEBUG},
      {"warning", net::LOG_WARN},
      {"OFF", net::LOG_OFF},
  };
  const char* saved = std::getenv("QUORVEL_LOG");
  const std::optional<std::string> kept = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    // Each round routes to Python first, so route_to_stderr must both clear the flag and reread
    // the level.
    route_to_python(net::LOG_TRACE);
    if (c.value != nullptr) {
      ::setenv("QUORVEL_LOG", c.value, 1);
    } else {
      ::unsetenv("QUORVEL_LOG");
    }
    route_to_stderr();
    EXPECT_EQ(net::log_level(), c.level) << (c.value ? c.value : "unset");
    EXPECT_FALSE(LogBuffer::instance().routed_to_python());
  }
  // The environment variable is restored to its saved value, or unset again, so later tests see it
  // unchanged.
  if (kept) {
    ::setenv("QUORVEL_LOG", kept->c_str(), 1);
  } else {
    ::unsetenv("QUORVEL_LOG");
  }
}

// Records are buffered only while routed to Python, so a wait started
// while they go to standard error ends only after the switch and a record.
TEST_F(BufferedLogs, AWaitEndsOnlyOnceRecordsAreBuffered) {
  asio::io_context io;
  net::set_log_level(net::LOG_TRACE);
  std::optional<net::TaskOutcome> woken;
  net::spawn_task(io.get_executor(), LogBuffer::instance().wait_for_record(),
                  [&](const net::TaskOutcome& o) { woken = o; });
  ::testing::internal::CaptureStderr();
  // While records go to standard error nothing is pushed, so the waiter stays suspended.
  QUORVEL_LOG(net::Level::Info, "quorvel_net", "to stderr");
  (void)::testing::internal::GetCapturedStderr();
  io.poll();
  EXPECT_FALSE(woken);

  route_to_python(net::LOG_TRACE);
  io.poll();
  // Switching the route pushes nothing by itself; only the next record logged wakes the waiter.
  EXPECT_FALSE(woken);
  QUORVEL_LOG(net::Level::Info, "quorvel_net", "buffered");
  io.poll();
  ASSERT_TRUE(woken);
  EXPECT_EQ(woken->end, net::TaskEnd::Finished);
}

// A fork while another thread pushes must leave the child a usable buffer:
// the child has only the forking thread, so a mutex copied while held
// would never be released there.
TEST_F(BufferedLogs, ForkedChildFindsTheBufferUsable) {
  if (!net::testing::FORKED_CHILD_MAY_ALLOCATE) {
    GTEST_SKIP() << "a sanitizer's allocator may be left locked in the child of a multi-threaded process";
  }
  route_to_python(net::LOG_TRACE);
  std::atomic<bool> stop{false};
  // The pusher keeps the buffer's mutex busy, so some forks come while a push holds it; 20 rounds
  // make that likely.
  std::thread pusher([&stop] {
    while (!stop.load()) QUORVEL_LOG(net::Level::Info, "quorvel_net", "busy");
  });
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)LogBuffer::instance().drain();
      // This push also signals the child's fresh notifier, not the one copied from the parent.
      QUORVEL_LOG(net::Level::Info, "quorvel_net", "child");
      const DrainedLogs drained = LogBuffer::instance().drain();
      const bool ok = drained.records.size() == 1 && drained.records[0].message == "child";
      ::_exit(ok ? 0 : 1);
    }
    const std::optional<int> status = net::testing::wait_child(child, 20s);
    // An empty status means the child was still running after 20 s, which is taken as a hang on
    // the buffer's mutex.
    if (!status) {
      ADD_FAILURE() << "the child hung on the buffer in round " << round;
      break;
    }
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "round " << round;
  }
  stop = true;
  pusher.join();
}

}  // namespace
}  // namespace quorvel::py
