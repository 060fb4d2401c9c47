#include "core/counters.h"

#include <gtest/gtest.h>

#include <bit>
#include <set>

namespace quorvel::core {
namespace {

// The field order, the value order and the names are kept by hand in three
// places; a counter listed out of place would publish one count under
// another's name.
TEST(CoreStats, ValuesFollowTheFieldOrder) {
  std::array<std::uint64_t, COUNTER_COUNT> distinct;
  for (std::size_t i = 0; i < distinct.size(); ++i) distinct[i] = 100 + i;
  const auto stats = std::bit_cast<CoreStats>(distinct);
  EXPECT_EQ(counter_values(stats), distinct);
  EXPECT_EQ(stats.packets_received, 100u);
  EXPECT_EQ(stats.user_queue_overflow, 125u);
  EXPECT_EQ(stats.gossip_too_large, 118u);
}

TEST(CoreStats, NamesAreUniqueAndDoNotShadowLocalHealth) {
  const std::set<std::string_view> names(COUNTER_NAMES.begin(), COUNTER_NAMES.end());
  EXPECT_EQ(names.size(), COUNTER_COUNT);
  EXPECT_FALSE(names.contains(LOCAL_HEALTH_NAME));
  EXPECT_EQ(COUNTER_NAMES.front(), "packets_received");
  EXPECT_EQ(COUNTER_NAMES[18], "gossip_too_large");
  EXPECT_EQ(COUNTER_NAMES.back(), "user_queue_overflow");
}

}  // namespace
}  // namespace quorvel::core
