// Stream requests, push-pull and join, one or two cores at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/alive_merge.h"
#include "core/core_request.h"
#include "core/join.h"
#include "core/notice_testing.h"
#include "core/packet_clock.h"
#include "core/push_pull.h"
#include "core/stream_frames.h"
#include "core/stream_testing.h"

namespace quorvel::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t NOW = 5'000'000'000;
constexpr std::uint64_t SECOND = 1'000'000'000;
// Only bit 63 is set; the close transmits below print it as 9223372036854775808.
constexpr StreamId FIRST_ACCEPTED = ACCEPTED_STREAM_BIT;

CoreRequest join(std::vector<SocketAddress> addresses) { return CoreRequest{CoreRequest::Join{std::move(addresses)}}; }

// A core whose full push-pull state cannot fit one frame.
Core core_with_a_huge_state(std::uint32_t join_retries) {
  CoreConfig config = lan_config();
  config.max_stream_frame = 4096;
  config.max_user_message = 1024;
  config.join_retries = join_retries;
  Core core = test_core(std::move(config));
  // Twenty members with 300 bytes of meta each carry 6000 bytes of meta alone, above the 4096-byte
  // frame limit, so any full push-pull state this core builds is refused.
  for (std::uint8_t i = 0; i < 20; ++i) {
    std::string name(1, 'm');
    name += std::to_string(i);
    add_member(core, name, i);
    core.table.members.at(name).meta.assign(300, 'm');
  }
  // The setup's notices and transmits are dropped so each test sees only what its own steps queue.
  clear_outputs(core);
  core.transmit_queue.clear();
  return core;
}

TEST(Join, EveryTargetFailingAtOnceIsAnsweredBeforeTheRequestReturns) {
  Core core = core_with_a_huge_state(1);
  // Both targets open a stream, fail to seal the state and are ended at once, each counting one
  // state_too_large and one push-pull failure; with join_retries at 1 the join is answered before
  // on_command returns.
  on_command(core, NOW, join({SocketAddress::v4({10, 0, 9, 1}, 7946), SocketAddress::v4({10, 0, 9, 2}, 7946)}));
  EXPECT_THAT(replies(core), ElementsAre("0 Refused 1"));
  EXPECT_EQ(core.stats.state_too_large, 2u);
  EXPECT_EQ(core.stats.push_pull_failures, 2u);
  std::vector<std::string> transmits;
  EXPECT_THAT(take_frames(core, &transmits), IsEmpty());
  // Each stream is closed before the next target opens, ids 0 then 1, and no frame is ever queued.
  EXPECT_THAT(transmits, ElementsAre("open 0", "close 0", "open 1", "close 1"));
  EXPECT_TRUE(core.pending_joins.empty());
  EXPECT_TRUE(core.stream_requests.empty());
}

TEST(Join, RetriesWaitADoublingDelayThatSaturates) {
  struct Case {
    std::uint32_t attempts;
    Duration probe_interval;
    std::uint64_t delay;
  };
  // The delay is the probe interval doubled per earlier attempt and capped at 65,536 intervals: 1,
  // 2 and 4 seconds for attempts 1 to 3, 65,536 seconds from attempt 17 on; with 1 ms it caps at
  // 65,536,000,000 ns, and a half-maximum interval saturates so retry_at lands on U64_MAX.
  const Case cases[] = {
      {1, Duration::from_secs(1), SECOND},
      {2, Duration::from_secs(1), 2 * SECOND},
      {3, Duration::from_secs(1), 4 * SECOND},
      {17, Duration::from_secs(1), 65'536 * SECOND},
      {18, Duration::from_secs(1), 65'536 * SECOND},
      {40, Duration::from_millis(1), 65'536'000'000},
      {1, Duration{U64_MAX / 2, 0}, U64_MAX - NOW},
  };
  for (const Case& c : cases) {
    CoreConfig config = lan_config();
    config.join_retries = 100;
    config.probe_interval = c.probe_interval;
    config.probe_timeout = Duration::from_millis(0) < c.probe_interval ? Duration::from_nanos(1) : Duration{};
    config.gossip_interval = Duration::from_nanos(1);
    Core core = test_core(std::move(config));
    // Join 7 holds one target that has already made c.attempts attempts; reporting it failed at
    // NOW schedules its retry.
    core.pending_joins[7] = PendingJoin{{JoinTarget{.address = core.local.address, .attempts = c.attempts}}, 0};
    on_join_attempt(core, NOW, 7, 0, false);
    const JoinTarget& target = core.pending_joins.at(7).targets[0];
    EXPECT_EQ(target.state, JoinTargetState::RetryDue) << c.attempts;
    EXPECT_EQ(target.retry_at - NOW, c.delay) << c.attempts;
    // With no other pending join, the next retry time is this target's.
    EXPECT_EQ(next_join_retry(core), target.retry_at) << c.attempts;
  }
}

TEST(Join, OneAnsweredTargetSettlesTheJoinWhileAnotherWaitsForARetry) {
  Core a = test_core();
  Core b = peer_core();
  clear_outputs(a);
  const SocketAddress nobody = SocketAddress::v4({10, 0, 9, 9}, 7946);
  // Stream 0 goes to b and stream 1 to an address nobody answers, in target order.
  on_command(a, NOW, join({b.local.address, nobody}));
  auto frames = take_frames(a);
  ASSERT_EQ(frames.size(), 2u);

  // One failed target leaves the join open, since the other target has not answered yet.
  on_stream_result(a, NOW, 1, StreamResult{StreamResult::Failed{}});
  EXPECT_THAT(replies(a), IsEmpty());
  EXPECT_EQ(a.pending_joins.at(0).targets[1].state, JoinTargetState::RetryDue);

  // b takes a's frame on an accepted stream; the join flag in it sets b.joined, and b answers with
  // its own entry first, then the members it knows, now including a.
  on_stream_result(b, NOW, FIRST_ACCEPTED, frame_result(frames[0].packet));
  EXPECT_TRUE(b.joined);
  EXPECT_EQ(b.stats.push_pulls_served, 1u);
  std::vector<std::string> b_transmits;
  auto answer = take_frames(b, &b_transmits);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_THAT(b_transmits, ElementsAre("close " + std::to_string(FIRST_ACCEPTED)));
  EXPECT_THAT(read_frame(b, answer[0].packet), ElementsAre("PushPull:node-b,node-a"));

  // The answer on stream 0 settles and answers the join; the earlier failure on stream 1 stays
  // counted.
  on_stream_result(a, NOW, 0, frame_result(answer[0].packet));
  EXPECT_THAT(replies(a), ElementsAre("0 Count 1"));
  EXPECT_TRUE(a.joined);
  EXPECT_EQ(a.stats.push_pulls, 1u);
  EXPECT_EQ(a.stats.push_pull_failures, 1u);
  EXPECT_TRUE(a.pending_joins.empty());
  EXPECT_TRUE(a.stream_requests.empty());
  EXPECT_TRUE(a.table.members.contains("node-b"));
  // Nothing is retried for a settled join.
  retry_joins(a, NOW + 10 * SECOND);
  EXPECT_TRUE(a.stream_requests.empty());
}

TEST(StreamResult, AStalePushPullOnAnAcceptedStreamGetsOurEntryAlone) {
  Core a = test_core();
  Core b = peer_core();
  add_member(a, "x", 7);
  // b opens a push-pull to a, so its frame carries b's full state under b's packet clock stamp.
  open_push_pull(b, a.local.address);
  auto frames = take_frames(b);
  ASSERT_EQ(frames.size(), 1u);

  // Long after the packet was stamped, it is below a's low-water mark.
  for (std::uint64_t t = NOW; t < NOW + 1000 * SECOND; t += 5 * SECOND) advance_clock(a, t);
  // Moving the clock may queue notices of its own; clearing them isolates what the stale frame
  // does.
  a.notice_queue.clear();
  on_stream_result(a, NOW + 1000 * SECOND, FIRST_ACCEPTED, frame_result(frames[0].packet));

  // The stale frame counts as a replay and merges nothing, yet, since it holds a push-pull state
  // and came on an accepted stream, a answers with its own entry only, then closes.
  EXPECT_EQ(a.stats.replays_dropped, 1u);
  EXPECT_EQ(a.stats.push_pulls_served, 0u);
  EXPECT_FALSE(a.table.members.contains("node-b"));
  EXPECT_THAT(a.notice_queue, IsEmpty());
  std::vector<std::string> transmits;
  auto answer = take_frames(a, &transmits);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_THAT(read_frame(a, answer[0].packet), ElementsAre("PushPull:node-a"));
  EXPECT_THAT(transmits, ElementsAre("close " + std::to_string(FIRST_ACCEPTED)));
}

TEST(StreamResult, AReplyFromFarAheadIsMergedAndTheExchangeRepeatedOnce) {
  Core a = test_core();
  constexpr std::uint64_t AHEAD = 500 * SECOND;
  Core b = peer_core(lan_config(), NOW + AHEAD);
  clear_outputs(a);

  // b's clock runs 500 seconds ahead, so its reply is stamped far past a's packet clock at
  // opening, beyond the replay window.
  open_push_pull(a, b.local.address);
  for (int round = 0; round < 2; ++round) {
    auto frames = take_frames(a);
    ASSERT_EQ(frames.size(), 1u) << round;
    const StreamId opened = frames[0].id;
    EXPECT_EQ(opened, static_cast<StreamId>(round));
    // b takes each of a's frames on the accepted id of the same number, with bit 63 added.
    on_stream_result(b, b.clock, FIRST_ACCEPTED + opened, frame_result(frames[0].packet));
    auto answer = take_frames(b);
    ASSERT_EQ(answer.size(), 1u) << round;
    // In round 0 a merges b and opens stream 1 as the single repeat; in round 1 the request is
    // marked retried, so its reply completes the push-pull.
    on_stream_result(a, a.clock, opened, frame_result(answer[0].packet));
    EXPECT_TRUE(a.table.members.contains("node-b")) << round;
    // The repeat's answer is far ahead too, and taken as it comes.
    if (round == 1) break;
    // Moves b's packet clock another 500,000 ms ahead so the repeat's reply is also far ahead of
    // a's clock at opening.
    b.replay.offset_ms += AHEAD / NANOS_PER_MILLI;
    // The first reply, though merged, is not counted as a push-pull.
    EXPECT_EQ(a.stats.push_pulls, 0u);
    ASSERT_EQ(a.stream_requests.size(), 1u);
    EXPECT_TRUE(a.stream_requests.at(1).retried);
  }
  EXPECT_EQ(a.stats.push_pulls, 1u);
  EXPECT_EQ(a.stats.push_pull_failures, 0u);
  EXPECT_TRUE(a.stream_requests.empty());
  EXPECT_EQ(a.next_stream_id, 2u);
}

TEST(StreamResult, APingOnAnAcceptedStreamIsAckedOnlyWhenItNamesUs) {
  struct Case {
    const char* target;
    std::vector<std::string> answer;
    std::uint64_t misdirected;
  };
  const Case cases[] = {
      {"node-a", {"Ack:9"}, 0},
      {"node-z", {}, 1},
  };
  for (const Case& c : cases) {
    Core a = test_core();
    Core b = peer_core();
    const proto::WireMessage ping =
        proto::Ping{.seq = 9, .target = c.target, .source = "node-b", .source_address = b.local.address};
    // b seals the ping onto stream 0 without opening a request; a sees only the bytes.
    ASSERT_TRUE(send_stream_frame(b, 0, {&ping, 1}));
    auto frames = take_frames(b);
    on_stream_result(a, NOW, FIRST_ACCEPTED, frame_result(frames[0].packet));
    std::vector<std::string> transmits;
    auto answer = take_frames(a, &transmits);
    std::vector<std::string> texts;
    for (QueuedFrame& frame : answer) {
      for (std::string& text : read_frame(a, frame.packet)) texts.push_back(text);
    }
    // Only a ping naming a's local name is answered, with an Ack of the same seq; any other target
    // is counted as misdirected.
    EXPECT_EQ(texts, c.answer) << c.target;
    EXPECT_EQ(a.stats.misdirected, c.misdirected) << c.target;
    // Either way a closes the accepted stream after its one frame.
    EXPECT_THAT(transmits, ElementsAre("close " + std::to_string(FIRST_ACCEPTED))) << c.target;
  }
}

TEST(StreamResult, FramesThatCannotBeUsedAreCountedAndTheirStreamClosed) {
  struct Case {
    const char* what;
    StreamId id;
    std::function<proto::ByteBuffer(Core& peer)> packet;
    std::uint64_t decode_errors;
    std::uint64_t decrypt_failures;
    std::vector<std::string> transmits;
  };
  const auto state_of = [](Core& peer) {
    open_push_pull(peer, SocketAddress::v4({10, 0, 0, 1}, 7946));
    return take_frames(peer)[0].packet;
  };
  // The oversized buffer is rejected before admission, 64 bytes of 0x55 fail to open as a packet,
  // a frame under a key a lacks fails to decrypt, and a frame for id 5, bit 63 clear with no
  // request in a, is dropped untouched.
  const Case cases[] = {
      {"longer than a frame may be", FIRST_ACCEPTED,
       [](Core&) { return proto::ByteBuffer(lan_config().max_stream_frame + 1, 0); }, 1, 0, {"close 9223372036854775808"}},
      {"not a packet", FIRST_ACCEPTED, [](Core&) { return proto::ByteBuffer(64, 0x55); }, 1, 0,
       {"close 9223372036854775808"}},
      {"under another key", FIRST_ACCEPTED,
       [&](Core& peer) {
         (void)proto::keyring_install(peer.wire, test_key(0x77));
         (void)proto::keyring_use(peer.wire, test_key(0x77));
         // The state is sealed under b's new key, so a, on its own keyring, counts a decrypt
         // failure.
         return state_of(peer);
       },
       0, 1, {"close 9223372036854775808"}},
      {"on a stream of ours that is over", 5, state_of, 0, 0, {}},
  };
  for (const Case& c : cases) {
    Core a = test_core();
    Core b = peer_core();
    clear_outputs(a);
    on_stream_result(a, NOW, c.id, frame_result(c.packet(b)));
    std::vector<std::string> transmits;
    EXPECT_THAT(take_frames(a, &transmits), IsEmpty()) << c.what;
    // Accepted streams are closed even when their frame is unusable; a frame on an ended stream of
    // ours queues no close.
    EXPECT_EQ(transmits, c.transmits) << c.what;
    EXPECT_EQ(a.stats.decode_errors, c.decode_errors) << c.what;
    EXPECT_EQ(a.stats.decrypt_failures, c.decrypt_failures) << c.what;
    EXPECT_TRUE(a.table.members.empty()) << c.what;
  }
}

TEST(StreamResult, EndsWithoutAFrameCountByTheRequestKind) {
  struct Case {
    const char* what;
    StreamResult result;
    std::uint64_t failures;
  };
  const Case cases[] = {
      {"ended", StreamResult{StreamResult::Ended{}}, 1},
      {"failed", StreamResult{StreamResult::Failed{}}, 1},
  };
  for (const Case& c : cases) {
    Core a = test_core();
    open_push_pull(a, SocketAddress::v4({10, 0, 9, 1}, 7946));
    a.transmit_queue.clear();
    // Ended and Failed alike count one push-pull failure for a push-pull request and remove it.
    on_stream_result(a, NOW, 0, c.result);
    EXPECT_EQ(a.stats.push_pull_failures, c.failures) << c.what;
    // The stream is gone already: nothing to close.
    EXPECT_TRUE(a.transmit_queue.empty()) << c.what;
    EXPECT_TRUE(a.stream_requests.empty()) << c.what;
  }
}

TEST(StreamRequest, TimedOutRequestsEndAsFailedInIdOrder) {
  Core a = test_core();
  open_push_pull(a, SocketAddress::v4({10, 0, 9, 1}, 7946));
  open_push_pull(a, SocketAddress::v4({10, 0, 9, 2}, 7946));
  a.transmit_queue.clear();
  // Both requests opened at the same clock, so they share this deadline.
  const std::uint64_t deadline = a.stream_requests.at(0).deadline;
  EXPECT_EQ(deadline, NOW + lan_config().tcp_timeout.as_nanos());
  // Expiry takes a deadline at or before now, so one nanosecond early nothing expires.
  expire_stream_requests(a, deadline - 1);
  EXPECT_EQ(a.stream_requests.size(), 2u);
  expire_stream_requests(a, deadline);
  std::vector<std::string> transmits;
  take_frames(a, &transmits);
  // At the deadline both end as failed in id order, each queueing its close.
  EXPECT_THAT(transmits, ElementsAre("close 0", "close 1"));
  EXPECT_EQ(a.stats.push_pull_failures, 2u);
}

// Entries of a peer's state about us, and about members we know.
TEST(MergeRemoteState, AccusationsAreTakenByTheRulesOfSuspicion) {
  struct Case {
    const char* what;
    const char* name;
    MemberState known_state;
    std::uint32_t known_incarnation;
    MemberState entry_state;
    std::uint32_t entry_incarnation;
    std::uint64_t entry_epoch;
    MemberState expected_state;
    std::vector<std::string> notices;
    std::vector<std::string> sent;
  };
  // The epoch accusations carry; the same Suspect at EPOCH + 1 is treated as another life and
  // ignored.
  constexpr std::uint64_t EPOCH = 1'700'000'000'000;
  // A Suspect or Dead entry for an Alive member at the same or a newer incarnation makes it
  // Suspect, queues one notice and sends a Suspect message; an older incarnation changes nothing;
  // an already Suspect member gains no notice, but a newer incarnation sends Suspect again; a Dead
  // member stays Dead; and an unknown name changes nothing for b.
  const Case cases[] = {
      {"alive, same incarnation", "b", MemberState::Alive, 3, MemberState::Suspect, 3, EPOCH, MemberState::Suspect,
       {"Suspect"}, {"Suspect:b"}},
      {"alive, dead entry", "b", MemberState::Alive, 3, MemberState::Dead, 4, 0, MemberState::Suspect,
       {"Suspect"}, {"Suspect:b"}},
      {"alive, older incarnation", "b", MemberState::Alive, 3, MemberState::Suspect, 2, EPOCH, MemberState::Alive,
       {}, {}},
      {"suspect, same incarnation", "b", MemberState::Suspect, 3, MemberState::Suspect, 3, EPOCH,
       MemberState::Suspect, {}, {}},
      {"suspect, newer incarnation", "b", MemberState::Suspect, 3, MemberState::Dead, 4, EPOCH,
       MemberState::Suspect, {}, {"Suspect:b"}},
      {"dead", "b", MemberState::Dead, 3, MemberState::Suspect, 9, EPOCH, MemberState::Dead, {}, {}},
      {"another life", "b", MemberState::Alive, 3, MemberState::Suspect, 9, EPOCH + 1, MemberState::Alive, {}, {}},
      {"unknown", "zz", MemberState::Alive, 0, MemberState::Suspect, 9, EPOCH, MemberState::Alive, {}, {}},
  };
  for (const Case& c : cases) {
    Core core = test_core();
    add_member(core, "b", 2, c.known_state);
    core.table.members.at("b").incarnation = c.known_incarnation;
    clear_outputs(core);
    core.transmit_queue.clear();
    const std::vector<proto::PushPullEntry> entries{
        {proto::MemberRecord{.incarnation = c.entry_incarnation,
                             .name = c.name,
                             .address = SocketAddress::v4({10, 0, 1, 2}, 7946),
                             .meta = {},
                             .epoch = c.entry_epoch},
         c.entry_state}};
    // A budget of 10 new members, more than these single entries need.
    std::size_t budget = 10;
    merge_remote_state(core, NOW, proto::PushPullState{.join = false, .entries = std::span(entries)}, budget);

    EXPECT_EQ(core.table.members.at("b").state, c.expected_state) << c.what;
    EXPECT_EQ(notice_kinds(core), c.notices) << c.what;
    EXPECT_EQ(core.stats.suspicions, c.notices.size()) << c.what;
    // A suspicion map entry for b exists exactly when a Suspect message went out.
    EXPECT_EQ(core.suspicion_map.contains("b"), !c.sent.empty()) << c.what;
    std::vector<std::string> sent;
    // Suspect messages go out in datagrams; the texts of all queued datagrams are gathered in
    // order.
    for (const SentDatagram& datagram : take_datagrams(core)) {
      sent.insert(sent.end(), datagram.messages.begin(), datagram.messages.end());
    }
    EXPECT_EQ(sent, c.sent) << c.what;
    // A suspicion from a peer's list is not gossiped on.
    EXPECT_EQ(queued_update(core, "b"), nullptr) << c.what;
  }
}

TEST(MergeRemoteState, AnEntrySayingWeAreSuspectDeadOrGoneMakesUsRefute) {
  for (const MemberState state : {MemberState::Suspect, MemberState::Dead, MemberState::Left}) {
    Core core = test_core();
    // An entry naming us, with our address and epoch, at incarnation 0 and in a state other than
    // Alive.
    const std::vector<proto::PushPullEntry> entries{
        {proto::MemberRecord{.incarnation = 0, .name = "node-a", .address = core.local.address,
                             .meta = {}, .epoch = core.local.epoch},
         state}};
    std::size_t budget = 10;
    merge_remote_state(core, NOW, proto::PushPullState{.join = false, .entries = std::span(entries)}, budget);
    // Each such entry makes us refute once: incarnation 0 goes to 1, one refutation is counted,
    // and we stay Alive.
    EXPECT_EQ(core.local.incarnation, 1u) << static_cast<int>(state);
    EXPECT_EQ(core.stats.refutations, 1u) << static_cast<int>(state);
    EXPECT_EQ(core.local.state, MemberState::Alive);
  }
}

}  // namespace
}  // namespace quorvel::core::testing
