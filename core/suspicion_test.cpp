/*
 * Exercises the suspicion rules with table-driven cases: the 32.32 fixed-point logarithms, the min
 * and max timeouts and k chosen for a cluster size, how confirmers shorten a deadline, and how
 * Suspect, Dead and expiry messages change a member. Each core case builds a fresh core with
 * `testing::test_core`, adds members through `add_member` at SETUP, clears earlier outputs, then
 * makes one call at NOW. It then checks the member table, the notices, the stats, `suspicion_map`
 * and the membership gossip queued by that call. Pure functions such as `make_suspicion` and
 * `confirm_suspicion` are tested on `Suspicion` values alone, with no core.
 */
#include "core/suspicion.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/alive_merge.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/notice_testing.h"
#include "proto/testing/heap_spy.h"

// GCC 12 inlines std::string's concatenation ("m" + std::to_string(n)) and
// then warns about an overlapping memcpy in <char_traits> that cannot happen;
// the false positive is silenced for this file alone.
#pragma GCC diagnostic ignored "-Wrestrict"

namespace quorvel::core {
namespace {

using testing::clear_outputs;
using testing::notice_kinds;
using testing::queued;
using Events = std::vector<std::string>;
using Names = std::vector<std::string>;

constexpr std::uint64_t SECOND = NANOS_PER_SECOND;
// Members are inserted at SETUP and messages arrive at NOW, so `changed_at` and a suspicion's
// `start` show whether the call under test touched them.
constexpr std::uint64_t SETUP = 1'000;
constexpr std::uint64_t NOW = 100 * SECOND;
// A nonzero epoch: the cases pass P + 1 as a different life of the member and 0 as an epoch not
// known yet.
constexpr std::uint64_t PEER_EPOCH = 1'700'000'500'000;

// With these values the base timeout is 1 s × 4 = 4 s for up to 10 nodes, and the dynamic maximum
// is 4 s × 6 = 24 s.
CoreConfig settings(bool dynamic) {
  CoreConfig config = testing::lan_config();  // probe_interval 1 s, suspicion_mult 4, max_mult 6, expected 3
  config.dynamic_suspicion = dynamic;
  return config;
}

// Inserts and then sets the state at SETUP, so every member starts with `changed_at` = SETUP;
// `host` gives each member of a test its own address.
void add_member(Core& core, std::string name, MemberState state, std::uint64_t epoch, std::uint32_t incarnation = 5,
                std::uint8_t host = 2) {
  Member member;
  member.name = name;
  member.address = SocketAddress::v4({10, 0, 0, host}, 7946);
  member.epoch = epoch;
  member.incarnation = incarnation;
  insert_member(core.table, std::move(member), SETUP);
  set_member_state(core.table, name, state, incarnation, SETUP);
}

TEST(FixedLog, TruncatedThirtyTwoDotThirtyTwo) {
  struct Case {
    std::uint64_t x;
    std::uint64_t log2;
    std::uint64_t log10;
  };
  // Worked values: log2(3) is 1.58496… × 2^32 truncated to 6807362105; log2(U64_MAX) is 63 in the
  // integer part with all 32 fraction bits set, 274877906943; log10(100) lands three units above
  // 2.0 because of the rounded-up constant.
  const Case cases[] = {
      {0, 0, 0},
      {1, 0, 0},
      {2, 1ull << 32, 1292913987},
      {3, 6807362105, 2049220185},
      {10, 14267572527, 4294967297},  // log10 one unit above 1.0
      {100, 28535145054, 8589934595},
      {1024, 10ull << 32, 12929139870},
      {U64_MAX, 274877906943, 82746495167},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fixed_log2(c.x), c.log2) << c.x;
    EXPECT_EQ(fixed_log10(c.x), c.log10) << c.x;
  }
}

TEST(MakeSuspicion, TimeoutsGrowWithTheClusterSize) {
  struct Case {
    const char* name;
    bool dynamic;
    std::uint64_t n;
    std::uint64_t min;
    std::uint64_t max;
    std::uint32_t k;
  };
  // For 100 nodes the factor is log10(100) = 2.0 plus 3 units, so 4e9 × that >> 32 gives
  // 8,000,000,002 ns; k = min(n - 2, expected 3), which is 1 for 3 nodes and 0 below 3.
  const Case cases[] = {
      {"9 nodes count as 10", false, 9, 4 * SECOND, 4 * SECOND, 0},
      {"5 nodes count as 10", false, 5, 4 * SECOND, 4 * SECOND, 0},
      {"100 nodes", false, 100, 8'000'000'002, 8'000'000'002, 0},
      {"dynamic, 10 nodes", true, 10, 4 * SECOND, 24 * SECOND, 3},
      {"dynamic, 3 nodes", true, 3, 4 * SECOND, 24 * SECOND, 1},
      {"dynamic, 2 nodes: nobody to confirm", true, 2, 4 * SECOND, 4 * SECOND, 0},
      {"dynamic, 1 node", true, 1, 4 * SECOND, 4 * SECOND, 0},
      {"dynamic, 100 nodes: k stops at expected", true, 100, 8'000'000'002, 48'000'000'012, 3},
  };
  for (const Case& c : cases) {
    const Suspicion s = make_suspicion(settings(c.dynamic), c.n, NOW);
    EXPECT_EQ(s.min.as_nanos(), c.min) << c.name;
    EXPECT_EQ(s.max.as_nanos(), c.max) << c.name;
    EXPECT_EQ(s.k, c.k) << c.name;
    EXPECT_EQ(s.start, NOW) << c.name;
    // No confirmer has moved the deadline yet, so it sits at start + max.
    EXPECT_EQ(s.deadline, NOW + c.max) << c.name;
    EXPECT_TRUE(s.confirmers.empty()) << c.name;
  }
  EXPECT_EQ(start_suspicion(settings(true), 10, NOW, "accuser").confirmers, Names{"accuser"});
}

TEST(ConfirmSuspicion, EachNewConfirmerShortensTheTimeoutDownToMin) {
  struct Step {
    const char* confirmer;
    bool is_new;
    std::uint64_t timeout;  // deadline - start after the step
  };
  struct Case {
    const char* name;
    bool dynamic;
    std::uint64_t n;
    std::vector<Step> steps;
  };
  // Trace for k = 3: span 20 s; "b" is m = 1, ratio log2(2)/log2(4) = 0.5, so 24 - 10 = 14 s; "c"
  // is m = 2, ratio log2(3)/log2(4) ≈ 0.79, giving 8,150,374,998 ns; "d" reaches m = k and the
  // deadline drops to min; "e" is still kept, below the cap of 32, but moves nothing.
  const Case cases[] = {
      {"k = 3",
       true,
       10,
       {
           {"b", true, 14 * SECOND},  // 24 - 20 x 0.5
           {"b", false, 14 * SECOND},
           {"a", false, 14 * SECOND},  // the accuser is no confirmer of its own
           {"c", true, 8'150'374'998},
           {"d", true, 4 * SECOND},
           {"e", true, 4 * SECOND},
       }},
      {"k = 1", true, 3, {{"b", true, 4 * SECOND}}},
      {"fixed timeout", false, 10, {{"b", true, 4 * SECOND}, {"c", true, 4 * SECOND}, {"c", false, 4 * SECOND}}},
  };
  for (const Case& c : cases) {
    Suspicion s = start_suspicion(settings(c.dynamic), c.n, NOW, "a");
    for (const Step& step : c.steps) {
      EXPECT_EQ(confirm_suspicion(s, step.confirmer), step.is_new) << c.name << ", " << step.confirmer;
      EXPECT_EQ(s.deadline - s.start, step.timeout) << c.name << ", " << step.confirmer;
    }
  }
}

// GCC 12 inlines the string concatenations in this test down to a memcpy
// and reports a -Wrestrict overlap on a path that never runs: a false
// positive of that compiler, silenced for this test alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(ConfirmSuspicion, KeepsConfirmersOnlyWhileTheyCanMatter) {
  struct Case {
    const char* name;
    bool dynamic;
    std::uint32_t expected_confirmations;
    std::uint64_t n;
    std::size_t kept;  // names in the list once full, the accuser included
  };
  const Case cases[] = {
      {"small k keeps the floor", true, 3, 100, CONFIRMERS_CAP_FLOOR},
      {"fixed timeout keeps the floor", false, 3, 100, CONFIRMERS_CAP_FLOOR},
      {"large k keeps k + 1", true, 40, 100, 41},
      {"k bounded by the cluster", true, 1'000'000, 60, 59},
  };
  for (const Case& c : cases) {
    CoreConfig config = settings(c.dynamic);
    config.expected_confirmations = c.expected_confirmations;
    Suspicion s = start_suspicion(config, c.n, NOW, "accuser");
    std::uint64_t before_last = 0;
    // Before confirmer i the list holds the accuser and i - 1 names, i in all, so confirmer i is
    // kept exactly while i < kept; the extra 50 rounds check that every later name is refused.
    for (std::size_t i = 1; i < c.kept + 50; ++i) {
      // Records the deadline just before the last kept name, which for a cap of k + 1 is the k-th
      // confirmation.
      if (i + 1 == c.kept) before_last = s.deadline;
      EXPECT_EQ(confirm_suspicion(s, "c" + std::to_string(i)), i < c.kept) << c.name << ", confirmer " << i;
    }
    EXPECT_EQ(s.confirmers.size(), c.kept) << c.name;
    EXPECT_EQ(s.deadline, NOW + s.min.as_nanos()) << c.name;
    // The last name kept is the one that brings a large k down to `min`.
    if (s.k + 1 == c.kept) {
      EXPECT_GT(before_last, s.deadline) << c.name;
    }
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A probe interval of U64_MAX seconds pushes the base past u64, so min saturates, max clamps to
// the largest Duration and every deadline add saturates at U64_MAX, even after a confirmation.
TEST(Suspicion, HugeSettingsSaturate) {
  CoreConfig config = settings(true);
  config.probe_interval = Duration::from_secs(U64_MAX);
  config.suspicion_max_mult = 0xFFFF'FFFF;
  Suspicion s = start_suspicion(config, 1'000, SECOND, "a");
  EXPECT_EQ(s.min.as_nanos(), U64_MAX);
  EXPECT_EQ(s.max, (Duration{U64_MAX, 999'999'999}));
  EXPECT_EQ(s.deadline, U64_MAX);
  EXPECT_TRUE(confirm_suspicion(s, "b"));
  EXPECT_EQ(s.deadline, U64_MAX);

  // A start 1 s before the end of the clock plus a 24 s max saturates rather than wrapping.
  Suspicion late = make_suspicion(settings(true), 10, U64_MAX - SECOND);
  EXPECT_EQ(late.deadline, U64_MAX);
}

TEST(OnSuspect, MovesAliveToSuspectAndConfirmsSuspects) {
  constexpr auto Alive = MemberState::Alive;
  constexpr auto Suspect = MemberState::Suspect;
  constexpr auto Dead = MemberState::Dead;
  constexpr auto Left = MemberState::Left;
  constexpr std::uint64_t P = PEER_EPOCH;
  struct Case {
    const char* name;
    MemberState state;  // incarnation 5; a Suspect has a suspicion by "first" since SETUP
    std::uint64_t known_epoch;
    std::uint32_t incarnation;
    std::uint64_t epoch;
    const char* accuser;
    MemberState state_after;
    std::uint32_t incarnation_after;
    Events events;
    bool regossiped;
    std::optional<Names> confirmers;  // of the suspicion afterwards
    std::uint64_t suspicion_start;
  };
  // For a fresh suspicion n is the two live table members plus us, 3, so k = 1 and max is 24 s;
  // "epoch not known yet" and "without epoch" show that an epoch of 0 on either side is accepted.
  const Case cases[] = {
      {"alive, same incarnation", Alive, P, 5, P, "b", Suspect, 5, {"Suspect"}, true, Names{"b"}, NOW},
      {"alive, newer incarnation without epoch", Alive, P, 7, 0, "b", Suspect, 7, {"Suspect"}, true, Names{"b"}, NOW},
      {"alive, epoch not known yet", Alive, 0, 5, P, "b", Suspect, 5, {"Suspect"}, true, Names{"b"}, NOW},
      {"alive, older incarnation", Alive, P, 4, P, "b", Alive, 5, {}, false, std::nullopt, 0},
      {"alive, another life", Alive, P, 5, P + 1, "b", Alive, 5, {}, false, std::nullopt, 0},
      {"suspect, newer incarnation", Suspect, P, 6, P, "b", Suspect, 6, {}, true, Names{"b"}, NOW},
      {"suspect, a new confirmer", Suspect, P, 5, P, "b", Suspect, 5, {}, true, Names{"first", "b"}, SETUP},
      {"suspect, the accuser again", Suspect, P, 5, P, "first", Suspect, 5, {}, false, Names{"first"}, SETUP},
      {"suspect, older incarnation", Suspect, P, 4, P, "b", Suspect, 5, {}, false, Names{"first"}, SETUP},
      {"suspect, another life", Suspect, P, 6, P + 1, "b", Suspect, 5, {}, false, Names{"first"}, SETUP},
      {"dead", Dead, P, 9, P, "b", Dead, 5, {}, false, std::nullopt, 0},
      {"left", Left, P, 9, P, "b", Left, 5, {}, false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    Core core = testing::test_core(settings(true));
    add_member(core, "peer", c.state, c.known_epoch);
    add_member(core, "other", Alive, 0, 1, 3);
    // The prepared suspicion by "first" gives the confirmation cases an existing list to extend or
    // leave alone.
    if (c.state == Suspect) {
      core.suspicion_map.insert_or_assign("peer", start_suspicion(core.core_config, 3, SETUP, "first"));
    }
    clear_outputs(core);

    on_suspect(core, NOW, proto::Suspect{c.incarnation, "peer", c.accuser, c.epoch});

    const Member& peer = core.table.members.at("peer");
    EXPECT_EQ(peer.state, c.state_after) << c.name;
    EXPECT_EQ(peer.incarnation, c.incarnation_after) << c.name;
    EXPECT_EQ(peer.epoch, c.known_epoch) << c.name;
    // Only Alive -> Suspect is a state change.
    EXPECT_EQ(peer.changed_at, c.state == Alive && c.state_after == Suspect ? NOW : SETUP) << c.name;
    EXPECT_EQ(notice_kinds(core), c.events) << c.name;
    // Only the Alive to Suspect case emits a notice, and only that case counts a suspicion, so the
    // notice count equals the counter.
    EXPECT_EQ(core.stats.suspicions, c.events.size()) << c.name;
    EXPECT_EQ(core.stats.refutations, 0u) << c.name;

    const auto suspicion = core.suspicion_map.find("peer");
    ASSERT_EQ(suspicion != core.suspicion_map.end(), c.confirmers.has_value()) << c.name;
    if (c.confirmers) {
      EXPECT_EQ(suspicion->second.confirmers, *c.confirmers) << c.name;
      EXPECT_EQ(suspicion->second.start, c.suspicion_start) << c.name;
    }
    // Only a suspicion begun by this call starts at NOW; with just the accuser its deadline is the
    // 24 s maximum.
    if (c.suspicion_start == NOW) {
      // n counts the two live members and us: k = 1.
      EXPECT_EQ(suspicion->second.k, 1u) << c.name;
      EXPECT_EQ(suspicion->second.deadline, NOW + 24 * SECOND) << c.name;
    }

    const auto* gossiped = queued<MembershipUpdate::Suspect>(core, "peer");
    ASSERT_EQ(gossiped != nullptr, c.regossiped) << c.name;
    if (gossiped) {
      EXPECT_EQ(gossiped->accuser, c.accuser) << c.name;
      EXPECT_EQ(gossiped->incarnation, c.incarnation) << c.name;
      EXPECT_EQ(gossiped->epoch, c.epoch) << c.name;
    }
  }
}

// Past a failed allocation the core is dropped, but what it holds must not
// contradict itself meanwhile: a Suspect member always has a suspicion that
// will expire it.
TEST(OnSuspect, AFailedAllocationNeverLeavesASuspectWithoutASuspicion) {
  std::size_t failures = 0;
  // Round n makes allocation n fail; the loop stops on the first round where the call completes
  // without a failure, so every allocation the call makes is tried once.
  for (std::size_t n = 1;; ++n) {
    Core core = testing::test_core(settings(true));
    add_member(core, "m", MemberState::Alive, PEER_EPOCH);
    const proto::Suspect accusation{5, "m", "judge", PEER_EPOCH};
    const bool failed = proto::testing::fails_at_allocation(n, [&] { on_suspect(core, NOW, accusation); });
    const MemberState state = core.table.members.at("m").state;
    // Whatever allocation failed, the member is Suspect exactly when a suspicion exists for it.
    EXPECT_EQ(state == MemberState::Suspect, core.suspicion_map.contains("m")) << "allocation " << n;
    if (!failed) break;
    ++failures;
  }
  EXPECT_GT(failures, 0u);
}

TEST(OnSuspect, TheSameConfirmerTwiceIsToldOnce) {
  // With only "peer" in the table n is 2 and k is 0, yet "b" is still kept and gossiped because
  // the confirmer cap is 32.
  Core core = testing::test_core(settings(true));
  add_member(core, "peer", MemberState::Alive, PEER_EPOCH);
  on_suspect(core, NOW, proto::Suspect{5, "peer", "a", PEER_EPOCH});
  on_suspect(core, NOW, proto::Suspect{5, "peer", "b", PEER_EPOCH});
  EXPECT_NE(queued<MembershipUpdate::Suspect>(core, "peer"), nullptr);

  clear_outputs(core);
  const Suspicion before = core.suspicion_map.at("peer");
  // The repeated "b" is refused, so nothing is queued and neither the list nor the deadline
  // changes.
  on_suspect(core, NOW + SECOND, proto::Suspect{5, "peer", "b", PEER_EPOCH});
  EXPECT_TRUE(core.membership_queue.entries.empty());
  EXPECT_EQ(core.suspicion_map.at("peer").confirmers, before.confirmers);
  EXPECT_EQ(core.suspicion_map.at("peer").deadline, before.deadline);
  EXPECT_EQ(core.stats.suspicions, 1u);
}

TEST(OnSuspect, AboutUsOrAStrangerChangesNoMember) {
  Core core = testing::test_core();
  core.local.incarnation = 3;
  clear_outputs(core);
  // An accusation of our own name at incarnation 8 is refuted by taking incarnation 9 and queuing
  // our own Alive, which also raises the awareness score.
  on_suspect(core, NOW, proto::Suspect{8, "node-a", "b", 0});
  EXPECT_EQ(core.local.incarnation, 9u);
  EXPECT_EQ(core.stats.refutations, 1u);
  EXPECT_EQ(core.awareness, 1u);
  EXPECT_NE(queued<MembershipUpdate::Alive>(core, "node-a"), nullptr);

  // An unknown member is ignored: no member is added and no suspicion or notice is made.
  on_suspect(core, NOW, proto::Suspect{8, "stranger", "b", 0});
  EXPECT_TRUE(core.table.members.empty());
  EXPECT_TRUE(core.suspicion_map.empty());
  EXPECT_TRUE(core.notice_queue.empty());
  EXPECT_EQ(core.stats.suspicions, 0u);
}

TEST(OnDead, DeclaresLiveMembersDeadOrLeft) {
  constexpr auto Alive = MemberState::Alive;
  constexpr auto Suspect = MemberState::Suspect;
  constexpr auto Dead = MemberState::Dead;
  constexpr auto Left = MemberState::Left;
  constexpr std::uint64_t P = PEER_EPOCH;
  struct Case {
    const char* name;
    MemberState state;  // incarnation 5, epoch P; a Suspect has a suspicion
    std::uint32_t incarnation;
    std::uint64_t epoch;
    const char* accuser;
    MemberState state_after;
    std::uint32_t incarnation_after;
    Events events;
  };
  // A Dead whose accuser is the member itself means it left; anything not live, of another epoch
  // or with an older incarnation is rejected and keeps its suspicion.
  const Case cases[] = {
      {"alive, accused by another", Alive, 5, P, "b", Dead, 5, {"Dead"}},
      {"alive, accused by itself: it left", Alive, 5, P, "peer", Left, 5, {"Left"}},
      {"suspect, accused by another", Suspect, 5, P, "b", Dead, 5, {"Dead"}},
      {"suspect, accused by itself", Suspect, 5, P, "peer", Left, 5, {"Left"}},
      {"newer incarnation without epoch", Alive, 9, 0, "b", Dead, 9, {"Dead"}},
      {"older incarnation", Suspect, 4, P, "b", Suspect, 5, {}},
      {"another life", Alive, 5, P + 1, "b", Alive, 5, {}},
      {"already dead", Dead, 9, P, "b", Dead, 5, {}},
      {"already left", Left, 9, P, "b", Left, 5, {}},
  };
  for (const Case& c : cases) {
    Core core = testing::test_core();
    add_member(core, "peer", c.state, P);
    if (c.state == Suspect) {
      core.suspicion_map.insert_or_assign("peer", start_suspicion(core.core_config, 3, SETUP, "first"));
    }
    clear_outputs(core);
    const CoreStats stats_before = core.stats;

    on_dead(core, NOW, proto::Dead{c.incarnation, "peer", c.accuser, c.epoch});

    const Member& peer = core.table.members.at("peer");
    const bool accepted = !c.events.empty();
    EXPECT_EQ(peer.state, c.state_after) << c.name;
    EXPECT_EQ(peer.incarnation, c.incarnation_after) << c.name;
    EXPECT_EQ(peer.changed_at, accepted ? NOW : SETUP) << c.name;
    // `live_count` counts table members only, so our own node is not in it.
    EXPECT_EQ(core.table.live_count, proto::is_live(c.state_after) ? 1u : 0u) << c.name;
    EXPECT_EQ(notice_kinds(core), c.events) << c.name;
    if (accepted) {
      const MemberView& view = c.state_after == Left ? std::get<Notice::MemberLeft>(core.notice_queue[0].value).member
                                                     : std::get<Notice::MemberDead>(core.notice_queue[0].value).member;
      EXPECT_EQ(view, clone_member(peer)) << c.name;
    }
    EXPECT_EQ(core.suspicion_map.contains("peer"), c.state_after == Suspect) << c.name;
    EXPECT_EQ(core.stats, stats_before) << c.name;  // no counter counts deaths

    const auto* gossiped = queued<MembershipUpdate::Dead>(core, "peer");
    ASSERT_EQ(gossiped != nullptr, accepted) << c.name;
    if (gossiped) {
      EXPECT_EQ(gossiped->accuser, c.accuser) << c.name;
      EXPECT_EQ(gossiped->incarnation, c.incarnation) << c.name;
      EXPECT_EQ(gossiped->epoch, c.epoch) << c.name;
    }
  }
}

TEST(OnDead, OurOwnDepartureHeardBackOnlyRaisesTheScore) {
  Core core = testing::test_core();
  core.local.incarnation = 4;
  core.local.state = MemberState::Left;
  clear_outputs(core);
  // Hearing our own leave while Left changes neither incarnation nor state, counts no refutation
  // and gossips nothing, and only raises the awareness score.
  on_dead(core, NOW, proto::Dead{4, "node-a", "node-a", core.local.epoch});
  EXPECT_EQ(core.local.incarnation, 4u);
  EXPECT_EQ(core.local.state, MemberState::Left);
  EXPECT_EQ(core.awareness, 1u);
  EXPECT_EQ(core.stats.refutations, 0u);
  EXPECT_TRUE(core.membership_queue.entries.empty());

  core.local.state = MemberState::Alive;
  // Once Alive again, a Dead about us is refuted by taking incarnation 5, one above the accused 4.
  on_dead(core, NOW, proto::Dead{4, "node-a", "b", 0});
  EXPECT_EQ(core.local.incarnation, 5u);
  EXPECT_EQ(core.stats.refutations, 1u);
}

TEST(ExpireSuspicions, DeclaresDeadWhatRanOutAndDropsTheRest) {
  Core core = testing::test_core(settings(true));
  add_member(core, "m2", MemberState::Alive, 0);
  add_member(core, "m1", MemberState::Alive, PEER_EPOCH, 5, 3);
  add_member(core, "m3", MemberState::Alive, 0, 5, 4);
  // Four live members and us give n = 5: log10(5) is below 1.0, so min is 4 s, and k = min(3, 3) =
  // 3, so max is 24 s.
  add_member(core, "m4", MemberState::Alive, 0, 5, 5);
  // Four live members and us: k = 3, 24 s until confirmed.
  on_suspect(core, NOW, proto::Suspect{5, "m2", "x", 0});
  on_suspect(core, NOW, proto::Suspect{7, "m2", "y", 0});  // a newer accusation restarts it
  on_suspect(core, NOW, proto::Suspect{5, "m1", "x", PEER_EPOCH});
  // Accused 1 s later, m3 and m4 get deadlines at NOW + 25 s.
  on_suspect(core, NOW + SECOND, proto::Suspect{5, "m3", "x", 0});
  on_suspect(core, NOW + SECOND, proto::Suspect{5, "m4", "x", 0});
  ASSERT_EQ(core.suspicion_map.at("m1").deadline, NOW + 24 * SECOND);
  // m3 refuted in a way that left its suspicion behind; m4 died and was reaped.
  set_member_state(core.table, "m3", MemberState::Alive, 6, NOW + 2 * SECOND);
  set_member_state(core.table, "m4", MemberState::Dead, 5, NOW + 2 * SECOND);
  reap_member(core.table, "m4");
  clear_outputs(core);

  // One nanosecond before the 24 s deadlines nothing expires and all four suspicions remain.
  expire_suspicions(core, NOW + 24 * SECOND - 1);
  EXPECT_EQ(core.suspicion_map.size(), 4u);
  EXPECT_TRUE(core.notice_queue.empty());

  expire_suspicions(core, NOW + 24 * SECOND);
  // m1 and m2 expire together; the expected order m1 then m2 follows the map's iteration, not the
  // order of the accusations, and each Dead carries the member's own incarnation and epoch with us
  // as accuser.
  ASSERT_EQ(notice_kinds(core), (Events{"Dead", "Dead"}));
  EXPECT_EQ(std::get<Notice::MemberDead>(core.notice_queue[0].value).member.name, "m1");
  EXPECT_EQ(std::get<Notice::MemberDead>(core.notice_queue[1].value).member.name, "m2");
  const auto* m1 = queued<MembershipUpdate::Dead>(core, "m1");
  ASSERT_NE(m1, nullptr);
  EXPECT_EQ(m1->accuser, "node-a");
  EXPECT_EQ(m1->epoch, PEER_EPOCH);
  EXPECT_EQ(queued<MembershipUpdate::Dead>(core, "m2")->incarnation, 7u);
  EXPECT_EQ(core.table.members.at("m2").state, MemberState::Dead);
  EXPECT_EQ(core.suspicion_map.size(), 2u);

  clear_outputs(core);
  // m3 is Alive again and m4 is no longer in the table, so their suspicions are just dropped, with
  // no notice or gossip.
  expire_suspicions(core, NOW + 25 * SECOND);
  EXPECT_TRUE(core.suspicion_map.empty());
  EXPECT_TRUE(core.notice_queue.empty());
  EXPECT_TRUE(core.membership_queue.entries.empty());
  EXPECT_EQ(core.table.members.at("m3").state, MemberState::Alive);
}

TEST(Suspicion, RefutedByAnAliveItNeverExpires) {
  Core core = testing::test_core(settings(true));
  add_member(core, "peer", MemberState::Alive, PEER_EPOCH);
  on_suspect(core, NOW, proto::Suspect{5, "peer", "x", PEER_EPOCH});
  std::size_t budget = 1;
  const proto::ByteBuffer meta;
  // An Alive at incarnation 6, above the suspected 5, recovers the member and removes its
  // suspicion.
  merge_alive(core, NOW + SECOND,
              proto::MemberRecord{.incarnation = 6,
                                  .name = "peer",
                                  .address = SocketAddress::v4({10, 0, 0, 2}, 7946),
                                  .meta = meta,
                                  .version_min = 1,
                                  .version_max = 1,
                                  .epoch = PEER_EPOCH},
              budget);
  EXPECT_EQ(notice_kinds(core), (Events{"Suspect", "Recovered"}));
  EXPECT_TRUE(core.suspicion_map.empty());

  // With no suspicion left, even the latest possible time expires nothing.
  expire_suspicions(core, U64_MAX);
  EXPECT_EQ(core.table.members.at("peer").state, MemberState::Alive);
  EXPECT_EQ(notice_kinds(core), (Events{"Suspect", "Recovered"}));
}

}  // namespace
}  // namespace quorvel::core
