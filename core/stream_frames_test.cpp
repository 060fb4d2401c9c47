/*
 * Tests round-trip a sealed stream frame through the frame reader, the header precheck and the
 * packet opener. They also check that a refused seal queues nothing yet still uses up a nonce, and
 * that the key-id filter mirrors the installed keyring and is empty without one.
 */
#include "core/stream_frames.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/packet_clock.h"
#include "core/testing/core_testing.h"
#include "proto/packet.h"

namespace quorvel::core::testing {
namespace {

TEST(SendStreamFrame, QueuesAFrameThatTheStreamReaderAndTheCodecAccept) {
  // Both a keyed and an unkeyed configuration must produce a frame the receiving side accepts.
  for (const bool keyed : {true, false}) {
    Core core = test_core(lan_config(keyed));
    const proto::WireMessage ping = proto::Ping{.seq = 7, .target = "node-b", .source = "node-a",
                                                .source_address = core.local.address};
    ASSERT_TRUE(send_stream_frame(core, 3, std::span(&ping, 1))) << keyed;
    ASSERT_EQ(core.transmit_queue.size(), 1u);
    auto& frame = std::get<Transmit::StreamFrame>(core.transmit_queue.front().value);
    EXPECT_EQ(frame.id, 3u);

    // The reader, bounded by the wire's frame limit, must recover exactly one packet from the
    // queued bytes.
    proto::FrameReader reader(core.wire.limits.max_frame);
    reader.append(frame.bytes);
    auto packet = reader.next_frame();
    ASSERT_TRUE(packet && *packet) << keyed;
    EXPECT_TRUE(proto::precheck_frame_header(key_ids_snapshot(core), proto::PacketKind::Stream, **packet));
    auto view = proto::open_packet(core.wire, proto::PacketKind::Stream, **packet);
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_EQ(std::get<proto::Ping>(*proto::next_message(*view)).seq, 7u);
  }
}

// A push-pull state larger than a frame is refused and queues nothing, but
// still takes its nonce, so the key stream moves on either way.
TEST(SendStreamFrame, RefusedSealQueuesNothingButDrawsANonce) {
  CoreConfig config = lan_config();
  config.max_stream_frame = 4096;
  config.max_user_message = 1024;
  Core core = test_core(std::move(config));
  // Twenty entries with 300 bytes of meta each carry 6000 bytes, above the 4096-byte frame limit.
  std::vector<std::uint8_t> meta(300, 'm');
  std::vector<proto::PushPullEntry> entries(20);
  for (auto& entry : entries) {
    entry.record = {.incarnation = 1, .name = "node", .address = core.local.address, .meta = meta};
  }
  const proto::WireMessage state = proto::PushPullState{.join = false, .entries = std::span(entries)};

  // The twin skips one nonce, so its next one equals the core's next only if the refused send drew
  // exactly one.
  Core twin = test_core(lan_config());
  new_nonce(twin);
  const proto::Nonce expected_next = new_nonce(twin);

  EXPECT_FALSE(send_stream_frame(core, 1, std::span(&state, 1)));
  EXPECT_TRUE(core.transmit_queue.empty());
  EXPECT_EQ(new_nonce(core), expected_next);
}

TEST(KeyIdsSnapshot, FollowsTheKeyring) {
  Core core = test_core();
  ASSERT_TRUE(proto::keyring_install(core.wire, test_key(0x22)));
  const proto::FrameFilter filter = key_ids_snapshot(core);
  ASSERT_TRUE(filter.key_ids);
  EXPECT_EQ(*filter.key_ids, core.wire.keyring->key_ids);
  // Without a keyring the filter holds no key ids.
  EXPECT_FALSE(key_ids_snapshot(test_core(lan_config(false))).key_ids);
}

}  // namespace
}  // namespace quorvel::core::testing
