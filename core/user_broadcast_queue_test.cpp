/*
 * Tests the user broadcast queue through `queue_user_broadcast`. One test checks eviction at a
 * bound of three under different transmit counts. The other checks that an entry keeps its own
 * copies of the origin and data, together with its framed size. A test tells an entry by walking
 * the map to the wanted seq and counting one transmit, which moves the entry in key order.
 */
#include "core/user_broadcast_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "core/testing/core_testing.h"
#include "proto/message_codec.h"

namespace quorvel::core {
namespace {

proto::UserBroadcast broadcast(std::uint64_t seq, const std::string& data) {
  // Only the seq differs between the broadcasts a test builds.
  return proto::UserBroadcast{.origin = "origin", .origin_epoch = 77, .seq = seq, .data = proto::as_bytes(data)};
}

std::vector<std::uint64_t> queued_seqs(const Core& core) {
  std::vector<std::uint64_t> seqs;
  for (const auto& [key, entry] : core.user_queue.entries) seqs.push_back(entry.message.seq);
  return seqs;
}

TEST(QueueUserBroadcast, AtItsBoundEvictsTheMostToldOrElseTheOldestAndCountsOneOverflow) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> told;  // seqs told once before the fourth arrives
    std::vector<std::uint64_t> kept;  // in queue order
  };
  // Traced for "the most told goes": 1, 2, 3 sit as 3, 2, 1. Telling 3 moves it last, giving 2, 1,
  // 3. Inserting 4 gives 4, 2, 1, 3, and 3 is evicted. Telling 2 and then 3 gives 1, 3, 2, so 2
  // goes.
  const Case cases[] = {
      {"all equally told: the oldest goes", {}, {4, 3, 2}},
      {"the most told goes", {3}, {4, 2, 1}},
      {"among the most told, the oldest goes", {2, 3}, {4, 1, 3}},
  };
  for (const Case& c : cases) {
    CoreConfig config = testing::lan_config();
    config.user_broadcast_queue = 3;
    Core core = testing::test_core(std::move(config));
    for (std::uint64_t seq = 1; seq <= 3; ++seq) queue_user_broadcast(core, broadcast(seq, "data"));
    for (std::uint64_t seq : c.told) {
      // The walk restarts from the beginning each time, because counting a transmit moves the
      // entry it counted.
      auto entry = core.user_queue.entries.begin();
      while (entry->second.message.seq != seq) ++entry;
      user_queue_count_transmit(core.user_queue, entry);
    }
    ASSERT_EQ(core.stats.user_queue_overflow, 0u) << c.name;

    queue_user_broadcast(core, broadcast(4, "data"));
    EXPECT_EQ(core.stats.user_queue_overflow, 1u) << c.name;
    EXPECT_EQ(queued_seqs(core), c.kept) << c.name;
  }
}

TEST(QueueUserBroadcast, KeepsItsOwnCopyWithItsFramedSize) {
  Core core = testing::test_core();
  std::string origin = "origin";
  std::string data(40, 'd');
  const proto::UserBroadcast message{.origin = origin, .origin_epoch = 77, .seq = 9, .data = proto::as_bytes(data)};
  const std::size_t size = proto::framed_size(message);
  queue_user_broadcast(core, message);
  // Overwriting the sources after queueing shows that the entry does not borrow from them.
  origin.assign(6, 'x');
  data.assign(40, 'x');

  const auto& entry = core.user_queue.entries.begin()->second;
  EXPECT_EQ(entry.message.origin, "origin");
  EXPECT_EQ(entry.message.data, proto::ByteBuffer(40, 'd'));
  EXPECT_EQ(entry.framed_size, size);
  // The first entry takes id 0 with zero transmits.
  EXPECT_EQ(core.user_queue.entries.begin()->first, (BroadcastKey{0, 0}));
}

}  // namespace
}  // namespace quorvel::core
