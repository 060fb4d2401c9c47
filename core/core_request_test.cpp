// Requests and their replies, one core at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/core_request.h"
#include "core/keyring_request.h"
#include "core/testing/core_testing.h"
#include "core/testing/gossip_testing.h"
#include "core/testing/notice_testing.h"

namespace quorvel::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One fixed time for every request, so each script's outcome depends only on the order of its
// steps.
constexpr std::uint64_t NOW = 5'000'000'000;
// Must equal the epoch add_member gives b: the script expects a send with B_EPOCH to be Done and
// one with B_EPOCH + 1 to be refused.
constexpr std::uint64_t B_EPOCH = 1'700'000'000'000;

// Builds a keyring request around a key of the given fill and keeps only the request, dropping the
// verb and key id that keyring_request also returns.
CoreRequest key_request(KeyringOperation operation, std::uint8_t fill) {
  return keyring_request(operation, test_key(fill)).request;
}

// Only the payload's size matters here, so it is filled with 'x'. An epoch of 0 asks for whichever
// life of the name is current.
CoreRequest send(std::string to, std::uint64_t epoch, std::size_t size) {
  return CoreRequest{CoreRequest::Send{std::move(to), epoch, proto::ByteBuffer(size, 'x')}};
}

// Broadcast and meta payloads likewise carry only a size; the meta bytes are zeros.
CoreRequest broadcast(std::size_t size) { return CoreRequest{CoreRequest::Broadcast{proto::ByteBuffer(size, 'b')}}; }

CoreRequest set_meta(std::size_t size) { return CoreRequest{CoreRequest::SetMeta{proto::ByteBuffer(size, 0)}}; }

CoreRequest join(std::vector<SocketAddress> addresses) { return CoreRequest{CoreRequest::Join{std::move(addresses)}}; }

CoreRequest leave() { return CoreRequest{CoreRequest::Leave{}}; }

// One request of a script run in order on one core, with its reply.
struct Step {
  const char* what;
  // Takes the core so a step can build its request from current state, as the self-join step does
  // with the local address.
  std::function<CoreRequest(const Core&)> request;
  // The reply text expected after the id, such as "Done" or "Refused 4".
  const char* reply;
};

// Runs the steps in order; ids count from 0 whatever the outcome.
void run_script(Core& core, std::span<const Step> steps) {
  // Every on_command call takes the next id whether it is served or refused, so the step at index
  // i expects id i.
  std::uint64_t expected_id = 0;
  for (const Step& step : steps) {
    // Cleared before each step so replies() sees only this step's notice; a reply left over from
    // an earlier step would fail the one-element match.
    core.notice_queue.clear();
    const std::uint64_t id = on_command(core, NOW, step.request(core));
    EXPECT_EQ(id, expected_id++) << step.what;
    // Exactly one reply, made of the id, a space and the reply text, e.g. "3 Refused 0" for the
    // fourth step.
    EXPECT_THAT(replies(core), ElementsAre(std::to_string(id) + " " + step.reply)) << step.what;
  }
}

// b is Alive with a known epoch, u Alive with none yet, d Dead.
Core core_with_members(bool keyed) {
  Core core = test_core(lan_config(keyed));
  add_member(core, "b", 2);
  add_member(core, "u", 3);
  // An epoch of 0 stands for none known yet. That is why the script's send to u with epoch 42 is
  // still Done.
  core.table.members.at("u").epoch = 0;
  add_member(core, "d", 4, MemberState::Dead);
  // Drops the notices and transmits made during setup, so the first step sees only its own reply.
  clear_outputs(core);
  return core;
}

TEST(OnCommand, KeyedScriptGivesEachRequestItsReply) {
  const auto meta_limit = lan_config().max_meta_bytes;
  const auto message_limit = lan_config().max_user_message;
  const auto broadcast_limit = lan_config().max_user_broadcast;
  // The order matters. Using 0x22 is refused before 0x22 is installed. Removing 0x11 is refused
  // with code 6 while it is the only key, and with code 5 once 0x22 is installed but never used.
  // Removing 0x33, which was never installed, is Done. Sends to ourselves, to a dead member, to an
  // unknown name and to another life all share code 8.
  const Step steps[] = {
      {"join nobody", [](const Core&) { return join({}); }, "Count 0"},
      {"join only ourselves, twice",
       [](const Core& c) { return join({c.local.address, c.local.address}); }, "Count 0"},
      {"meta at the limit", [&](const Core&) { return set_meta(meta_limit); }, "Done"},
      {"meta one byte over", [&](const Core&) { return set_meta(meta_limit + 1); }, "Refused 0"},
      {"use an unknown key", [](const Core&) { return key_request(KeyringOperation::Use, 0x22); }, "Refused 4"},
      {"remove the only key", [](const Core&) { return key_request(KeyringOperation::Remove, 0x11); }, "Refused 6"},
      {"install a second key", [](const Core&) { return key_request(KeyringOperation::Install, 0x22); }, "Done"},
      {"install it again", [](const Core&) { return key_request(KeyringOperation::Install, 0x22); }, "Done"},
      {"remove the key in use", [](const Core&) { return key_request(KeyringOperation::Remove, 0x11); }, "Refused 5"},
      {"remove a key never installed", [](const Core&) { return key_request(KeyringOperation::Remove, 0x33); }, "Done"},
      {"send to ourselves", [](const Core&) { return send("node-a", 0, 4); }, "Refused 8"},
      {"send to a dead member", [](const Core&) { return send("d", 0, 4); }, "Refused 8"},
      {"send to an unknown name", [](const Core&) { return send("zz", 0, 4); }, "Refused 8"},
      {"send to another life", [](const Core&) { return send("b", B_EPOCH + 1, 4); }, "Refused 8"},
      {"send to the known life", [](const Core&) { return send("b", B_EPOCH, 4); }, "Done"},
      {"send to whichever life", [](const Core&) { return send("b", 0, 4); }, "Done"},
      {"send to a member whose epoch is unknown", [](const Core&) { return send("u", 42, 4); }, "Done"},
      {"send one byte over", [&](const Core&) { return send("b", 0, message_limit + 1); }, "Refused 7"},
      {"broadcast one byte over", [&](const Core&) { return broadcast(broadcast_limit + 1); }, "Refused 7"},
      {"broadcast", [](const Core&) { return broadcast(3); }, "Done"},
      {"broadcast again", [](const Core&) { return broadcast(3); }, "Done"},
  };
  // The core is keyed so that key requests are served; on a plaintext core they are all refused,
  // as the next test shows.
  Core core = core_with_members(true);
  run_script(core, steps);

  // One accepted meta change moves the incarnation from 0 to 1; the refused oversize meta leaves
  // it alone.
  EXPECT_EQ(core.local.incarnation, 1u);
  EXPECT_EQ(core.local.meta.size(), meta_limit);
  // The accepted meta is held both by the local member and by the identity.
  EXPECT_EQ(core.identity.meta, core.local.meta);
  // The keys are 0x11 and 0x22: the repeat install of 0x22 and the removal of 0x33 both reply Done
  // without changing the count.
  EXPECT_EQ(core.wire.keyring->keys.size(), 2u);
  // One oversize send plus one oversize broadcast.
  EXPECT_EQ(core.stats.user_messages_too_large, 2u);
  EXPECT_EQ(core.stats.user_messages_sent, 5u);  // three sends, two broadcasts
  // The counter starts at 1 and each accepted broadcast takes one, so two broadcasts leave it at
  // 3; a refused broadcast takes none.
  EXPECT_EQ(core.next_broadcast_seq, 3u);
  std::vector<std::uint64_t> seqs;
  for (const auto& [key, entry] : core.user_queue.entries) seqs.push_back(entry.message.seq);
  // Only the two broadcasts sit in the user queue, with seqs 1 and 2. Their identical payloads are
  // not merged, and the sends leave no entry there.
  EXPECT_THAT(seqs, ::testing::UnorderedElementsAre(1u, 2u));
}

TEST(OnCommand, AfterALeaveOnlyKeyRequestsAndLeaveAreServed) {
  // Key requests still reply Done after the leave, while join, set meta, send and broadcast all
  // share one refusal code.
  const Step keyed[] = {
      {"leave with nobody live", [](const Core&) { return leave(); }, "Done"},
      {"leave again", [](const Core&) { return leave(); }, "Done"},
      {"join", [](const Core&) { return join({SocketAddress::v4({10, 0, 1, 2}, 7946)}); }, "Refused 2"},
      {"set meta", [](const Core&) { return set_meta(1); }, "Refused 2"},
      {"send", [](const Core&) { return send("b", 0, 1); }, "Refused 2"},
      {"broadcast", [](const Core&) { return broadcast(1); }, "Refused 2"},
      {"install", [](const Core&) { return key_request(KeyringOperation::Install, 0x22); }, "Done"},
      {"use", [](const Core&) { return key_request(KeyringOperation::Use, 0x22); }, "Done"},
  };
  Core core = test_core();
  // With no live members the leave is done at once, and a second leave is also Done rather than
  // refused.
  run_script(core, keyed);
  EXPECT_EQ(core.local.state, MemberState::Left);
  // The refused broadcast took no sequence number.
  EXPECT_EQ(core.next_broadcast_seq, 1u);

  // On a core without keys, every key request is refused with one code, before and after a leave,
  // while the leave itself is Done.
  const Step plaintext[] = {
      {"install", [](const Core&) { return key_request(KeyringOperation::Install, 0x22); }, "Refused 3"},
      {"use", [](const Core&) { return key_request(KeyringOperation::Use, 0x22); }, "Refused 3"},
      {"remove", [](const Core&) { return key_request(KeyringOperation::Remove, 0x22); }, "Refused 3"},
      {"leave", [](const Core&) { return leave(); }, "Done"},
      {"remove after the leave", [](const Core&) { return key_request(KeyringOperation::Remove, 0x22); },
       "Refused 3"},
  };
  Core plain = test_core(lan_config(false));
  run_script(plain, plaintext);
}

TEST(OnCommand, AJoinTriesEachDistinctAddressOnceInOrder) {
  Core core = test_core();
  clear_outputs(core);
  const SocketAddress b = SocketAddress::v4({10, 0, 1, 2}, 7946);
  const SocketAddress c = SocketAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 7946);
  // b and c each appear twice and our own address once. The join keeps the first copy of each
  // other address, in the order given.
  const std::uint64_t id = on_command(core, NOW, join({b, core.local.address, b, c, c}));

  // No reply yet: a join with targets answers only once its targets are settled, and meanwhile it
  // is held in pending_joins under its id.
  EXPECT_THAT(replies(core), IsEmpty());
  ASSERT_EQ(core.pending_joins.size(), 1u);
  const PendingJoin& pending = core.pending_joins.at(id);
  ASSERT_EQ(pending.targets.size(), 2u);
  EXPECT_EQ(pending.targets[0].address, b);
  EXPECT_EQ(pending.targets[1].address, c);

  std::vector<std::string> transmits;
  for (const Transmit& transmit : core.transmit_queue) {
    if (const auto* open = std::get_if<Transmit::OpenStream>(&transmit.value)) {
      transmits.push_back("open " + std::to_string(open->id) + " to " + open->to.to_string());
    } else if (const auto* frame = std::get_if<Transmit::StreamFrame>(&transmit.value)) {
      transmits.push_back("frame " + std::to_string(frame->id));
    }
  }
  // Each target's stream is opened and sent its first frame before the next target's stream;
  // stream ids count from 0.
  EXPECT_THAT(transmits, ElementsAre("open 0 to 10.0.1.2:7946", "frame 0", "open 1 to [fd00::3]:7946", "frame 1"));
}

TEST(OnCommand, AJoinTellsAddressesApartByScopeAndFlowAndConnectsWithThem) {
  const std::array<std::uint8_t, 16> own_ip{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::array<std::uint8_t, 16> peer_ip{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  CoreIdentity identity = test_identity();
  // Our own address carries 2 as its fourth argument, the scope.
  identity.address = SocketAddress::v6(own_ip, 7946, 0, 2);
  auto built = new_core(lan_config(), identity, NOW, 42, TEST_RANDOM);
  ASSERT_TRUE(built.has_value());
  Core& core = *built;
  clear_outputs(core);

  // Our own address as the wire would carry it (scope 0) is not ours.
  const SocketAddress own_unscoped = SocketAddress::v6(own_ip, 7946);
  const SocketAddress peer_scoped = SocketAddress::v6(peer_ip, 7946, 0, 2);
  // Differs from peer_scoped only in the fourth argument, 3 instead of 2.
  const SocketAddress peer_other_scope = SocketAddress::v6(peer_ip, 7946, 0, 3);
  // Differs from peer_scoped only in the third argument, 9 instead of 0.
  const SocketAddress peer_flowing = SocketAddress::v6(peer_ip, 7946, 9, 2);
  // Both copies of our exact address are dropped and the repeated peer_scoped is kept once; every
  // other variant counts as its own target.
  const std::uint64_t id = on_command(
      core, NOW,
      join({identity.address, own_unscoped, peer_scoped, peer_other_scope, peer_flowing, peer_scoped, identity.address}));

  ASSERT_EQ(core.pending_joins.size(), 1u);
  std::vector<SocketAddress> targets;
  for (const auto& target : core.pending_joins.at(id).targets) targets.push_back(target.address);
  EXPECT_THAT(targets, ElementsAre(own_unscoped, peer_scoped, peer_other_scope, peer_flowing));

  std::vector<SocketAddress> opened;
  for (const Transmit& transmit : core.transmit_queue) {
    if (const auto* open = std::get_if<Transmit::OpenStream>(&transmit.value)) opened.push_back(open->to);
  }
  EXPECT_THAT(opened, ElementsAreArray(targets)) << "each stream opens to the address with its scope and flow";
}

TEST(OnCommand, ALeaveRefusesPendingJoinsInOrderBeforeItsOwnReply) {
  Core core = test_core();
  clear_outputs(core);
  const SocketAddress b = SocketAddress::v4({10, 0, 1, 2}, 7946);
  const SocketAddress c = SocketAddress::v4({10, 0, 1, 3}, 7946);
  // Two joins stay pending. The leave then refuses them in id order, 0 and then 1, before it
  // replies Done for itself as 2.
  on_command(core, NOW, join({b}));
  on_command(core, NOW, join({c}));
  on_command(core, NOW, leave());
  EXPECT_THAT(replies(core), ElementsAre("0 Refused 2", "1 Refused 2", "2 Done"));
  EXPECT_TRUE(core.pending_joins.empty());
  // With no live members the leave does not stay pending.
  EXPECT_FALSE(core.pending_leave);
}

TEST(OnCommand, ALeaveWithLiveMembersWaitsForItsDeparture) {
  Core core = core_with_members(true);
  // b and u are live, so the leave is not done at once, and its id is kept in pending_leave.
  const std::uint64_t id = on_command(core, NOW, leave());
  EXPECT_THAT(replies(core), IsEmpty());
  EXPECT_EQ(core.pending_leave, id);
  // Our departure is queued as a Dead for our own name. The two transmits counted below go to b
  // and u; d is Dead and gets none.
  const auto* dead = queued<MembershipUpdate::Dead>(core, "node-a");
  ASSERT_NE(dead, nullptr);
  EXPECT_EQ(dead->accuser, "node-a");
  // The leave's own gossip round told it to the live members.
  EXPECT_EQ(transmits_of(core, "node-a"), 2);

  core.notice_queue.clear();
  EXPECT_THAT(replies(core), IsEmpty());
  // A second leave while the first waits replies Done at once under its own id 1, and
  // pending_leave stays on the first.
  on_command(core, NOW, leave());
  EXPECT_THAT(replies(core), ElementsAre("1 Done"));
  EXPECT_EQ(core.pending_leave, id);
}

TEST(KeyringRequest, CarriesTheKeyWithItsVerbAndId) {
  struct Case {
    KeyringOperation operation;
    std::size_t variant;
    const char* verb;
  };
  // Indexes 3, 4 and 5 are the positions of KeyInstall, KeyUse and KeyRemove in CoreRequest's
  // variant, after Join, Leave and SetMeta.
  const Case cases[] = {
      {KeyringOperation::Install, 3, "installed"},
      {KeyringOperation::Use, 4, "now encrypting with"},
      {KeyringOperation::Remove, 5, "removed"},
  };
  for (const Case& c : cases) {
    // A fresh test_key(0x5a) is made for each comparison because Key is move-only and the one
    // built here went into the request.
    const KeyringRequest made = keyring_request(c.operation, test_key(0x5a));
    EXPECT_EQ(made.request.value.index(), c.variant) << c.verb;
    EXPECT_EQ(made.verb, c.verb);
    EXPECT_EQ(made.key_id, proto::key_id(test_key(0x5a))) << c.verb;
    std::visit(
        [&](const auto& body) {
          // Only bodies with a key member are checked; all three keyring variants have one.
          if constexpr (requires { body.key; }) {
            EXPECT_TRUE(proto::same_key(body.key, test_key(0x5a))) << c.verb;
          }
        },
        made.request.value);
  }
}

}  // namespace
}  // namespace quorvel::core::testing
