/*
 * Implements the generator steps, seeding, unbiased bounded draws and jittered deadlines; each
 * function that draws advances the one Xoshiro256StarStar it is given.
 */
#include "core/rng.h"

#include <bit>

#include "core/invariant.h"

namespace quorvel::core {

std::uint64_t SplitMix64::next() {
  state += 0x9E3779B97F4A7C15;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}

std::uint64_t Xoshiro256StarStar::next() {
  // The output comes from s[1] before the state is mixed.
  const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
  const std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = std::rotl(s[3], 45);
  return result;
}

Xoshiro256StarStar seed_rng(std::uint64_t seed) {
  SplitMix64 mix{seed};
  Xoshiro256StarStar rng;
  for (auto& word : rng.s) word = mix.next();
  rng.next();
  return rng;
}

std::uint64_t uniform_below(Xoshiro256StarStar& rng, std::uint64_t bound) {
  check_invariant(bound >= 1, "a uniform draw needs a bound of at least 1");
  unsigned __int128 m = static_cast<unsigned __int128>(rng.next()) * bound;
  auto low = static_cast<std::uint64_t>(m);
  // t is below bound, so a redraw can only happen when the low half is below bound too.
  if (low < bound) {
    // Products whose low half falls below t would make some results more
    // likely than others; redraw them.
    const std::uint64_t t = (0 - bound) % bound;
    while (low < t) {
      m = static_cast<unsigned __int128>(rng.next()) * bound;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

std::optional<std::uint64_t> jittered_deadline(std::uint64_t now, Xoshiro256StarStar& rng, Duration interval) {
  const std::uint64_t span = interval.as_nanos();
  if (span == 0) return std::nullopt;
  return saturating_add(now, uniform_below(rng, span));
}

}  // namespace quorvel::core
