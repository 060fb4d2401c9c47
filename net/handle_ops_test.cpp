/*
 * Tests of the handle operations, run against a TestNode whose command channel the test reads in
 * place of the actor. A typical case starts an operation on the node's event loop, takes the
 * command it sent, checks the payload, then answers or drops the reply slot, polls the loop and
 * reads the outcome the operation stored. Other tests run small actor coroutines that stop, fail,
 * end slowly or answer every command. The last two tests drive thousands of calls from strands on
 * a four-thread IoRuntime over a real command channel, to check ordering and the channel's bound
 * under real concurrency.
 */
#include "net/handle_ops.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/testing/core_testing.h"
#include "net/handle_testing.h"
#include "net/io_runtime.h"
#include "net/log_testing.h"
#include "net/os_random.h"
#include "proto/meta_tags.h"

namespace quorvel::net {
namespace {

using testing::LogCapture;
using testing::start;
using testing::TestNode;
using testing::TestNodeOptions;
using Answer = std::expected<void, NetError>;
using Result = std::shared_ptr<std::optional<OpResult<void>>>;

// The error an operation should return when the actor refuses with `kind` and the refusal travels
// as a NetError, built through OpError::from_net. The Timeout and Closed cases below use
// OpError::of instead, because those two kinds map to OpError kinds of their own.
NetError net_error(NetError::Kind kind) { return NetError{kind}; }
OpError net_op_error(NetError::Kind kind) { return OpError::from_net(net_error(kind)); }

using core::testing::test_key;

// IPv4 10.0.0.`last` on a fixed port, so seeds in a case differ only in their last byte and
// compare equal when built from the same number.
SocketAddr addr(std::uint8_t last) { return SocketAddr::v4({10, 0, 0, last}, 7946); }

// The reply slot of a command that carries no value, after `check` has
// looked at its payload; null for any other command.
template <class Variant>
CommandReply<void>* reply_of(Command& command, const std::function<void(Variant&)>& check) {
  // A null from get_if means the actor got another kind of command. `check` then never runs, so no
  // payload expectation fires on the wrong alternative; the caller sees null and reports "another
  // command".
  auto* found = std::get_if<Variant>(&command.value);
  if (found == nullptr) return nullptr;
  check(*found);
  // The pointer refers into `command`, so it is valid only while the caller keeps that Command
  // alive.
  return &found->reply;
}

// Each case pairs one answer from the actor with the result the operation must give. The operation
// must not finish before the answer, and it must send exactly one command.
TEST(HandleOps, CommandsCarryTheirPayloadAndTheActorsAnswer) {
  struct Case {
    const char* name;
    std::function<Result(TestNode&)> start;
    std::function<CommandReply<void>*(Command&)> check;
    Answer answer;
    OpResult<void> expected;
  };
  const auto send = [](TestNode& node) {
    return start(node.io, send_op(node.handle, "peer", 42, proto::ByteBuffer{1, 2}));
  };
  const auto check_send = [](Command& command) {
    return reply_of<Command::Send>(command, [](Command::Send& sent) {
      EXPECT_EQ(sent.to, "peer");
      EXPECT_EQ(sent.epoch, 42u);
      EXPECT_EQ(sent.data, (proto::ByteBuffer{1, 2}));
    });
  };
  const auto broadcast = [](TestNode& node) { return start(node.io, broadcast_op(node.handle, {7})); };
  const auto check_broadcast = [](Command& command) {
    return reply_of<Command::Broadcast>(command,
                                        [](Command::Broadcast& sent) { EXPECT_EQ(sent.data, proto::ByteBuffer{7}); });
  };
  const auto remove_key = [](TestNode& node) {
    return start(node.io, key_op(node.handle, KeyChange::Remove, test_key(0x33)));
  };
  const auto check_remove_key = [](Command& command) {
    return reply_of<Command::Keyring>(command, [](Command::Keyring& sent) {
      EXPECT_EQ(sent.op, KeyChange::Remove);
      EXPECT_TRUE(proto::same_key(sent.key, test_key(0x33)));
    });
  };
  const auto set_meta = [](TestNode& node) {
    return start(node.io, set_meta_op(node.handle, {{"role", "db"}}));
  };
  const auto check_set_meta = [](Command& command) {
    return reply_of<Command::SetMeta>(command, [](Command::SetMeta& sent) {
      EXPECT_EQ(proto::decode_meta_pairs(sent.meta), (std::vector<MetaEntry>{{"role", "db"}}));
    });
  };
  // Accepted answers give an empty success. A refusal such as NotAMember, MessageTooLarge, LastKey
  // or Left comes back as the same NetError kind wrapped by from_net. Timeout and Closed become
  // OpError::Timeout and OpError::Closed instead.
  const Case cases[] = {
      {"send accepted", send, check_send, {}, {}},
      {"send refused", send, check_send, std::unexpected(net_error(NetError::Kind::NotAMember)),
       std::unexpected(net_op_error(NetError::Kind::NotAMember))},
      {"broadcast accepted", broadcast, check_broadcast, {}, {}},
      {"broadcast too large", broadcast, check_broadcast, std::unexpected(net_error(NetError::Kind::MessageTooLarge)),
       std::unexpected(net_op_error(NetError::Kind::MessageTooLarge))},
      {"key removed", remove_key, check_remove_key, {}, {}},
      {"last key kept", remove_key, check_remove_key, std::unexpected(net_error(NetError::Kind::LastKey)),
       std::unexpected(net_op_error(NetError::Kind::LastKey))},
      {"metadata set", set_meta, check_set_meta, {}, {}},
      {"metadata after a leave", set_meta, check_set_meta, std::unexpected(net_error(NetError::Kind::Left)),
       std::unexpected(net_op_error(NetError::Kind::Left))},
      {"a timeout keeps its own kind", send, check_send, std::unexpected(net_error(NetError::Kind::Timeout)),
       std::unexpected(OpError::of(OpError::Kind::Timeout))},
      {"closed keeps its own kind", broadcast, check_broadcast, std::unexpected(net_error(NetError::Kind::Closed)),
       std::unexpected(OpError::of(OpError::Kind::Closed))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node per case, so a command left in one case cannot leak into the next.
    TestNode node;
    const Result result = c.start(node);
    std::optional<Command> command = node.take();
    ASSERT_TRUE(command.has_value());
    // The operation is still waiting on its reply slot here. A value at this point would mean it
    // answered itself without waiting for the actor.
    EXPECT_FALSE(result->has_value()) << "answered before the actor";
    CommandReply<void>* reply = c.check(*command);
    ASSERT_NE(reply, nullptr) << "another command";
    reply->complete(c.answer);
    // Completing the slot only makes the operation ready; polling resumes it so that it stores its
    // result.
    node.poll();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, c.expected);
    // Nothing else was queued: each operation sends a single command.
    EXPECT_EQ(node.queued(), 0u);
  }
}

TEST(HandleOps, JoinGoesThroughGivenOrDefaultSeeds) {
  TestNodeOptions options;
  options.default_seeds = {addr(1), addr(2)};
  // One node serves all four cases, so every case must take and answer its own Join before the
  // next one starts.
  TestNode node(std::move(options));
  struct Case {
    const char* name;
    std::optional<std::vector<Seed>> seeds;
    std::vector<SocketAddr> expected_addrs;
    std::expected<std::uint64_t, NetError> answer;
    OpResult<std::uint64_t> expected;
  };
  // A nullopt falls back to the default seeds, but an empty vector does not: it sends a Join with
  // no addresses. The actor's count passes through unchanged, and a Left refusal becomes a Net
  // error.
  const Case cases[] = {
      {"the default seeds", std::nullopt, {addr(1), addr(2)}, 2u, 2u},
      {"the given seeds", std::vector<Seed>{addr(3)}, {addr(3)}, 1u, 1u},
      {"no seeds at all", std::vector<Seed>{}, {}, 0u, 0u},
      {"after a leave", std::nullopt, {addr(1), addr(2)}, std::unexpected(net_error(NetError::Kind::Left)),
       std::unexpected(net_op_error(NetError::Kind::Left))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = start(node.io, join_op(node.handle, c.seeds));
    // Seeds without host names resolve on the event loop, without a lookup.
    std::optional<Command> command;
    // At most 100 passes, so a join that never sends fails the ASSERT below instead of hanging.
    for (int spin = 0; spin < 100 && !command; ++spin) command = node.take();
    ASSERT_TRUE(command.has_value());
    auto* join = std::get_if<Command::Join>(&command->value);
    ASSERT_NE(join, nullptr);
    EXPECT_EQ(join->addrs, c.expected_addrs);
    join->reply.complete(c.answer);
    node.poll();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, c.expected);
  }
}

TEST(HandleOps, EndedActorAnswersClosedWithoutWaiting) {
  TestNode node;
  // The actor has ended before any call, so every operation must see Closed without any answer
  // from a test.
  node.end_actor();
  const OpError closed = OpError::of(OpError::Kind::Closed);
  const Result results[] = {
      start(node.io, send_op(node.handle, "peer", 0, {})),
      start(node.io, broadcast_op(node.handle, {})),
      start(node.io, set_meta_op(node.handle, {})),
      start(node.io, update_meta_op(node.handle, {{"k", "v"}})),
      start(node.io, key_op(node.handle, KeyChange::Install, test_key(1))),
  };
  auto joined = start(node.io, join_op(node.handle, std::vector<Seed>{addr(1)}));
  auto left = start(node.io, leave_op(node.handle, core::Duration::from_secs(60)));
  auto shut = start(node.io, shutdown_task(node.handle, core::Duration::from_secs(60)));
  // The loop polls until the join has an outcome, since its seeds are resolved before it sends.
  // The other results are checked after the same polling.
  for (int spin = 0; spin < 100 && !joined->has_value(); ++spin) node.poll();
  for (std::size_t i = 0; i < std::size(results); ++i) {
    ASSERT_TRUE(results[i]->has_value()) << i;
    EXPECT_EQ(**results[i], std::unexpected(closed)) << i;
  }
  ASSERT_TRUE(joined->has_value());
  EXPECT_EQ(**joined, std::unexpected(closed));
  ASSERT_TRUE(left->has_value());
  EXPECT_EQ(**left, std::unexpected(closed));
  ASSERT_TRUE(shut->has_value());
  // The shutdown's leave failed with Closed, so its bool is false, as for any error.
  EXPECT_FALSE(**shut);
}

TEST(HandleOps, ReplyDroppedUnansweredIsClosed) {
  TestNode node;
  auto result = start(node.io, broadcast_op(node.handle, {1}));
  {
    std::optional<Command> dropped = node.take();
    ASSERT_TRUE(dropped.has_value());
  }
  // The broadcast resumes on the dropped slot and reports Closed, not a Net error.
  node.poll();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, std::unexpected(OpError::of(OpError::Kind::Closed)));
}

TEST(HandleOps, FullCommandChannelMakesTheCallerWait) {
  TestNode node;
  std::vector<Result> results;
  // Exactly COMMAND_CAPACITY broadcasts fill the bounded channel. None is taken, so none can
  // finish.
  for (std::size_t i = 0; i < COMMAND_CAPACITY; ++i) results.push_back(start(node.io, broadcast_op(node.handle, {})));
  node.poll();
  ASSERT_EQ(node.queued(), COMMAND_CAPACITY);
  // One send past the bound has to wait for room in the channel, not fail and not grow the queue.
  const Result waiting = start(node.io, send_op(node.handle, "last", 0, {}));
  node.poll();
  EXPECT_EQ(node.queued(), COMMAND_CAPACITY);

  // Taking one command makes room, and the waiting command moves in last.
  std::optional<Command> first = node.take();
  ASSERT_TRUE(first.has_value());
  node.poll();
  // Taking one command freed a slot, and the waiting send moved in, so the queue is back at
  // capacity.
  EXPECT_EQ(node.queued(), COMMAND_CAPACITY);
  std::get<Command::Broadcast>(first->value).reply.complete({});
  for (std::size_t i = 1; i < COMMAND_CAPACITY; ++i) {
    std::optional<Command> next = node.take();
    ASSERT_TRUE(next.has_value());
    std::get<Command::Broadcast>(next->value).reply.complete({});
  }
  std::optional<Command> last = node.take();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(std::get<Command::Send>(last->value).to, "last");
  // The send being queued is not enough: it stays waiting until its own reply is completed.
  EXPECT_FALSE(waiting->has_value());
  std::get<Command::Send>(last->value).reply.complete({});
  node.poll();
  // value_or with a default OpError makes a missing result compare unequal, rather than throwing
  // on a result that was never stored.
  for (const Result& result : results) EXPECT_EQ(result->value_or(std::unexpected(OpError{})), OpResult<void>{});
  ASSERT_TRUE(waiting->has_value());
  EXPECT_TRUE(waiting->value().has_value());
}

TEST(MetaOps, SizeAndKeyChecksSendNothing) {
  const OpError bad_key = OpError::bad_argument("meta", "keys must be non-empty");
  // The refusal when the encoded metadata exceeds the node's limit, reported as the MetaTooLarge
  // NetError without asking the actor.
  const OpError too_large = net_op_error(NetError::Kind::MetaTooLarge);
  struct Case {
    const char* name;
    std::function<Result(TestNode&)> start;
    // A refusal here means the operation must fail at once and send no command.
    std::optional<OpError> refusal;  // none: the command goes out
  };
  // With the limit at 8 bytes, the local member already holds {a: "1"}
  // (4 bytes).
  const Case cases[] = {
      {"set: exactly the limit",
       [](TestNode& n) { return start(n.io, set_meta_op(n.handle, {{"k", "v"}, {"l", "w"}})); }, std::nullopt},
      {"set: one byte over", [](TestNode& n) { return start(n.io, set_meta_op(n.handle, {{"k", "v"}, {"l", "wx"}})); },
       too_large},
      {"set: an empty key", [](TestNode& n) { return start(n.io, set_meta_op(n.handle, {{"", "v"}})); }, bad_key},
      {"set: a repeated key", [](TestNode& n) { return start(n.io, set_meta_op(n.handle, {{"k", ""}, {"k", ""}})); },
       bad_key},
      {"update: up to the limit", [](TestNode& n) { return start(n.io, update_meta_op(n.handle, {{"b", "2"}})); },
       std::nullopt},
      {"update: over the limit", [](TestNode& n) { return start(n.io, update_meta_op(n.handle, {{"b", "22"}})); },
       too_large},
      {"update: an empty key", [](TestNode& n) { return start(n.io, update_meta_op(n.handle, {{"", "2"}})); }, bad_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNodeOptions options;
    options.max_meta_bytes = 8;
    TestNode node(std::move(options));
    // The update cases read this published local member, so their size counts the existing {a:
    // "1"}.
    node.publish({TestNode::local_view("local", {1, 'a', 1, '1'}, core::MemberState::Alive)});
    const Result result = c.start(node);
    std::optional<Command> command = node.take();
    // Refused calls fail before the meta lock is taken, so no command is queued.
    if (c.refusal) {
      EXPECT_FALSE(command.has_value());
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ(**result, std::unexpected(*c.refusal));
    } else {
      ASSERT_TRUE(command.has_value());
      // Answering the accepted case releases the lock through the operation's own path before the
      // check below.
      std::get<Command::SetMeta>(command->value).reply.complete({});
      node.poll();
      ASSERT_TRUE(result->has_value());
      EXPECT_TRUE(result->value().has_value());
    }
    // The meta lock is free again: another update goes out at once.
    auto next = start(node.io, update_meta_op(node.handle, {}));
    EXPECT_TRUE(node.take().has_value());
  }
}

TEST(MetaOps, UpdatesNeverLoseEachOthersChanges) {
  TestNode node;
  // The local member starts with {a: "1", b: "2"}. All three operations are started before any
  // command is taken, so the second and third must wait for the meta lock.
  node.publish({TestNode::local_view("local", {1, 'a', 1, '1', 1, 'b', 1, '2'}, core::MemberState::Alive)});
  // Removing "zz", which is absent, changes nothing. The first command therefore holds a, b and
  // the new c.
  const auto first = start(node.io, update_meta_op(node.handle, {{"c", "3"}, {"zz", std::nullopt}}));
  const auto second = start(node.io, update_meta_op(node.handle, {{"a", std::nullopt}, {"b", "9"}}));
  const auto third = start(node.io, set_meta_op(node.handle, {{"x", "1"}}));

  std::optional<Command> command = node.take();
  ASSERT_TRUE(command.has_value());
  EXPECT_FALSE(node.take().has_value()) << "the others wait for the meta lock";
  auto& set = std::get<Command::SetMeta>(command->value);
  // The decoded pairs come out in key order here: a, b, c.
  EXPECT_EQ(proto::decode_meta_pairs(set.meta), (std::vector<MetaEntry>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  // As the actor does: publish the new local member, then answer.
  node.publish({TestNode::local_view("local", set.meta, core::MemberState::Alive)});
  set.reply.complete({});

  // The second update reads the local member published after the first one ended, so it sees c:3.
  // It applies its own changes to that: a removed, b set to 9.
  command = node.take();
  ASSERT_TRUE(command.has_value());
  auto& second_set = std::get<Command::SetMeta>(command->value);
  EXPECT_EQ(proto::decode_meta_pairs(second_set.meta), (std::vector<MetaEntry>{{"b", "9"}, {"c", "3"}}));
  // The third operation still waits, because the second holds the lock until its answer.
  EXPECT_FALSE(node.take().has_value());
  second_set.reply.complete({});

  // A set replaces the whole metadata. It is not built from the published member, so the {b:9,
  // c:3} from the second update is not kept, even though nothing published it.
  command = node.take();
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(proto::decode_meta_pairs(std::get<Command::SetMeta>(command->value).meta),
            (std::vector<MetaEntry>{{"x", "1"}}));
  std::get<Command::SetMeta>(command->value).reply.complete({});
  node.poll();
  for (const Result& result : {first, second, third}) {
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE(result->value().has_value());
  }
}

TEST(MetaOps, MalformedPublishedMetadataCountsAsNone) {
  TestNode node;
  // The length byte announces five bytes but only one follows. The update treats the published
  // metadata as empty and sends only its own change.
  node.publish({TestNode::local_view("local", {5, 'a'}, core::MemberState::Alive)});
  const auto result = start(node.io, update_meta_op(node.handle, {{"k", "v"}}));
  std::optional<Command> command = node.take();
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(proto::decode_meta_pairs(std::get<Command::SetMeta>(command->value).meta),
            (std::vector<MetaEntry>{{"k", "v"}}));
}

TEST(LeaveOp, Outcomes) {
  struct Case {
    const char* name;
    std::optional<Answer> answer;  // none: the slot is dropped unanswered
    OpResult<bool> expected;
  };
  // A plain success and a Left refusal both give false: the leave is done and the limit did not
  // run out. A dropped slot gives Closed. A Timeout inside the reply is an ordinary Net error, not
  // the bool true.
  const Case cases[] = {
      {"left", Answer{}, false},
      {"already left", std::unexpected(net_error(NetError::Kind::Left)), false},
      {"slot dropped", std::nullopt, std::unexpected(OpError::of(OpError::Kind::Closed))},
      {"a timeout in the reply is only an error",
       std::unexpected(net_error(NetError::Kind::Timeout)), std::unexpected(net_op_error(NetError::Kind::Timeout))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestNode node;
    // An hour-long limit, so only the reply decides each case.
    const auto result = start(node.io, leave_op(node.handle, core::Duration::from_secs(3600)));
    std::optional<Command> command = node.take();
    ASSERT_TRUE(command.has_value());
    auto& leave = std::get<Command::Leave>(command->value);
    if (c.answer) {
      leave.reply.complete(*c.answer);
    } else {
      // Destroys the command with its reply slot unanswered.
      command.reset();
    }
    // Up to 1000 polls. The timer that races the reply may need several turns of the loop.
    for (int spin = 0; spin < 1000 && !result->has_value(); ++spin) node.poll();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, c.expected);
  }
}

TEST(LeaveOp, TimeRunningOutLeavesTheLeaveWithTheActor) {
  TestNode node;
  // A zero limit runs out on the first wait, so the operation returns true while its command stays
  // queued.
  const auto result = start(node.io, leave_op(node.handle, core::Duration{}));
  for (int spin = 0; spin < 100 && !result->has_value(); ++spin) node.poll();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, true);
  // The command is still there; its answer goes nowhere.
  std::optional<Command> command = node.take();
  ASSERT_TRUE(command.has_value());
  // complete returns false here, since nobody waits on the slot any more.
  EXPECT_FALSE(std::get<Command::Leave>(command->value).reply.complete({}));
}

TEST(LeaveOp, HugeLimitWaitsForTheAnswer) {
  TestNode node;
  const auto result =
      start(node.io, leave_op(node.handle, core::Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999}));
  std::optional<Command> command = node.take();
  ASSERT_TRUE(command.has_value());
  node.poll();
  EXPECT_FALSE(result->has_value());
  std::get<Command::Leave>(command->value).reply.complete({});
  node.poll();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, false);
}

// Takes commands until a Shutdown, then ends as the actor does: the
// receiver goes first, then the Shutdown is answered.
asio::awaitable<void> stopping_actor(Receiver<Command> commands) {
  for (;;) {
    co_await commands.async_wait_ready(asio::use_awaitable);
    RecvResult<Command> next = commands.try_pop();
    if (!next) {
      // A closed channel ends the loop. Any other receive error only means nothing was ready, so
      // the loop waits again.
      if (next.error() == RecvError::Closed) co_return;
      continue;
    }
    if (auto* shutdown = std::get_if<Command::Shutdown>(&next->value)) {
      // The reply is moved out first so it outlives the receiver. The receiver is destroyed before
      // the answer, so a close that sees the Shutdown answered also finds the channel closed.
      ReplySlot<std::monostate> reply = std::move(shutdown->reply);
      { const Receiver<Command> gone = std::move(commands); }
      reply.complete({});
      co_return;
    }
    // Leaves are answered so that shutdown_task gets past its leave step. Any other command is
    // dropped, and its caller sees Closed.
    if (auto* leave = std::get_if<Command::Leave>(&next->value)) leave->reply.complete({});
  }
}

asio::awaitable<void> failing_actor(Receiver<Command> commands) {
  co_await commands.async_wait_ready(asio::use_awaitable);
  // The throw ends the task on an error, which close_node must report in the log instead of
  // failing.
  throw std::logic_error("a broken invariant");
}

TEST(CloseNode, FirstCloseWaitsForTheActorAndLaterOnesReturn) {
  LogCapture logs;
  TestNode node(TestNodeOptions{}, stopping_actor);
  // A copy of the actor's task handle, so its outcome can be read after the close.
  const TaskHandle actor = node.handle->actor_abort;
  const auto first = start(node.io, close_node(node.handle));
  const auto second = start(node.io, close_node(node.handle));
  // Both closes are polled to completion. The second one must not hang while the first waits.
  for (int spin = 0; spin < 100 && !(*first && *second); ++spin) node.poll();
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*second);
  ASSERT_TRUE(actor.outcome().has_value());
  // Finished rather than Aborted: the close asked the actor to stop, and it returned by itself.
  EXPECT_EQ(actor.outcome()->end, TaskEnd::Finished);
  EXPECT_TRUE(node.handle->commands.is_closed());

  // After a close, a send fails at once and the drop does nothing.
  const auto sent = start(node.io, broadcast_op(node.handle, {}));
  node.poll();
  ASSERT_TRUE(sent->has_value());
  EXPECT_EQ(**sent, std::unexpected(OpError::of(OpError::Kind::Closed)));
  // Releasing the last holder runs drop_node. After a close it must log nothing.
  node.handle.reset();
  EXPECT_TRUE(logs.records().empty());
}

// Closes its channel and answers the Shutdown, then takes its time to end.
asio::awaitable<void> slow_ending_actor(Receiver<Command> commands) {
  co_await commands.async_wait_ready(asio::use_awaitable);
  RecvResult<Command> next = commands.try_pop();
  { const Receiver<Command> gone = std::move(commands); }
  if (next) {
    if (auto* shutdown = std::get_if<Command::Shutdown>(&next->value)) shutdown->reply.complete({});
  }
  co_await testing::idle_actor();
}

TEST(CloseNode, SecondCloseDoesNotWaitForTheActorsEnd) {
  TestNode node(TestNodeOptions{}, slow_ending_actor);
  const TaskHandle actor = node.handle->actor_abort;
  const auto first = start(node.io, close_node(node.handle));
  node.poll();
  const auto second = start(node.io, close_node(node.handle));
  node.poll();
  // The first close waits for the task's end, and the second returns even though that end has not
  // come.
  EXPECT_FALSE(*first) << "the first close waits for the actor";
  EXPECT_TRUE(*second);
  // Aborting the actor's task is what lets the first close finish.
  actor.abort();
  for (int spin = 0; spin < 100 && !*first; ++spin) node.poll();
  EXPECT_TRUE(*first);
}

TEST(CloseNode, ShutdownLeavesThenCloses) {
  TestNode node(TestNodeOptions{}, stopping_actor);
  const auto result = start(node.io, shutdown_task(node.handle, core::Duration::from_secs(60)));
  for (int spin = 0; spin < 100 && !result->has_value(); ++spin) node.poll();
  ASSERT_TRUE(result->has_value());
  // stopping_actor answers the Leave before the Shutdown. The leave succeeded in time, so the bool
  // is false.
  EXPECT_FALSE(**result);
  EXPECT_TRUE(node.handle->commands.is_closed());
}

TEST(CloseNode, ReportsAnActorThatFailed) {
  LogCapture logs;
  TestNode node(TestNodeOptions{}, failing_actor);
  const auto closed = start(node.io, close_node(node.handle));
  for (int spin = 0; spin < 100 && !*closed; ++spin) node.poll();
  EXPECT_TRUE(*closed);
  const auto errors = logs.with_message("the node's actor panicked");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, Level::Error);
  // The report goes to the library's log target at ERROR level, once.
  EXPECT_EQ(errors[0].target, "quorvel_net");
}

TEST(DropNode, AbortsARunningActorAndWarnsUnlessLeft) {
  const char* const WARNING = "node dropped without leave() or close(); peers will see a crash";
  struct Case {
    const char* name;
    core::MemberState local_state;
    bool warned;
  };
  // Both cases abort the running actor. Only a local member already in the Left state skips the
  // warning.
  const Case cases[] = {
      {"alive", core::MemberState::Alive, true},
      {"left", core::MemberState::Left, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    TestNode node;
    node.publish({TestNode::local_view("local", {}, c.local_state)});
    const TaskHandle actor = node.handle->actor_abort;
    // The test held the last reference, so this reset runs drop_node.
    node.handle.reset();
    // The poll lets the aborted task record its outcome.
    node.poll();
    ASSERT_TRUE(actor.outcome().has_value());
    EXPECT_EQ(actor.outcome()->end, TaskEnd::Aborted);
    const auto warnings = logs.with_message(WARNING);
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warnings[0].level, Level::Warn);
      EXPECT_EQ(warnings[0].target, "quorvel_net");
    }
  }
}

TEST(DropNode, EndedActorIsLeftAlone) {
  LogCapture logs;
  TestNode node;
  // An actor that has ended is neither aborted nor warned about when the handle is released.
  node.end_actor();
  node.handle.reset();
  node.poll();
  EXPECT_TRUE(logs.records().empty());
}

TEST(Readers, ReadThePublishedList) {
  TestNode node;
  const auto view = [](const char* name, core::MemberState state) {
    return TestNode::local_view(name, {}, state);
  };
  // The local member is Left but still comes first, so local_member reads it. member_list keeps
  // only the Alive and Suspect entries, which here excludes the local one.
  node.publish({view("local", core::MemberState::Left), view("a", core::MemberState::Alive),
                view("s", core::MemberState::Suspect), view("d", core::MemberState::Dead),
                view("l", core::MemberState::Left)});
  EXPECT_EQ(local_member(*node.shared).name, "local");
  std::vector<std::string> live;
  for (const core::MemberView& member : member_list(*node.shared)) live.push_back(member.name);
  EXPECT_EQ(live, (std::vector<std::string>{"a", "s"}));
  ASSERT_TRUE(member_by_name(*node.shared, "d").has_value());
  EXPECT_EQ(member_by_name(*node.shared, "d")->state, core::MemberState::Dead);
  // Lookups match names exactly, so "D" does not find "d", and an empty name finds nothing.
  EXPECT_FALSE(member_by_name(*node.shared, "D").has_value());
  EXPECT_FALSE(member_by_name(*node.shared, "").has_value());

  // A copy stays as it was when the list is swapped.
  const MemberList before = member_list(*node.shared);
  node.publish({view("local", core::MemberState::Alive)});
  EXPECT_EQ(before.size(), 2u);
  EXPECT_EQ(member_list(*node.shared).size(), 1u);
}

TEST(RandomKeyBytes, FreshBytesEachTime) {
  const auto a = random_key_bytes();
  const auto b = random_key_bytes();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Two draws of 32 secure random bytes are expected to differ.
  EXPECT_FALSE(proto::same_key(*a, *b));
  // Checks the error text without having to make the random source fail.
  EXPECT_EQ(random_source_error().message(), "unexpected situation");
}

// Answers every command at once, until Shutdown.
asio::awaitable<void> answering_actor(Receiver<Command> commands) {
  for (;;) {
    co_await commands.async_wait_ready(asio::use_awaitable);
    // Each wake drains every command that is ready. Commands other than Broadcast and Shutdown are
    // dropped unanswered.
    for (RecvResult<Command> next = commands.try_pop(); next; next = commands.try_pop()) {
      if (auto* broadcast = std::get_if<Command::Broadcast>(&next->value)) {
        broadcast->reply.complete({});
      } else if (auto* shutdown = std::get_if<Command::Shutdown>(&next->value)) {
        ReplySlot<std::monostate> reply = std::move(shutdown->reply);
        { const Receiver<Command> gone = std::move(commands); }
        reply.complete({});
        co_return;
      }
    }
  }
}

TEST(HandleOps, ManyCallersOnManyThreads) {
  // Each caller runs on its own strand over four threads, so many of them wait on the full channel
  // at once.
  constexpr int CALLERS = 2000;  // well past the channel's bound
  auto runtime = IoRuntime::start(4);
  ASSERT_TRUE(runtime.has_value());
  auto [sender, receiver] = make_command_channel();
  auto shared = std::make_shared<NodeShared>(8);
  const TaskHandle actor = spawn_task((*runtime)->executor(), answering_actor(std::move(receiver)));
  auto handle = std::make_shared<NodeHandle>(std::vector<Seed>{}, addr(1), actor, std::move(sender), shared,
                                             core::Duration{}, 64);
  std::atomic<int> ok{0};
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int i = 0; i < CALLERS; ++i) {
    asio::co_spawn(asio::make_strand((*runtime)->executor()), broadcast_op(handle, {1}),
                   [&](std::exception_ptr error, OpResult<void> result) {
                     if (!error && result) ++ok;
                     if (++finished == CALLERS) all_done.set_value();
                   });
  }
  // The 60-second wait keeps a lost wakeup from hanging the test.
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(ok.load(), CALLERS);

  std::promise<void> closed;
  asio::co_spawn((*runtime)->executor(), close_node(handle), [&](std::exception_ptr) { closed.set_value(); });
  ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // answering_actor returns on Shutdown, so the close ends with a Finished task rather than an
  // abort.
  EXPECT_EQ(actor.outcome()->end, TaskEnd::Finished);
  handle.reset();
}

// Carries out metadata changes as the actor does: the new local member is
// published before the answer.
asio::awaitable<void> metadata_actor(Receiver<Command> commands, std::shared_ptr<NodeShared> shared) {
  for (;;) {
    co_await commands.async_wait_ready(asio::use_awaitable);
    for (RecvResult<Command> next = commands.try_pop(); next; next = commands.try_pop()) {
      if (auto* set = std::get_if<Command::SetMeta>(&next->value)) {
        // The published list is replaced by one holding only the local member, with the new
        // metadata. This happens before the reply, so the next holder of the meta lock reads it.
        MemberList members{TestNode::local_view("local", set->meta, core::MemberState::Alive)};
        shared->members.store(std::make_shared<const MemberList>(std::move(members)));
        set->reply.complete({});
      } else if (auto* shutdown = std::get_if<Command::Shutdown>(&next->value)) {
        ReplySlot<std::monostate> reply = std::move(shutdown->reply);
        { const Receiver<Command> gone = std::move(commands); }
        reply.complete({});
        co_return;
      }
    }
  }
}

TEST(MetaOps, ConcurrentUpdatesOnManyThreadsLoseNothing) {
  // Every update adds a distinct key, from k0 up to k63. A read-modify-write that lost another's
  // change would leave fewer than 64 pairs.
  constexpr int UPDATES = 64;
  auto runtime = IoRuntime::start(4);
  ASSERT_TRUE(runtime.has_value());
  auto [sender, receiver] = make_command_channel();
  auto shared = std::make_shared<NodeShared>(8);
  // The local member starts with no metadata. Without a published member, local_member would be a
  // default view.
  shared->members.store(std::make_shared<const MemberList>(
      MemberList{TestNode::local_view("local", {}, core::MemberState::Alive)}));
  const TaskHandle actor = spawn_task((*runtime)->executor(), metadata_actor(std::move(receiver), shared));
  auto handle = std::make_shared<NodeHandle>(std::vector<Seed>{}, addr(1), actor, std::move(sender), shared,
                                             core::Duration{}, 4096);
  std::atomic<int> ok{0};
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int i = 0; i < UPDATES; ++i) {
    std::string key = "k";
    key += std::to_string(i);
    asio::co_spawn(asio::make_strand((*runtime)->executor()),
                   update_meta_op(handle, {{std::move(key), std::string("v")}}),
                   [&](std::exception_ptr error, OpResult<void> result) {
                     if (!error && result) ++ok;
                     if (++finished == UPDATES) all_done.set_value();
                   });
  }
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(ok.load(), UPDATES);
  // All 64 keys survive in the final published metadata. Each update read the result of the one
  // before it under the meta lock.
  EXPECT_EQ(proto::decode_meta_pairs(local_member(*shared).meta).size(), static_cast<std::size_t>(UPDATES));

  std::promise<void> closed;
  asio::co_spawn((*runtime)->executor(), close_node(handle), [&](std::exception_ptr) { closed.set_value(); });
  ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The close has ended the actor, so releasing the handle here triggers no abort and no warning.
  handle.reset();
}

}  // namespace
}  // namespace quorvel::net
