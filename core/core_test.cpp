/*
 * Checks what new_core builds from a config, an identity, a time and a seed. It draws four timer
 * deadlines in a fixed order from the seeded generator, and skips a draw when its interval is
 * zero. It sets the local member and counters to their starting values and queues a single Alive
 * for ourselves. It moves keys out of the config into the keyring, and it refuses faulty settings,
 * meta and names. Deadlines are compared as a whole through Deadlines and deadlines_of, and
 * TEST_RANDOM fills the randomness argument for builds made directly through new_core.
 */
#include "core/core.h"

#include <gtest/gtest.h>

#include <variant>

#include "core/testing/core_testing.h"
#include "proto/message_codec.h"

namespace quorvel::core {
namespace {

using testing::lan_config;
using testing::test_core;
using testing::test_identity;
using testing::TEST_RANDOM;

constexpr std::uint64_t NOW = 5'000'000'000;

// The core's four timer deadlines as one comparable value. The last two are optional because a
// zero interval leaves them unset.
struct Deadlines {
  std::uint64_t probe;
  std::uint64_t gossip;
  std::optional<std::uint64_t> push_pull;
  std::optional<std::uint64_t> reconnect;

  bool operator==(const Deadlines&) const = default;
};

Deadlines deadlines_of(const Core& core) {
  return {core.probe_due, core.gossip_due, core.push_pull_due, core.reconnect_due};
}

TEST(NewCore, DrawsTheFourDeadlinesInOrderFromTheSeed) {
  const Core core = test_core(lan_config(), NOW, 42);
  // A second generator from the same seed redraws the deadlines in the core's order: probe,
  // gossip, push-pull, then reconnect.
  Xoshiro256StarStar rng = seed_rng(42);
  const Deadlines expected{
      NOW + uniform_below(rng, 1'000'000'000),
      NOW + uniform_below(rng, 200'000'000),
      NOW + uniform_below(rng, 30'000'000'000),
      NOW + uniform_below(rng, 30'000'000'000),
  };
  EXPECT_EQ(deadlines_of(core), expected);
  // The generator the core keeps is the one that drew them.
  EXPECT_EQ(core.rng.s, rng.s);
}

TEST(NewCore, SameSeedAndNowGiveTheSameDeadlinesWithinTheirIntervals) {
  // For each of 50 seeds, two builds must agree, and probe and gossip must fall in the half-open
  // range from NOW up to NOW plus their bound.
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    const Core a = test_core(lan_config(), NOW, seed);
    const Core b = test_core(lan_config(), NOW, seed);
    ASSERT_EQ(deadlines_of(a), deadlines_of(b)) << "seed " << seed;
    const Deadlines d = deadlines_of(a);
    EXPECT_GE(d.probe, NOW);
    EXPECT_LT(d.probe, NOW + 1'000'000'000);
    EXPECT_GE(d.gossip, NOW);
    EXPECT_LT(d.gossip, NOW + 200'000'000);
    EXPECT_LT(*d.push_pull, NOW + 30'000'000'000);
    EXPECT_LT(*d.reconnect, NOW + 30'000'000'000);
  }
  // Seeds 1 and 2 must give different deadline sets, so the seed really reaches the draws.
  EXPECT_NE(deadlines_of(test_core(lan_config(), NOW, 1)), deadlines_of(test_core(lan_config(), NOW, 2)));
}

TEST(NewCore, AZeroIntervalDrawsNothing) {
  CoreConfig both = lan_config();
  CoreConfig no_push_pull = lan_config();
  // Dropping the push-pull interval removes its draw entirely, so every later draw shifts one
  // place earlier.
  no_push_pull.push_pull_interval = {};
  const Core a = test_core(std::move(both), NOW, 7);
  const Core b = test_core(std::move(no_push_pull), NOW, 7);
  EXPECT_EQ(b.push_pull_due, std::nullopt);
  // The reconnect timer takes the draw the push-pull timer would have used.
  EXPECT_EQ(b.reconnect_due, a.push_pull_due);

  CoreConfig neither = lan_config();
  neither.push_pull_interval = {};
  neither.reconnect_interval = {};
  const Core c = test_core(std::move(neither), NOW, 7);
  EXPECT_EQ(c.push_pull_due, std::nullopt);
  EXPECT_EQ(c.reconnect_due, std::nullopt);
}

TEST(NewCore, StartsWithOurAliveQueuedAndNothingElse) {
  const Core core = test_core(lan_config(), NOW, 42);
  EXPECT_TRUE(core.transmit_queue.empty());
  EXPECT_TRUE(core.notice_queue.empty());
  EXPECT_EQ(core.stats, CoreStats{});
  EXPECT_EQ(local_health(core), 0u);

  ASSERT_EQ(core.membership_queue.entries.size(), 1u);
  const auto& [key, entry] = *core.membership_queue.entries.begin();
  // The first entry takes key {0, 0}, and the name index points node-a at it.
  EXPECT_EQ(key, (BroadcastKey{0, 0}));
  EXPECT_FALSE(entry.live_only);
  ASSERT_EQ(core.membership_queue.name_index.size(), 1u);
  EXPECT_EQ(core.membership_queue.name_index.at("node-a"), key);
  const auto* alive = std::get_if<MembershipUpdate::Alive>(&entry.update.value);
  ASSERT_NE(alive, nullptr);
  const CoreIdentity identity = test_identity();
  EXPECT_EQ(alive->name, identity.name);
  EXPECT_EQ(alive->meta, identity.meta);
  EXPECT_EQ(alive->address, identity.address);
  EXPECT_EQ(alive->epoch, identity.epoch);
  EXPECT_EQ(alive->incarnation, 0u);
  EXPECT_EQ(alive->version_min, 1);
  EXPECT_EQ(alive->version_max, 1);
  // The recorded size must be the framed size of the update once it is turned into a wire message.
  EXPECT_EQ(entry.framed_size, proto::framed_size(update_to_message(entry.update)));
}

TEST(NewCore, SetsTheLocalMemberClocksAndCounters) {
  const Core core = test_core(lan_config(), NOW + 123'456, 42);
  const std::uint64_t now = NOW + 123'456;
  EXPECT_EQ(core.local.name, "node-a");
  EXPECT_EQ(core.local.state, MemberState::Alive);
  EXPECT_EQ(core.local.incarnation, 0u);
  EXPECT_EQ(core.local.changed_at, now);
  EXPECT_EQ(core.local.epoch, core.identity.epoch);
  EXPECT_TRUE(core.table.members.empty());
  EXPECT_EQ(core.clock, now);
  // With now = 5'000'123'456, the packet clock is 5'000: the division by 1'000'000 drops the
  // remainder.
  EXPECT_EQ(core.packet_clock_ms, now / 1'000'000);
  EXPECT_EQ(core.next_broadcast_seq, 1u);
  EXPECT_EQ(core.request_id, 0u);
  EXPECT_EQ(core.next_stream_id, 0u);
  EXPECT_EQ(core.probe_seq, 0u);
  EXPECT_FALSE(core.joined);
  // The replay window starts at 20'000'000'000 and advances from the build time, with no low water
  // mark and no nonces seen.
  EXPECT_EQ(core.replay.window, 20'000'000'000u);
  EXPECT_EQ(core.replay.last_advance, now);
  EXPECT_EQ(core.replay.low_water_ms, 0u);
  EXPECT_TRUE(core.replay.nonces.empty());
}

TEST(NewCore, MovesTheKeysIntoTheKeyring) {
  CoreConfig config = lan_config();
  // lan_config() already holds one key, so adding 0x22 makes the two counted below.
  config.keys->push_back(testing::test_key(0x22));
  const Core keyed = test_core(std::move(config));
  ASSERT_TRUE(keyed.wire.sealed());
  EXPECT_EQ(keyed.wire.keyring->keys.size(), 2u);
  ASSERT_TRUE(keyed.core_config.keys.has_value());
  // After the move the config keeps an empty list, which is not the same as the nullopt of a
  // keyless config.
  EXPECT_TRUE(keyed.core_config.keys->empty());

  const Core plain = test_core(lan_config(false));
  EXPECT_FALSE(plain.wire.sealed());
  EXPECT_FALSE(plain.core_config.keys.has_value());
}

TEST(NewCore, Refusals) {
  struct Case {
    const char* name;
    CoreConfig config;
    CoreIdentity identity;
    CoreConfigError expected;
  };
  CoreConfig bad_timeout = lan_config();
  bad_timeout.tcp_timeout = {};
  CoreIdentity long_meta = test_identity();
  // 513 bytes is one over the limit; the 512-byte meta at the end is accepted.
  long_meta.meta.assign(513, 0);
  const std::string bad_utf8{'n', static_cast<char>(0xC3), '(', 'x'};
  // Each case breaks one thing in an otherwise valid build. The 65-byte case is 63 'n' plus é, two
  // bytes in UTF-8, so 64 characters still fail; 62 'n' plus é is 64 bytes and is accepted at the
  // end.
  Case cases[] = {
      {"settings fault", std::move(bad_timeout), test_identity(), {"tcp_timeout", "must be positive"}},
      {"metadata above max_meta_bytes", lan_config(), std::move(long_meta),
       {"meta", "must be at most max_meta_bytes"}},
      {"empty name", lan_config(), test_identity(""), {"name", "must be 1 to 64 bytes"}},
      {"65-byte name", lan_config(), test_identity(std::string(65, 'n')), {"name", "must be 1 to 64 bytes"}},
      {"64 characters of 65 bytes", lan_config(), test_identity(std::string(63, 'n') + "\u00e9"),
       {"name", "must be 1 to 64 bytes"}},
      {"name not UTF-8", lan_config(), test_identity(bad_utf8), {"name", "must be valid UTF-8"}},
      {"lone surrogate in the name", lan_config(), test_identity("n\xED\xA0\x80"),
       {"name", "must be valid UTF-8"}},
  };
  for (Case& c : cases) {
    const auto core = new_core(std::move(c.config), std::move(c.identity), NOW, 1, TEST_RANDOM);
    ASSERT_FALSE(core) << c.name;
    // The error names the offending field and the rule it broke.
    EXPECT_EQ(core.error(), c.expected) << c.name;
  }
  CoreIdentity exact_meta = test_identity();
  exact_meta.meta.assign(512, 0);
  EXPECT_TRUE(new_core(lan_config(), std::move(exact_meta), NOW, 1, TEST_RANDOM));
  EXPECT_TRUE(new_core(lan_config(), test_identity(std::string(62, 'n') + "\u00e9"), NOW, 1, TEST_RANDOM));
}

}  // namespace
}  // namespace quorvel::core
