/*
 * Pins the generators' outputs and checks uniform_below and jittered_deadline, often by copying
 * the generator state and comparing what a call consumed.
 */
#include "core/rng.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace quorvel::core {
namespace {

TEST(SplitMix64, MatchesThePublishedVector) {
  SplitMix64 mix{1234567};
  const std::array<std::uint64_t, 5> expected{6457827717110365317ULL, 3203168211198807973ULL,
                                              9817491932198370423ULL, 4593380528125082431ULL,
                                              16408922859458223821ULL};
  // Five fixed outputs from one seed, so any change to the mixing steps fails here.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(mix.next(), expected[i]) << "output " << i;
}

TEST(Xoshiro256StarStar, MatchesTheReferenceOutputs) {
  Xoshiro256StarStar rng{{1, 2, 3, 4}};
  const std::array<std::uint64_t, 6> expected{11520, 0, 1509978240, 1215971899390074240ULL,
                                              1216172134540287360ULL, 607988272756665600ULL};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(rng.next(), expected[i]) << "output " << i;
}

TEST(SeedRng, TakesFourSplitMixWordsThenDiscardsOneOutput) {
  SplitMix64 mix{1234567};
  Xoshiro256StarStar expected;
  for (auto& word : expected.s) word = mix.next();
  expected.next();
  // Compares whole states, which also proves exactly one output was discarded.
  EXPECT_EQ(seed_rng(1234567).s, expected.s);
}

TEST(UniformBelow, IsTheHighHalfOfTheProductAndStaysBelowTheBound) {
  struct Case {
    const char* name;
    std::uint64_t bound;
  };
  const Case cases[] = {
      {"one", 1},
      {"small", 7},
      {"interval of a second in ns", 1'000'000'000},
      {"just above half the range", (std::uint64_t{1} << 63) + 1},
      {"largest", UINT64_MAX},
  };
  for (const Case& c : cases) {
    Xoshiro256StarStar rng = seed_rng(99);
    for (int i = 0; i < 1000; ++i) {
      // peek predicts the product of the first draw without touching rng.
      Xoshiro256StarStar peek = rng;
      const unsigned __int128 m = static_cast<unsigned __int128>(peek.next()) * c.bound;
      const std::uint64_t drawn = uniform_below(rng, c.bound);
      ASSERT_LT(drawn, c.bound) << c.name;
      // Unless the draw was rejected (the generator then moved further), the
      // result is the high half of the first product.
      if (rng.s == peek.s) {
        ASSERT_EQ(drawn, static_cast<std::uint64_t>(m >> 64)) << c.name;
      }
    }
  }
}

TEST(UniformBelow, RejectsTheBiasedLowProducts) {
  // With a bound just above 2^63 about half of all products fall in the
  // biased zone, so a run of draws must show rejections (extra outputs).
  const std::uint64_t bound = (std::uint64_t{1} << 63) + 1;
  Xoshiro256StarStar rng = seed_rng(7);
  int redraws = 0;
  for (int i = 0; i < 200; ++i) {
    Xoshiro256StarStar once = rng;
    once.next();
    uniform_below(rng, bound);
    // once holds the state after exactly one draw; any difference means a redraw.
    if (rng.s != once.s) ++redraws;
  }
  // About 100 of the 200 draws are expected to be redrawn; 20 leaves a wide margin.
  EXPECT_GT(redraws, 20);
}

TEST(JitteredDeadline, ZeroIntervalGivesNothingAndDrawsNothing) {
  Xoshiro256StarStar rng = seed_rng(5);
  const auto before = rng.s;
  EXPECT_EQ(jittered_deadline(100, rng, Duration{}), std::nullopt);
  // An unchanged state shows no draw was made.
  EXPECT_EQ(rng.s, before);
}

TEST(JitteredDeadline, LiesWithinTheIntervalAndSaturates) {
  Xoshiro256StarStar rng = seed_rng(5);
  for (int i = 0; i < 1000; ++i) {
    const auto due = jittered_deadline(1'000, rng, Duration::from_millis(3));
    ASSERT_TRUE(due);
    ASSERT_GE(*due, 1'000u);
    // 3 ms is 3 000 000 ns, so every deadline lies in [1 000, 3 001 000).
    ASSERT_LT(*due, 1'000u + 3'000'000u);
  }
  // An interval beyond the u64 nanosecond range counts as the largest u64.
  const auto late = jittered_deadline(UINT64_MAX - 10, rng, Duration{UINT64_MAX, 0});
  ASSERT_TRUE(late);
  // Saturation keeps the sum from wrapping below now.
  EXPECT_GE(*late, UINT64_MAX - 10);
}

}  // namespace
}  // namespace quorvel::core
