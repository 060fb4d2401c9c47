/*
 * Table-driven tests of the configuration checks and the worst-case size helpers. Each case starts
 * from lan_config, keyed or plaintext, applies one change, and expects either acceptance or an
 * exact (field, message) pair, so a reworded message or a reordered check fails here. The tables
 * cover each range check at its edge, the order in which several faults are reported, and each
 * size check at the byte where it flips together with the setting it blames. The last tests cover
 * the context built for validation and agreement between the length-only size helpers and the
 * codec's real framed sizes.
 */
#include "core/core_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "core/testing/core_testing.h"
#include "proto/message_codec.h"

namespace quorvel::core {
namespace {

using testing::lan_config;

// Field and message are compared as text against the returned fault.
struct Expect {
  std::string_view field;
  std::string_view message;
};

// One table row. The name labels failures, keyed picks the lan_config variant, and change mutates
// the copy before validation.
struct Case {
  const char* name;
  bool keyed;
  std::function<void(CoreConfig&)> change;
  std::optional<Expect> fault;  // absent: accepted
};

// ASSERT_FALSE returns from this helper rather than from the test, so the loop goes on with the
// next row after a wrongly accepted one.
void run(const Case& c) {
  CoreConfig config = lan_config(c.keyed);
  c.change(config);
  const auto result = validate_core_config(config);
  if (!c.fault) {
    // The text after << is built only when the expectation fails, so error() is read only on a
    // refused result.
    EXPECT_TRUE(result) << c.name << ": refused with " << result.error().field << ", " << result.error().message;
    return;
  }
  ASSERT_FALSE(result) << c.name << ": accepted";
  EXPECT_EQ(result.error().field, c.fault->field) << c.name;
  EXPECT_EQ(result.error().message, c.fault->message) << c.name;
}

TEST(ValidateCoreConfig, ChecksEachSettingWithItsPair) {
  // lan_config's probe_interval is one second, as the rows at Duration{0, 999'999'999} and
  // Duration{1, 1} show: each is one nanosecond from it.
  const Case cases[] = {
      {"lan defaults", true, [](CoreConfig&) {}, std::nullopt},
      {"lan defaults, plaintext", false, [](CoreConfig&) {}, std::nullopt},
      {"255-byte cluster", true, [](CoreConfig& c) { c.cluster.assign(255, 'c'); }, std::nullopt},
      {"256-byte cluster", true, [](CoreConfig& c) { c.cluster.assign(256, 'c'); },
       Expect{"cluster", "must be at most 255 bytes"}},
      {"empty key list", true, [](CoreConfig& c) { c.keys->clear(); }, Expect{"security", "needs at least one key"}},
      {"zero probe_interval", true, [](CoreConfig& c) { c.probe_interval = {}; },
       Expect{"probe_interval", "must be positive"}},
      {"zero probe_timeout", true, [](CoreConfig& c) { c.probe_timeout = {}; },
       Expect{"probe_timeout", "must be positive and below probe_interval"}},
      {"probe_timeout equal to probe_interval", true, [](CoreConfig& c) { c.probe_timeout = c.probe_interval; },
       Expect{"probe_timeout", "must be positive and below probe_interval"}},
      {"probe_timeout a nanosecond below probe_interval", true,
       [](CoreConfig& c) { c.probe_timeout = Duration{0, 999'999'999}; }, std::nullopt},
      {"zero gossip_interval", true, [](CoreConfig& c) { c.gossip_interval = {}; },
       Expect{"gossip_interval", "must be positive and at most probe_interval"}},
      {"gossip_interval equal to probe_interval", true,
       [](CoreConfig& c) { c.gossip_interval = c.probe_interval; }, std::nullopt},
      {"gossip_interval a nanosecond above probe_interval", true,
       [](CoreConfig& c) { c.gossip_interval = Duration{1, 1}; },
       Expect{"gossip_interval", "must be positive and at most probe_interval"}},
      {"zero suspicion_mult", true, [](CoreConfig& c) { c.suspicion_mult = 0; },
       Expect{"suspicion_mult", "must be positive"}},
      {"zero suspicion_max_mult", true, [](CoreConfig& c) { c.suspicion_max_mult = 0; },
       Expect{"suspicion_max_mult", "must be at least 1"}},
      {"zero expected_confirmations", true, [](CoreConfig& c) { c.expected_confirmations = 0; },
       Expect{"expected_confirmations", "must be positive"}},
      {"zero retransmit_mult", true, [](CoreConfig& c) { c.retransmit_mult = 0; },
       Expect{"retransmit_mult", "must be positive"}},
      {"zero tcp_timeout", true, [](CoreConfig& c) { c.tcp_timeout = {}; },
       Expect{"tcp_timeout", "must be positive"}},
      {"zero join_retries", true, [](CoreConfig& c) { c.join_retries = 0; },
       Expect{"join_retries", "must be at least 1"}},
      {"zero max_members", true, [](CoreConfig& c) { c.max_members = 0; },
       Expect{"max_members", "must be positive"}},
      {"zero max_new_members_per_packet", true, [](CoreConfig& c) { c.max_new_members_per_packet = 0; },
       Expect{"max_new_members_per_packet", "must be positive"}},
      {"zero user_broadcast_queue", true, [](CoreConfig& c) { c.user_broadcast_queue = 0; },
       Expect{"user_broadcast_queue", "must be at least 1"}},
      {"unchecked settings at zero", true,
       [](CoreConfig& c) {
         // None of these eight settings is range-checked, so zero for all of them together is
         // still accepted.
         c.awareness_max = 0;
         c.indirect_checks = 0;
         c.gossip_nodes = 0;
         c.dead_reclaim = {};
         c.gossip_to_the_dead = {};
         c.push_pull_interval = {};
         c.reconnect_interval = {};
         c.rejoin_interval = {};
       },
       std::nullopt},
  };
  for (const Case& c : cases) run(c);
}

// Each row breaks two rules; only the rule checked first is reported.
TEST(ValidateCoreConfig, ReportsOnlyTheFirstFault) {
  const Case cases[] = {
      {"empty keys before zero probe_interval", true,
       [](CoreConfig& c) {
         c.keys->clear();
         c.probe_interval = {};
       },
       Expect{"security", "needs at least one key"}},
      {"zero tcp_timeout before tiny limits", true,
       [](CoreConfig& c) {
         // A 10-byte limit would fail the context, but tcp_timeout is checked before the context
         // is built.
         c.tcp_timeout = {};
         c.udp_max_payload = 10;
       },
       Expect{"tcp_timeout", "must be positive"}},
      {"limits before the size checks", true,
       [](CoreConfig& c) {
         // A 50-byte frame cannot hold the keyed overhead, so the limits fault comes before the
         // oversized metadata is compared.
         c.max_stream_frame = 50;
         c.max_meta_bytes = 100'000;
       },
       Expect{"limits", "too small to hold the packet overhead"}},
      {"Alive before broadcast", true,
       [](CoreConfig& c) {
         // Both settings exceed the 1350 bytes of room; the Alive check runs first.
         c.max_meta_bytes = 5'000;
         c.max_user_broadcast = 5'000;
       },
       Expect{"max_meta_bytes", "must leave an Alive that fits a udp_max_payload datagram beside a Ping"}},
  };
  for (const Case& c : cases) run(c);
}

// Boundaries follow from the worst-case sizes: with keys a 1400-byte
// datagram has 1350 bytes of room, of which the largest Ping takes 156.
TEST(ValidateCoreConfig, SizeChecksAtTheirBoundariesAndBlameTheRightSetting) {
  // The expected faults are named once because several rows share them.
  const Expect alive_blames_meta{"max_meta_bytes",
                                 "must leave an Alive that fits a udp_max_payload datagram beside a Ping"};
  const Expect alive_blames_udp{"udp_max_payload", "must fit an Alive with max_meta_bytes of metadata beside a Ping"};
  const Expect message_blames_message{"max_user_message", "must fit a max_stream_frame frame"};
  const Expect message_blames_frame{"max_stream_frame", "must fit a max_user_message message"};
  const Expect limits{"limits", "too small to hold the packet overhead"};
  // The keyed and plaintext codec minimums, 51 and 15, are 36 apart. That is the same gap as in
  // the largest metadata that fits: 1127 plaintext against 1091 keyed.
  const Case cases[] = {
      {"keyed limit 51 passes the codec", true,
       [](CoreConfig& c) {
         // 51 bytes leaves a room of 1, too small for even an empty Alive beside a Ping. The limit
         // is below the 1400 default, so the fault blames udp_max_payload.
         c.udp_max_payload = 51;
         c.max_meta_bytes = 0;
       },
       alive_blames_udp},
      {"keyed limit 50", true, [](CoreConfig& c) { c.udp_max_payload = 50; }, limits},
      {"plaintext limit 15 passes the codec", false, [](CoreConfig& c) { c.udp_max_payload = 15; }, alive_blames_udp},
      {"plaintext limit 14", false, [](CoreConfig& c) { c.udp_max_payload = 14; }, limits},
      {"keyed frame limit 50", true, [](CoreConfig& c) { c.max_stream_frame = 50; }, limits},
      {"largest meta that fits 1400", true, [](CoreConfig& c) { c.max_meta_bytes = 1091; }, std::nullopt},
      {"one more meta byte at 1400", true, [](CoreConfig& c) { c.max_meta_bytes = 1092; }, alive_blames_meta},
      {"the same fault at 1399", true,
       [](CoreConfig& c) {
         c.max_meta_bytes = 1092;
         // 1399 is below the 1400 default, so the same oversize metadata now blames the datagram
         // limit.
         c.udp_max_payload = 1399;
       },
       alive_blames_udp},
      {"plaintext has 36 more bytes of room", false, [](CoreConfig& c) { c.max_meta_bytes = 1127; }, std::nullopt},
      {"plaintext one byte over", false, [](CoreConfig& c) { c.max_meta_bytes = 1128; }, alive_blames_meta},
      {"largest broadcast beside the largest Ping", true, [](CoreConfig& c) { c.max_user_broadcast = 1108; },
       std::nullopt},
      {"one more broadcast byte", true, [](CoreConfig& c) { c.max_user_broadcast = 1109; },
       Expect{"max_user_broadcast", "must fit a udp_max_payload datagram beside the largest Ping"}},
      {"largest user message in an 8 MiB frame", true, [](CoreConfig& c) { c.max_user_message = 8388403; },
       std::nullopt},
      {"one more message byte at 8388608", true, [](CoreConfig& c) { c.max_user_message = 8388404; },
       message_blames_message},
      {"a frame limit one below 8388608", true,
       [](CoreConfig& c) {
         c.max_user_message = 8388403;
         // 8388607 is below the 8 MiB default, so a message that fits the default frame now blames
         // the frame limit.
         c.max_stream_frame = 8388607;
       },
       message_blames_frame},
      // Limits anywhere in the u64 range cost no memory: only lengths are summed.
      {"huge limits and metadata", true,
       [](CoreConfig& c) {
         // The room is near SIZE_MAX and metadata is counted as room + 1, so the Alive still
         // fails. With the datagram limit above its default, max_meta_bytes is blamed.
         c.udp_max_payload = SIZE_MAX;
         c.max_stream_frame = SIZE_MAX;
         c.max_meta_bytes = SIZE_MAX;
       },
       alive_blames_meta},
      {"huge limits, huge but fitting payloads", true,
       [](CoreConfig& c) {
         // Payloads of 2^62 bytes fit a room close to 2^64, and no check builds them.
         c.udp_max_payload = SIZE_MAX;
         c.max_stream_frame = SIZE_MAX;
         c.max_meta_bytes = std::size_t{1} << 62;
         c.max_user_broadcast = std::size_t{1} << 62;
         c.max_user_message = std::size_t{1} << 62;
       },
       std::nullopt},
  };
  for (const Case& c : cases) run(c);
}

TEST(ValidationWireContext, UsesTheFirstKeyAloneAndTheConfiguredLimits) {
  CoreConfig config = lan_config();
  // A second key lets the test show that only the first key reaches the validation keyring.
  config.keys->push_back(testing::test_key(0x22));
  const auto context = validation_wire_context(config);
  ASSERT_TRUE(context);
  ASSERT_TRUE(context->sealed());
  ASSERT_EQ(context->keyring->keys.size(), 1u);
  EXPECT_TRUE(proto::same_key(context->keyring->keys[0], config.keys->front()));
  EXPECT_EQ(context->limits.max_datagram, 1400u);
  EXPECT_EQ(context->limits.max_frame, 8388608u);
  EXPECT_EQ(context->limits.max_meta, 512u);
  // 1400 less 48 bytes of keyed overhead and the 2-byte count. The stream room below loses the
  // same 50 bytes from 8388608.
  EXPECT_EQ(datagram_room(*context), 1350u);
  EXPECT_EQ(stream_room(*context), 8388558u);
}

// Only the 64-byte length matters to the sizes, so the letter it repeats is irrelevant.
std::string worst_name() { return std::string(64, 'x'); }

proto::SocketAddress worst_address() {
  std::array<std::uint8_t, 16> octets;
  octets.fill(0xFF);
  return proto::SocketAddress::v6(octets, 0xFFFF);
}

// The size functions count payload bytes without building them; compare
// with what the codec sizes for real messages across the varint steps.
TEST(WorstCaseSizes, MatchTheCodecForRealMessages) {
  // 156 is the worst-case Ping that every Alive size includes.
  EXPECT_EQ(largest_ping_size(), 156u);
  const std::string name = worst_name();
  // A room of 2^20 exceeds every n below, so no payload is capped and the sizes must match the
  // codec exactly.
  const std::size_t room = 1 << 20;
  for (const std::size_t n : {0, 1, 127, 128, 129, 16383, 16384, 100'000}) {
    const proto::ByteBuffer payload(n, 0xAB);
    const proto::WireMessage alive = proto::Alive{proto::MemberRecord{
        .incarnation = 0xFFFFFFFF,
        .name = name,
        .address = worst_address(),
        .meta = payload,
        .version_min = 0xFF,
        .version_max = 0xFF,
        .epoch = UINT64_MAX,
    }};
    const proto::WireMessage broadcast = proto::UserBroadcast{name, UINT64_MAX, UINT64_MAX, payload};
    const proto::WireMessage send = proto::UserSend{name, UINT64_MAX, name, UINT64_MAX, payload};
    // alive_with_meta_size includes the largest Ping, so the codec's Alive size is offset by 156.
    EXPECT_EQ(alive_with_meta_size(n, room), 156 + proto::framed_size(alive)) << "n = " << n;
    EXPECT_EQ(user_broadcast_size(n, room), proto::framed_size(broadcast)) << "n = " << n;
    EXPECT_EQ(user_message_size(n, room), proto::framed_size(send)) << "n = " << n;
  }
}

TEST(WorstCaseSizes, CountAtMostRoomPlusOnePayloadBytes) {
  const std::size_t room = 1000;
  // Past room + 1 the payload count stops growing: 5,000,000 is counted as 1001.
  EXPECT_EQ(user_broadcast_size(5'000'000, room), user_broadcast_size(room + 1, room));
  // The capped size still exceeds the room, so the check it feeds still fails.
  EXPECT_GT(user_broadcast_size(room + 1, room), room);
  // With room SIZE_MAX the cap itself saturates, and every sum stops at SIZE_MAX.
  EXPECT_EQ(user_message_size(SIZE_MAX, SIZE_MAX), SIZE_MAX);
}

}  // namespace
}  // namespace quorvel::core
