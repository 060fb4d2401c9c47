// Durations of the settings and the arithmetic of core time.
//
// Core time is u64 nanoseconds since the node started. Every duration is
// turned into u64 nanoseconds before it is added to a time, and every such
// sum saturates at the largest u64: a huge setting then means "never" rather
// than a deadline that wrapped into the past.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>

namespace quorvel::core {

inline constexpr std::uint64_t NANOS_PER_SECOND = 1'000'000'000;
inline constexpr std::uint64_t NANOS_PER_MILLI = 1'000'000;
inline constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > U64_MAX - a ? U64_MAX : a + b;
}

// Stops at 0.
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return product > U64_MAX ? U64_MAX : static_cast<std::uint64_t>(product);
}

// Whole seconds plus nanoseconds (below 1,000,000,000 in every duration the
// binding builds; the arithmetic below does not rely on it).
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static constexpr Duration from_secs(std::uint64_t secs) { return {secs, 0}; }
  static constexpr Duration from_millis(std::uint64_t millis) {
    return {millis / 1000, static_cast<std::uint32_t>((millis % 1000) * NANOS_PER_MILLI)};
  }
  static constexpr Duration from_nanos(std::uint64_t nanos) {
    return {nanos / NANOS_PER_SECOND, static_cast<std::uint32_t>(nanos % NANOS_PER_SECOND)};
  }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }

  // Saturates at the largest u64.
  constexpr std::uint64_t as_nanos() const {
    return saturating_add(saturating_mul(secs, NANOS_PER_SECOND), nanos);
  }

  // Exact, whatever the nanoseconds hold.
  constexpr unsigned __int128 total_nanos() const {
    return static_cast<unsigned __int128>(secs) * NANOS_PER_SECOND + nanos;
  }

  friend constexpr std::strong_ordering operator<=>(const Duration& a, const Duration& b) {
    const auto x = a.total_nanos();
    const auto y = b.total_nanos();
    return x < y ? std::strong_ordering::less : x > y ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  friend constexpr bool operator==(const Duration& a, const Duration& b) { return a.total_nanos() == b.total_nanos(); }
};

}  // namespace quorvel::core
