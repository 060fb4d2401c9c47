/*
 * Exercises the membership queue through its public functions: key order, replacement of a name's
 * entry, rollback when an allocation fails, dropping an update too large for a datagram, counting
 * and pruning, owned copies of received messages, and the death on a bad name. Two helpers build
 * Suspect and Alive updates. `view_of` snapshots a queue, including what its size index returns,
 * so that states before and after a failure can be compared.
 */
#include "core/broadcast_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "core/core.h"
#include "core/testing/core_testing.h"
#include "proto/message_codec.h"
#include "proto/testing/heap_spy.h"

namespace quorvel::core {
namespace {

MembershipUpdate suspect(std::string member) {
  // Epoch 0 and incarnation 3, by the field order member, accuser, epoch, incarnation.
  return MembershipUpdate{MembershipUpdate::Suspect{std::move(member), "accuser", 0, 3}};
}

MembershipUpdate alive(std::string name, std::size_t meta_len) {
  MembershipUpdate::Alive update;
  update.name = std::move(name);
  // The framed size grows with `meta_len`, which the oversize test uses to reach a datagram's room
  // exactly.
  update.meta.assign(meta_len, 0x42);
  update.address = SocketAddress::v4({10, 0, 0, 9}, 7946);
  return MembershipUpdate{std::move(update)};
}

TEST(BroadcastKey, LeastToldFirstThenNewest) {
  // Fewer transmits wins even with the older id 1.
  EXPECT_TRUE((BroadcastKey{1, 0} < BroadcastKey{9, 1}));
  // At equal transmits the newer id 9 comes first.
  EXPECT_TRUE((BroadcastKey{9, 2} < BroadcastKey{1, 2}));
  // The order is strict: a key is not less than itself.
  EXPECT_FALSE((BroadcastKey{1, 2} < BroadcastKey{1, 2}));
}

TEST(MembershipQueueInsert, ANewerUpdateReplacesTheNamesOlderOneAtZeroTransmits) {
  MembershipQueue queue;
  membership_queue_insert(queue, suspect("m"), false);
  membership_queue_insert(queue, suspect("other"), false);
  // The first was told three times.
  for (int i = 0; i < 3; ++i) membership_queue_count_transmit(queue, queue.entries.find(queue.name_index.at("m")));
  ASSERT_EQ(queue.name_index.at("m"), (BroadcastKey{0, 3}));

  membership_queue_insert(queue, alive("m", 4), true);
  ASSERT_EQ(queue.entries.size(), 2u);
  // The replacement takes the next id, 2, at zero transmits, and the queue still holds two
  // entries.
  EXPECT_EQ(queue.name_index.at("m"), (BroadcastKey{2, 0}));
  const auto& entry = queue.entries.at(BroadcastKey{2, 0});
  EXPECT_TRUE(std::holds_alternative<MembershipUpdate::Alive>(entry.update.value));
  EXPECT_TRUE(entry.live_only);
  EXPECT_EQ(entry.framed_size, proto::framed_size(update_to_message(entry.update)));
  EXPECT_EQ(queue.entries.begin()->first, (BroadcastKey{2, 0}));  // newest of the least told
  EXPECT_EQ(queue.next_id, 3u);
}

// What a queue holds, with what its size index takes when every entry fits:
// the index agrees with the map exactly when that is every key in order.
struct QueueView {
  std::vector<std::tuple<BroadcastKey, std::string, std::size_t>> entries;
  MembershipQueue::NameIndex name_index;
  std::vector<BroadcastKey> indexed;
  std::uint64_t next_id = 0;

  bool operator==(const QueueView&) const = default;
};

QueueView view_of(MembershipQueue& queue) {
  QueueView view;
  // `entries` is iterated in key order, so a view records that order.
  for (const auto& [key, entry] : queue.entries) {
    view.entries.emplace_back(key, std::string(update_name(entry.update)), entry.framed_size);
    // Each entry's back-link into `name_index` must give its own key.
    EXPECT_EQ(entry.named->second, key) << "an entry names its own key";
  }
  view.name_index = queue.name_index;
  std::vector<MembershipQueue::Entries::iterator> taken;
  // SIZE_MAX room makes every entry fit, so `indexed` should list every key in map order.
  queue.fit_index.take_first_fit(SIZE_MAX, 1, taken);
  for (const auto entry : taken) view.indexed.push_back(entry->first);
  view.next_id = queue.next_id;
  return view;
}

TEST(MembershipQueueInsert, AFailedAllocationLeavesTheQueueAsItWas) {
  struct Case {
    const char* name;
    std::function<MembershipUpdate()> update;
  };
  const Case cases[] = {
      {"replacement by an update of a new size", [] { return alive("m", 40); }},
      {"replacement by an update of a known size", [] { return suspect("m"); }},
      {"a new name", [] { return suspect("newcomer"); }},
  };
  // Yields "m" at {0, 1} and "other" at {1, 0}.
  const auto filled = [] {
    MembershipQueue queue;
    membership_queue_insert(queue, suspect("m"), false);
    membership_queue_insert(queue, alive("other", 3), false);
    membership_queue_count_transmit(queue, queue.entries.find(queue.name_index.at("m")));
    return queue;
  };
  for (const Case& c : cases) {
    std::size_t failures = 0;
    // Makes the nth allocation of the insert fail, for n = 1, 2, and so on, until an n at which
    // the insert runs without reaching a failure.
    for (std::size_t n = 1;; ++n) {
      // Rebuilt on each pass because the previous pass may have changed the queue and consumed the
      // update.
      MembershipQueue queue = filled();
      const QueueView before = view_of(queue);
      MembershipUpdate update = c.update();
      const bool failed = proto::testing::fails_at_allocation(
          n, [&] { membership_queue_insert(queue, std::move(update), false); });
      if (!failed) break;
      ++failures;
      EXPECT_EQ(view_of(queue), before) << c.name << ", allocation " << n;
      // The queue still takes the next update of the name.
      membership_queue_insert(queue, alive("m", 7), false);
      EXPECT_EQ(queue.entries.size(), before.entries.size()) << c.name << ", allocation " << n;
      EXPECT_EQ(queue.entries.at(queue.name_index.at("m")).framed_size,
                proto::framed_size(update_to_message(alive("m", 7))))
          << c.name << ", allocation " << n;
    }
    // Guards against a case that never allocates and so would test nothing.
    EXPECT_GT(failures, 0u) << c.name << " allocates";
  }
}

TEST(QueueMembershipUpdate, AnUpdateOneByteTooLargeIsDroppedWithTheNamesOlderEntry) {
  Core core = testing::test_core();
  const std::size_t room = datagram_room(core.wire);
  std::size_t meta_len = 0;
  while (proto::framed_size(update_to_message(alive("m", meta_len))) < room) ++meta_len;
  ASSERT_EQ(proto::framed_size(update_to_message(alive("m", meta_len))), room);

  queue_membership_update(core, alive("m", meta_len), false);  // exactly the room: queued
  EXPECT_TRUE(core.membership_queue.name_index.contains("m"));
  // Replaces the exactly-fitting Alive, so "m" now has a small Suspect entry that the oversized
  // update must take with it.
  queue_membership_update(core, suspect("m"), false);
  const std::size_t queued = core.membership_queue.entries.size();

  // One metadata byte over the room: the update is dropped and "m"'s Suspect leaves with it.
  queue_membership_update(core, alive("m", meta_len + 1), false);
  EXPECT_FALSE(core.membership_queue.name_index.contains("m"));
  EXPECT_EQ(core.membership_queue.entries.size(), queued - 1);
  EXPECT_EQ(core.stats.gossip_too_large, 1u);
  // The size index must lose the same entry.
  EXPECT_EQ(core.membership_queue.fit_index.size(), queued - 1);
}

TEST(MembershipQueue, TellingMovesAnEntryBackAndPruningTakesThoseAtTheLimit) {
  MembershipQueue queue;
  // "a", "b" and "c" get ids 0, 1 and 2.
  for (const char* name : {"a", "b", "c"}) membership_queue_insert(queue, suspect(name), false);
  auto told = [&](const char* name) { return queue.entries.find(queue.name_index.at(name)); };
  // The iterator returned by the first count is passed straight to the second.
  membership_queue_count_transmit(queue, membership_queue_count_transmit(queue, told("a")));
  membership_queue_count_transmit(queue, told("c"));
  EXPECT_EQ(queue.name_index.at("a"), (BroadcastKey{0, 2}));
  EXPECT_EQ(queue.name_index.at("c"), (BroadcastKey{2, 1}));
  // The order is now b {1, 0}, c {2, 1}, a {0, 2}.
  EXPECT_EQ(queue.entries.begin()->first, (BroadcastKey{1, 0}));  // "b", the least told

  // Only "a" has reached 2 transmits.
  membership_queue_prune(queue, 2);
  EXPECT_FALSE(queue.name_index.contains("a"));
  EXPECT_EQ(queue.entries.size(), 2u);
  EXPECT_EQ(queue.fit_index.size(), 2u);
  // Every entry has at least 0 transmits, so the queue empties.
  membership_queue_prune(queue, 0);
  EXPECT_TRUE(queue.entries.empty());
  EXPECT_TRUE(queue.name_index.empty());
  EXPECT_EQ(queue.fit_index.size(), 0u);
}

TEST(UpdateFromMessage, CopiesOutliveTheReceivedPacket) {
  std::string name = "peer";
  std::string accuser = "judge";
  proto::ByteBuffer meta{1, 2, 3};
  const proto::MemberRecord record{.incarnation = 7,
                                   .name = name,
                                   .address = SocketAddress::v4({10, 0, 0, 3}, 7000),
                                   .meta = meta,
                                   .version_min = 1,
                                   .version_max = 4,
                                   .epoch = 99};
  const MembershipUpdate alive_update = alive_update_from_message(proto::Alive{record});
  const MembershipUpdate suspect_update = suspect_update_from_message(proto::Suspect{7, name, accuser, 99});
  // The sources keep their lengths, so their old bytes are overwritten where they lie; a copy that
  // only borrowed would now read 'x' or zeros.
  name.assign(4, 'x');
  accuser.assign(5, 'x');
  meta.assign(3, 0);

  const auto& alive = std::get<MembershipUpdate::Alive>(alive_update.value);
  EXPECT_EQ(alive.name, "peer");
  EXPECT_EQ(alive.meta, (proto::ByteBuffer{1, 2, 3}));
  EXPECT_EQ(alive.address, SocketAddress::v4({10, 0, 0, 3}, 7000));
  EXPECT_EQ(std::tie(alive.epoch, alive.incarnation, alive.version_min, alive.version_max),
            std::make_tuple(std::uint64_t{99}, std::uint32_t{7}, std::uint8_t{1}, std::uint8_t{4}));
  const auto& accusation = std::get<MembershipUpdate::Suspect>(suspect_update.value);
  EXPECT_EQ(accusation.member, "peer");
  EXPECT_EQ(accusation.accuser, "judge");
  EXPECT_EQ(accusation.epoch, 99u);
  EXPECT_EQ(accusation.incarnation, 7u);
}

TEST(UpdateToMessageDeathTest, ANameOutsideOneTo64BytesIsABug) {
  // One byte over the 64-byte limit.
  EXPECT_DEATH(update_to_message(suspect(std::string(65, 'x'))), "names in the core are 1 to 64 bytes");
  // An empty name is refused too.
  EXPECT_DEATH(update_to_message(alive("", 0)), "names in the core are 1 to 64 bytes");
}

}  // namespace
}  // namespace quorvel::core
