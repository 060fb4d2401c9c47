/*
 * Tests of on_datagram: each builds a datagram with peer_datagram, delivers it at NOW from FROM,
 * then checks the core's stats counters, the datagrams it queued (drained by take_datagrams), its
 * probe and relay state, its member table and its notices. Every core starts with the outputs of
 * its construction cleared, so whatever a test reads was produced by the deliveries alone. Most
 * cases deliver one datagram; a few deliver several in a row to the same core.
 */
#include "core/datagram_intake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_testing.h"
#include "core/datagram_testing.h"
#include "core/gossip_testing.h"
#include "core/notice_testing.h"
#include "core/probe_cycle.h"
#include "core/tick.h"

namespace quorvel::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::add_member;
using testing::clear_outputs;
using testing::peer_datagram;
using testing::take_datagrams;

// One fixed time for every delivery, so each deadline the core records is NOW plus an offset the
// test can state exactly.
constexpr std::uint64_t NOW = 6'000'000'000;
// The socket address handed to every delivery; no test expects a reply to go here, only to
// addresses carried inside messages.
const SocketAddress FROM = SocketAddress::v4({10, 0, 9, 9}, 7946);
const SocketAddress STRANGER = SocketAddress::v4({10, 0, 7, 7}, 7946);

// `keyed` picks the keyed or the plaintext LAN settings; clearing the outputs drops what the core
// queued while being built.
Core quiet_core(bool keyed = true) {
  Core core = testing::test_core(testing::lan_config(keyed));
  clear_outputs(core);
  return core;
}

proto::Ping ping_to(std::string_view target, std::uint32_t seq = 7, std::string_view source = "peer",
                    SocketAddress from = SocketAddress::v4({10, 0, 1, 2}, 7946)) {
  return proto::Ping{.seq = seq, .target = target, .source = source, .source_address = from};
}

// Incarnation 1 and epoch 99 are matched on purpose by the Suspect in MembershipMessages and by
// the UserSend's from_epoch.
proto::MemberRecord record_of(std::string_view name, SocketAddress address) {
  return proto::MemberRecord{.incarnation = 1, .name = name, .address = address, .meta = {}, .epoch = 99};
}

void deliver(Core& core, const proto::ByteBuffer& bytes) { on_datagram(core, NOW, FROM, bytes); }

// Drains every queued datagram and flattens their messages in send order.
std::vector<std::string> sent_messages(Core& core) {
  std::vector<std::string> all;
  for (const auto& datagram : take_datagrams(core)) {
    for (const auto& message : datagram.messages) all.push_back(message);
  }
  return all;
}

// The datagram limit is the core's own: a datagram of exactly that size is
// handled, one byte more is dropped before any other work.
TEST(OnDatagram, SizeLimit) {
  // With 0 the packet is exactly the limit and is counted as received; with 1 it is counted only
  // as a decode error.
  for (const std::size_t extra : {0, 1}) {
    Core core = quiet_core();
    const std::size_t limit = core.core_config.udp_max_payload;
    proto::ByteBuffer data;
    std::vector<proto::WireMessage> messages{ping_to("node-a"), proto::UserBroadcast{}};
    // Grow a broadcast's data until the packet is exactly limit + extra.
    for (;;) {
      messages.back() = proto::UserBroadcast{.origin = "peer", .origin_epoch = 1, .seq = 1, .data = data};
      if (peer_datagram(core, messages, limit + 10).size() >= limit + extra) break;
      data.push_back(0);
    }
    const auto bytes = peer_datagram(core, messages, limit + 10);
    ASSERT_EQ(bytes.size(), limit + extra);
    deliver(core, bytes);
    EXPECT_EQ(core.stats.packets_received, extra == 0 ? 1u : 0u) << extra;
    EXPECT_EQ(core.stats.decode_errors, extra == 0 ? 0u : 1u) << extra;
  }
}

TEST(OnDatagram, CountsWhatItRefuses) {
  Core core = quiet_core();
  const auto good = peer_datagram(core, {ping_to("node-a")});
  // Flipping one bit of the last byte makes opening fail (a decrypt failure), while the 40 bytes
  // of garbage count as a decode error; delivering `good` twice shows the repeated nonce dropped,
  // with a single Ack sent.
  proto::ByteBuffer forged = good;
  forged.back() ^= 1;
  proto::ByteBuffer garbage(40, 0x55);

  deliver(core, forged);
  deliver(core, garbage);
  deliver(core, good);
  deliver(core, good);  // the same nonce again

  EXPECT_EQ(core.stats.decrypt_failures, 1u);
  EXPECT_EQ(core.stats.decode_errors, 1u);
  EXPECT_EQ(core.stats.packets_received, 1u);
  EXPECT_EQ(core.stats.replays_dropped, 1u);
  EXPECT_THAT(sent_messages(core), ElementsAre("Ack:7"));
}

TEST(OnDatagram, PingIsAnsweredOnlyWhenItNamesUs) {
  Core core = quiet_core();
  // A Ping for another name only moves the misdirected counter and sends nothing.
  deliver(core, peer_datagram(core, {ping_to("someone-else")}));
  EXPECT_EQ(core.stats.misdirected, 1u);
  EXPECT_THAT(take_datagrams(core), IsEmpty());

  deliver(core, peer_datagram(core, {ping_to("node-a", 41)}));
  const auto sent = take_datagrams(core);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, SocketAddress::v4({10, 0, 1, 2}, 7946));
  EXPECT_THAT(sent[0].messages, ElementsAre("Ack:41"));
}

// Without keys nothing authenticates a packet, so the core answers only
// addresses it knows, or that announce themselves in the same datagram
// (here after the Ping, which is handled first).
TEST(OnDatagram, PlaintextAnswersAStrangerOnlyWhenItAnnouncesItself) {
  Core core = quiet_core(false);
  // A Ping alone from an address the core does not know gets no answer, because the core is
  // unkeyed.
  deliver(core, peer_datagram(core, {ping_to("node-a", 1, "stranger", STRANGER)}));
  EXPECT_THAT(take_datagrams(core), IsEmpty());

  // The same stranger with its Alive after the Ping gets the Ack; the Alive comes later in the
  // payload yet decides the answer.
  deliver(core, peer_datagram(core, {ping_to("node-a", 2, "stranger", STRANGER),
                                     proto::Alive{record_of("stranger", STRANGER)}}));
  const auto sent = take_datagrams(core);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, STRANGER);
  EXPECT_EQ(sent[0].messages.front(), "Ack:2");
  EXPECT_TRUE(core.alive_addresses.empty());
}

// A probe's answers: an Ack for the running probe marks it acked even after
// the indirect phase began; a Nack is counted; any other seq is ignored.
TEST(OnDatagram, AcksAndNacksOfTheRunningProbe) {
  Core core = quiet_core();
  add_member(core, "t", 2);
  // A running probe set up by hand, already in its indirect phase, so only the seq of an answer
  // decides whether it counts.
  core.probe.phase = ProbePhase::Probing;
  core.probe.target = "t";
  core.probe.seq = 5;
  core.probe.indirect_sent = true;

  // Only the Nack under seq 5 is counted; the Nack for 6 and the Ack for 4 leave the probe
  // untouched.
  deliver(core, peer_datagram(core, {proto::Nack{.seq = 5}, proto::Nack{.seq = 6}, proto::Ack{.seq = 4}}));
  EXPECT_EQ(core.probe.received_nacks, 1u);
  EXPECT_FALSE(core.probe.acked);
  deliver(core, peer_datagram(core, {proto::Ack{.seq = 5}}));
  EXPECT_TRUE(core.probe.acked);
  EXPECT_THAT(take_datagrams(core), IsEmpty());
}

// Relaying a probe for a requester: a Ping under a seq of our own, the Ack
// forwarded under the requester's seq, and the Nack window.
TEST(OnDatagram, RelaysAnIndirectPing) {
  struct Case {
    const char* name;
    std::uint64_t probe_timeout_ms;
    bool want_nack;
    std::uint64_t nack_after_ms;
  };
  // The expected Nack times are given as plain offsets from NOW; `expires` is always NOW plus the
  // probe timeout.
  const Case cases[] = {
      {"half the interval", 500, true, 400},
      {"a short remainder", 800, true, 160},
      {"no Nack asked", 500, false, 0},
  };
  const SocketAddress requester = SocketAddress::v4({10, 0, 1, 3}, 7946);
  const SocketAddress target = SocketAddress::v4({10, 0, 1, 2}, 7946);
  for (const Case& c : cases) {
    CoreConfig config = testing::lan_config();
    config.probe_timeout = Duration::from_millis(c.probe_timeout_ms);
    Core core = testing::test_core(std::move(config));
    clear_outputs(core);
    // The relayed Ping takes the next seq, 31, which is also the key of the relay record.
    core.probe_seq = 30;
    deliver(core, peer_datagram(core, {proto::IndirectPing{.seq = 77, .target = "t", .target_address = target,
                                                           .requester_address = requester,
                                                           .want_nack = c.want_nack}}));
    auto sent = take_datagrams(core);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].to, target) << c.name;
    EXPECT_EQ(sent[0].messages.front(), "Ping:t") << c.name;
    ASSERT_EQ(core.nack_relays.size(), 1u) << c.name;
    const NackRelay& relay = core.nack_relays.at(31);
    EXPECT_EQ(relay.waiting, c.want_nack) << c.name;
    if (c.want_nack) {
      EXPECT_EQ(relay.nack_due, NOW + c.nack_after_ms * NANOS_PER_MILLI) << c.name;
    }
    EXPECT_EQ(relay.expires, NOW + c.probe_timeout_ms * NANOS_PER_MILLI) << c.name;
    EXPECT_EQ(relay.requester, requester) << c.name;

    // The owed Nack first, then the Ack, which is still forwarded.
    send_owed_nacks(core, NOW + c.probe_timeout_ms * NANOS_PER_MILLI - 1);
    sent = take_datagrams(core);
    ASSERT_EQ(sent.size(), c.want_nack ? 1u : 0u) << c.name;
    if (c.want_nack) {
      EXPECT_EQ(sent[0].to, requester) << c.name;
      EXPECT_THAT(sent[0].messages, ElementsAre("Nack:77")) << c.name;
    }
    // The Ack under our own seq 31 goes back to the requester as "Ack:77", and the relay record is
    // removed.
    deliver(core, peer_datagram(core, {proto::Ack{.seq = 31}}));
    sent = take_datagrams(core);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].to, requester) << c.name;
    EXPECT_EQ(sent[0].messages.front(), "Ack:77") << c.name;
    EXPECT_TRUE(core.nack_relays.empty()) << c.name;
  }
}

TEST(OnDatagram, AnIndirectPingForAMemberThatLeftIsAnsweredWithItsOwnDead) {
  Core core = quiet_core();
  // The member is in the Left state, so the requester gets that member's Dead at once; probe_seq
  // staying 0 shows no Ping was sent.
  add_member(core, "gone", 2, MemberState::Left, NOW - 1);
  const SocketAddress requester = SocketAddress::v4({10, 0, 1, 3}, 7946);
  deliver(core, peer_datagram(core, {proto::IndirectPing{.seq = 9, .target = "gone",
                                                         .target_address = SocketAddress::v4({10, 0, 1, 2}, 7946),
                                                         .requester_address = requester, .want_nack = true}}));
  const auto sent = take_datagrams(core);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, requester);
  EXPECT_EQ(sent[0].messages.front(), "Dead:gone");
  EXPECT_TRUE(core.nack_relays.empty());
  EXPECT_EQ(core.probe_seq, 0u);
}

// One budget of new members for the whole datagram; a push-pull state is
// taken only from streams.
TEST(OnDatagram, MembershipMessages) {
  CoreConfig config = testing::lan_config();
  // A budget of 2: m1 and m2 join, m3 is refused and counted once. The push-pull entry adds
  // nothing, so the table holds exactly 2 members. The Suspect matches m1's incarnation and turns
  // it Suspect.
  config.max_new_members_per_packet = 2;
  Core core = testing::test_core(std::move(config));
  clear_outputs(core);
  const proto::PushPullEntry entry{record_of("via-state", SocketAddress::v4({10, 0, 1, 9}, 7946)),
                                   MemberState::Alive};
  deliver(core, peer_datagram(core, {proto::Alive{record_of("m1", SocketAddress::v4({10, 0, 1, 1}, 7946))},
                                     proto::Alive{record_of("m2", SocketAddress::v4({10, 0, 1, 2}, 7946))},
                                     proto::Alive{record_of("m3", SocketAddress::v4({10, 0, 1, 3}, 7946))},
                                     proto::PushPullState{.join = false, .entries = std::span(&entry, 1)},
                                     proto::Suspect{.incarnation = 1, .member = "m1", .accuser = "x", .epoch = 99}}));
  EXPECT_EQ(core.table.members.size(), 2u);
  EXPECT_EQ(core.stats.members_refused, 1u);
  EXPECT_EQ(core.table.members.at("m1").state, MemberState::Suspect);
  EXPECT_THAT(testing::notice_kinds(core), ElementsAre("Joined", "Joined", "Suspect"));
}

// A user message from a member announced later in the same datagram is
// delivered: user messages wait for every membership message.
TEST(OnDatagram, UserMessagesFollowTheMembershipMessages) {
  Core core = quiet_core();
  const proto::ByteBuffer data{'h', 'i'};
  // The UserSend comes first in the payload, before the Alive that announces its sender, yet is
  // delivered after the Joined notice.
  deliver(core, peer_datagram(core, {proto::UserSend{.to = "node-a", .to_epoch = 0, .from = "sender",
                                                     .from_epoch = 99, .data = data},
                                     proto::Alive{record_of("sender", SocketAddress::v4({10, 0, 1, 5}, 7946))}}));
  EXPECT_THAT(testing::notice_kinds(core), ElementsAre("Joined", "UserMessage"));
  EXPECT_EQ(core.stats.user_messages_received, 1u);
}

}  // namespace
}  // namespace quorvel::core
