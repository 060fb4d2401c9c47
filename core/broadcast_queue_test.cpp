#include "core/broadcast_queue.h"

#include <gtest/gtest.h>

#include "core/core.h"
#include "core/core_testing.h"
#include "proto/message_codec.h"

namespace quorvel::core {
namespace {

MembershipUpdate suspect(std::string member) {
  return MembershipUpdate{MembershipUpdate::Suspect{std::move(member), "accuser", 0, 3}};
}

MembershipUpdate alive(std::string name, std::size_t meta_len) {
  MembershipUpdate::Alive update;
  update.name = std::move(name);
  update.meta.assign(meta_len, 0x42);
  update.address = SocketAddress::v4({10, 0, 0, 9}, 7946);
  return MembershipUpdate{std::move(update)};
}

TEST(BroadcastKey, LeastToldFirstThenNewest) {
  EXPECT_TRUE((BroadcastKey{1, 0} < BroadcastKey{9, 1}));
  EXPECT_TRUE((BroadcastKey{9, 2} < BroadcastKey{1, 2}));
  EXPECT_FALSE((BroadcastKey{1, 2} < BroadcastKey{1, 2}));
}

TEST(MembershipQueueInsert, ANewerUpdateReplacesTheNamesOlderOneAtZeroTransmits) {
  MembershipQueue queue;
  membership_queue_insert(queue, suspect("m"), false);
  membership_queue_insert(queue, suspect("other"), false);
  // Pretend the first was told three times.
  auto told = queue.entries.extract(BroadcastKey{0, 0});
  told.key().transmits = 3;
  queue.entries.insert(std::move(told));
  queue.name_index.at("m") = BroadcastKey{0, 3};

  membership_queue_insert(queue, alive("m", 4), true);
  ASSERT_EQ(queue.entries.size(), 2u);
  EXPECT_EQ(queue.name_index.at("m"), (BroadcastKey{2, 0}));
  const auto& entry = queue.entries.at(BroadcastKey{2, 0});
  EXPECT_TRUE(std::holds_alternative<MembershipUpdate::Alive>(entry.update.value));
  EXPECT_TRUE(entry.live_only);
  EXPECT_EQ(entry.framed_size, proto::framed_size(update_to_message(entry.update)));
  EXPECT_EQ(queue.entries.begin()->first, (BroadcastKey{2, 0}));  // newest of the least told
  EXPECT_EQ(queue.next_id, 3u);
}

TEST(QueueMembershipUpdate, AnUpdateOneByteTooLargeIsDroppedWithTheNamesOlderEntry) {
  Core core = testing::test_core();
  const std::size_t room = datagram_room(core.wire);
  std::size_t meta_len = 0;
  while (proto::framed_size(update_to_message(alive("m", meta_len))) < room) ++meta_len;
  ASSERT_EQ(proto::framed_size(update_to_message(alive("m", meta_len))), room);

  queue_membership_update(core, alive("m", meta_len), false);  // exactly the room: queued
  EXPECT_TRUE(core.membership_queue.name_index.contains("m"));
  queue_membership_update(core, suspect("m"), false);
  const std::size_t queued = core.membership_queue.entries.size();

  queue_membership_update(core, alive("m", meta_len + 1), false);
  EXPECT_FALSE(core.membership_queue.name_index.contains("m"));
  EXPECT_EQ(core.membership_queue.entries.size(), queued - 1);
  EXPECT_EQ(core.stats.gossip_too_large, 1u);
}

TEST(UpdateToMessageDeathTest, ANameOutsideOneTo64BytesIsABug) {
  EXPECT_DEATH(update_to_message(suspect(std::string(65, 'x'))), "names in the core are 1 to 64 bytes");
  EXPECT_DEATH(update_to_message(alive("", 0)), "names in the core are 1 to 64 bytes");
}

}  // namespace
}  // namespace quorvel::core
