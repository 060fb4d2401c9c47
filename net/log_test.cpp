/*
 * Tests the logging facade through its public functions: level parsing, the threshold test, line
 * formatting and subscriber replacement. Parsing and formatting are table-driven, with each case
 * named in its failure message. The threshold and the subscriber are process-wide, so every test
 * that changes them saves and restores them. Some do this by hand; others use the LogCapture
 * fixture, which installs a CapturingSubscriber for the test's length.
 */
#include "net/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::net {
namespace {

TEST(LogLevelText, Parses) {
  struct Case {
    const char* name;
    std::string text;
    LogLevel expected;
  };
  // Covers trimming of ASCII and Unicode blanks, case, near-miss names and each kind of malformed
  // UTF-8; every malformed or unknown row expects warn.
  const Case cases[] = {
      {"empty is warn", "", LOG_WARN},
      {"off", "off", LOG_OFF},
      {"upper case", "OFF", LOG_OFF},
      {"error", "error", LOG_ERROR},
      {"warn", "warn", LOG_WARN},
      {"info", "Info", LOG_INFO},
      {"debug with blanks", "  DEBUG \t", LOG_DEBUG},
      {"trace with Unicode space", "\xe3\x80\x80trace\xc2\xa0", LOG_TRACE},
      {"warning is not a level", "warning", LOG_WARN},
      {"inner blank", "de bug", LOG_WARN},
      {"zero-width space is not trimmed", "\xe2\x80\x8b" "debug", LOG_WARN},
      {"not UTF-8", "debug\xff", LOG_WARN},
      {"lone continuation byte", "\x80" "debug", LOG_WARN},
      {"overlong encoding", "\xc0\xa0" "debug", LOG_WARN},
      {"encoded surrogate", "\xed\xa0\x80" "debug", LOG_WARN},
      {"truncated sequence", "debug\xe3\x80", LOG_WARN},
      {"non-ASCII letter is not lowered", "\xc3\x89rror", LOG_WARN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_log_level(c.text), c.expected) << c.name;
  }
}

TEST(LogLevelText, Threshold) {
  struct Case {
    LogLevel threshold;
    Level level;
    bool passes;
  };
  // Each threshold is checked at its own level, which passes, and one step more verbose, which
  // fails. With LOG_INFO (3), Info (rank 2) sums to 5 and passes, while Debug (rank 1) sums to 4
  // and fails.
  const Case cases[] = {
      {LOG_OFF, Level::Error, false},  {LOG_ERROR, Level::Error, true}, {LOG_ERROR, Level::Warn, false},
      {LOG_WARN, Level::Warn, true},   {LOG_WARN, Level::Info, false},  {LOG_INFO, Level::Info, true},
      {LOG_INFO, Level::Debug, false}, {LOG_DEBUG, Level::Debug, true}, {LOG_DEBUG, Level::Trace, false},
      {LOG_TRACE, Level::Trace, true},
  };
  // The threshold is process-wide, so it is saved here and restored after the loop; a failing
  // EXPECT_EQ row does not skip the restore.
  const LogLevel saved = log_level();
  for (const Case& c : cases) {
    set_log_level(c.threshold);
    EXPECT_EQ(log_enabled(c.level), c.passes)
        << "threshold " << int{c.threshold} << " level " << level_name(c.level);
  }
  set_log_level(saved);
}

TEST(LogFormat, Lines) {
  // One field of each value kind: whole (2.0) checks that a whole double keeps its .0, and 3u goes
  // through the unsigned constructor.
  const LogField fields[] = {
      {"requested", 3u},
      {"running", std::int64_t{-2}},
      {"addr", "[::1]:7946"},
      {"ratio", 0.5},
      {"whole", 2.0},
      {"flag", true},
  };
  struct Case {
    const char* name;
    LogEvent event;
    std::string expected;
  };
  // The first rows check the five-column padding of the level. The trace row, with an empty
  // message, shows the field's own blank after the colon's.
  const Case cases[] = {
      {"no fields", {Level::Warn, "_quorvel::config", "running without encryption", {}},
       "quorvel  WARN _quorvel::config: running without encryption\n"},
      {"five-letter level", {Level::Error, "quorvel_net", "m", {}}, "quorvel ERROR quorvel_net: m\n"},
      {"four-letter level", {Level::Info, "quorvel_net::actor", "m", {}}, "quorvel  INFO quorvel_net::actor: m\n"},
      {"fields in order", {Level::Debug, "quorvel_net", "msg", fields},
       "quorvel DEBUG quorvel_net: msg requested=3 running=-2 addr=[::1]:7946 ratio=0.5 whole=2.0 flag=true\n"},
      {"trace", {Level::Trace, "quorvel_net::conn", "", std::span(fields, 1)},
       "quorvel TRACE quorvel_net::conn:  requested=3\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_log_line(c.event), c.expected) << c.name;
  }
}

// What CapturingSubscriber keeps, with the target and the rendered text copied into owned strings,
// since the event's views end with the call.
struct Captured {
  Level level;
  std::string target;
  std::string text;
};

class CapturingSubscriber : public LogSubscriber {
 public:
  void log_event(const LogEvent& event) override {
    // Appends without a lock; the tests using it log only from the test thread.
    records.push_back({event.level, std::string(event.target), format_record_text(event.message, event.fields)});
  }
  std::vector<Captured> records;
};

// Installs a capturing subscriber for one test and puts the previous one
// and the threshold back afterwards.
class LogCapture : public ::testing::Test {
 protected:
  // Saves the threshold, then swaps in the capture and keeps whatever it replaced, which may be
  // null.
  void SetUp() override {
    saved_level_ = log_level();
    previous_ = set_log_subscriber(capture_);
  }
  // Puts back the previous subscriber, null included, so records go where they went before the
  // test.
  void TearDown() override {
    set_log_subscriber(previous_);
    set_log_level(saved_level_);
  }
  std::shared_ptr<CapturingSubscriber> capture_ = std::make_shared<CapturingSubscriber>();

 private:
  LogLevel saved_level_ = LOG_LEVEL_DEFAULT;
  std::shared_ptr<LogSubscriber> previous_;
};

TEST_F(LogCapture, DisabledSiteEvaluatesNothing) {
  // At LOG_INFO, the Debug site fails the threshold, so the macro skips log_event and never calls
  // costly(); the Info site passes and evaluates it once.
  set_log_level(LOG_INFO);
  int evaluated = 0;
  auto costly = [&evaluated] {
    ++evaluated;
    return std::uint64_t{7};
  };
  QUORVEL_LOG(Level::Debug, "quorvel_net", "hidden", {"n", costly()});
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture_->records.empty());

  QUORVEL_LOG(Level::Info, "quorvel_net::seed", "shown", {"n", costly()});
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(capture_->records.size(), 1u);
  EXPECT_EQ(capture_->records[0].level, Level::Info);
  EXPECT_EQ(capture_->records[0].target, "quorvel_net::seed");
  EXPECT_EQ(capture_->records[0].text, "shown n=7");
}

TEST_F(LogCapture, ReplacedSubscriberGetsNothingMore) {
  // LOG_TRACE lets the Trace sites below pass.
  set_log_level(LOG_TRACE);
  QUORVEL_LOG(Level::Trace, "quorvel_net", "first");
  auto second = std::make_shared<CapturingSubscriber>();
  // Each swap returns the subscriber it replaces; the record counts below then show that first
  // reached capture_ only and second reached second only.
  EXPECT_EQ(set_log_subscriber(second), capture_);
  QUORVEL_LOG(Level::Trace, "quorvel_net", "second");
  EXPECT_EQ(set_log_subscriber(capture_), second);
  EXPECT_FALSE(install_log_subscriber_if_none(second));  // one is installed already
  ASSERT_EQ(capture_->records.size(), 1u);
  EXPECT_EQ(capture_->records[0].text, "first");
  ASSERT_EQ(second->records.size(), 1u);
  EXPECT_EQ(second->records[0].text, "second");
}

// Clears the subscriber first so install_log_subscriber_if_none has nothing to refuse, then puts
// back the one it cleared. The final swap shows that first stayed installed after second was
// refused.
TEST(LogSubscriberInstall, OnlyWhenNoneIsInstalled) {
  const std::shared_ptr<LogSubscriber> previous = set_log_subscriber(nullptr);
  auto first = std::make_shared<CapturingSubscriber>();
  auto second = std::make_shared<CapturingSubscriber>();
  EXPECT_TRUE(install_log_subscriber_if_none(first));
  EXPECT_FALSE(install_log_subscriber_if_none(second));
  EXPECT_EQ(set_log_subscriber(previous), first);
}

}  // namespace
}  // namespace quorvel::net
