// Counts heap allocations on the calling thread while a test opts in. The
// replaced operators are global for the whole test binary; they only count
// when `counting` is set, so every other test runs as usual.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "core/core.h"
#include "core/packet_clock.h"
#include "core/testing/core_testing.h"

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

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
  allocations = 0;
  counting = true;
  std::size_t recorded = 0;
  for (const auto& packet : packets) recorded += record_nonce(core, admit_packet(core, packet)) ? 1 : 0;
  counting = false;
  EXPECT_EQ(recorded, packets.size());
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(core.replay.nonces.size(), REPLAY_SET_CAP - 3);  // the oldest stamp went whole
}

}  // namespace
}  // namespace quorvel::core
