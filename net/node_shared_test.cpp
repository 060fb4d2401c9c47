/*
 * Tests the shared node state without starting a node, building channels and cores directly. They
 * cover the command channel's bound, what happens to queued replies when the receiver goes,
 * published values outliving the publisher's reference, and key ids read from cores with and
 * without encryption.
 */
#include "net/node_shared.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "core/testing/core_testing.h"
#include "net/async_testing.h"

namespace quorvel::net {
namespace {

using testing::Outcome;

// A filler command whose reply receiver is dropped at once; only the place it takes in the channel
// matters here.
Command shutdown_command() {
  auto [slot, receiver] = make_reply_slot<std::monostate>();
  return Command{Command::Shutdown{std::move(slot)}};
}

TEST(NodeShared, FullCommandChannelMakesTheNextCommandWait) {
  asio::io_context io;
  auto [sender, receiver] = make_command_channel();
  // Fills the channel to exactly COMMAND_CAPACITY with non-waiting sends, each of which must
  // succeed.
  for (std::size_t i = 0; i < COMMAND_CAPACITY; ++i) {
    ASSERT_TRUE(sender.try_send(shutdown_command())) << i;
  }
  auto [slot, reply] = make_reply_slot<std::expected<void, NetError>>();
  Outcome<SendResult<Command>> sent;
  sender.async_send(Command{Command::Leave{std::move(slot)}}, sent.handler(io));
  // poll runs only handlers that are ready, so a send still waiting on the full channel leaves
  // `sent` unready instead of blocking the test.
  io.poll();
  EXPECT_FALSE(sent.ready());

  // Popping one command frees a place that the waiting Leave takes, so the channel is back at 256.
  ASSERT_TRUE(receiver.try_pop().has_value());
  io.restart();
  io.poll();
  ASSERT_TRUE(sent.ready());
  EXPECT_TRUE(sent.value().has_value());
  EXPECT_EQ(receiver.size(), COMMAND_CAPACITY);
}

TEST(NodeShared, CommandsDroppedWithTheActorCloseTheirReplies) {
  asio::io_context io;
  auto [sender, receiver] = make_command_channel();
  auto [slot, reply] = make_reply_slot<std::expected<void, NetError>>();
  ASSERT_TRUE(sender.try_send(Command{Command::Broadcast{{1, 2, 3}, std::move(slot)}}));
  { auto actor_gone = std::move(receiver); }
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(reply.try_take().error(), ReplyError::Closed);
}

TEST(NodeShared, LastPublishedValuesOutliveTheWriter) {
  auto shared = std::make_shared<NodeShared>(8);
  EXPECT_TRUE(shared->members.load()->empty());
  EXPECT_TRUE(shared->key_ids.load()->empty());
  EXPECT_EQ(shared->stats(), StatsSnapshot{});

  {
    // The actor publishes, then ends and lets go of its reference.
    std::shared_ptr<NodeShared> actor = std::move(shared);
    core::MemberView local;
    local.name = "node-a";
    actor->members.store(std::make_shared<const MemberList>(MemberList{local}));
    actor->key_ids.store(std::make_shared<const KeyIdList>(KeyIdList{0xdeadbeef}));
    StatsSnapshot stats;
    stats.counters.packets_received = 3;
    stats.local_health = 1;
    actor->set_stats(stats);
    // The handle's reference is taken before the actor's goes out of scope, so the NodeShared
    // survives with its last published values.
    shared = actor;  // the handle's reference
    // Closing the event hub does not clear the member list, key ids or stats checked below.
    actor->events.close(CloseReason::Normal);
  }
  EXPECT_EQ(shared->members.load()->at(0).name, "node-a");
  EXPECT_EQ(*shared->key_ids.load(), KeyIdList{0xdeadbeef});
  EXPECT_EQ(shared->stats().counters.packets_received, 3u);
  EXPECT_EQ(shared->stats().local_health, 1u);
}

TEST(NodeShared, KeyIdsFollowTheKeyring) {
  const core::Core plain = core::testing::test_core(core::testing::lan_config(false));
  EXPECT_TRUE(keyring_key_ids(plain).empty());

  core::CoreConfig config = core::testing::lan_config(true);
  // The expected ids show that the keyed config already holds the 0x11 key; pushing 0x22 appends a
  // second, and the ids come out in keyring order.
  config.keys->push_back(core::testing::test_key(0x22));
  const core::Core keyed = core::testing::test_core(std::move(config));
  const KeyIdList ids = keyring_key_ids(keyed);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], proto::key_id(core::testing::test_key(0x11)));
  EXPECT_EQ(ids[1], proto::key_id(core::testing::test_key(0x22)));
}

}  // namespace
}  // namespace quorvel::net
