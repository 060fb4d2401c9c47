/*
 * Tests the packet clock and the replay rules on cores made at NOW, whose packet clock starts at
 * 100,000 ms with a 20,000 ms window. The tests cover the nonce layout and key stream, the window
 * derived from tcp_timeout, and the admission checks and their order. They also cover duplicate
 * detection, adoption of clocks that run ahead, the refusal after a big jump, eviction at the set
 * cap, and how advance_clock moves the low-water mark. Packets come from sealed_packet with a
 * chosen stamp, or Admissions are built directly with admitted().
 */
#include "core/packet_clock.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/core.h"
#include "core/testing/core_testing.h"

namespace quorvel::core {
namespace {

using testing::lan_config;
using testing::sealed_packet;
using testing::test_core;

constexpr std::uint64_t SECOND = 1'000'000'000;
constexpr std::uint64_t NOW = 100 * SECOND;  // packet clock 100,000 ms
// Twice tcp_timeout, as the ReplayWindow test checks.
constexpr std::uint64_t WINDOW_MS = 20'000;  // tcp_timeout 10 s

// Builds an Admission without a packet. The stamp goes big-endian into bytes 0 to 7, where
// nonce_stamp reads it, and `tag` little-endian into bytes 8 to 11, so distinct tags give distinct
// nonces with one stamp.
Admission admitted(std::uint64_t stamp, std::uint32_t tag) {
  Admission admission{AdmissionKind::Admitted, {}};
  for (std::size_t i = 8; i-- > 0;) {
    admission.nonce[i] = static_cast<std::uint8_t>(stamp);
    stamp >>= 8;
  }
  for (std::size_t i = 0; i < 4; ++i) admission.nonce[8 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
  return admission;
}

TEST(NewNonce, StampsThePacketClockAndContinuesTheKeyStream) {
  Core core = test_core(lan_config(), NOW);
  std::array<std::uint8_t, 128> stream;
  const std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> zero_nonce{};
  // The expected key stream, computed with libsodium from the test key; the 16-byte random parts
  // of new_nonce must follow it in order.
  crypto_stream_chacha20(stream.data(), stream.size(), zero_nonce.data(), testing::TEST_RANDOM.data());
  // Eight nonces take two whole blocks of the key stream, 16 bytes each.
  for (std::size_t i = 0; i < 8; ++i) {
    // The stamp is big-endian, so 0x01 comes first and 0x08 + i last.
    core.packet_clock_ms = 0x0102030405060708 + i;
    const proto::Nonce nonce = new_nonce(core);
    EXPECT_EQ(nonce[0], 0x01) << "nonce " << i;
    EXPECT_EQ(nonce[7], 0x08 + i) << "nonce " << i;
    EXPECT_TRUE(std::equal(nonce.begin() + 8, nonce.end(), stream.begin() + 16 * i)) << "nonce " << i;
  }
}

TEST(NewNonce, PlaintextGivesZerosAndNoAdmission) {
  Core core = test_core(lan_config(false), NOW);
  EXPECT_EQ(new_nonce(core), proto::Nonce{});
  const auto packet = sealed_packet(NOW / 1'000'000);
  // The same bytes that a keyed core would check are NotSealed here, because admit_packet tests
  // for a keyring first.
  const Admission admission = admit_packet(core, packet);
  EXPECT_EQ(admission.kind, AdmissionKind::NotSealed);
  EXPECT_TRUE(record_nonce(core, admission));
  EXPECT_TRUE(core.replay.nonces.empty());
}

TEST(ReplayWindow, IsTwiceTheStreamTimeoutUpToThirtySeconds) {
  struct Case {
    Duration tcp_timeout;
    std::uint64_t window;
  };
  // The window is 2 × tcp_timeout, capped at 30 s: 14.999 s gives 29.998 s, just under the cap,
  // while 15 s meets it and the largest Duration still gives it.
  const Case cases[] = {
      {Duration::from_secs(10), 20 * SECOND},
      {Duration::from_millis(14'999), 29'998'000'000},
      {Duration::from_secs(15), 30 * SECOND},
      {Duration::from_secs(60), 30 * SECOND},
      {Duration{UINT64_MAX, 0}, 30 * SECOND},
  };
  for (const Case& c : cases) {
    CoreConfig config = lan_config();
    config.tcp_timeout = c.tcp_timeout;
    EXPECT_EQ(test_core(std::move(config), NOW).replay.window, c.window) << c.tcp_timeout.secs;
  }
}

TEST(AdmitPacket, ChecksHeaderLeadAndLowWaterInOrder) {
  Core core = test_core(lan_config(), NOW);
  // With the mark at 90,000 and the packet clock at 100,000, the cases probe the header, then the
  // lead, then the mark. A packet failing both the lead and the mark reports TooFarAhead.
  raise_low_water(core.replay, 90'000);
  const std::uint64_t p = 100'000;
  struct Case {
    const char* name;
    proto::ByteBuffer packet;
    AdmissionKind expected;
  };
  auto with = [](proto::ByteBuffer packet, std::size_t at, std::uint8_t value) {
    packet[at] = value;
    return packet;
  };
  auto shortened = [](proto::ByteBuffer packet) {
    packet.resize(proto::SEALED_OVERHEAD - 1);
    return packet;
  };
  const Case cases[] = {
      {"shorter than a sealed packet", shortened(sealed_packet(p)), AdmissionKind::NotSealed},
      {"bad magic", with(sealed_packet(p), 1, 0x00), AdmissionKind::NotSealed},
      {"sealed flag clear", with(sealed_packet(p), 3, proto::FLAG_STREAM), AdmissionKind::NotSealed},
      {"a stream packet", with(sealed_packet(p), 3, proto::FLAG_SEALED | proto::FLAG_STREAM),
       AdmissionKind::Admitted},
      {"exactly the largest lead", sealed_packet(p + MAX_CLOCK_LEAD_MS), AdmissionKind::Admitted},
      {"a millisecond more", sealed_packet(p + MAX_CLOCK_LEAD_MS + 1), AdmissionKind::TooFarAhead},
      {"far ahead and below the mark at once", sealed_packet(UINT64_MAX), AdmissionKind::TooFarAhead},
      {"exactly at the low-water mark", sealed_packet(90'000), AdmissionKind::Admitted},
      {"below the low-water mark", sealed_packet(89'999), AdmissionKind::Stale},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admit_packet(core, c.packet).kind, c.expected) << c.name;
  }
  // An Admitted result carries the nonce bytes copied from offset 8 of the packet.
  const auto packet = sealed_packet(95'000);
  const Admission admission = admit_packet(core, packet);
  EXPECT_TRUE(std::equal(admission.nonce.begin(), admission.nonce.end(), packet.begin() + 8));
}

TEST(RecordNonce, DropsTheSecondCopyOfAPacketAndCountsIt) {
  Core core = test_core(lan_config(), NOW);
  const auto packet = sealed_packet(99'000);
  // The identical second copy is a replay and counts in replays_dropped; record_nonce counts
  // nothing as received.
  EXPECT_TRUE(record_nonce(core, admit_packet(core, packet)));
  EXPECT_FALSE(record_nonce(core, admit_packet(core, packet)));
  EXPECT_EQ(core.stats.replays_dropped, 1u);
  EXPECT_EQ(core.stats.packets_received, 0u);
  // Another nonce of the same stamp is no replay.
  EXPECT_TRUE(record_nonce(core, admit_packet(core, sealed_packet(99'000, 1))));
}

TEST(RecordNonce, TheFirstNonceSyncsTheWindowOneWindowBehind) {
  Core core = test_core(lan_config(), NOW);
  EXPECT_FALSE(core.replay.synced);
  // 70,000 is behind the packet clock, so nothing is adopted; the first record syncs the mark to
  // 100,000 − 20,000 = 80,000.
  EXPECT_TRUE(record_nonce(core, admit_packet(core, sealed_packet(70'000))));
  EXPECT_TRUE(core.replay.synced);
  EXPECT_EQ(core.replay.low_water_ms, 100'000 - WINDOW_MS);
  // The nonce just recorded was stamped below the new mark and went with it.
  EXPECT_TRUE(core.replay.nonces.empty());
  EXPECT_EQ(admit_packet(core, sealed_packet(70'000)).kind, AdmissionKind::Stale);
}

TEST(RecordNonce, AdoptsAPeerClockThatRunsAhead) {
  Core core = test_core(lan_config(), NOW);
  core.joined = true;
  // This syncs the mark to 80,000. The 105,000 stamp then runs 5,000 ms ahead, which moves the
  // offset by 5,000; that is under ten windows (200,000), so no jump is noted.
  ASSERT_TRUE(record_nonce(core, admit_packet(core, sealed_packet(99'000))));
  ASSERT_TRUE(record_nonce(core, admit_packet(core, sealed_packet(105'000))));
  EXPECT_EQ(core.replay.offset_ms, 5'000u);
  EXPECT_EQ(core.packet_clock_ms, 105'000u);
  EXPECT_EQ(core.replay.last_jump, std::nullopt);
  // Synced and joined: a forward step prunes only eleven windows behind.
  EXPECT_EQ(core.replay.low_water_ms, 100'000 - WINDOW_MS);
  const proto::Nonce nonce = new_nonce(core);
  EXPECT_EQ(nonce_stamp(nonce), 105'000u);
  // The offset stays when time moves on.
  advance_clock(core, NOW + SECOND);
  EXPECT_EQ(core.packet_clock_ms, 106'000u);
}

TEST(RecordNonce, WhileJoiningEveryForwardStepPrunesOneWindowBehind) {
  Core core = test_core(lan_config(), NOW);
  ASSERT_FALSE(core.joined);
  // Not joined, so free_adoption holds. The 130,000 stamp runs ahead and pulls the mark to 130,000
  // − 20,000 = 110,000, which drops the 99,000 nonce.
  ASSERT_TRUE(record_nonce(core, admit_packet(core, sealed_packet(99'000))));
  ASSERT_TRUE(record_nonce(core, admit_packet(core, sealed_packet(130'000))));
  EXPECT_TRUE(core.replay.free_adoption);
  EXPECT_EQ(core.replay.low_water_ms, 130'000 - WINDOW_MS);
  EXPECT_FALSE(core.replay.nonces.contains(admitted(99'000, 0).nonce));
}

TEST(AdmitPacket, AfterABigJumpAJoinedNodeRefusesAnotherForOneWindow) {
  struct Case {
    const char* name;
    bool joined;
    bool join_pending;
    AdmissionKind far_ahead;
  };
  const Case cases[] = {
      {"joined", true, false, AdmissionKind::TooFarAhead},
      {"not joined yet", false, false, AdmissionKind::Admitted},
      {"joined with a join pending", true, true, AdmissionKind::Admitted},
  };
  for (const Case& c : cases) {
    Core core = test_core(lan_config(), NOW);
    core.joined = c.joined;
    if (c.join_pending) core.pending_joins.emplace(7, PendingJoin{});
    // 11 windows (220,000 ms) is more than ten, so adopting it sets last_jump to the core clock. A
    // lead of exactly ten windows is then admitted, and one millisecond more is refused only for a
    // joined node with no join pending.
    const std::uint64_t jumped = 100'000 + 11 * WINDOW_MS;
    ASSERT_TRUE(record_nonce(core, admit_packet(core, sealed_packet(jumped)))) << c.name;
    ASSERT_EQ(core.replay.last_jump, NOW) << c.name;
    ASSERT_EQ(core.packet_clock_ms, jumped) << c.name;

    const std::uint64_t ten_windows = jumped + 10 * WINDOW_MS;
    EXPECT_EQ(admit_packet(core, sealed_packet(ten_windows)).kind, AdmissionKind::Admitted) << c.name;
    EXPECT_EQ(admit_packet(core, sealed_packet(ten_windows + 1)).kind, c.far_ahead) << c.name;
    // One window later the refusal has lapsed (the clock moved on as well).
    advance_clock(core, NOW + 20 * SECOND);
    EXPECT_EQ(admit_packet(core, sealed_packet(ten_windows + 1)).kind, AdmissionKind::Admitted) << c.name;
  }
}

TEST(RecordNonce, TheNonceBeyondTheCapEvictsTheOldestStamp) {
  Core core = test_core(lan_config(), NOW);
  core.joined = true;
  const std::uint64_t oldest = 90'000;
  std::uint32_t tag = 0;
  // The first of these syncs the mark to 80,000. The fill below uses stamps 90,001 to 99,000, none
  // ahead of the packet clock, so the mark stays.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_nonce(core, admitted(oldest, tag++)));
  ASSERT_EQ(core.replay.low_water_ms, 100'000 - WINDOW_MS);
  while (core.replay.nonces.size() < REPLAY_SET_CAP) {
    ASSERT_TRUE(record_nonce(core, admitted(oldest + 1 + tag % 9'000, tag)));
    ++tag;
  }
  EXPECT_EQ(core.replay.low_water_ms, 100'000 - WINDOW_MS);

  // One over the cap: the smallest stamp, 90,000, is evicted and the mark raised to 90,001, which
  // drops its two stamp-mates, leaving cap + 1 − 3 nonces.
  ASSERT_TRUE(record_nonce(core, admitted(99'999, tag)));
  // The smallest went, and with the mark past its stamp its stamp-mates too.
  EXPECT_EQ(core.replay.low_water_ms, oldest + 1);
  EXPECT_EQ(core.replay.nonces.size(), REPLAY_SET_CAP - 2);
  for (std::uint32_t t = 0; t < 3; ++t) EXPECT_FALSE(core.replay.nonces.contains(admitted(oldest, t).nonce));
  EXPECT_EQ(admit_packet(core, sealed_packet(oldest)).kind, AdmissionKind::Stale);
}

TEST(AdvanceClock, RaisesTheMarkByAtMostHalfAWindowPerCall) {
  Core core = test_core(lan_config(), NOW);
  core.joined = true;
  ASSERT_TRUE(record_nonce(core, admit_packet(core, sealed_packet(99'000))));
  ASSERT_EQ(core.replay.low_water_ms, 80'000u);

  // A one-minute step: the mark climbs 10 s, far from its cap of P - 20 s.
  advance_clock(core, NOW + 60 * SECOND);
  EXPECT_EQ(core.replay.low_water_ms, 90'000u);
  // Then 5-second steps: 10 s a call until the mark meets P - 20 s, and then
  // it trails the packet clock by exactly one window.
  const std::uint64_t expected[] = {100'000, 110'000, 120'000, 130'000, 140'000, 150'000, 160'000,
                                    170'000, 180'000, 190'000, 195'000, 200'000};
  std::uint64_t now = NOW + 60 * SECOND;
  for (std::size_t call = 0; call < std::size(expected); ++call) {
    now += 5 * SECOND;
    advance_clock(core, now);
    EXPECT_EQ(core.replay.low_water_ms, expected[call]) << "call " << call;
  }
  EXPECT_EQ(core.packet_clock_ms, 220'000u);
  // Calls that find no time passed leave the mark alone.
  advance_clock(core, now);
  EXPECT_EQ(core.replay.low_water_ms, 200'000u);
}

TEST(AdvanceClock, KeepsTheMarkWithinElevenWindowsAndNeverRunsBack) {
  Core core = test_core(lan_config(), NOW);
  // The climb is held to 10 s however far the clock leaps, so the eleven-window floor decides:
  // 700,000 − 220,000.
  advance_clock(core, NOW + 600 * SECOND);
  EXPECT_EQ(core.replay.low_water_ms, 700'000 - 11 * WINDOW_MS);
  advance_clock(core, NOW);  // an earlier `now` changes nothing
  // The clock and last_advance keep their maxima, so the next call measures elapsed time from NOW
  // + 600 s.
  EXPECT_EQ(core.clock, NOW + 600 * SECOND);
  EXPECT_EQ(core.packet_clock_ms, 700'000u);
  EXPECT_EQ(core.replay.last_advance, NOW + 600 * SECOND);
}

}  // namespace
}  // namespace quorvel::core
