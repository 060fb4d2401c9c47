/*
 * Drives flush_outputs by hand on an actor that is never run but has real UDP and listening
 * sockets bound to loopback. The tests check when the member list is rebuilt, that events follow
 * the list that shows them, how each reply outcome reaches its caller, that a rejoin reply clears
 * its mark, that datagrams arrive while items for unknown streams vanish, and that key changes
 * reach the shared key ids and the frame filter. Each test builds its input by pushing onto the
 * core's queues directly or by calling core::emit.
 */
#include "net/output_flush.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/testing/core_testing.h"
#include "net/net_testing.h"
#include "net/node_start.h"
#include "net/sockets.h"

namespace quorvel::net {
namespace {

using core::Notice;
using core::ReplyOutcome;

// An actor that is never run: the flush is driven by hand, with a real
// UDP socket behind it.
class FlushTest : public ::testing::Test {
 protected:
  FlushTest() {
    // Port 0 lets the operating system pick a free loopback port.
    auto bound = bind_sockets(io_.get_executor(), testing::loopback(0));
    auto transport = std::make_shared<Transport>(Transport{std::move(bound->udp), std::move(bound->listener), bound->local_addr});
    auto shared = std::make_shared<NodeShared>(16);
    core::Core core = core::testing::test_core();
    // The list is seeded before any flush, so a flush that changes nothing must leave this exact
    // pointer in place.
    shared->members.store(std::make_shared<const MemberList>(build_member_views(core)));
    auto [commands, receiver] = make_command_channel();
    // The fixture keeps the sender end of the command channel for as long as the actor holds the
    // receiver.
    commands_.emplace(std::move(commands));
    auto filter = std::make_shared<SharedFrameFilter>(std::make_shared<const proto::FrameFilter>());
    actor_ = std::make_unique<Actor>(std::move(core), std::nullopt, std::vector<Seed>{}, core::Duration{},
                                     StreamLimits{}, InboundLimits{}, Clock::now(), std::move(transport), shared,
                                     std::move(receiver), new_node_inbound_budget(1000, 1004), std::move(filter),
                                     io_.get_executor());
  }

  // Reads what outside readers see, not the actor's cached pointer.
  std::shared_ptr<const MemberList> published() const { return actor_->shared->members.load(); }

  asio::io_context io_;
  std::optional<Sender<Command>> commands_;
  std::unique_ptr<Actor> actor_;
};

TEST_F(FlushTest, TheMemberListIsRebuiltOnlyWhenSomethingChanged) {
  const auto before = published();
  flush_outputs(*actor_, false);
  // Even after a tick nothing changes: the published size of 1 equals 0 table members plus the
  // local member.
  flush_outputs(*actor_, true);
  // This compares pointers: an equal pointer means the list was not rebuilt.
  EXPECT_EQ(published(), before) << "nothing changed: the same list stays";

  // A refutation raises our incarnation without any event.
  ++actor_->core.local.incarnation;
  flush_outputs(*actor_, false);
  ASSERT_NE(published(), before);
  EXPECT_EQ(published()->front().incarnation, actor_->core.local.incarnation);

  // A member leaves the table without an event: only a flush after a tick
  // looks at the count.
  core::Member member;
  member.name = "peer";
  member.address = proto::SocketAddress::v4({10, 0, 0, 9}, 7946);
  // The member goes straight into the table, so no notice or event is raised.
  core::insert_member(actor_->core.table, std::move(member), 0);
  const auto counted = published();
  flush_outputs(*actor_, false);
  // Without a tick the count is not compared, so the stale list stays.
  EXPECT_EQ(published(), counted);
  flush_outputs(*actor_, true);
  // 2 is the local member plus the inserted peer.
  ASSERT_EQ(published()->size(), 2u);
  EXPECT_EQ(published()->at(1).name, "peer");
  EXPECT_EQ(published()->front().name, "node-a") << "the local member first";
}

TEST_F(FlushTest, EventsArePublishedAfterTheListThatShowsThem) {
  // The subscription is made before the flush so the queue receives the event.
  auto queue = subscribe_events(actor_->shared->events);
  const auto before = published();
  core::MemberView sender = core::clone_member(actor_->core.local);
  core::emit(actor_->core, Notice::UserMessage{sender, proto::ByteBuffer{1, 2}, false});
  flush_outputs(*actor_, false);
  // The user message raises an event, and any pending event forces a rebuild even though no member
  // changed.
  EXPECT_NE(published(), before) << "a user message alone republishes";
  PopOutcome popped = try_pop_event(*queue);
  ASSERT_TRUE(std::holds_alternative<NetEvent>(popped));
  EXPECT_EQ(std::get<NetEvent>(popped).kind(), 7);
  EXPECT_TRUE(actor_->events.empty()) << "the scratch list is emptied";
}

TEST_F(FlushTest, RepliesReachTheirCallersMapped) {
  struct Case {
    const char* name;
    PendingReply::Kind kind;
    ReplyOutcome outcome;
    std::optional<std::uint64_t> count;  // a join's value
    std::optional<NetError::Kind> error;
  };
  // Each case gives the pending kind, the core's outcome, and either the join's expected count or
  // the expected error kind. A Done join expects a count of 0.
  const Case cases[] = {
      {"join done", PendingReply::Kind::Join, {ReplyOutcome::Done{}}, 0, std::nullopt},
      {"join counted", PendingReply::Kind::Join, {ReplyOutcome::Count{3}}, 3, std::nullopt},
      {"join refused", PendingReply::Kind::Join, {ReplyOutcome::Refused{core::Refusal::JoinFailed}}, std::nullopt,
       NetError::Kind::JoinFailed},
      {"leave after leaving", PendingReply::Kind::Plain, {ReplyOutcome::Refused{core::Refusal::Left}}, std::nullopt,
       NetError::Kind::Left},
      {"send done", PendingReply::Kind::Plain, {ReplyOutcome::Done{}}, std::nullopt, std::nullopt},
      {"removing the last key", PendingReply::Kind::Keyring, {ReplyOutcome::Refused{core::Refusal::LastKey}},
       std::nullopt, NetError::Kind::LastKey},
      {"key installed", PendingReply::Kind::Keyring, {ReplyOutcome::Done{}}, std::nullopt, std::nullopt},
  };
  // Case ids run from 1001 to 1007, so the stray ids id + 500 never match a pending entry.
  std::uint64_t id = 1000;
  for (const Case& c : cases) {
    PendingReply pending;
    pending.kind = c.kind;
    // log_word is read only by a successful keyring reply, in its Info line.
    pending.log_word = "installed";
    std::optional<ReplyReceiver<std::expected<std::uint64_t, NetError>>> counted;
    std::optional<ReplyReceiver<std::expected<void, NetError>>> plain;
    // Only a join waits for a count; plain and keyring replies both take an expected<void,
    // NetError>.
    if (c.kind == PendingReply::Kind::Join) {
      auto [slot, receiver] = make_reply_slot<std::expected<std::uint64_t, NetError>>();
      pending.reply = std::move(slot);
      counted.emplace(std::move(receiver));
    } else {
      auto [slot, receiver] = make_reply_slot<std::expected<void, NetError>>();
      pending.reply = std::move(slot);
      plain.emplace(std::move(receiver));
    }
    actor_->pending.emplace(++id, std::move(pending));
    core::emit(actor_->core, Notice::Reply{id, c.outcome});
    // A reply nobody waits for is dropped on the way.
    core::emit(actor_->core, Notice::Reply{id + 500, c.outcome});
    flush_outputs(*actor_, false);
    // An empty table shows the matched entry was taken out and the stray reply left nothing
    // behind.
    EXPECT_TRUE(actor_->pending.empty()) << c.name;

    std::optional<NetError::Kind> error;
    if (counted) {
      auto result = counted->try_take();
      ASSERT_TRUE(result.has_value()) << c.name;
      // The outer ReplyResult is the slot's own result, and the inner expected holds the join's
      // count or its NetError.
      if (*result) {
        EXPECT_EQ(**result, c.count) << c.name;
      } else {
        error = result->error().kind;
      }
    } else {
      auto result = plain->try_take();
      ASSERT_TRUE(result.has_value()) << c.name;
      if (!*result) error = result->error().kind;
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST_F(FlushTest, ARejoinReplyClearsTheMarkWithoutACaller) {
  // A rejoin entry has no reply slot, so only the mark shows that its outcome was handled, even
  // when the outcome is a refusal.
  actor_->rejoin.in_flight = true;
  PendingReply pending;
  pending.kind = PendingReply::Kind::Rejoin;
  pending.alone = true;
  actor_->pending.emplace(7, std::move(pending));
  core::emit(actor_->core, Notice::Reply{7, {ReplyOutcome::Refused{core::Refusal::JoinFailed}}});
  flush_outputs(*actor_, false);
  EXPECT_FALSE(actor_->rejoin.in_flight);
}

TEST_F(FlushTest, DatagramsAndFramesForUnknownStreamsGoNowhereQuietly) {
  // A loopback peer socket on a free port receives the datagram sent during the flush.
  asio::ip::udp::socket peer(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const SocketAddr peer_addr = to_socket_addr(peer.local_endpoint().address(), peer.local_endpoint().port());
  actor_->core.transmit_queue.push_back(core::Transmit{core::Transmit::Datagram{peer_addr, proto::ByteBuffer{9, 8, 7}}});
  // Stream 42 was never opened: its frame and close find no entry and no stream is created.
  actor_->core.transmit_queue.push_back(core::Transmit{core::Transmit::StreamFrame{42, proto::ByteBuffer{1}}});
  actor_->core.transmit_queue.push_back(core::Transmit{core::Transmit::CloseStream{42}});
  flush_outputs(*actor_, false);
  EXPECT_TRUE(actor_->core.transmit_queue.empty());
  EXPECT_TRUE(actor_->streams.empty());
  std::array<std::uint8_t, 16> got{};
  // The blocking receive returns the three bytes the flush sent.
  const std::size_t n = peer.receive(asio::buffer(got));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(got[0], 9);
}

TEST_F(FlushTest, KeyChangesArePublishedToReadersAndStreamTasks) {
  // Called directly, as the actor does after the core carries out a keyring change.
  republish_keys(actor_->core, *actor_->shared, *actor_->filter);
  const KeyIdList ids = *actor_->shared->key_ids.load();
  // The test core holds a single key, so exactly one id is published.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.front(), proto::key_id(core::testing::test_key(0x11)));
  const auto filter = actor_->filter->load();
  ASSERT_TRUE(filter->key_ids.has_value());
  // The frame filter carries the same ids that readers see.
  EXPECT_EQ(*filter->key_ids, ids);
}

}  // namespace
}  // namespace quorvel::net
