/*
 * Checks ReplaySet against a std::set<Nonce> under a seeded random mix of inserts, removals of the
 * smallest and drops below a mark, then through index growth, bytewise order within one stamp, and
 * wiping of a moved-from hash key. nonce_at sets the big-endian stamp and a small random part, so
 * duplicates happen.
 */
#include "core/replay_set.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "core/rng.h"

namespace quorvel::core {
namespace {

constexpr std::array<std::uint8_t, REPLAY_HASH_KEY_LEN> HASH_KEY{9, 8, 7, 6, 5, 4, 3, 2, 1};

Nonce nonce_at(std::uint64_t stamp, Xoshiro256StarStar& rng) {
  Nonce nonce{};
  // Writes the stamp big-endian into bytes 0 to 7, least significant byte last, matching what
  // nonce_stamp returns in the checks.
  for (std::size_t i = 8; i-- > 0;) {
    nonce[i] = static_cast<std::uint8_t>(stamp);
    stamp >>= 8;
  }
  // Few distinct random parts, so equal nonces and near-misses both occur.
  const std::uint64_t random = uniform_below(rng, 40);
  nonce[8] = static_cast<std::uint8_t>(random);
  nonce[23] = static_cast<std::uint8_t>(random * 7);
  return nonce;
}

void expect_same(const ReplaySet& set, const std::set<Nonce>& reference, int step) {
  ASSERT_EQ(set.size(), reference.size()) << "step " << step;
  for (const Nonce& nonce : reference) ASSERT_TRUE(set.contains(nonce)) << "step " << step;
  if (reference.empty()) {
    ASSERT_EQ(set.smallest_stamp(), std::nullopt) << "step " << step;
  } else {
    ASSERT_EQ(set.smallest_stamp(), nonce_stamp(*reference.begin())) << "step " << step;
  }
}

// The set must behave exactly like an ordered set of 24-byte values: the
// window's eviction and pruning are specified in those terms.
TEST(ReplaySet, BehavesLikeAnOrderedSetUnderRandomOperations) {
  Xoshiro256StarStar rng = seed_rng(31);
  ReplaySet set(HASH_KEY);
  std::set<Nonce> reference;
  std::uint64_t floor = 1000;
  for (int step = 0; step < 60'000; ++step) {
    const std::uint64_t op = uniform_below(rng, 100);
    // Out of 100: 80 inserts, 10 smallest removals, 9 drops and 1 full comparison.
    if (op < 80) {
      // Mostly near the newest stamps, sometimes older ones.
      const std::uint64_t stamp = floor + uniform_below(rng, op < 70 ? 50 : 400);
      const Nonce nonce = nonce_at(stamp, rng);
      const bool known = reference.contains(nonce);
      ASSERT_EQ(set.contains(nonce), known) << "step " << step;
      ASSERT_EQ(set.insert(nonce), !known) << "step " << step;
      reference.insert(nonce);
    } else if (op < 90) {
      if (reference.empty()) continue;
      const std::uint64_t stamp = set.remove_smallest();
      ASSERT_EQ(stamp, nonce_stamp(*reference.begin())) << "step " << step;
      reference.erase(reference.begin());
    } else if (op < 99) {
      // The floor only rises, as the window's low-water mark does.
      floor += uniform_below(rng, 20);
      const std::uint64_t mark = floor + uniform_below(rng, 10);
      set.drop_below(mark);
      Nonce split{};
      // split is the smallest nonce stamped mark, its random part zero, so lower_bound cuts the
      // reference exactly where drop_below cuts the set.
      for (std::size_t i = 8, m = mark; i-- > 0; m >>= 8) split[i] = static_cast<std::uint8_t>(m);
      reference.erase(reference.begin(), reference.lower_bound(split));
    } else {
      expect_same(set, reference, step);
    }
  }
  expect_same(set, reference, -1);
}

TEST(ReplaySet, GrowsPastManyIndexSizesAndEmptiesCompletely) {
  Xoshiro256StarStar rng = seed_rng(3);
  ReplaySet set(HASH_KEY);
  std::vector<Nonce> inserted;
  for (std::uint64_t i = 0; i < 20'000; ++i) {
    Nonce nonce = nonce_at(i / 16, rng);
    // Bytes 9 and 10 carry i, so all 20 000 nonces differ; sixteen share each stamp.
    nonce[9] = static_cast<std::uint8_t>(i);
    nonce[10] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_TRUE(set.insert(nonce));
    inserted.push_back(nonce);
  }
  EXPECT_EQ(set.size(), inserted.size());
  for (const Nonce& nonce : inserted) ASSERT_TRUE(set.contains(nonce));
  // Stamps 0 to 624 go, sixteen nonces each: 625 x 16 = 10 000.
  set.drop_below(20'000 / 32);
  EXPECT_EQ(set.size(), 10'000u);
  EXPECT_FALSE(set.contains(inserted.front()));
  EXPECT_TRUE(set.contains(inserted.back()));
  set.drop_below(UINT64_MAX);
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(inserted.back()));
}

TEST(ReplaySet, RemovesTheBytewiseSmallestOfTheOldestStamp) {
  Xoshiro256StarStar rng = seed_rng(4);
  ReplaySet set(HASH_KEY);
  // Three nonces of stamp 7 that differ only in byte 15.
  Nonce a = nonce_at(7, rng), b = a, c = a;
  a[15] = 9;
  b[15] = 3;  // smallest of stamp 7
  c[15] = 5;
  Nonce later = nonce_at(8, rng);
  // A zero byte 8 would sort early among its own stamp, but stamp 8 still puts it after every
  // stamp-7 nonce.
  later[8] = 0;
  for (const Nonce& n : {a, later, b, c}) ASSERT_TRUE(set.insert(n));
  EXPECT_EQ(set.remove_smallest(), 7u);
  EXPECT_FALSE(set.contains(b));
  EXPECT_TRUE(set.contains(a));
  EXPECT_TRUE(set.contains(c));
  // a and c remain, so stamp 7 is still the smallest.
  EXPECT_EQ(set.smallest_stamp(), 7u);
}

TEST(ReplayHashKey, AMovedFromKeyHoldsZeros) {
  const auto held = [](const ReplayHashKey& key) {
    return std::vector<std::uint8_t>(key.data(), key.data() + REPLAY_HASH_KEY_LEN);
  };
  const std::vector<std::uint8_t> original(HASH_KEY.begin(), HASH_KEY.end());
  const std::vector<std::uint8_t> zeros(REPLAY_HASH_KEY_LEN, 0);

  ReplayHashKey source(HASH_KEY);
  ReplayHashKey constructed(std::move(source));
  EXPECT_EQ(held(source), zeros) << "move construction";
  EXPECT_EQ(held(constructed), original) << "move construction";

  // Starts with different bytes, so the check shows the assignment overwrote them.
  ReplayHashKey assigned(std::array<std::uint8_t, REPLAY_HASH_KEY_LEN>{1});
  assigned = std::move(constructed);
  EXPECT_EQ(held(constructed), zeros) << "move assignment";
  EXPECT_EQ(held(assigned), original) << "move assignment";
}

}  // namespace
}  // namespace quorvel::core
