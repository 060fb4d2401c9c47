// Whole-cluster stories: cores exchanging their datagrams in memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/testing/cluster_testing.h"

namespace quorvel::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t SECOND = 1'000'000'000;

class ClusterStory : public ::testing::TestWithParam<bool> {};

// a knows b, b knows a and c, c knows b: gossip alone introduces a and c.
TEST_P(ClusterStory, AnAliveSpreadsThroughAMiddleMember) {
  Cluster cluster({"a", "b", "c"}, GetParam());
  cluster.introduce("a", "b");
  cluster.introduce("b", "a");
  cluster.introduce("b", "c");
  cluster.introduce("c", "b");
  for (const char* name : {"a", "b", "c"}) cluster.take_events(name);

  cluster.run_gossip(3 * SECOND);

  EXPECT_THAT(cluster.take_events("a"), ElementsAre("Joined c"));
  EXPECT_THAT(cluster.take_events("c"), ElementsAre("Joined a"));
  EXPECT_THAT(cluster.take_events("b"), IsEmpty());
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(cluster[name].table.live_count, 2u) << name;
    EXPECT_EQ(cluster[name].stats.replays_dropped, 0u) << name;
  }
}

// a suspects c; the suspicion reaches c, which refutes with a higher
// incarnation, and a and b see c recover before the suspicion runs out.
TEST_P(ClusterStory, ASuspicionIsRefutedEndToEnd) {
  Cluster cluster({"a", "b", "c"}, GetParam());
  for (const char* who : {"a", "b", "c"}) {
    for (const char* whom : {"a", "b", "c"}) {
      if (std::string(who) != whom) cluster.introduce(who, whom);
    }
  }
  cluster.run_gossip(3 * SECOND);  // let the introductions' gossip die down
  for (const char* name : {"a", "b", "c"}) cluster.take_events(name);

  on_suspect(cluster["a"], cluster.now(),
             proto::Suspect{.incarnation = 0, .member = "c", .accuser = "a", .epoch = cluster["c"].local.epoch});
  cluster.run_gossip(2 * SECOND);

  EXPECT_THAT(cluster.take_events("a"), ElementsAre("Suspect c", "Recovered c"));
  EXPECT_THAT(cluster.take_events("b"), ElementsAre("Suspect c", "Recovered c"));
  EXPECT_THAT(cluster.take_events("c"), IsEmpty());
  EXPECT_EQ(cluster["c"].local.incarnation, 1u);
  EXPECT_EQ(cluster["c"].stats.refutations, 1u);
  EXPECT_TRUE(cluster["a"].suspicion_map.empty());
  EXPECT_EQ(cluster["a"].table.members.at("c").state, MemberState::Alive);
}

// With c cut off from everyone, nobody hears its refutation: a's suspicion
// runs out and both a and b declare c dead.
TEST_P(ClusterStory, AnUnrefutedSuspicionEndsInDeath) {
  Cluster cluster({"a", "b", "c"}, GetParam());
  for (const char* who : {"a", "b", "c"}) {
    for (const char* whom : {"a", "b", "c"}) {
      if (std::string(who) != whom) cluster.introduce(who, whom);
    }
  }
  cluster.run_gossip(3 * SECOND);
  for (const char* name : {"a", "b", "c"}) cluster.take_events(name);
  cluster.cut("a", "c");
  cluster.cut("b", "c");

  on_suspect(cluster["a"], cluster.now(),
             proto::Suspect{.incarnation = 0, .member = "c", .accuser = "a", .epoch = cluster["c"].local.epoch});
  // Three live nodes: the suspicion lasts suspicion_mult probe intervals,
  // stretched by suspicion_max_mult while confirmations are expected.
  cluster.run_gossip(30 * SECOND);

  EXPECT_THAT(cluster.take_events("a"), ElementsAre("Suspect c", "Dead c"));
  EXPECT_THAT(cluster.take_events("b"), ElementsAre("Suspect c", "Dead c"));
  EXPECT_EQ(cluster["a"].table.live_count, 1u);
  EXPECT_EQ(cluster["b"].table.live_count, 1u);
}

INSTANTIATE_TEST_SUITE_P(KeyedAndPlaintext, ClusterStory, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Keyed" : "Plaintext"; });

}  // namespace
}  // namespace quorvel::core::testing
