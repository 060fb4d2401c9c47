/*
 * Tests seed joining, rejoin resolution, the rejoin push-pull and the deadline advance. A
 * TestNode's io_context is run one handler at a time. drive plays the actor: it takes each queued
 * Command and completes its Join reply with a chosen answer. ScriptedLookup stands in for the
 * resolver, answering from scripted per-host lists with a shared call counter. LogCapture records
 * the retry and failure lines that the checks read. The rejoin push-pull is tested on a core built
 * by core_with_members.
 */
#include "net/seed_join.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/core_testing.h"
#include "net/handle_testing.h"
#include "net/log_testing.h"
#include "net/lookup_testing.h"

namespace quorvel::net {
namespace {

using testing::LogCapture;
using testing::start;
using testing::TestNode;
using testing::TestNodeOptions;
using JoinResult = std::shared_ptr<std::optional<std::expected<std::uint64_t, NetError>>>;

constexpr const char* RETRY_MESSAGE = "no seed resolved; looking up again";

SocketAddr addr(std::uint8_t last, std::uint16_t port = 7946) {
  return SocketAddr::v4({10, 0, 0, last}, port);
}

// Answers from a table of hosts, counting the lookups; a host maps to the
// answers of its first, second, ... lookup, the last one repeating.
struct ScriptedLookup {
  // at() throws for a host that is not in the table, so every host a case names must be scripted.
  std::map<std::string, std::vector<LookupResult>> answers;
  std::chrono::milliseconds delay{0};
  // Shared, so every copy of fn() and the test read one count; resetting it to 0 between cases
  // restarts every script at its first answer.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  LookupFn fn() const {
    return [answers = answers, delay = delay, calls = calls](const std::string& host, std::uint16_t) -> LookupResult {
      // The index counts lookups of all hosts together, not per host: with two scripted hosts, the
      // second host's first lookup reads its second answer. The scripts used here either have a
      // single answer or belong to a case with a single host.
      const int call = (*calls)++;
      // The sleep blocks whichever thread runs the lookup, which lets a lookup outlast its budget.
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      const std::vector<LookupResult>& script = answers.at(host);
      // The clamp repeats the last answer: with a script of three answers, the fifth call reads
      // index 2.
      return script.at(std::min<std::size_t>(script.size() - 1, static_cast<std::size_t>(call)));
    };
  }
};

LookupResult not_found() { return std::unexpected(std::string("Name or service not known")); }

TestNodeOptions join_limit(core::Duration limit) {
  TestNodeOptions options;
  options.join_timeout = limit;
  return options;
}

// Runs the event loop, playing the actor: the Join command, when it comes,
// is answered with `answer`. Returns the addresses the Join carried.
std::optional<std::vector<SocketAddr>> drive(TestNode& node, const JoinResult& result,
                                             std::expected<std::uint64_t, NetError> answer) {
  std::optional<std::vector<SocketAddr>> joined;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!result->has_value() && std::chrono::steady_clock::now() < give_up) {
    // An io_context that ran out of work stays stopped until restart(); without it, every later
    // run_one_for would return at once.
    node.io.restart();
    node.io.run_one_for(std::chrono::milliseconds(5));
    // Any command taken is treated as a Join; std::get throws if it is something else.
    if (std::optional<Command> command = node.take()) {
      auto& join = std::get<Command::Join>(command->value);
      joined = join.addrs;
      join.reply.complete(answer);
    }
  }
  EXPECT_TRUE(result->has_value()) << "the join never finished";
  return joined;
}

TEST(JoinSeeds, ResolvesThenJoinsWithWhatWasFound) {
  ScriptedLookup lookup;
  lookup.answers = {
      {"db", {std::vector{addr(5), addr(6)}}},
      {"gone", {not_found()}},
  };
  struct Case {
    const char* name;
    std::vector<Seed> seeds;
    std::optional<std::vector<SocketAddr>> joined;  // what the Join carried
    int lookups;
  };
  // A list with no seeds still joins, with nothing, because no lookup failed. Beside a literal
  // address, a failed host lowers the Join to the literal without a retry.
  const Case cases[] = {
      {"no seeds joins with nothing", {}, std::vector<SocketAddr>{}, 0},
      {"literal addresses need no lookup", {addr(1), addr(2)}, std::vector{addr(1), addr(2)}, 0},
      {"a host's addresses", {HostSeed{"db", 7946}}, std::vector{addr(5), addr(6)}, 1},
      {"a failed host next to a literal", {addr(1), HostSeed{"gone", 1}}, std::vector{addr(1)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    TestNode node;
    lookup.calls->store(0);
    const JoinResult result = start(node.io, join_seeds(c.seeds, node.handle, lookup.fn()));
    EXPECT_EQ(drive(node, result, 3u), c.joined);
    EXPECT_EQ(**result, 3u);
    EXPECT_EQ(lookup.calls->load(), c.lookups);
    // No case retries: each one resolves something or has no failed lookup.
    EXPECT_TRUE(logs.with_message(RETRY_MESSAGE).empty());
  }
}

TEST(JoinSeeds, AnswersOfTheActor) {
  struct Case {
    const char* name;
    std::expected<std::uint64_t, NetError> answer;
  };
  const Case cases[] = {
      {"a count", 0u},
      {"after a leave", std::unexpected(NetError{NetError::Kind::Left})},
      {"no seed answered", std::unexpected(NetError{NetError::Kind::JoinFailed})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNode node;
    // The seed is a literal address, so the default system lookup is never called.
    const JoinResult result = start(node.io, join_seeds({addr(1)}, node.handle));
    drive(node, result, c.answer);
    EXPECT_EQ(**result, c.answer);
  }
}

TEST(JoinSeeds, ClosedNodeIsClosedAfterTheLookups) {
  TestNode node;
  // With the actor ended before the join starts, the reply is Closed and drive never sees a
  // command, so its answer 0 goes unused.
  node.end_actor();
  const JoinResult result = start(node.io, join_seeds({addr(1)}, node.handle));
  drive(node, result, 0u);
  EXPECT_EQ(**result, std::unexpected(NetError{NetError::Kind::Closed}));
}

TEST(JoinSeeds, LooksUpAgainUntilTheSeedResolves) {
  LogCapture logs;
  ScriptedLookup lookup;
  // Two failures and then an answer: three lookups with two pauses between them, and the second
  // pause is double the first.
  lookup.answers = {{"late", {not_found(), not_found(), std::vector{addr(9)}}}};
  TestNode node(join_limit(core::Duration::from_secs(30)));
  const JoinResult result = start(node.io, join_seeds({HostSeed{"late", 7946}}, node.handle, lookup.fn()));
  EXPECT_EQ(drive(node, result, 1u), std::vector{addr(9)});
  EXPECT_EQ(**result, 1u);
  EXPECT_EQ(lookup.calls->load(), 3);
  std::vector<std::string> pauses;
  for (const auto& record : logs.with_message(RETRY_MESSAGE)) {
    EXPECT_EQ(record.level, Level::Info);
    EXPECT_EQ(record.target, "quorvel_net::seed");
    pauses.push_back(record.fields.at("retry_in"));
  }
  EXPECT_EQ(pauses, (std::vector<std::string>{"250ms", "500ms"}));
}

TEST(JoinSeeds, BacksOffUntilTheDeadlineThenGivesUp) {
  LogCapture logs;
  ScriptedLookup lookup;
  lookup.answers = {{"never", {not_found()}}};
  // Traced with a 1 s limit: it fails at about 0 ms and pauses 250 ms, then fails at about 250 ms
  // and pauses 500 ms, then fails at about 750 ms and pauses for what remains. One last lookup
  // runs at the deadline with the least budget, and Unresolved follows. Slow scheduling can leave
  // only two pauses.
  TestNode node(join_limit(core::Duration::from_secs(1)));
  const auto began = std::chrono::steady_clock::now();
  const JoinResult result = start(node.io, join_seeds({HostSeed{"never", 7946}}, node.handle, lookup.fn()));
  EXPECT_EQ(drive(node, result, 0u), std::nullopt) << "no Join was sent";
  EXPECT_EQ(**result, std::unexpected(NetError{NetError::Kind::Unresolved}));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));

  // Pauses of 250 ms and 500 ms, then what remains of the second; one more
  // attempt at the deadline.
  const auto retries = logs.with_message(RETRY_MESSAGE);
  ASSERT_GE(retries.size(), 2u);
  EXPECT_EQ(retries[0].fields.at("retry_in"), "250ms");
  EXPECT_EQ(retries[1].fields.at("retry_in"), "500ms");
  EXPECT_EQ(static_cast<std::size_t>(lookup.calls->load()), retries.size() + 1);
  // The third pause is only what remained before the deadline, so it may print in ms or in µs.
  if (retries.size() == 3) {
    const std::string& last = retries[2].fields.at("retry_in");
    EXPECT_TRUE(last.ends_with("ms") || last.ends_with("\u00b5s")) << last;
  }
  EXPECT_LE(retries.size(), 3u);
}

TEST(JoinSeeds, NoTimeLeftMeansOneAttemptWithTheLeastBudget) {
  LogCapture logs;
  ScriptedLookup lookup;
  lookup.answers = {{"slow", {std::vector{addr(3)}}}};
  lookup.delay = std::chrono::milliseconds(1000);
  // With a zero limit the budget is clamped up to LOOKUP_BUDGET_MIN. The one-second lookup times
  // out after it, and with no time left the join gives up without a pause or a retry line.
  TestNode node(join_limit(core::Duration{}));
  const auto began = std::chrono::steady_clock::now();
  const JoinResult result = start(node.io, join_seeds({HostSeed{"slow", 7946}}, node.handle, lookup.fn()));
  drive(node, result, 0u);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(**result, std::unexpected(NetError{NetError::Kind::Unresolved}));
  EXPECT_EQ(lookup.calls->load(), 1);
  EXPECT_GE(took, LOOKUP_BUDGET_MIN);
  EXPECT_TRUE(logs.with_message(RETRY_MESSAGE).empty());
  const auto timed_out = logs.with_message("seed did not resolve");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].fields.at("error"), "lookup timed out");
}

TEST(JoinSeeds, HugeJoinLimitStillJoins) {
  // A limit at the top of the u64 range must still let a literal seed join at once.
  TestNode node(join_limit(core::Duration{std::numeric_limits<std::uint64_t>::max(), 0}));
  const JoinResult result = start(node.io, join_seeds({addr(1)}, node.handle));
  EXPECT_EQ(drive(node, result, 1u), std::vector{addr(1)});
  EXPECT_EQ(**result, 1u);
}

// A join raced against a timer (as a blocking call's time limit races its
// operation) ends when the timer fires, even while a lookup hangs: the
// resolution is cancelled, not left to run to its own deadline, and no
// Join reaches the actor.
TEST(JoinSeeds, AJoinRacedAgainstATimerEndsWithTheTimerWhileALookupHangs) {
  LogCapture logs;
  testing::HangingLookup hanging(addr(5), addr(6));
  TestNode node;
  auto race = [](std::shared_ptr<NodeHandle> handle, LookupFn lookup) -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    auto joining = join_seeds({HostSeed{"slow", 1}}, std::move(handle), std::move(lookup));
    // The || operator awaits whichever finishes first and cancels the other; index 1 means the
    // timer won.
    auto first = co_await (std::move(joining) || timer.async_wait(asio::use_awaitable));
    co_return first.index();
  };
  const auto winner = start(node.io, race(node.handle, hanging.fn()));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!winner->has_value() && std::chrono::steady_clock::now() < give_up) {
    node.io.restart();
    node.io.run_one_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(winner->has_value());
  EXPECT_EQ(**winner, 1u) << "the timer wins";
  EXPECT_EQ(hanging.entered(), 1);
  EXPECT_FALSE(hanging.returned());
  EXPECT_TRUE(logs.with_message("seed did not resolve").empty()) << "the lookup was not left to time out";
  // Nothing queued means the cancelled join never sent its Join command.
  EXPECT_EQ(node.queued(), 0u);
  hanging.open();
}

TEST(RejoinResolveTask, SendsTheAddressesToTheActor) {
  LogCapture logs;
  ScriptedLookup lookup;
  lookup.answers = {{"db", {std::vector{addr(5)}}}, {"gone", {not_found()}}};
  asio::io_context io;
  auto [sender, receiver] = make_rejoin_channel();
  const auto done = start(io, rejoin_resolve_task({addr(1), HostSeed{"gone", 1}, HostSeed{"db", 7946}}, sender,
                                                  lookup.fn()));
  while (!*done) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  // The literal comes first and then the resolved host; the failed "gone" seed adds nothing.
  EXPECT_EQ(receiver.try_pop(), (std::vector{addr(1), addr(5)}));
  // Failures of a rejoin are told at DEBUG only.
  const auto failed = logs.with_message("seed did not resolve; trying again at the next rejoin");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::Debug);

  // With the actor gone the list is dropped.
  { auto gone = std::move(receiver); }
  const auto dropped = start(io, rejoin_resolve_task({addr(1)}, sender, lookup.fn()));
  while (!*dropped) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
}

// A core whose own address is 10.0.0.1:7946, with members at 10.0.0.2 to
// 10.0.0.5 in the given states.
core::Core core_with_members(const std::vector<core::MemberState>& states) {
  core::Core core = core::testing::test_core();
  std::uint8_t host = 2;
  for (const core::MemberState state : states) {
    std::string name = "m";
    name += std::to_string(host);
    core::Member member;
    member.name = name;
    member.address = addr(host);
    core::insert_member(core.table, std::move(member), 1);
    core::set_member_state(core.table, name, state, 0, 1);
    ++host;
  }
  return core;
}

TEST(RejoinPushPull, PicksOnlySeedsThatAreNotLiveMembers) {
  using S = core::MemberState;
  struct Case {
    const char* name;
    std::vector<S> members;  // at 10.0.0.2, .3, ...
    bool left;
    std::vector<SocketAddr> seeds;
    std::optional<std::vector<SocketAddr>> joined;  // none: nothing asked
    bool alone;
  };
  const Case cases[] = {
      {"every seed live", {S::Alive, S::Suspect}, false, {addr(1), addr(2), addr(3)}, std::nullopt, false},
      {"dead, unknown and other ports are not live",
       {S::Alive, S::Dead, S::Left},
       false,
       {addr(2), addr(3), addr(1), addr(9), addr(4), addr(2, 7000)},
       std::vector{addr(3), addr(9), addr(4), addr(2, 7000)},
       false},
      {"only this node is live", {S::Dead}, false, {addr(1), addr(2)}, std::vector{addr(2)}, true},
      {"no members at all", {}, false, {addr(7)}, std::vector{addr(7)}, true},
      {"nothing after a leave", {S::Dead}, true, {addr(2)}, std::nullopt, false},
      {"no addresses", {}, false, {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    core::Core core = core_with_members(c.members);
    if (c.left) core.local.state = core::MemberState::Left;
    // The state starts in flight with a task id, so every path shows both being cleared.
    RejoinState state{true, TaskSet::TaskId{7}};
    const std::uint64_t before = core.request_id;
    const std::optional<RejoinRequest> request = rejoin_push_pull(core, state, 6'000'000'000, c.seeds);
    EXPECT_FALSE(state.resolution.has_value());
    const auto logged = logs.with_message("rejoining seeds that are not live members");
    if (!c.joined) {
      EXPECT_FALSE(request.has_value());
      EXPECT_FALSE(state.in_flight);
      EXPECT_EQ(core.request_id, before) << "the core was asked nothing";
      EXPECT_TRUE(logged.empty());
      continue;
    }
    ASSERT_TRUE(request.has_value());
    EXPECT_TRUE(state.in_flight);
    // The request id is the core's counter as it stood before the call.
    EXPECT_EQ(request->request_id, before);
    EXPECT_EQ(request->alone, c.alone);
    ASSERT_TRUE(core.pending_joins.contains(request->request_id));
    std::vector<SocketAddr> targets;
    for (const core::JoinTarget& target : core.pending_joins.at(request->request_id).targets) {
      targets.push_back(target.address);
    }
    EXPECT_EQ(targets, *c.joined);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, Level::Debug);
    EXPECT_EQ(logged[0].target, "quorvel_net::actor");
    EXPECT_EQ(logged[0].fields.at("seeds"), std::to_string(c.joined->size()));
    EXPECT_EQ(logged[0].fields.at("alone"), c.alone ? "true" : "false");
  }
}

TEST(AdvanceRejoinDeadline, AlwaysLaterThanNow) {
  constexpr std::uint64_t S = core::NANOS_PER_SECOND;
  constexpr std::uint64_t MAX = core::U64_MAX;
  struct Case {
    const char* name;
    std::uint64_t deadline;
    std::uint64_t now;
    std::uint64_t interval;
    std::optional<std::uint64_t> expected;
  };
  // Traced for "150 s late": (250 − 100) / 60 = 2 whole intervals, plus 1, gives 3, so 100 + 180 =
  // 280 s. For "hours behind": (18000 s − 5 ns) / 1000 ns + 1 = 18e9 steps, so 5 ns + 18000 s. At
  // now = MAX, the saturated value is not later than now, so the result is nullopt.
  const Case cases[] = {
      {"not reached yet", 100 * S, 99 * S, 60 * S, 100 * S},
      {"reached exactly", 100 * S, 100 * S, 60 * S, 160 * S},
      {"150 s late with 60 s intervals", 100 * S, 250 * S, 60 * S, 280 * S},
      {"1 ns interval", 100 * S, 250 * S, 1, 250 * S + 1},
      {"1 ns interval, more than 2^32 intervals behind", 0, 10 * S, 1, 10 * S + 1},
      {"1 us interval, hours behind", 5, 5 * 3600 * S, 1000, 5 * 3600 * S + 5},
      {"saturates at the end of time", MAX - 10, MAX - 5, 60 * S, MAX},
      {"nothing later than the end of time", MAX - 10, MAX, 3, std::nullopt},
      {"every interval from zero", 0, MAX - 1, 1, MAX},
  };
  for (const Case& c : cases) {
    const std::optional<std::uint64_t> next = advance_rejoin_deadline(c.deadline, c.now, c.interval);
    EXPECT_EQ(next, c.expected) << c.name;
    // A deadline not yet reached comes back unchanged, yet it is still later than now.
    if (next && c.now >= c.deadline) {
      EXPECT_GT(*next, c.now) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvel::net
