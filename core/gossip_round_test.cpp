#include "core/gossip_round.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_testing.h"
#include "core/gossip_testing.h"
#include "core/rng.h"
#include "core/user_broadcast_queue.h"

// GCC 12 inlines std::string's concatenation ("m" + std::to_string(n)) and
// then warns about an overlapping memcpy in <char_traits> that cannot happen;
// the false positive is silenced for this file alone.
#pragma GCC diagnostic ignored "-Wrestrict"

namespace quorvel::core {
namespace {

using testing::add_member;
using testing::take_datagrams;

constexpr std::uint64_t NOW = 100'000'000'000;
constexpr std::uint64_t SECOND = 1'000'000'000;

std::vector<SocketAddress> destinations(Core& core) {
  std::vector<SocketAddress> to;
  for (const auto& datagram : take_datagrams(core)) to.push_back(datagram.to);
  return to;
}

// GCC 12 inlines the string concatenations in this test down to a memcpy
// and reports a -Wrestrict overlap on a path that never runs: a false
// positive of that compiler, silenced for this test alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(RetransmitLimit, GrowsByTheMultiplierWithEachDecimalDigitOfTheClusterSize) {
  struct Case {
    std::uint32_t mult;
    std::uint64_t live;
    std::uint32_t limit;
  };
  const Case cases[] = {
      {4, 0, 4},   {4, 8, 4},    {4, 9, 8},    {4, 98, 8},  {4, 99, 12},
      {3, 999'999'999'999'999'998, 54},     {3, UINT64_MAX, 60},
      {0x8000'0000, 8, 0x8000'0000},        {0x8000'0000, 9, UINT32_MAX},
      {UINT32_MAX, UINT64_MAX, UINT32_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retransmit_limit(c.mult, c.live), c.limit) << "mult " << c.mult << ", live " << c.live;
  }
  Core core = testing::test_core();
  for (std::uint8_t host = 1; host <= 9; ++host) add_member(core, "m" + std::to_string(host), host);
  EXPECT_EQ(retransmit_limit(core), 8u) << "9 live members double the default 4";
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(NextGossipTarget, ChoosesLiveMembersAndTheRecentlyDeadButNeverTheDeparted) {
  Core core = testing::test_core();
  const std::uint64_t window = 30 * SECOND;  // gossip_to_the_dead
  add_member(core, "a-alive", 1);
  add_member(core, "b-suspect", 2, MemberState::Suspect, NOW - 100 * SECOND);
  add_member(core, "c-dead-just-inside", 3, MemberState::Dead, NOW - window + 1);
  add_member(core, "d-dead-at-the-window", 4, MemberState::Dead, NOW - window);
  add_member(core, "e-dead-long-ago", 5, MemberState::Dead, NOW - 2 * window);
  add_member(core, "f-left-just-now", 6, MemberState::Left, NOW - 1);
  add_member(core, "g-dead-after-now", 7, MemberState::Dead, NOW + SECOND);

  std::vector<std::string> chosen;
  const auto end = core.table.members.end();
  for (auto it = next_gossip_target(core, core.table.members.begin(), NOW); it != end;
       it = next_gossip_target(core, std::next(it), NOW)) {
    chosen.push_back(it->first);
  }
  EXPECT_EQ(chosen, (std::vector<std::string>{"a-alive", "b-suspect", "c-dead-just-inside", "g-dead-after-now"}));
}

TEST(GossipRound, WithNothingQueuedSendsNothingAndDrawsNothing) {
  Core core = testing::test_core();
  add_member(core, "a", 1);
  add_member(core, "b", 2);
  core.membership_queue = {};
  const Xoshiro256StarStar before = core.rng;
  gossip_round(core, NOW);
  EXPECT_TRUE(core.transmit_queue.empty());
  EXPECT_EQ(core.rng.s, before.s);
}

TEST(GossipRound, TakesTheFirstCandidatesOfAPartialShuffleInNameOrder) {
  struct Case {
    std::size_t members;
    std::size_t gossip_nodes;
  };
  for (const Case c : {Case{2, 3}, Case{5, 3}, Case{5, 5}, Case{5, 0}}) {
    CoreConfig config = testing::lan_config();
    config.gossip_nodes = c.gossip_nodes;
    config.retransmit_mult = 8;  // our Alive outlasts every target
    Core core = testing::test_core(std::move(config));
    std::vector<SocketAddress> candidates;
    // Added out of name order: the round goes by names.
    for (std::size_t i = c.members; i-- > 0;) {
      add_member(core, std::string(1, static_cast<char>('a' + i)), static_cast<std::uint8_t>(i + 1));
    }
    for (const auto& [name, member] : core.table.members) candidates.push_back(member.address);

    Xoshiro256StarStar expected_rng = core.rng;
    const std::size_t k = std::min(c.members, c.gossip_nodes);
    for (std::size_t i = 0; i < k; ++i) {
      std::swap(candidates[i], candidates[i + uniform_below(expected_rng, c.members - i)]);
    }
    candidates.resize(k);

    gossip_round(core, NOW);
    const std::string row = std::to_string(c.members) + " members, gossip_nodes " + std::to_string(c.gossip_nodes);
    EXPECT_EQ(destinations(core), candidates) << row;
    EXPECT_EQ(core.rng.s, expected_rng.s) << row << ": one draw per target";
  }
}

// GCC 12 inlines the string concatenations in this test down to a memcpy
// and reports a -Wrestrict overlap on a path that never runs: a false
// positive of that compiler, silenced for this test alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(GossipRound, EndsWhenTheQueuesRunDry) {
  CoreConfig config = testing::lan_config();
  config.gossip_nodes = 3;
  config.retransmit_mult = 1;  // with 3 live members, a limit of 1
  Core core = testing::test_core(std::move(config));
  for (std::uint8_t host = 1; host <= 3; ++host) add_member(core, "m" + std::to_string(host), host);
  gossip_round(core, NOW);
  EXPECT_EQ(take_datagrams(core).size(), 1u);
  EXPECT_TRUE(core.membership_queue.entries.empty());
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(GossipRound, ATargetThatGetsNothingDoesNotEndTheRound) {
  // Only a user broadcast waits, which a dead member is not offered; find a
  // seed whose shuffle puts the dead member first.
  for (std::uint64_t seed = 1;; ++seed) {
    ASSERT_LT(seed, 100u) << "no seed puts the dead member first";
    Core core = testing::test_core(testing::lan_config(), 5'000'000'000, seed);
    Xoshiro256StarStar probe = core.rng;
    if (uniform_below(probe, 2) != 1) continue;  // candidates: "alive", "dead"

    const SocketAddress alive = add_member(core, "alive", 1).address;
    add_member(core, "dead", 2, MemberState::Dead, NOW - SECOND);
    core.membership_queue = {};
    queue_user_broadcast(core, proto::UserBroadcast{.origin = "o", .origin_epoch = 0, .seq = 1, .data = {}});

    gossip_round(core, NOW);
    const auto sent = take_datagrams(core);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, alive);
    EXPECT_EQ(sent[0].messages, std::vector<std::string>{"UserBroadcast:o#1"});
    return;
  }
}

}  // namespace
}  // namespace quorvel::core
