// Cluster stories over streams: joins through push-pull, leaves, user
// messages and broadcasts, key rotation and metadata changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/cluster_testing.h"
#include "core/keyring_request.h"

namespace quorvel::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Core time is in nanoseconds.
constexpr std::uint64_t SECOND = 1'000'000'000;
const std::vector<std::string> ABC{"a", "b", "c"};
// An address no core in the cluster owns, so streams to it fail.
const SocketAddress NOBODY = SocketAddress::v4({10, 0, 0, 99}, 7946);

// The parameter picks a keyed (true) or plaintext (false) cluster, as the instantiation's names
// show.
class StreamStory : public ::testing::TestWithParam<bool> {};

// Introduces every ordered pair, gossips three seconds so all see each other, and drains the
// events so each story starts with empty queues.
void introduce_all(Cluster& cluster) {
  for (const std::string& who : ABC) {
    for (const std::string& whom : ABC) {
      if (who != whom) cluster.introduce(who, whom);
    }
  }
  cluster.run_gossip(3 * SECOND);
  for (const std::string& name : ABC) cluster.take_events(name);
}

CoreRequest join_request(std::vector<SocketAddress> addresses) {
  return CoreRequest{CoreRequest::Join{std::move(addresses)}};
}

CoreRequest send_request(std::string to, std::string data) {
  return CoreRequest{CoreRequest::Send{std::move(to), 0, proto::ByteBuffer(data.begin(), data.end())}};
}

TEST_P(StreamStory, ThreeCoresThatKnowOnlyAnAddressJoinThroughPushPull) {
  Cluster cluster(ABC, GetParam());
  const SocketAddress b = cluster["b"].local.address;

  const std::uint64_t a_join = cluster.request("a", join_request({b}));
  cluster.flush();
  // c joins after a, so b's push-pull already lists a and c's events show both.
  const std::uint64_t c_join = cluster.request("c", join_request({b}));
  cluster.flush();
  // Each reply counts the one address reached.
  EXPECT_THAT(cluster.take_events("a"), ElementsAre("Joined b", "Reply " + std::to_string(a_join) + " Count 1"));
  EXPECT_THAT(cluster.take_events("c"),
              ElementsAre("Joined b", "Joined a", "Reply " + std::to_string(c_join) + " Count 1"));
  EXPECT_THAT(cluster.take_events("b"), ElementsAre("Joined a", "Joined c"));

  // a learns of c only by gossip, which these three seconds deliver.
  cluster.run_gossip(3 * SECOND);
  EXPECT_THAT(cluster.take_events("a"), ElementsAre("Joined c"));
  for (const std::string& name : ABC) {
    const Core& core = cluster[name];
    EXPECT_EQ(core.table.live_count, 2u) << name;
    // b never sent a join, so it alone may be unjoined.
    EXPECT_TRUE(core.joined || name == "b") << name;
    for (const auto& [other, member] : core.table.members) {
      EXPECT_EQ(member.state, MemberState::Alive) << name << " sees " << other;
      EXPECT_EQ(member.epoch, cluster[other].local.epoch) << name << " sees " << other;
    }
    EXPECT_EQ(core.stats.push_pull_failures, 0u) << name;
    EXPECT_TRUE(core.stream_requests.empty()) << name;
  }
  // One push-pull served per join.
  EXPECT_EQ(cluster["b"].stats.push_pulls_served, 2u);
  EXPECT_EQ(cluster.open_streams(), 0u);
}

TEST_P(StreamStory, AJoinToADeadAddressIsRetriedWithBackOffThenRefused) {
  Cluster cluster(ABC, GetParam());
  const std::uint64_t id = cluster.request("a", join_request({NOBODY}));
  cluster.flush();
  // Nothing yet: the first attempt failed but retries remain.
  EXPECT_THAT(cluster.take_events("a"), IsEmpty());
  // join_retries = 3: tries at 0, after one probe interval, then after two
  // more.
  cluster.run_gossip(2 * SECOND + SECOND / 2);
  EXPECT_THAT(cluster.take_events("a"), IsEmpty());
  // Two attempts by 2.5 s; the third comes at 3 s and exhausts the retries.
  EXPECT_EQ(cluster.streams_opened(), 2u);
  cluster.run_gossip(SECOND);
  EXPECT_THAT(cluster.take_events("a"), ElementsAre("Reply " + std::to_string(id) + " Refused 1"));
  EXPECT_EQ(cluster.streams_opened(), 3u);
  // Each failed stream counts once.
  EXPECT_EQ(cluster["a"].stats.push_pull_failures, 3u);
  EXPECT_TRUE(cluster["a"].pending_joins.empty());
  EXPECT_FALSE(cluster["a"].joined);
}

TEST_P(StreamStory, AJoinToOneLiveAndOneDeadAddressCountsTheLiveOne) {
  Cluster cluster(ABC, GetParam());
  const std::uint64_t id = cluster.request("a", join_request({NOBODY, cluster["b"].local.address}));
  cluster.flush();
  EXPECT_THAT(cluster.take_events("a"), ElementsAre("Joined b", "Reply " + std::to_string(id) + " Count 1"));
  // The dead target's retry went with the answer.
  cluster.run_gossip(5 * SECOND);
  // One stream per address: the dead one is not tried again after the live one answered.
  EXPECT_EQ(cluster.streams_opened(), 2u);
}

TEST_P(StreamStory, AStreamAcrossACutLinkFails) {
  // One try only, so the single failed stream refuses the join at once.
  Cluster cluster(ABC, GetParam(), [](CoreConfig& config) { config.join_retries = 1; });
  cluster.cut("a", "b");
  const std::uint64_t id = cluster.request("a", join_request({cluster["b"].local.address}));
  cluster.flush();
  EXPECT_THAT(cluster.take_events("a"), ElementsAre("Reply " + std::to_string(id) + " Refused 1"));
  // b saw nothing across the cut.
  EXPECT_THAT(cluster.take_events("b"), IsEmpty());
}

TEST_P(StreamStory, ALeaveReachesEveryPeerAndIsAnsweredAfterTheLastTelling) {
  Cluster cluster(ABC, GetParam());
  introduce_all(cluster);
  const std::uint64_t id = cluster.request("a", CoreRequest{CoreRequest::Leave{}});
  const std::string done = "Reply " + std::to_string(id) + " Done";
  // A leave queues a's own Dead and gives no answer until that update has been told enough times.
  EXPECT_TRUE(queued<MembershipUpdate::Dead>(cluster["a"], "a"));
  EXPECT_THAT(cluster.take_events("a"), IsEmpty());
  cluster.flush();

  bool answered = false;
  // Up to 50 gossip intervals; the loop stops at the first round that yields an event.
  for (int round = 0; round < 50 && !answered; ++round) {
    // Until the reply, the Dead stays queued every round.
    EXPECT_TRUE(queued<MembershipUpdate::Dead>(cluster["a"], "a")) << "round " << round;
    cluster.run_gossip(cluster["a"].core_config.gossip_interval.as_nanos());
    const auto events = cluster.take_events("a");
    answered = !events.empty();
    if (answered) {
      EXPECT_THAT(events, ElementsAre(done));
    }
  }
  EXPECT_TRUE(answered);
  // Answering removes the update from the queue.
  EXPECT_EQ(queued_update(cluster["a"], "a"), nullptr);
  EXPECT_FALSE(cluster["a"].pending_leave);
  for (const std::string peer : {"b", "c"}) {
    EXPECT_THAT(cluster.take_events(peer), ElementsAre("Left a")) << peer;
    // Peers record the member as Left, not Dead.
    EXPECT_EQ(cluster[peer].table.members.at("a").state, MemberState::Left) << peer;
  }
}

TEST_P(StreamStory, UserMessagesByDatagramAndByStreamArriveOnce) {
  Cluster cluster(ABC, GetParam());
  introduce_all(cluster);
  const std::string large(3000, 'x');
  cluster.request("a", send_request("b", "hello"));
  cluster.flush();
  // Five bytes go by datagram, with no stream.
  EXPECT_EQ(cluster.streams_opened(), 0u);
  cluster.request("a", send_request("b", large));
  cluster.flush();
  // 3000 bytes need a stream.
  EXPECT_EQ(cluster.streams_opened(), 1u);
  cluster.run_gossip(SECOND);

  // The replies carry request ids 0 and 1 in sending order.
  EXPECT_THAT(cluster.take_events("a"), ElementsAre("Reply 0 Done", "Reply 1 Done"));
  EXPECT_THAT(cluster.take_events("b"), ElementsAre("Message a hello", "Message a 3000 bytes"));
  EXPECT_THAT(cluster.take_events("c"), IsEmpty());
  EXPECT_EQ(cluster["a"].stats.user_messages_sent, 2u);
  EXPECT_EQ(cluster["a"].stats.user_messages_dropped, 0u);
  EXPECT_EQ(cluster["b"].stats.user_messages_received, 2u);
  EXPECT_TRUE(cluster["a"].user_batches.empty());
}

TEST_P(StreamStory, ASecondBatchWaitsForTheFirst) {
  Cluster cluster(ABC, GetParam());
  introduce_all(cluster);
  const std::string first(3000, '1');
  const std::string second(4000, '2');
  cluster.request("a", send_request("b", first));
  cluster.request("a", send_request("b", second));

  const Core& a = cluster["a"];
  std::size_t opens = 0;
  for (const Transmit& transmit : a.transmit_queue) opens += std::holds_alternative<Transmit::OpenStream>(transmit.value);
  // Only the first batch has a stream opening queued; the second is held.
  EXPECT_EQ(opens, 1u);
  // Queued bytes count only the waiting batch, 4000.
  EXPECT_EQ(a.queued_user_bytes, second.size());
  EXPECT_EQ(a.user_batches.at("b").waiting.size(), 1u);

  cluster.flush();
  EXPECT_THAT(cluster.take_events("b"), ElementsAre("Message a 3000 bytes", "Message a 4000 bytes"));
  // The second stream opens only after the first, and the messages arrive in order.
  EXPECT_EQ(cluster.streams_opened(), 2u);
  EXPECT_EQ(a.queued_user_bytes, 0u);
  EXPECT_TRUE(a.user_batches.empty());
  EXPECT_TRUE(a.user_requests.empty());
  EXPECT_EQ(a.stats.user_messages_sent, 2u);
}

TEST_P(StreamStory, BroadcastsReachEveryMemberOnce) {
  Cluster cluster(ABC, GetParam());
  introduce_all(cluster);
  for (const char* data : {"one", "two"}) {
    cluster.request("a", CoreRequest{CoreRequest::Broadcast{proto::ByteBuffer(data, data + 3)}});
  }
  cluster.run_gossip(5 * SECOND);
  EXPECT_THAT(cluster.take_events("a"), ElementsAre("Reply 0 Done", "Reply 1 Done"));
  for (const std::string peer : {"b", "c"}) {
    auto events = cluster.take_events(peer);
    // Sorted so arrival order does not matter.
    std::sort(events.begin(), events.end());
    EXPECT_THAT(events, ElementsAre("Broadcast a one", "Broadcast a two")) << peer;
    // highest is 2 after a's two broadcasts.
    EXPECT_EQ(cluster[peer].broadcast_windows.at("a").highest, 2u) << peer;
  }
  EXPECT_TRUE(cluster["a"].user_queue.entries.empty());
}

TEST_P(StreamStory, MetadataChangesReachPeersWithThePreviousMetadata) {
  Cluster cluster(ABC, GetParam());
  introduce_all(cluster);
  const proto::ByteBuffer before = cluster["a"].local.meta;
  const proto::ByteBuffer after{0x01, 0x09};
  cluster.request("a", CoreRequest{CoreRequest::SetMeta{after}});
  cluster.run_gossip(3 * SECOND);
  for (const std::string peer : {"b", "c"}) {
    Core& core = cluster[peer];
    // Exactly one notice per peer, and it must be MemberUpdated.
    ASSERT_EQ(core.notice_queue.size(), 1u) << peer;
    const auto* updated = std::get_if<Notice::MemberUpdated>(&core.notice_queue.front().value);
    ASSERT_NE(updated, nullptr) << peer;
    EXPECT_EQ(updated->member.name, "a");
    EXPECT_EQ(updated->member.meta, after);
    // The change is carried at incarnation 1.
    EXPECT_EQ(updated->member.incarnation, 1u);
    // The notice also carries the metadata from before the change.
    EXPECT_EQ(updated->previous_meta, before);
  }
}

// Each story runs twice, named Keyed and Plaintext.
INSTANTIATE_TEST_SUITE_P(KeyedAndPlaintext, StreamStory, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Keyed" : "Plaintext"; });

// Only a keyed cluster has keys to rotate.
TEST(KeyRotation, InstallUseAndRemoveAcrossThreeCoresKeepsThemInContact) {
  // Built without the flag, which gives a keyed cluster.
  Cluster cluster(ABC);
  introduce_all(cluster);
  struct Phase {
    KeyringOperation operation;
    std::uint8_t fill;
  };
  // Install the 0x22 key, make it the key in use, then remove the 0x11 key, each phase done by
  // every core in turn.
  const Phase phases[] = {
      {KeyringOperation::Install, 0x22},
      {KeyringOperation::Use, 0x22},
      {KeyringOperation::Remove, 0x11},
  };
  std::uint8_t message = 'a';
  for (const Phase& phase : phases) {
    for (const std::string& name : ABC) {
      // Each core answers Done at once, so for a while the cores hold different keyrings.
      const std::uint64_t id = cluster.request(name, keyring_request(phase.operation, test_key(phase.fill)).request);
      EXPECT_THAT(cluster.take_events(name), ElementsAre("Reply " + std::to_string(id) + " Done")) << name;
      // Between two cores' changes, a broadcast still gets through.
      const char data[] = {static_cast<char>(message++)};
      cluster.request("a", CoreRequest{CoreRequest::Broadcast{proto::ByteBuffer(data, data + 1)}});
      cluster.take_events("a");
      cluster.run_gossip(2 * SECOND);
      for (const std::string peer : {"b", "c"}) {
        EXPECT_THAT(cluster.take_events(peer), ElementsAre("Broadcast a " + std::string(data, 1))) << name;
      }
    }
  }
  for (const std::string& name : ABC) {
    // No packet failed to decrypt in any phase.
    EXPECT_EQ(cluster[name].stats.decrypt_failures, 0u) << name;
    // Only the installed key is left.
    EXPECT_EQ(cluster[name].wire.keyring->key_ids, std::vector<proto::KeyId>{proto::key_id(test_key(0x22))});
  }
}

}  // namespace
}  // namespace quorvel::core::testing
