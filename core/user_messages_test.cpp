// User messages to one member, and received user data with its checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/broadcast_window.h"
#include "core/core_request.h"
#include "core/notice_testing.h"
#include "core/stream_testing.h"
#include "core/user_messages.h"

namespace quorvel::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Core times are nanoseconds, as core_now counts them from the actor's start, so NOW is five
// seconds in.
constexpr std::uint64_t NOW = 5'000'000'000;
// Used as b's epoch in the checks below; B_EPOCH + n stands for a later life of b, and 0 in an
// epoch field means not given.
constexpr std::uint64_t B_EPOCH = 1'700'000'000'000;
constexpr std::size_t LARGE = 3000;  // beyond one datagram

// A Send to b with epoch 0 and `size` bytes of `fill`; each command gets the next request id,
// which is why the replies below read "0 Done", "1 Done" and so on.
CoreRequest send_to_b(std::size_t size, char fill = 'x') {
  return CoreRequest{CoreRequest::Send{"b", 0, proto::ByteBuffer(size, static_cast<std::uint8_t>(fill))}};
}

// A core that knows b (Alive, epoch known) and has nothing queued.
Core core_knowing_b(CoreConfig config = lan_config()) {
  Core core = test_core(std::move(config));
  add_member(core, "b", 2);
  // Outputs and transmits left over from setting b up are cleared, so each test sees only what its
  // own commands produce.
  clear_outputs(core);
  core.transmit_queue.clear();
  return core;
}

// The transmits in order: "datagram [..]", "open 0", "frame 0 [..]", "close 0".
std::vector<std::string> transmits(Core& core) {
  std::vector<std::string> texts;
  for (Transmit& transmit : core.transmit_queue) {
    if (auto* datagram = std::get_if<Transmit::Datagram>(&transmit.value)) {
      // Each datagram is reopened and its messages are listed until next_message finds no more.
      auto view = proto::open_packet(core.wire, proto::PacketKind::Datagram, datagram->bytes);
      std::string text = "datagram";
      while (view) {
        auto message = proto::next_message(*view);
        if (!message) break;
        text.append(" ").append(describe(*message));
      }
      texts.push_back(text);
    } else if (auto* frame = std::get_if<Transmit::StreamFrame>(&transmit.value)) {
      std::string text = "frame ";
      text += std::to_string(frame->id);
      // read_frame is handed the frame without its first four bytes.
      const auto messages = read_frame(core, proto::ByteBuffer(frame->bytes.begin() + 4, frame->bytes.end()));
      for (const std::string& message : messages) text.append(" ").append(message);
      texts.push_back(text);
    } else if (const auto* open = std::get_if<Transmit::OpenStream>(&transmit.value)) {
      texts.push_back(std::string("open ").append(std::to_string(open->id)));
    } else if (const auto* close = std::get_if<Transmit::CloseStream>(&transmit.value)) {
      texts.push_back(std::string("close ").append(std::to_string(close->id)));
    }
  }
  // Clearing here lets a later call list only the transmits made after this one.
  core.transmit_queue.clear();
  return texts;
}

TEST(DeliverUserMessage, ADatagramWhenItFitsAStreamOtherwise) {
  struct Case {
    const char* what;
    bool alive_queued;
    bool stream_in_flight;
    std::size_t size;
    std::vector<std::string> sent;
  };
  // In "too large for both", 1300 bytes leave no room for the Alive in the same datagram, so the
  // message goes alone; in "large" the stream's frame carries the Alive in front of it.
  const Case cases[] = {
      {"small", false, false, 10, {"datagram UserSend:b"}},
      {"small, our Alive waiting", true, false, 10, {"datagram Alive:node-a UserSend:b"}},
      {"small, too large for both", true, false, 1300, {"datagram UserSend:b"}},
      {"small, a stream in flight", false, true, 10, {"datagram UserSend:b"}},
      {"large", false, false, LARGE, {"open 1", "frame 1 Alive:node-a UserSend:b"}},
  };
  for (const Case& c : cases) {
    Core core = core_knowing_b();
    // The first large send opens stream 0, so the small send that follows must still go by
    // datagram beside it.
    if (c.stream_in_flight) {
      on_command(core, NOW, send_to_b(LARGE));
    } else {
      // Without that earlier stream, the id counter is set to 1 so that the "large" case opens
      // stream 1, as its expected transmits say.
      core.next_stream_id = 1;
    }
    core.transmit_queue.clear();
    if (c.alive_queued) queue_membership_update(core, local_alive_update(core), false);
    on_command(core, NOW, send_to_b(c.size));
    EXPECT_EQ(transmits(core), c.sent) << c.what;
    // Our Alive stays queued, uncounted.
    if (c.alive_queued) {
      EXPECT_EQ(transmits_of(core, "node-a"), 0) << c.what;
    }
    // With a stream in flight, the earlier large message counts as sent too.
    EXPECT_EQ(core.stats.user_messages_sent, c.stream_in_flight ? 2u : 1u) << c.what;
    // Nothing waits in any case: a small message never queues behind a stream.
    EXPECT_EQ(core.queued_user_bytes, 0u) << c.what;
  }
}

TEST(DeliverUserMessage, LargeMessagesWaitBehindTheStreamInFlightUpToOneFrame) {
  CoreConfig config = lan_config();
  // Worked numbers: the first message goes on the stream and three more wait, 3 × 65,536 = 196,608
  // bytes, within the 200,000 limit; a fourth would reach 262,144, so it overflows and is counted,
  // yet its reply is still Done.
  config.max_stream_frame = 200'000;
  Core core = core_knowing_b(std::move(config));
  constexpr std::size_t SIZE = 65'536;
  for (int i = 0; i < 5; ++i) on_command(core, NOW, send_to_b(SIZE));
  EXPECT_THAT(replies(core), ElementsAre("0 Done", "1 Done", "2 Done", "3 Done", "4 Done"));
  EXPECT_EQ(core.user_requests.size(), 1u);
  EXPECT_EQ(core.user_batches.at("b").waiting.size(), 3u);
  EXPECT_EQ(core.queued_user_bytes, 3 * SIZE);
  EXPECT_EQ(core.stats.user_queue_overflow, 1u);
  EXPECT_EQ(core.stats.user_messages_sent, 1u);
}

TEST(FinishUserMessageRequest, TheNextBatchTakesAtMostItsLimitOfMessages) {
  Core core = core_knowing_b();
  on_command(core, NOW, send_to_b(LARGE));
  UserBatch& batch = core.user_batches.at("b");
  // The waiting queue is filled by hand, with queued_user_bytes raised alongside so that the
  // invariant on it still holds.
  for (std::size_t i = 0; i < USER_BATCH_MAX_MESSAGES + 1; ++i) {
    batch.waiting.push_back(PendingUserMessage{proto::ByteBuffer(1, 'm'), B_EPOCH});
    core.queued_user_bytes += 1;
  }
  // Ending stream 0 starts the next batch on stream 1, which takes 16,000 messages and leaves one
  // waiting with its single byte.
  on_stream_result(core, NOW, 0, StreamResult{StreamResult::Ended{}});
  ASSERT_EQ(core.user_requests.size(), 1u);
  EXPECT_EQ(core.user_requests.at(1).count, USER_BATCH_MAX_MESSAGES);
  EXPECT_EQ(core.user_batches.at("b").waiting.size(), 1u);
  EXPECT_EQ(core.queued_user_bytes, 1u);

  // Ending stream 1 sends the last message on stream 2, and nothing is dropped along the way.
  on_stream_result(core, NOW, 1, StreamResult{StreamResult::Ended{}});
  EXPECT_EQ(core.user_requests.at(2).count, 1u);
  EXPECT_EQ(core.queued_user_bytes, 0u);
  EXPECT_EQ(core.stats.user_messages_dropped, 0u);
}

// How a batch's end counts its messages, and what happens to the ones
// waiting behind it.
TEST(FinishUserMessageRequest, EachEndCountsItsMessagesOnce) {
  struct Case {
    const char* what;
    std::function<void(Core&)> end;
    std::uint64_t dropped;
    std::size_t next_batch;  // messages in the stream that starts next
  };
  // Three large sends put one message on stream 0 and two in the waiting queue. When the stream
  // fails or times out, only its one message is dropped and the two waiting ones still leave
  // together; a dead or restarted member loses both waiting messages and no batch follows.
  const Case cases[] = {
      {"the peer closed the stream", [](Core& c) { on_stream_result(c, NOW, 0, StreamResult{StreamResult::Ended{}}); },
       0, 2},
      {"the stream failed", [](Core& c) { on_stream_result(c, NOW, 0, StreamResult{StreamResult::Failed{}}); }, 1,
       2},
      {"the request timed out",
       [](Core& c) { expire_stream_requests(c, c.stream_requests.at(0).deadline); }, 1, 2},
      {"the member died",
       [](Core& c) {
         set_member_state(c.table, "b", MemberState::Dead, 0, NOW);
         on_stream_result(c, NOW, 0, StreamResult{StreamResult::Ended{}});
       },
       2, 0},
      // Counted once each: dropping a message at batch time and adding up
      // the batch's drops afterwards must not count it twice.
      {"the member restarted",
       [](Core& c) {
         c.table.members.at("b").epoch = B_EPOCH + 5;
         on_stream_result(c, NOW, 0, StreamResult{StreamResult::Ended{}});
       },
       2, 0},
      // The next batch cannot be sealed: the message in it and the one
      // still waiting behind it are dropped, and their bytes leave the
      // queue's count.
      {"the next batch cannot be sealed",
       [](Core& c) {
         c.wire.limits.max_frame = 2000;
         on_stream_result(c, NOW, 0, StreamResult{StreamResult::Ended{}});
       },
       2, 0},
  };
  for (const Case& c : cases) {
    Core core = core_knowing_b();
    for (int i = 0; i < 3; ++i) on_command(core, NOW, send_to_b(LARGE));
    // 2 × 3000 = 6000 bytes wait behind the message in flight.
    ASSERT_EQ(core.queued_user_bytes, 2 * LARGE) << c.what;
    c.end(core);
    EXPECT_EQ(core.stats.user_messages_dropped, c.dropped) << c.what;
    EXPECT_EQ(core.queued_user_bytes, 0u) << c.what;
    if (c.next_batch == 0) {
      EXPECT_TRUE(core.user_batches.empty()) << c.what;
      EXPECT_TRUE(core.user_requests.empty()) << c.what;
    } else {
      ASSERT_EQ(core.user_requests.size(), 1u) << c.what;
      EXPECT_EQ(core.user_requests.begin()->second.count, c.next_batch) << c.what;
      EXPECT_EQ(core.user_batches.at("b").in_flight, core.user_requests.begin()->first) << c.what;
    }
    // Whatever the end, every remaining user request still names a live stream request.
    for (const auto& [id, request] : core.user_requests) EXPECT_TRUE(core.stream_requests.contains(id)) << c.what;
  }
}

TEST(FinishUserMessageRequest, AnUnsealableBatchClosesItsStream) {
  Core core = core_knowing_b();
  for (int i = 0; i < 2; ++i) on_command(core, NOW, send_to_b(LARGE));
  core.transmit_queue.clear();
  // A frame limit of 2000 is below the 3000-byte message, so the batch built after stream 0 ends
  // cannot be sealed.
  core.wire.limits.max_frame = 2000;
  on_stream_result(core, NOW, 0, StreamResult{StreamResult::Ended{}});
  // The stream for that batch is opened before the batch fails and is then closed, leaving no
  // stream request behind.
  EXPECT_THAT(transmits(core), ElementsAre("open 1", "close 1"));
  EXPECT_TRUE(core.stream_requests.empty());
  EXPECT_EQ(core.stats.user_messages_dropped, 1u);
}

// b (epoch B_EPOCH) is known; our starting epoch moved on to a later one.
Core receiver() {
  Core core = core_knowing_b();
  // Messages addressed to either the starting epoch or the current one, ten later, are accepted.
  core.local.epoch = core.identity.epoch + 10;
  return core;
}

TEST(OnUserData, AMessageToUsIsCheckedInOrder) {
  struct Case {
    const char* what;
    proto::UserSend message;
    bool accepted;
    std::uint64_t dropped;
    std::uint64_t too_large;
  };
  static const proto::ByteBuffer data(4, 'd');
  static const proto::ByteBuffer huge(lan_config().max_user_message + 1, 'd');
  const std::uint64_t start = test_identity().epoch;
  // Fields run addressee, addressee epoch, sender, sender epoch, data, and an epoch of 0 on either
  // side goes unchecked. The oversized case has a wrong addressee and an unknown sender, yet it
  // counts only as too large, so size is checked before anything else.
  const Case cases[] = {
      {"to us", {"node-a", 0, "b", B_EPOCH, data}, true, 0, 0},
      {"to our current epoch", {"node-a", start + 10, "b", B_EPOCH, data}, true, 0, 0},
      {"to our starting epoch", {"node-a", start, "b", B_EPOCH, data}, true, 0, 0},
      {"from b, epoch not given", {"node-a", 0, "b", 0, data}, true, 0, 0},
      {"too large", {"node-z", 0, "zz", 0, huge}, false, 0, 1},
      {"to another name", {"node-z", 0, "b", B_EPOCH, data}, false, 1, 0},
      {"to another epoch", {"node-a", start + 1, "b", B_EPOCH, data}, false, 1, 0},
      {"from a stranger", {"node-a", 0, "zz", 0, data}, false, 1, 0},
      {"from another life of b", {"node-a", 0, "b", B_EPOCH + 1, data}, false, 1, 0},
  };
  for (const Case& c : cases) {
    Core core = receiver();
    on_user_data(core, c.message);
    EXPECT_EQ(core.stats.user_messages_received, c.accepted ? 1u : 0u) << c.what;
    EXPECT_EQ(core.stats.user_messages_dropped, c.dropped) << c.what;
    EXPECT_EQ(core.stats.user_messages_too_large, c.too_large) << c.what;
    ASSERT_EQ(core.notice_queue.size(), c.accepted ? 1u : 0u) << c.what;
    if (c.accepted) {
      const auto& notice = std::get<Notice::UserMessage>(core.notice_queue.front().value);
      EXPECT_EQ(notice.from.name, "b");
      EXPECT_EQ(notice.data, data);
      EXPECT_FALSE(notice.broadcast);
    }
  }
}

TEST(OnUserData, BroadcastsPassTheirOriginsWindowOnce) {
  struct Arrival {
    std::uint64_t epoch;
    std::uint64_t seq;
    bool accepted;
    std::uint64_t dropped;  // running total
  };
  // Traced: 5 is taken, a repeated 5 is a duplicate, 3 is still inside the window, and 300 moves
  // the top; 40 is 260 behind and dropped, while 45 is 255 behind and taken. A new epoch starts a
  // fresh window, so 2 is taken again. Duplicates are not counted as drops; too-old numbers are.
  const Arrival arrivals[] = {
      {B_EPOCH, 5, true, 0},      {B_EPOCH, 5, false, 0},     {B_EPOCH, 3, true, 0},
      {B_EPOCH, 300, true, 0},    {B_EPOCH, 40, false, 1},    {B_EPOCH, 45, true, 1},
      {B_EPOCH, 300, false, 1},   {B_EPOCH + 1, 2, true, 1},  {B_EPOCH + 1, 3, true, 1},
      {B_EPOCH + 1, 2, false, 1},
  };
  Core core = receiver();
  add_member(core, "u", 3);
  // With u's epoch unknown, broadcasts under both epochs below get as far as the window.
  core.table.members.at("u").epoch = 0;  // its epoch is not known yet
  static const proto::ByteBuffer data(3, 'd');
  std::uint64_t received = 0;
  for (const Arrival& a : arrivals) {
    // Labels each arrival by its epoch's offset from B_EPOCH and its number.
    const std::string what = std::to_string(a.epoch - B_EPOCH) + "/" + std::to_string(a.seq);
    core.notice_queue.clear();
    on_user_data(core, proto::UserBroadcast{.origin = "u", .origin_epoch = a.epoch, .seq = a.seq, .data = data});
    if (a.accepted) ++received;
    EXPECT_EQ(core.stats.user_messages_received, received) << what;
    EXPECT_EQ(core.stats.user_messages_dropped, a.dropped) << what;
    EXPECT_EQ(core.notice_queue.size(), a.accepted ? 1u : 0u) << what;
    // Every accepted broadcast is passed on.
    EXPECT_EQ(core.user_queue.entries.size(), received) << what;
  }
  EXPECT_EQ(core.broadcast_windows.at("u").epoch, B_EPOCH + 1);
  EXPECT_EQ(core.broadcast_windows.at("u").highest, 3u);
}

TEST(OnUserData, BroadcastsThatAreNotTakenAtAll) {
  struct Case {
    const char* what;
    proto::UserBroadcast message;
    std::uint64_t dropped;
    std::uint64_t too_large;
  };
  static const proto::ByteBuffer data(3, 'd');
  static const proto::ByteBuffer huge(lan_config().max_user_broadcast + 1, 'd');
  // Our own broadcast coming back is ignored without counting a drop; only the stranger and the
  // other life of b count as drops, and none of the four opens a window for its origin.
  const Case cases[] = {
      {"our own, relayed back", {"node-a", test_identity().epoch, 1, data}, 0, 0},
      {"too large", {"b", B_EPOCH, 1, huge}, 0, 1},
      {"from a stranger", {"zz", 0, 1, data}, 1, 0},
      {"from another life", {"b", B_EPOCH + 1, 1, data}, 1, 0},
  };
  for (const Case& c : cases) {
    Core core = receiver();
    on_user_data(core, c.message);
    EXPECT_EQ(core.stats.user_messages_dropped, c.dropped) << c.what;
    EXPECT_EQ(core.stats.user_messages_too_large, c.too_large) << c.what;
    EXPECT_THAT(core.notice_queue, IsEmpty()) << c.what;
    EXPECT_TRUE(core.user_queue.entries.empty()) << c.what;
    EXPECT_TRUE(core.broadcast_windows.empty()) << c.what;
  }
}

TEST(BroadcastWindow, CoversExactlyTheLast256Numbers) {
  struct Case {
    std::uint64_t seq;
    WindowVerdict verdict;
  };
  // 10 first; 265 is 255 ahead and keeps 10; 9 is then 256 behind.
  const Case cases[] = {
      {10, WindowVerdict::Duplicate}, {265, WindowVerdict::Accepted}, {10, WindowVerdict::Duplicate},
      {9, WindowVerdict::TooOld},     {11, WindowVerdict::Accepted},  {264, WindowVerdict::Accepted},
      {521, WindowVerdict::Accepted}, {265, WindowVerdict::TooOld},   {266, WindowVerdict::Accepted},
  };
  // A window for epoch 7 whose first number is 10.
  BroadcastWindow window = new_broadcast_window(7, 10);
  for (const Case& c : cases) {
    EXPECT_EQ(broadcast_window_accept(window, 7, c.seq), c.verdict) << c.seq;
  }
  // A jump of 256 or more forgets everything before it.
  BroadcastWindow jumped = new_broadcast_window(7, 10);
  EXPECT_EQ(broadcast_window_accept(jumped, 7, 266), WindowVerdict::Accepted);
  // The only bit left set is word 0 bit 10, which matches 266 taken modulo 256.
  EXPECT_EQ(jumped.bits, (std::array<std::uint64_t, 4>{std::uint64_t{1} << 10, 0, 0, 0}));
}

}  // namespace
}  // namespace quorvel::core::testing
