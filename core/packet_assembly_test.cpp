/*
 * Tests send_packet and may_send_to on a test core that knows one member, "peer". The tests cover
 * which queued entries ride along with the primaries and in what order, and how and when entries
 * are counted and pruned at the retransmit limit. They also cover what a dead target or a refused
 * seal changes, and which addresses plaintext mode allows. Sent datagrams are read back through
 * take_datagrams as lists of "Kind:name" texts, and transmits_of gives -1 for an entry that has
 * left its queue.
 */
#include "core/packet_assembly.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/broadcast_queue.h"
#include "core/core.h"
#include "core/testing/core_testing.h"
#include "core/testing/gossip_testing.h"
#include "core/user_broadcast_queue.h"
#include "proto/message_codec.h"

namespace quorvel::core {
namespace {

using testing::add_member;
using testing::suspect_update;
using testing::take_datagrams;
using testing::transmits_of;
using Texts = std::vector<std::string>;

// The retransmit limit used where pruning is not under test; the sends using it here stay below
// four tells.
constexpr std::uint32_t LIMIT = 4;
const std::string NO_DATA;

// A UserSend to "peer" whose framed size is exactly `size`, its data in
// `data`.
proto::WireMessage user_send_of_size(std::size_t size, proto::ByteBuffer& data) {
  // Grows the data one byte at a time from empty until the framed size reaches `size`. If one more
  // byte jumps past `size`, no UserSend of that size exists, and the test fails instead of going
  // on with a larger message.
  data.clear();
  proto::UserSend send{.to = "peer", .to_epoch = 0, .from = "node-a", .from_epoch = 0, .data = data};
  while (proto::framed_size(send) < size) {
    data.push_back(0x5A);
    send.data = data;
  }
  if (proto::framed_size(send) != size) ADD_FAILURE() << "no UserSend has framed size " << size;
  return send;
}

// Origin "o" makes each broadcast read as "UserBroadcast:o#<seq>"; with no data it is exactly the
// smallest user broadcast, as the first test asserts.
proto::UserBroadcast broadcast(std::uint64_t seq, const std::string& data = NO_DATA) {
  return proto::UserBroadcast{.origin = "o", .origin_epoch = 0, .seq = seq, .data = proto::as_bytes(data)};
}

// Reads the transmit count from the queue key of the broadcast with sequence `seq`; -1 once it has
// left the queue, as transmits_of does for membership entries.
long user_transmits(const Core& core, std::uint64_t seq) {
  for (const auto& [key, entry] : core.user_queue.entries) {
    if (entry.message.seq == seq) return key.transmits;
  }
  return -1;
}

// `room` is the byte budget for one datagram's messages, which the tests split between a primary
// and the piggybacked entries.
struct Fixture {
  Core core = testing::test_core();
  SocketAddress peer = add_member(core, "peer", 2).address;
  std::size_t room = datagram_room(core.wire);
};

TEST(SendPacket, FillsTheFreeRoomDownToTheSmallestMessageOfEachQueue) {
  struct Case {
    const char* name;
    std::size_t free;  // what the primary leaves
    bool suspect;      // a Suspect of framed size 10 is queued
    Texts piggybacked;
  };
  // Besides, our own Alive (larger than any free room here) and a user
  // broadcast of framed size 21 are always queued.
  const Case cases[] = {
      {"9 bytes take no membership entry", 9, true, {}},
      {"10 bytes take the smallest membership entry", 10, true, {"Suspect:x"}},
      {"20 bytes take no user entry", 20, false, {}},
      {"21 bytes take the smallest user entry", 21, false, {"UserBroadcast:o#1"}},
      {"30 bytes leave too little beside the Suspect", 30, true, {"Suspect:x"}},
      {"31 bytes take both", 31, true, {"Suspect:x", "UserBroadcast:o#1"}},
  };
  // The cases rest on these two sizes. The Suspect is taken first, so 30 free bytes leave 20 for
  // the 21-byte broadcast and it stays, while 31 leave exactly 21.
  ASSERT_EQ(proto::framed_size(update_to_message(suspect_update("x"))), SMALLEST_MEMBERSHIP_MESSAGE);
  ASSERT_EQ(proto::framed_size(broadcast(1)), SMALLEST_USER_BROADCAST_MESSAGE);
  for (const Case& c : cases) {
    Fixture f;
    if (c.suspect) queue_membership_update(f.core, suspect_update("x"), false);
    queue_user_broadcast(f.core, broadcast(1));
    proto::ByteBuffer data;
    // The primary fills the room but `c.free` bytes, so the free room send_packet computes is
    // exactly `c.free`.
    const proto::WireMessage primary = user_send_of_size(f.room - c.free, data);

    ASSERT_TRUE(send_packet(f.core, f.peer, true, {&primary, 1}, true, LIMIT)) << c.name;
    const auto sent = take_datagrams(f.core);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    Texts expected{"UserSend:peer"};
    expected.insert(expected.end(), c.piggybacked.begin(), c.piggybacked.end());
    EXPECT_EQ(sent[0].messages, expected) << c.name;
  }
}

TEST(SendPacket, CarriesPrimariesThenUpdatesThenBroadcastsInQueueOrderAndCountsEachOnce) {
  Fixture f;
  queue_membership_update(f.core, suspect_update("x"), false);
  queue_membership_update(f.core, suspect_update("z"), false);
  queue_user_broadcast(f.core, broadcast(1));
  queue_user_broadcast(f.core, broadcast(2));
  const proto::WireMessage ack = proto::Ack{7};

  ASSERT_TRUE(send_packet(f.core, f.peer, true, {&ack, 1}, true, LIMIT));
  const auto sent = take_datagrams(f.core);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, f.peer);
  // Within each queue, entries of equal count come out in key order. Here the later-queued z comes
  // before x and o#2 before o#1, and our own Alive, queued by test_core, comes after both
  // Suspects.
  EXPECT_EQ(sent[0].messages,
            (Texts{"Ack:7", "Suspect:z", "Suspect:x", "Alive:node-a", "UserBroadcast:o#2", "UserBroadcast:o#1"}));
  for (const char* name : {"x", "z", "node-a"}) EXPECT_EQ(transmits_of(f.core, name), 1) << name;
  EXPECT_EQ(user_transmits(f.core, 1), 1);
  EXPECT_EQ(user_transmits(f.core, 2), 1);
}

TEST(SendPacket, WithoutPiggybackSendsThePrimariesAloneAndCountsNothing) {
  Fixture f;
  queue_user_broadcast(f.core, broadcast(1));
  const proto::WireMessage ack = proto::Ack{7};
  // Without piggyback the limit is never read, so 0 is passed, and neither the queued broadcast
  // nor our Alive is counted.
  ASSERT_TRUE(send_packet(f.core, f.peer, true, {&ack, 1}, false, 0));
  EXPECT_EQ(take_datagrams(f.core)[0].messages, Texts{"Ack:7"});
  EXPECT_EQ(transmits_of(f.core, "node-a"), 0);
  EXPECT_EQ(user_transmits(f.core, 1), 0);

  // Nothing at all to send.
  EXPECT_FALSE(send_packet(f.core, f.peer, true, {}, false, 0));
  // The false just above comes from the seal refusing an empty packet, since only piggyback has an
  // early return. Emptying both queues, our Alive included, leaves piggyback nothing to take, so
  // this call returns before drawing a nonce.
  f.core.membership_queue = {};
  f.core.user_queue = {};
  EXPECT_FALSE(send_packet(f.core, f.peer, true, {}, true, LIMIT));
  EXPECT_TRUE(f.core.transmit_queue.empty());
}

TEST(SendPacket, AnEntryLeavesAfterTheLimitOfPacketsAndAtOnceWhenTheLimitDrops) {
  Fixture f;
  queue_user_broadcast(f.core, broadcast(1));
  // With no primaries each packet carries our Alive and broadcast 1; both reach three tells on the
  // third packet, and the prune at limit 3 removes them.
  for (int packet = 1; packet <= 2; ++packet) ASSERT_TRUE(send_packet(f.core, f.peer, true, {}, true, 3));
  EXPECT_EQ(transmits_of(f.core, "node-a"), 2);
  EXPECT_EQ(user_transmits(f.core, 1), 2);
  ASSERT_TRUE(send_packet(f.core, f.peer, true, {}, true, 3));
  EXPECT_EQ(transmits_of(f.core, "node-a"), -1);
  EXPECT_TRUE(f.core.membership_queue.entries.empty());
  EXPECT_TRUE(f.core.user_queue.entries.empty());

  // Told 5 times under a limit of 8; the live count then drops and the limit
  // with it, to 4. The next sealed piggyback packet prunes the entry even
  // though a large primary leaves it no room, while a fresh entry stays.
  queue_membership_update(f.core, suspect_update("x"), false);
  // Five tells under limit 8 keep x queued.
  for (int packet = 0; packet < 5; ++packet) ASSERT_TRUE(send_packet(f.core, f.peer, true, {}, true, 8));
  queue_membership_update(f.core, suspect_update("fresh"), false);
  proto::ByteBuffer data;
  // A primary of exactly the room leaves no free byte, so nothing is taken. The prune at the
  // lowered limit of 4 still runs: it removes x at 5 tells and keeps fresh at 0.
  const proto::WireMessage primary = user_send_of_size(f.room, data);
  ASSERT_TRUE(send_packet(f.core, f.peer, true, {&primary, 1}, true, 4));
  EXPECT_EQ(transmits_of(f.core, "x"), -1);
  EXPECT_EQ(transmits_of(f.core, "fresh"), 0);
}

TEST(SendPacket, ToADeadMemberCarriesNoBroadcastsAndDoesNotCountOurDeparture) {
  Fixture f;
  const SocketAddress dead = add_member(f.core, "gone", 3, MemberState::Dead).address;
  // Our leave replaces our own Alive.
  queue_membership_update(f.core, MembershipUpdate{MembershipUpdate::Dead{"node-a", "node-a", 0, 0}}, true);
  queue_membership_update(f.core, suspect_update("x"), false);
  queue_user_broadcast(f.core, broadcast(1));

  // With to_live false the broadcast is not taken. x is counted and pruned at limit 1, while our
  // Dead rides along at 0 tells and survives the prune.
  ASSERT_TRUE(send_packet(f.core, dead, false, {}, true, 1));
  EXPECT_EQ(take_datagrams(f.core)[0].messages, (Texts{"Suspect:x", "Dead:node-a"}));
  EXPECT_EQ(transmits_of(f.core, "x"), -1) << "counted, and gone at the limit of 1";
  EXPECT_EQ(transmits_of(f.core, "node-a"), 0) << "our departure waits for a live member";
  EXPECT_EQ(user_transmits(f.core, 1), 0);

  // Sent to the live peer, our Dead counts for the first time and stays under limit 2, and the
  // broadcast now rides along.
  ASSERT_TRUE(send_packet(f.core, f.peer, true, {}, true, 2));
  EXPECT_EQ(take_datagrams(f.core)[0].messages, (Texts{"Dead:node-a", "UserBroadcast:o#1"}));
  EXPECT_EQ(transmits_of(f.core, "node-a"), 1);
  EXPECT_EQ(user_transmits(f.core, 1), 1);
}

TEST(SendPacket, ARefusedSealSendsAndCountsNothing) {
  Fixture f;
  queue_membership_update(f.core, suspect_update("x"), false);
  for (int packet = 0; packet < 2; ++packet) ASSERT_TRUE(send_packet(f.core, f.peer, true, {}, true, 8));
  take_datagrams(f.core);
  ASSERT_EQ(transmits_of(f.core, "x"), 2);

  // An Alive the codec refuses to seal (an empty version range) rides in
  // the same packet as the Suspect.
  MembershipUpdate::Alive unsealable;
  unsealable.name = "bad";
  unsealable.address = SocketAddress::v4({10, 0, 0, 9}, 7946);
  unsealable.version_min = 0;
  queue_membership_update(f.core, MembershipUpdate{unsealable}, false);
  // Had this sealed, x would reach 3 tells and be pruned at limit 2; the refused seal returns
  // before any counting or pruning.
  EXPECT_FALSE(send_packet(f.core, f.peer, true, {}, true, 2));
  // Primaries alone too large for a datagram (the room keeps two bytes for
  // the message count, of which one message needs one).
  proto::ByteBuffer data;
  const proto::WireMessage oversized = user_send_of_size(f.room + 2, data);
  EXPECT_FALSE(send_packet(f.core, f.peer, true, {&oversized, 1}, false, 0));
  // With piggyback on, the oversized primary leaves no free room, so nothing is taken. The call
  // still reaches the seal because a primary is present, and the seal refuses.
  EXPECT_FALSE(send_packet(f.core, f.peer, true, {&oversized, 1}, true, 2));

  EXPECT_TRUE(f.core.transmit_queue.empty());
  EXPECT_EQ(transmits_of(f.core, "bad"), 0);
  EXPECT_EQ(transmits_of(f.core, "x"), 2) << "neither counted nor pruned at the limit of 2";
}

TEST(MaySendTo, InPlaintextOnlyAddressesOfMembersOrOfTheAlivesBeingHandled) {
  struct Case {
    const char* name;
    bool keyed;
    SocketAddress address;
    bool allowed;
  };
  // Address equality takes in port, flow information and scope besides the host, as the cases
  // below show.
  const SocketAddress member = SocketAddress::v4({10, 0, 1, 2}, 7946);
  const std::array<std::uint8_t, 16> announced_ip{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  const SocketAddress announced = SocketAddress::v6(announced_ip, 7946);
  const std::array<std::uint8_t, 16> link_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const SocketAddress scoped_member = SocketAddress::v6(link_local, 7946, 0, 2);
  const Case cases[] = {
      {"a member's address", false, member, true},
      {"an address announced by an Alive being handled", false, announced, true},
      {"an unknown address", false, SocketAddress::v4({10, 0, 1, 3}, 7946), false},
      {"a member's host on another port", false, SocketAddress::v4({10, 0, 1, 2}, 7947), false},
      {"a member's address with its scope", false, scoped_member, true},
      {"a member's address in another scope", false, SocketAddress::v6(link_local, 7946, 0, 3), false},
      {"a member's address without its scope", false, SocketAddress::v6(link_local, 7946), false},
      {"a member's address with other flow information", false, SocketAddress::v6(link_local, 7946, 1, 2), false},
      {"an announced address with a scope", false, SocketAddress::v6(announced_ip, 7946, 0, 2), false},
      {"an announced address with flow information", false, SocketAddress::v6(announced_ip, 7946, 1, 0), false},
      {"with a keyring, any address", true, SocketAddress::v4({192, 0, 2, 1}, 9), true},
  };
  for (const Case& c : cases) {
    // Each case builds its own core, so the transmit count of our Alive starts at 0; `keyed` gives
    // the core a keyring, which lifts the address rule.
    Core core = testing::test_core(testing::lan_config(c.keyed));
    add_member(core, "peer", 2);
    Member scoped;
    scoped.name = "scoped-peer";
    scoped.address = scoped_member;
    insert_member(core.table, std::move(scoped), 0);
    // Adds `announced` to the addresses announced by an Alive of the datagram being handled.
    core.alive_addresses.push_back(announced);
    EXPECT_EQ(may_send_to(core, c.address), c.allowed) << c.name;

    const proto::WireMessage ack = proto::Ack{1};
    // send_packet follows the same rule. An allowed address gets one datagram carrying our Alive,
    // counted once; a refused one queues and counts nothing.
    EXPECT_EQ(send_packet(core, c.address, true, {&ack, 1}, true, LIMIT), c.allowed) << c.name;
    EXPECT_EQ(core.transmit_queue.size(), c.allowed ? 1u : 0u) << c.name;
    EXPECT_EQ(transmits_of(core, "node-a"), c.allowed ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::core
