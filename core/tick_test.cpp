#include "core/tick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_testing.h"
#include "core/gossip_testing.h"
#include "core/notice_testing.h"
#include "core/stream_request.h"

namespace quorvel::core {
namespace {

using ::testing::IsEmpty;
using testing::add_member;
using testing::clear_outputs;
using testing::take_datagrams;

constexpr std::uint64_t S = NANOS_PER_SECOND;
constexpr std::uint64_t MS = NANOS_PER_MILLI;

TEST(AdvancePeriodic, KeepsThePhaseAndFiresOnce) {
  struct Case {
    const char* name;
    std::uint64_t due;
    std::uint64_t interval;
    std::uint64_t now;
    std::uint64_t due_after;
  };
  const Case cases[] = {
      {"not yet due", 10 * S, 3 * S, 9 * S, 10 * S},
      {"exactly due", 10 * S, 3 * S, 10 * S, 13 * S},
      {"two periods unobserved", 10 * S, 3 * S, 17500 * MS, 19 * S},
      {"saturates", U64_MAX - 5, 3, U64_MAX, U64_MAX},
      {"skips at most u32 periods", 0, 1, U64_MAX, 4'294'967'295},
  };
  for (const Case& c : cases) {
    std::uint64_t due = c.due;
    advance_periodic(due, c.interval, c.now);
    EXPECT_EQ(due, c.due_after) << c.name;
  }
}

// A core with the members given, every due time pushed far out, and nothing
// queued: a test then sets the one due time it looks at.
Core idle_core(std::vector<std::string> names = {}) {
  Core core = testing::test_core();
  std::uint8_t host = 2;
  for (const std::string& name : names) add_member(core, name, host++);
  clear_outputs(core);
  core.probe_due = core.gossip_due = 1000 * S;
  core.push_pull_due = core.reconnect_due = 1000 * S;
  return core;
}

TEST(Tick, BeforeAnyDueTimeOnlyTheClockMoves) {
  Core core = idle_core({"a"});
  const auto rng_before = core.rng.s;
  tick(core, 20 * S);
  EXPECT_EQ(core.clock, 20 * S);
  EXPECT_EQ(core.rng.s, rng_before);
  EXPECT_TRUE(core.transmit_queue.empty());
  EXPECT_FALSE(core.probe.running());
}

// However many gossip periods passed unobserved, one round runs.
TEST(Tick, ALateTickRunsOneGossipRound) {
  Core core = idle_core({"a"});
  queue_membership_update(core, testing::suspect_update("x"), false);
  core.gossip_due = 10 * S;
  tick(core, 10 * S + 5 * 200 * MS + 50 * MS);
  EXPECT_EQ(take_datagrams(core).size(), 1u);
  EXPECT_EQ(core.gossip_due, 11200 * MS);
}

// With nobody to push-pull with, the timers still advance and open nothing.
TEST(Tick, TimersAdvanceWithNobodyToAsk) {
  Core core = idle_core({"a"});
  core.push_pull_due = 10 * S;
  core.reconnect_due = 10 * S;
  core.local.state = MemberState::Left;
  tick(core, 17500 * MS);
  EXPECT_EQ(*core.push_pull_due, 40 * S);
  EXPECT_EQ(*core.reconnect_due, 40 * S);
  EXPECT_TRUE(core.transmit_queue.empty());
}

// The push-pull timer picks a live member, the reconnect timer a dead one
// (never one that left), and each opens a stream with our whole state.
TEST(Tick, PushPullAndReconnectTimersOpenAStream) {
  struct Case {
    const char* name;
    bool push_pull;
    SocketAddress expected;
  };
  const SocketAddress live = SocketAddress::v4({10, 0, 1, 2}, 7946);
  const SocketAddress dead = SocketAddress::v4({10, 0, 1, 3}, 7946);
  const Case cases[] = {{"push-pull", true, live}, {"reconnect", false, dead}};
  for (const Case& c : cases) {
    Core core = idle_core({"live"});
    add_member(core, "dead", 3, MemberState::Dead, 0);
    add_member(core, "gone", 4, MemberState::Left, 0);
    (c.push_pull ? core.push_pull_due : core.reconnect_due) = 10 * S;
    tick(core, 10 * S);
    ASSERT_EQ(core.transmit_queue.size(), 2u) << c.name;
    const auto* open = std::get_if<Transmit::OpenStream>(&core.transmit_queue[0].value);
    ASSERT_NE(open, nullptr) << c.name;
    EXPECT_EQ(open->to, c.expected) << c.name;
    EXPECT_TRUE(std::holds_alternative<Transmit::StreamFrame>(core.transmit_queue[1].value)) << c.name;
    ASSERT_EQ(core.stream_requests.size(), 1u) << c.name;
    EXPECT_TRUE(std::holds_alternative<RequestKind::PushPull>(core.stream_requests.begin()->second.kind.value));
  }
}

// A stream request counts toward the next deadline, and the tick at that
// deadline ends it as failed.
TEST(Tick, EndsStreamRequestsAtTheirDeadline) {
  Core core = idle_core({"a"});
  core.clock = 20 * S;
  const StreamId id = open_request(core, SocketAddress::v4({10, 0, 1, 2}, 7946), RequestKind{RequestKind::PushPull{}},
                                   false);
  core.transmit_queue.clear();
  const std::uint64_t deadline = core.stream_requests.at(id).deadline;
  EXPECT_EQ(next_deadline(core), deadline);
  tick(core, deadline - 1);
  EXPECT_TRUE(core.stream_requests.contains(id));
  tick(core, deadline);
  EXPECT_FALSE(core.stream_requests.contains(id));
  EXPECT_EQ(core.stats.push_pull_failures, 1u);
  ASSERT_EQ(core.transmit_queue.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Transmit::CloseStream>(core.transmit_queue[0].value));
}

TEST(NextDeadline, IsTheEarliestDueTime) {
  Core core = idle_core();
  EXPECT_EQ(next_deadline(core), 1000 * S);

  // The gossip timer wakes the node only while something waits to be told.
  core.gossip_due = 5 * S;
  EXPECT_EQ(next_deadline(core), 1000 * S);
  queue_membership_update(core, testing::suspect_update("x"), false);
  EXPECT_EQ(next_deadline(core), 5 * S);
  core.membership_queue = {};

  // A relay contributes its Nack time while it owes one, then its expiry.
  core.nack_relays[1] = NackRelay{.waiting = true, .nack_due = 7 * S, .requester = {}, .expires = 8 * S,
                                  .requester_seq = 0};
  EXPECT_EQ(next_deadline(core), 7 * S);
  core.nack_relays[1].waiting = false;
  EXPECT_EQ(next_deadline(core), 8 * S);
  core.nack_relays.clear();

  // The indirect deadline counts until the indirect phase ran or an Ack came.
  core.probe.phase = ProbePhase::Probing;
  core.probe.indirect_due = 6 * S;
  EXPECT_EQ(next_deadline(core), 6 * S);
  core.probe.acked = true;
  EXPECT_EQ(next_deadline(core), 1000 * S);

  core.suspicion_map.emplace("s", Suspicion{.confirmers = {}, .min = {}, .max = {}, .deadline = 9 * S,
                                            .start = 0, .k = 0});
  EXPECT_EQ(next_deadline(core), 9 * S);
  core.push_pull_due = 3 * S;
  EXPECT_EQ(next_deadline(core), 3 * S);
}

// Our queued Alive counts from the start, so the first wake-up may be a
// gossip round.
TEST(NextDeadline, OfAFreshCoreIsTheEarliestOfItsFourTimers) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    Core core = testing::test_core(testing::lan_config(), 5 * S, seed);
    EXPECT_EQ(next_deadline(core),
              std::min({core.probe_due, core.gossip_due, *core.push_pull_due, *core.reconnect_due}))
        << seed;
  }
}

}  // namespace
}  // namespace quorvel::core
