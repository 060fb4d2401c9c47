/*
 * Drives resolve_seeds end to end on a fresh io_context per resolution, with lookups from a table,
 * from the system resolver or from a testing helper that blocks until opened. Each test captures
 * log records and checks their target, level and fields next to the returned addresses and failure
 * count. Together the tests cover merging in seed order, failure counting and logging,
 * literal-only lists, the deadline, cancellation before and during a lookup, and a limit too large
 * for the clock.
 */
#include "net/seed_resolution.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "net/log_testing.h"
#include "net/lookup_testing.h"

namespace quorvel::net {
namespace {

using testing::LogCapture;
using testing::LogRecord;

SocketAddr v4(std::uint8_t last, std::uint16_t port) {
  return SocketAddr::v4({10, 0, 0, last}, port);
}

// fe80::1 on port 1 in `scope`, with `flow` as its flow information.
SocketAddr link_local(std::uint32_t scope, std::uint32_t flow = 0) {
  return SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1, flow, scope);
}

SeedResolution outcome(std::vector<SocketAddr> addrs, std::uint64_t failed) { return {std::move(addrs), failed}; }

const core::Duration TEN_SECONDS = core::Duration::from_secs(10);

// io.run() returns only once the deadline wait and every posted step are done, so the callback has
// run by then. If it never ran, the EXPECT reports it and an empty SeedResolution comes back, so
// the caller's comparison fails rather than throwing.
SeedResolution resolve(std::vector<Seed> seeds, core::Duration limit, bool rejoin, LookupFn lookup) {
  asio::io_context io;
  std::optional<SeedResolution> result;
  resolve_seeds(io.get_executor(), std::move(seeds), limit, rejoin, std::move(lookup),
                [&](SeedResolution resolution) { result = std::move(resolution); });
  io.run();
  EXPECT_TRUE(result.has_value());
  return result.value_or(SeedResolution{});
}

// Answers from a table; a host missing from it throws, as a lookup task
// that ends abnormally.
LookupFn table_lookup(std::map<std::string, LookupResult> answers, std::shared_ptr<std::atomic<int>> calls = {}) {
  // The lookup is copied into pool jobs and runs on pool threads, so the call counter is a shared
  // atomic the test can still read afterwards. The port is ignored: each table entry carries its
  // own ports.
  return [answers = std::move(answers), calls](const std::string& host, std::uint16_t) -> LookupResult {
    if (calls) ++*calls;
    const auto found = answers.find(host);
    if (found == answers.end()) throw std::runtime_error("no such host in the table");
    return found->second;
  };
}

TEST(ResolveSeeds, MergesAnswersInSeedOrderAndCountsFailures) {
  const LookupFn lookup = table_lookup({
      {"a", std::vector{v4(3, 1), v4(1, 1)}},
      {"b", std::vector{v4(1, 1), v4(4, 1), v4(4, 1)}},
      {"empty", std::vector<SocketAddr>{}},
      {"scoped", std::vector{link_local(1), link_local(2), link_local(1), link_local(1, 5)}},
      {"broken", std::unexpected(std::string("Name or service not known"))},
  });
  struct Case {
    const char* name;
    std::vector<Seed> seeds;
    SeedResolution expected;
    std::vector<std::pair<std::string, std::string>> failures;  // (seed, error) logged
  };
  const Case cases[] = {
      {"first occurrence wins",
       {HostSeed{"a", 1}, v4(4, 1), HostSeed{"b", 1}},
       outcome({v4(3, 1), v4(1, 1), v4(4, 1)}, 0),
       {}},
      {"a literal before the host that also gives it",
       {v4(1, 1), HostSeed{"a", 1}},
       outcome({v4(1, 1), v4(3, 1)}, 0),
       {}},
      {"scope and flow information tell answers apart",
       {HostSeed{"scoped", 1}, link_local(2), link_local(0)},
       outcome({link_local(1), link_local(2), link_local(1, 5), link_local(0)}, 0),
       {}},
      {"an empty answer is no address",
       {HostSeed{"empty", 7}, v4(9, 1)},
       outcome({v4(9, 1)}, 1),
       {{"empty:7", "no address"}}},
      {"a resolver error keeps its text",
       {HostSeed{"broken", 80}},
       outcome({}, 1),
       {{"broken:80", "Name or service not known"}}},
      {"an abnormal end counts without a log event", {HostSeed{"missing", 1}, HostSeed{"a", 1}},
       outcome({v4(3, 1), v4(1, 1)}, 1),
       {}},
  };
  for (const Case& c : cases) {
    // A fresh capture per case keeps one case's records out of the next case's check.
    LogCapture capture;
    EXPECT_EQ(resolve(c.seeds, TEN_SECONDS, false, lookup), c.expected) << c.name;
    std::vector<std::pair<std::string, std::string>> failures;
    // Every record must carry the seed target, but only the WARN failure events are collected. The
    // DEBUG "resolved seeds" record passes the target check and is otherwise skipped.
    for (const LogRecord& record : capture.records()) {
      EXPECT_EQ(record.target, "quorvel_net::seed") << c.name;
      if (record.message == "seed did not resolve") {
        EXPECT_EQ(record.level, Level::Warn) << c.name;
        failures.emplace_back(record.fields.at("seed"), record.fields.at("error"));
      }
    }
    EXPECT_EQ(failures, c.failures) << c.name;
  }
}

TEST(ResolveSeeds, LiteralAddressesOnlyNeedNoLookupAndLogNothing) {
  LogCapture capture;
  auto calls = std::make_shared<std::atomic<int>>(0);
  const SeedResolution resolution =
      resolve({v4(1, 1), v4(2, 1), v4(1, 1)}, TEN_SECONDS, false, table_lookup({}, calls));
  EXPECT_EQ(resolution, (SeedResolution{{v4(1, 1), v4(2, 1)}, 0}));
  EXPECT_EQ(*calls, 0);
  EXPECT_TRUE(capture.records().empty());
}

TEST(ResolveSeeds, LogsTheResolvedAddressesWhenAHostWasLookedUp) {
  LogCapture capture;
  resolve({HostSeed{"a", 1}}, TEN_SECONDS, false, table_lookup({{"a", std::vector{v4(3, 1), v4(1, 1)}}}));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Debug);
  EXPECT_EQ(records[0].message, "resolved seeds");
  // addrs_text joins the merged addresses with ", " inside brackets, in merge order.
  EXPECT_EQ(records[0].fields.at("addrs"), "[10.0.0.3:1, 10.0.0.1:1]");
}

TEST(ResolveSeeds, SystemResolverFindsLocalhostAndLiteralsAndFailsUnderInvalid) {
  {
    const SeedResolution resolution =
        resolve({HostSeed{"localhost", 7946}}, TEN_SECONDS, false, LookupFn(system_lookup));
    EXPECT_EQ(resolution.failed, 0u);
    ASSERT_FALSE(resolution.addrs.empty());
    for (const SocketAddr& address : resolution.addrs) {
      EXPECT_EQ(address.port, 7946);
      const auto& octets = address.octets;
      // IPv6 loopback is matched by its text form, IPv4 by a first octet of 127.
      const bool loopback = address.is_v6() ? to_string(address) == "[::1]:7946" : octets[0] == 127;
      EXPECT_TRUE(loopback) << to_string(address);
    }
  }
  {
    // A host that is itself an IP literal is its own answer.
    const SeedResolution resolution =
        resolve({HostSeed{"10.0.0.1", 80}}, TEN_SECONDS, false, LookupFn(system_lookup));
    EXPECT_EQ(resolution, (SeedResolution{{v4(1, 80)}, 0}));
  }
  // The .invalid top-level name is reserved never to resolve, so the lookup fails under either
  // rejoin setting. Only the log level and message differ between the two runs.
  for (const bool rejoin : {false, true}) {
    LogCapture capture;
    const SeedResolution resolution =
        resolve({HostSeed{"nothing.invalid", 7946}}, TEN_SECONDS, rejoin, LookupFn(system_lookup));
    EXPECT_EQ(resolution, (SeedResolution{{}, 1}));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << "rejoin " << rejoin;
    EXPECT_EQ(records[0].level, rejoin ? Level::Debug : Level::Warn);
    EXPECT_EQ(records[0].message,
              rejoin ? "seed did not resolve; trying again at the next rejoin" : "seed did not resolve");
    EXPECT_EQ(records[0].fields.at("seed"), "nothing.invalid:7946");
    // The resolver's error text differs across platforms, so only its presence is checked.
    EXPECT_FALSE(records[0].fields.at("error").empty());
  }
}

// A lookup that hangs must not hold the caller past the deadline; it is
// counted as timed out while it still runs, and its late answer is dropped.
TEST(ResolveSeeds, ALookupThatOutlivesTheDeadlineTimesOutWithoutHoldingTheCaller) {
  testing::HangingLookup hanging(v4(5, 1), v4(6, 0));
  // The weak pointer lets the test wait at its end until the pool job has released its copy of the
  // lookup, and with it the gate.
  const std::weak_ptr<testing::HangingLookup::Gate> watch = hanging.gate;
  LogCapture capture;
  const SeedResolution resolution =
      resolve({HostSeed{"slow", 1}, HostSeed{"fast", 2}}, core::Duration::from_millis(50), false, hanging.fn());
  EXPECT_EQ(resolution, (SeedResolution{{v4(6, 2)}, 1}));
  // The caller's answer came while the lookup was still held at the gate.
  EXPECT_FALSE(hanging.returned()) << "the caller was answered only after the lookup returned";
  hanging.open();
  const auto records = capture.records();
  // The timeout warning comes from the deadline step before finish logs the merged addresses.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "seed did not resolve");
  EXPECT_EQ(records[0].fields.at("seed"), "slow:1");
  EXPECT_EQ(records[0].fields.at("error"), "lookup timed out");
  EXPECT_EQ(records[1].message, "resolved seeds");
  // The pool thread lets go of the lookup (and the gate) once it is done.
  hanging.gate.reset();
  while (!watch.expired()) std::this_thread::yield();
}

// Cancelled before its first step or while a lookup hangs, a resolution
// answers at once with what it has, counts the open lookup as failed
// without a log event, makes no lookup it had not begun, and drops the
// answer that comes later.
TEST(ResolveSeeds, ACancelledResolutionEndsAtOnceAndTakesNothing) {
  struct Case {
    const char* name;
    bool wait_for_the_lookup;  // cancel while it hangs, or before it begins
    int lookups;
  };
  // Emitted before the io_context runs, the cancel closes the mailbox before the first step, so no
  // lookup is ever entered. After a poll, the job has been submitted and is hanging, so exactly
  // one lookup is entered.
  const Case cases[] = {{"cancelled at its start", false, 0}, {"cancelled while waiting", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    testing::HangingLookup hanging(v4(5, 1), v4(6, 0));
    asio::io_context io;
    asio::cancellation_signal signal;
    int answers = 0;
    std::optional<SeedResolution> result;
    resolve_seeds(io.get_executor(), {v4(1, 1), HostSeed{"slow", 1}}, TEN_SECONDS, false, hanging.fn(),
                  asio::bind_cancellation_slot(signal.slot(), [&](SeedResolution resolution) {
                    ++answers;
                    result = std::move(resolution);
                  }));
    if (c.wait_for_the_lookup) {
      io.poll();
      ASSERT_TRUE(hanging.wait_entered());
    }
    // The canceller closes the mailbox from this thread and posts the answer to the strand.
    signal.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run();  // returns: nothing is left to wait for, although the lookup hangs
    ASSERT_TRUE(result.has_value());
    // The literal is kept, and the open host lookup counts as one failure.
    EXPECT_EQ(*result, (SeedResolution{{v4(1, 1)}, 1}));
    EXPECT_EQ(hanging.entered(), c.lookups);
    EXPECT_TRUE(capture.records().empty());

    // Once released, the lookup finds the mailbox closed and posts nothing, so the later poll runs
    // no second answer.
    hanging.open();
    if (c.wait_for_the_lookup) {
      while (!hanging.returned()) std::this_thread::yield();
    }
    io.restart();
    io.poll();
    EXPECT_EQ(answers, 1) << "the late answer was dropped";
  }
}

TEST(ResolveSeeds, ALimitBeyondTheClockStillResolves) {
  // The limit lies far beyond what the steady clock can reach, yet the lookup's answer still
  // arrives with no failure.
  const SeedResolution resolution = resolve({HostSeed{"a", 1}}, core::Duration{UINT64_MAX, 999'999'999}, false,
                                            table_lookup({{"a", std::vector{v4(3, 1)}}}));
  EXPECT_EQ(resolution, (SeedResolution{{v4(3, 1)}, 0}));
}

}  // namespace
}  // namespace quorvel::net
