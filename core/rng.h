// The core's random generator: xoshiro256**, seeded through SplitMix64.
//
// Every random choice of the protocol (probe order, relays, gossip targets,
// timer jitter) draws from the one generator in the `Core`, in a fixed order,
// so a seed and the sequence of inputs fix everything the core does. That is
// what makes whole clusters reproducible in memory.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/duration.h"

namespace quorvel::core {

struct SplitMix64 {
  std::uint64_t state = 0;

  std::uint64_t next();
};

struct Xoshiro256StarStar {
  std::array<std::uint64_t, 4> s{};

  std::uint64_t next();
};

// The four words are the first four SplitMix64 outputs from `seed`; one
// output is then drawn and discarded.
Xoshiro256StarStar seed_rng(std::uint64_t seed);

// Uniform in [0, bound) by multiply-and-reject; `bound` must be at least 1.
// Draws once, and again only in the rare rejected case.
std::uint64_t uniform_below(Xoshiro256StarStar& rng, std::uint64_t bound);

// Partial Fisher-Yates: afterwards the first min(k, size) items are a
// uniform choice, in a uniform order, at the cost of that many draws.
// Returns how many were chosen.
template <class T>
std::size_t choose_to_front(Xoshiro256StarStar& rng, std::span<T> items, std::size_t k) {
  const std::size_t n = items.size();
  const std::size_t chosen = std::min(n, k);
  for (std::size_t i = 0; i < chosen; ++i) {
    const auto j = static_cast<std::size_t>(uniform_below(rng, n - i));
    std::swap(items[i], items[i + j]);
  }
  return chosen;
}

// `now` plus a uniform draw below the interval, saturating; no deadline,
// and no draw, for an interval of zero nanoseconds.
std::optional<std::uint64_t> jittered_deadline(std::uint64_t now, Xoshiro256StarStar& rng, Duration interval);

}  // namespace quorvel::core
