/*
 * Drives the probe cycle on a test core with Alive members, steering the clock by hand:
 * `end_probe_period` is called at `START` or at the core's own `probe_due`, and
 * `run_indirect_phase` at `indirect_due`. Probe order, cursor, Nack counts and awareness are set
 * straight on the core instead of through packets. Each test then checks the stats counters,
 * awareness, member states, the datagrams sent and the transmit queue.
 */
#include "core/probe_cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_testing.h"
#include "core/gossip_testing.h"
#include "core/notice_testing.h"

namespace quorvel::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::add_member;
using testing::clear_outputs;
using testing::take_datagrams;

// Far enough from zero that `START - keep` stays positive: the longest keep used below is 30 s, or
// 3e10 ns, against 1e11 ns here.
constexpr std::uint64_t START = 100'000'000'000;
constexpr std::uint64_t MS = NANOS_PER_MILLI;

// A core whose period ends at START with the members given (all Alive).
Core core_with(std::vector<std::string> names, CoreConfig config = testing::lan_config()) {
  Core core = testing::test_core(std::move(config));
  // Each member gets its own host number, counting up from 2, so no two share an address.
  std::uint8_t host = 2;
  for (const std::string& name : names) add_member(core, name, host++);
  clear_outputs(core);
  // With the period due at `START`, a first `end_probe_period(core, START)` finds no probe running
  // and goes straight on to start one.
  core.probe_due = START;
  return core;
}

// Starts a probe of `target`, the only member ahead of the cursor.
void start_probe_of(Core& core, const std::string& target) {
  // With no new names to place and the target as the only entry ahead of cursor 0,
  // `next_in_probe_order` cannot pick anyone else.
  core.table.new_names.clear();
  core.table.probe_order = {target};
  core.table.probe_cursor = 0;
  end_probe_period(core, START);
  ASSERT_EQ(core.probe.target, target);
  // Dropped so that later checks see only what the indirect phase and the end of the period queue,
  // not the opening Ping.
  core.transmit_queue.clear();
}

// How a period ends, by what came back: the Nack arithmetic keeps a node
// whose relays all answered from blaming itself for the target's silence.
TEST(ProbeCycle, EndOfThePeriod) {
  struct Case {
    const char* name;
    std::size_t relays;
    bool nacks;
    bool local_health;
    std::uint32_t nacks_received;
    bool acked;
    std::uint32_t awareness_before;
    std::uint64_t indirect_probes;
    std::uint64_t probes_failed;
    std::uint64_t missed_nacks;
    std::uint32_t awareness_after;
    bool suspected;
  };
  // Columns after the name: relays, nacks, local_health, Nacks received, acked, awareness before,
  // then the expected indirect probes, failed probes, missed Nacks, awareness after, suspected.
  // For example, in "two Nacks of three" 3 − 2 = 1 Nack is missed, so awareness goes from 0 to 1.
  // In "capped", 7 + 3 = 10 is held at 8.
  const Case cases[] = {
      {"acked at 0 stays 0", 3, true, true, 0, true, 0, 0, 0, 0, 0, false},
      {"acked at 5 drops to 4", 3, true, true, 0, true, 5, 0, 0, 0, 4, false},
      {"no relay to ask", 0, true, true, 0, false, 0, 0, 1, 0, 1, true},
      {"two Nacks of three", 3, true, true, 2, false, 0, 3, 1, 1, 1, true},
      {"every Nack came", 3, true, true, 3, false, 2, 3, 1, 0, 2, true},
      {"no Nack came", 3, true, true, 0, false, 0, 3, 1, 3, 3, true},
      {"without Nacks one step", 3, false, true, 0, false, 0, 3, 1, 0, 1, true},
      {"capped at awareness_max", 3, true, true, 0, false, 7, 3, 1, 3, 8, true},
      {"local health off", 3, true, false, 0, false, 0, 3, 1, 3, 0, true},
  };
  for (const Case& c : cases) {
    CoreConfig config = testing::lan_config();
    config.nacks = c.nacks;
    config.local_health = c.local_health;
    config.tcp_fallback_ping = false;
    std::vector<std::string> names{"target"};
    for (std::size_t i = 0; i < c.relays; ++i) names.push_back("relay-" + std::to_string(i));
    Core core = core_with(names, std::move(config));
    core.awareness = c.awareness_before;
    start_probe_of(core, "target");
    const std::uint64_t indirect_due = core.probe.indirect_due;

    // Marked acked before the indirect deadline, so `run_indirect_phase` returns early: no
    // IndirectPing goes out and `expected_nacks` stays 0.
    if (c.acked) core.probe.acked = true;
    // Exactly at the deadline counts, because the phase only waits while `now < indirect_due`.
    run_indirect_phase(core, indirect_due);
    EXPECT_EQ(core.probe.expected_nacks, c.acked ? 0u : c.relays) << c.name;
    // Stands in for Nack packets arriving; `conclude_probe` reads only this count.
    core.probe.received_nacks = c.nacks_received;
    end_probe_period(core, core.probe_due);

    // For acked cases the expected count in the table is not used; none may be sent.
    EXPECT_EQ(core.stats.indirect_probes, c.acked ? 0u : c.indirect_probes) << c.name;
    EXPECT_EQ(core.stats.probes_failed, c.probes_failed) << c.name;
    EXPECT_EQ(core.stats.missed_nacks, c.missed_nacks) << c.name;
    EXPECT_EQ(core.awareness, c.awareness_after) << c.name;
    EXPECT_EQ(core.table.members.at("target").state, c.suspected ? MemberState::Suspect : MemberState::Alive)
        << c.name;
  }
}

// Relays are Alive members other than the target, at most indirect_checks.
TEST(ProbeCycle, IndirectPhaseAsksAliveMembersOnly) {
  CoreConfig config = testing::lan_config();
  config.tcp_fallback_ping = false;
  Core core = core_with({"a", "b", "c", "d", "target"}, std::move(config));
  // Only "a" and "b" remain as Alive members other than the target, so both are asked; this relies
  // on the config asking for at least two.
  set_member_state(core.table, "c", MemberState::Suspect, 0, 0);
  set_member_state(core.table, "d", MemberState::Dead, 0, 0);
  start_probe_of(core, "target");

  // One nanosecond early sends nothing.
  run_indirect_phase(core, core.probe.indirect_due - 1);
  EXPECT_THAT(take_datagrams(core), IsEmpty());
  run_indirect_phase(core, core.probe.indirect_due);
  std::vector<SocketAddress> asked;
  for (const auto& datagram : take_datagrams(core)) {
    EXPECT_EQ(datagram.messages.front(), "IndirectPing:target");
    asked.push_back(datagram.to);
  }
  EXPECT_THAT(asked, ::testing::UnorderedElementsAre(core.table.members.at("a").address,
                                                      core.table.members.at("b").address));
  EXPECT_EQ(core.probe.expected_nacks, 2u);
  // `indirect_sent` is already set, so a later tick in the same probe asks no one again.
  run_indirect_phase(core, core.probe.indirect_due + 1);  // once per probe
  EXPECT_THAT(take_datagrams(core), IsEmpty());
}

// With no relay to ask, the TCP fallback ping still goes out; its stream is
// closed with the period, and its Ack counts like a UDP one.
TEST(ProbeCycle, TcpFallbackPing) {
  // The default test config has the fallback ping on, so even with no relay the indirect phase
  // opens a TCP ping.
  for (const bool answered : {false, true}) {
    Core core = core_with({"target"});
    start_probe_of(core, "target");
    run_indirect_phase(core, core.probe.indirect_due);
    EXPECT_EQ(core.probe.expected_nacks, 0u);
    EXPECT_EQ(core.probe.phase, ProbePhase::TcpPing);
    EXPECT_EQ(core.stats.tcp_pings, 1u);
    const StreamId stream = core.probe.tcp_stream;
    // The stream is opened first, then one frame carrying the Ping.
    ASSERT_EQ(core.transmit_queue.size(), 2u);
    const auto* open = std::get_if<Transmit::OpenStream>(&core.transmit_queue[0].value);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->to, core.table.members.at("target").address);
    EXPECT_TRUE(std::holds_alternative<Transmit::StreamFrame>(core.transmit_queue[1].value));
    core.transmit_queue.clear();

    if (answered) {
      // A wrong seq is ignored, and once `acked` is set a repeat Ack is ignored, so
      // `tcp_ping_acks` ends at exactly 1.
      on_tcp_ping_ack(core, core.probe.seq + 1);  // another probe's
      on_tcp_ping_ack(core, core.probe.seq);
      on_tcp_ping_ack(core, core.probe.seq);  // counted once
    }
    // With no Nacks expected, a failed probe raises awareness by one step, from 0 to 1.
    end_probe_period(core, core.probe_due);
    EXPECT_EQ(core.stats.tcp_ping_acks, answered ? 1u : 0u);
    EXPECT_EQ(core.stats.probes_failed, answered ? 0u : 1u);
    EXPECT_EQ(core.awareness, answered ? 0u : 1u);
    EXPECT_FALSE(core.stream_requests.contains(stream));
    // `close_tcp_ping` runs before the next probe starts, so the CloseStream is queued ahead of
    // the new period's Ping.
    ASSERT_FALSE(core.transmit_queue.empty());
    const auto* close = std::get_if<Transmit::CloseStream>(&core.transmit_queue.front().value);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->id, stream);
  }
}

// A leave stops the probe: its TCP ping is closed and nothing is concluded.
TEST(ProbeCycle, StoppingTheProbeClosesItsTcpPing) {
  Core core = core_with({"target"});
  start_probe_of(core, "target");
  run_indirect_phase(core, core.probe.indirect_due);
  const StreamId stream = core.probe.tcp_stream;
  core.transmit_queue.clear();
  // The probe is left Idle, so the next period end has nothing to conclude and `probes_failed`
  // stays 0.
  stop_probe(core);
  EXPECT_FALSE(core.probe.running());
  EXPECT_FALSE(core.stream_requests.contains(stream));
  ASSERT_EQ(core.transmit_queue.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Transmit::CloseStream>(core.transmit_queue[0].value));
  end_probe_period(core, core.probe_due);
  EXPECT_EQ(core.stats.probes_failed, 0u);
}

TEST(ProbeCycle, ASuspectIsToldOfItsSuspicionOnlyWithTheBuddySystem) {
  for (const bool buddy : {false, true}) {
    CoreConfig config = testing::lan_config();
    config.buddy_system = buddy;
    Core core = core_with({"s"}, std::move(config));
    set_member_state(core.table, "s", MemberState::Suspect, 3, 0);
    core.table.new_names.clear();
    end_probe_period(core, START);
    const auto sent = take_datagrams(core);
    ASSERT_EQ(sent.size(), 1u);
    // With the buddy system, the Suspect message and the Ping travel in one datagram with the
    // Suspect first; without it, the Ping is the only message.
    EXPECT_EQ(sent[0].messages[0], buddy ? "Suspect:s" : "Ping:s") << buddy;
    EXPECT_EQ(sent[0].messages[buddy ? 1 : 0], "Ping:s") << buddy;
    EXPECT_EQ(core.stats.probes_sent, 1u);
  }
}

// A member that joins mid-round is probed later in the same round; a name
// already ahead of the cursor is not placed twice.
TEST(ProbeCycle, NewMembersJoinTheCurrentRoundAheadOfTheCursor) {
  Core core = core_with({"a", "b", "c", "d"});
  core.table.new_names.clear();
  core.table.probe_order = {"a", "b", "c", "d"};
  // Cursor 2 means "a" and "b" were already probed this round. "d" is still ahead, so listing it
  // again adds nothing, while "e" is new.
  core.table.probe_cursor = 2;
  add_member(core, "e", 9);
  core.table.new_names.push_back("d");
  // "e" lands at index 2, 3 or 4, since `uniform_below(span + 1)` with span 2 gives 0 to 2. The
  // probe then takes `order[2]` and moves the cursor to 3.
  end_probe_period(core, START);

  const auto& order = core.table.probe_order;
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(std::count(order.begin(), order.end(), "d"), 1);
  const auto e_at = std::find(order.begin(), order.end(), "e") - order.begin();
  EXPECT_GE(e_at, 2);
  EXPECT_TRUE(core.table.new_names.empty());
  EXPECT_EQ(core.table.probe_cursor, 3u);
  EXPECT_EQ(core.probe.target, order[2]);
}

// A round probes every live member once, skipping those that died since.
TEST(ProbeCycle, ARoundVisitsEveryLiveMemberOnce) {
  Core core = core_with({"a", "b", "c", "d", "e"});
  set_member_state(core.table, "c", MemberState::Dead, 0, 0);
  std::vector<std::string> probed;
  std::uint64_t now = START;
  // Four live members: periods 1 to 4 use up the first round, and period 5 finds the cursor at the
  // end and reshuffles. Each new `now` is read from `probe_due`, because failed probes raise
  // awareness and stretch the period.
  for (int i = 0; i < 8; ++i) {
    end_probe_period(core, now);
    probed.push_back(core.probe.target);
    now = core.probe_due;
  }
  std::vector<std::string> first(probed.begin(), probed.begin() + 4);
  std::vector<std::string> second(probed.begin() + 4, probed.end());
  EXPECT_THAT(first, ::testing::UnorderedElementsAre("a", "b", "d", "e"));
  EXPECT_THAT(second, ::testing::UnorderedElementsAre("a", "b", "d", "e"));
}

TEST(ProbeCycle, NoMemberNoProbe) {
  Core core = core_with({});
  end_probe_period(core, START);
  EXPECT_FALSE(core.probe.running());
  // Even with no one to probe the next period is set: awareness 0 gives multiplier 1, so one
  // `probe_interval`, expected here as 1000 ms.
  EXPECT_EQ(core.probe_due, START + 1000 * MS);
  EXPECT_THAT(take_datagrams(core), IsEmpty());
}

TEST(ProbeCycle, ANodeThatLeftProbesNoOne) {
  Core core = core_with({"a"});
  core.local.state = MemberState::Left;
  end_probe_period(core, START);
  EXPECT_FALSE(core.probe.running());
  EXPECT_EQ(core.stats.probes_sent, 0u);
}

// The period and the direct timeout both stretch by awareness + 1.
TEST(ProbeCycle, AwarenessStretchesThePeriodAndTheTimeout) {
  Core core = core_with({"a"});
  core.awareness = 2;
  end_probe_period(core, START);
  // Awareness 2 gives multiplier 3, so 3000 ms for the period and 1500 ms for the direct timeout.
  EXPECT_EQ(core.probe_due, START + 3000 * MS);
  EXPECT_EQ(core.probe.indirect_due, START + 1500 * MS);
  // About 1e10 ns × 4.29e9 is over 1.8e19, so the product saturates to the largest u64.
  EXPECT_EQ(scaled_deadline(5, Duration::from_secs(10), UINT32_MAX), U64_MAX);
  EXPECT_EQ(scaled_deadline(U64_MAX - 1, Duration::from_nanos(2), 0), U64_MAX);
}

// Dead and departed members are kept max(dead_reclaim, replay window).
TEST(ProbeCycle, ReapsAfterTheKeepTime) {
  struct Case {
    const char* name;
    std::uint64_t dead_reclaim_s;
    std::uint64_t tcp_timeout_s;
    std::uint64_t keep_s;
  };
  const Case cases[] = {
      {"dead_reclaim longer", 30, 10, 30},
      {"replay window longer", 5, 10, 20},
  };
  for (const Case& c : cases) {
    CoreConfig config = testing::lan_config();
    config.dead_reclaim = Duration::from_secs(c.dead_reclaim_s);
    config.tcp_timeout = Duration::from_secs(c.tcp_timeout_s);
    Core core = core_with({}, std::move(config));
    const std::uint64_t keep = c.keep_s * NANOS_PER_SECOND;
    // "old" changed exactly `keep` ago and is reaped, since the check is `>=`; "young" is one
    // nanosecond short and stays.
    add_member(core, "old", 2, MemberState::Dead, START - keep);
    add_member(core, "young", 3, MemberState::Left, START - keep + 1);
    add_member(core, "alive", 4, MemberState::Alive, 0);
    end_probe_period(core, START);
    EXPECT_FALSE(core.table.members.contains("old")) << c.name;
    EXPECT_TRUE(core.table.members.contains("young")) << c.name;
    EXPECT_TRUE(core.table.members.contains("alive")) << c.name;
    // Reaping "old" also removes its address from `address_counts`.
    EXPECT_FALSE(core.table.address_counts.contains(SocketAddress::v4({10, 0, 1, 2}, 7946))) << c.name;
  }
}

TEST(ProbeCycle, OwedNacksGoOutAloneAndRelaysExpire) {
  Core core = core_with({});
  const SocketAddress requester = SocketAddress::v4({10, 0, 1, 7}, 7946);
  // Relay 4 owes a Nack from time 100 and expires at 200. Relay 5 owes nothing and expires at 150.
  core.nack_relays[4] = NackRelay{.waiting = true, .nack_due = 100, .requester = requester, .expires = 200,
                                  .requester_seq = 40};
  core.nack_relays[5] = NackRelay{.waiting = false, .nack_due = 0, .requester = requester, .expires = 150,
                                  .requester_seq = 50};
  // A queued gossip update must not ride along: owed Nacks are sent with no piggyback.
  queue_membership_update(core, testing::suspect_update("x"), false);

  send_owed_nacks(core, 99);
  EXPECT_THAT(take_datagrams(core), IsEmpty());
  // At 150, relay 4's Nack goes out and its `waiting` is cleared, so it is not sent twice. Relay 5
  // reaches its expiry and is erased.
  send_owed_nacks(core, 150);
  const auto sent = take_datagrams(core);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, requester);
  EXPECT_THAT(sent[0].messages, ElementsAre("Nack:40"));
  EXPECT_EQ(core.nack_relays.size(), 1u);
  EXPECT_FALSE(core.nack_relays.at(4).waiting);
  send_owed_nacks(core, 200);
  EXPECT_TRUE(core.nack_relays.empty());
  EXPECT_THAT(take_datagrams(core), IsEmpty());
}

// A member flapping between Dead and Alive is listed on every return;
// the list stops growing at the table bound.
TEST(ProbeCycle, NewNamesStayBounded) {
  CoreConfig config = testing::lan_config();
  config.max_members = 16;
  Core core = core_with({"a", "b"}, std::move(config));
  // Each return to Alive lists "a" again, but the list must stay under `max_members`. "b", listed
  // once when it was added, must still be there exactly once.
  for (int i = 0; i < 1000; ++i) {
    set_member_state(core.table, "a", MemberState::Dead, 0, 0);
    set_member_state(core.table, "a", MemberState::Alive, 0, 0);
  }
  EXPECT_LT(core.table.new_names.size(), 16u);
  EXPECT_EQ(std::count(core.table.new_names.begin(), core.table.new_names.end(), "b"), 1);
}

}  // namespace
}  // namespace quorvel::core
