#include "core/first_fit_index.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/rng.h"

namespace quorvel::core {
namespace {

struct FakeEntry {
  std::size_t framed_size = 0;
};

// A queue of bare sizes with its index, changed only the way the gossip
// queues change theirs.
struct SizedQueue {
  std::map<BroadcastKey, FakeEntry> entries;
  FirstFitIndex<FakeEntry> index;
  std::uint64_t next_id = 0;

  void add(std::size_t size) {
    const auto entry = entries.emplace(BroadcastKey{next_id++, 0}, FakeEntry{size}).first;
    index.insert(entry);
  }
  std::map<BroadcastKey, FakeEntry>::iterator tell(std::map<BroadcastKey, FakeEntry>::iterator entry) {
    const BroadcastKey old_key = entry->first;
    auto node = entries.extract(entry);
    node.key().transmits += 1;
    const auto moved = entries.insert(std::move(node)).position;
    index.rekey(old_key, moved);
    return moved;
  }
  void remove(std::map<BroadcastKey, FakeEntry>::iterator entry) {
    index.erase(entry);
    entries.erase(entry);
  }

  // The ids taken by the index, and the room left.
  std::pair<std::vector<std::uint64_t>, std::size_t> fill(std::size_t free, std::size_t smallest) {
    std::vector<std::map<BroadcastKey, FakeEntry>::iterator> taken;
    const std::size_t left = index.take_first_fit(free, smallest, taken);
    std::vector<std::uint64_t> ids;
    for (const auto entry : taken) ids.push_back(entry->first.id);
    return {ids, left};
  }

  // The plain walk that the index stands in for.
  std::pair<std::vector<std::uint64_t>, std::size_t> walk(std::size_t free, std::size_t smallest) const {
    std::vector<std::uint64_t> ids;
    for (const auto& [key, entry] : entries) {
      if (free < smallest) break;
      if (entry.framed_size > free) continue;
      ids.push_back(key.id);
      free -= entry.framed_size;
    }
    return {ids, free};
  }
};

TEST(FirstFitIndex, TakesWhatAFirstFitWalkInKeyOrderTakes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // in queue order
    std::size_t free;
    std::size_t smallest;
    std::vector<std::size_t> taken;  // positions in `sizes`
    std::size_t left;
  };
  const Case cases[] = {
      {"a too large entry is passed over", {600, 500, 300}, 1000, 10, {0, 2}, 100},
      {"later small entries fill the gaps", {400, 400, 300, 50, 500, 40}, 900, 10, {0, 1, 3, 5}, 10},
      {"equal sizes go in queue order", {100, 100, 100}, 250, 10, {0, 1}, 50},
      {"9 bytes take no membership entry", {10}, 9, 10, {}, 9},
      {"10 bytes take the smallest one", {10}, 10, 10, {0}, 0},
      {"20 bytes take no user entry", {21}, 20, 21, {}, 20},
      {"21 bytes take the smallest one", {21}, 21, 21, {0}, 0},
      {"the stop rule ends the walk before an entry that would fit", {95, 5}, 100, 10, {0}, 5},
      {"no room", {10, 20}, 0, 10, {}, 0},
      {"an empty queue", {}, 1000, 10, {}, 1000},
  };
  for (const Case& c : cases) {
    SizedQueue queue;
    // Newest first: the first in queue order is added last.
    for (auto size = c.sizes.rbegin(); size != c.sizes.rend(); ++size) queue.add(*size);
    std::vector<std::uint64_t> expected;
    for (std::size_t position : c.taken) expected.push_back(c.sizes.size() - 1 - position);

    const auto [ids, left] = queue.fill(c.free, c.smallest);
    EXPECT_EQ(ids, expected) << c.name;
    EXPECT_EQ(left, c.left) << c.name;
    // A fill leaves the index as it was.
    EXPECT_EQ(queue.fill(c.free, c.smallest), std::make_pair(ids, left)) << c.name;
  }
}

// The index against the plain walk over a queue that grows, is told and
// shrinks at random, with sizes drawn from a few clusters (the sizes of
// Suspects, small Alives and Alives with metadata) so that many entries share
// a size and many do not fit.
TEST(FirstFitIndex, AgreesWithThePlainWalkThroughInsertsTellsAndRemovals) {
  Xoshiro256StarStar rng = seed_rng(7);
  const auto draw = [&](std::uint64_t bound) { return static_cast<std::size_t>(uniform_below(rng, bound)); };
  SizedQueue queue;
  for (int step = 0; step < 20'000; ++step) {
    const std::size_t op = draw(10);
    if (op < 4 || queue.entries.empty()) {
      const std::size_t cluster = draw(3);
      queue.add(cluster == 0 ? 10 + draw(30) : cluster == 1 ? 40 + draw(20) : 100 + draw(600));
    } else if (op < 5) {
      // One entry told twice running.
      auto entry = std::next(queue.entries.begin(), static_cast<std::ptrdiff_t>(draw(queue.entries.size())));
      queue.tell(queue.tell(entry));
    } else if (op < 6) {
      // A run of neighbours told in key order, as a packet tells them.
      std::vector<std::map<BroadcastKey, FakeEntry>::iterator> run;
      for (auto entry = std::next(queue.entries.begin(), static_cast<std::ptrdiff_t>(draw(queue.entries.size())));
           entry != queue.entries.end() && run.size() < 12; ++entry) {
        run.push_back(entry);
      }
      for (const auto entry : run) queue.tell(entry);
    } else if (op < 8) {
      queue.remove(std::next(queue.entries.begin(), static_cast<std::ptrdiff_t>(draw(queue.entries.size()))));
    } else {
      const std::size_t free = draw(1400);
      const std::size_t smallest = draw(2) == 0 ? 10 : 21;
      ASSERT_EQ(queue.fill(free, smallest), queue.walk(free, smallest)) << "step " << step << ", free " << free;
    }
    ASSERT_EQ(queue.index.size(), queue.entries.size()) << "step " << step;
  }
}

TEST(FirstFitIndex, AMovedIndexFollowsItsMovedEntries) {
  SizedQueue queue;
  for (std::size_t size : {30, 700, 30, 200}) queue.add(size);
  SizedQueue moved{std::move(queue.entries), std::move(queue.index), queue.next_id};
  moved.tell(moved.entries.begin());
  moved.add(30);
  EXPECT_EQ(moved.fill(1000, 10), moved.walk(1000, 10));
}

}  // namespace
}  // namespace quorvel::core
