#include <gtest/gtest.h>

#include "core/core.h"
#include "core/packet_clock.h"
#include "core/testing/core_testing.h"
#include "proto/testing/heap_spy.h"

namespace quorvel::core {
namespace {

using testing::sealed_packet;

TEST(ReplayWindowAllocations, NoneForAdmittedPacketsOnceTheSetIsFull) {
  Core core = testing::test_core(testing::lan_config(), 100'000'000'000);
  core.joined = true;
  Xoshiro256StarStar rng = seed_rng(1);
  std::uint64_t stamp = 95'000;
  std::size_t sent = 0;
  auto deliver = [&] {
    // A few packets per millisecond, as a busy cluster sends them.
    if (++sent % 4 == 0) ++stamp;
    auto packet = sealed_packet(stamp, rng.next());
    const Admission admission = admit_packet(core, packet);
    ASSERT_EQ(admission.kind, AdmissionKind::Admitted);
    ASSERT_TRUE(record_nonce(core, admission));
  };
  while (core.replay.nonces.size() < REPLAY_SET_CAP) deliver();
  for (int i = 0; i < 10'000; ++i) deliver();  // eviction under way

  // Packets are built outside the counted section: only the window counts.
  std::vector<proto::ByteBuffer> packets;
  for (int i = 0; i < 20'000; ++i) {
    if (i % 4 == 0) ++stamp;
    packets.push_back(sealed_packet(stamp, rng.next()));
  }
  std::size_t recorded = 0;
  std::size_t allocations = 0;
  {
    proto::testing::HeapSpy spy;
    for (const auto& packet : packets) recorded += record_nonce(core, admit_packet(core, packet)) ? 1 : 0;
    allocations = spy.allocations();
  }
  EXPECT_EQ(recorded, packets.size());
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(core.replay.nonces.size(), REPLAY_SET_CAP - 3);  // the oldest stamp went whole
}

}  // namespace
}  // namespace quorvel::core
