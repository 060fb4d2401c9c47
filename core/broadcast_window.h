// The duplicate filter of user broadcasts: per origin, the 256 sequence
// numbers up to the highest one accepted, one bit each, and the origin's
// epoch the window belongs to. A broadcast travels by gossip and reaches a
// node many times; the window lets each copy through once, and a restarted
// origin (a new epoch) starts a fresh window.
#pragma once

#include <array>
#include <cstdint>

namespace quorvel::core {

inline constexpr std::uint64_t BROADCAST_WINDOW_BITS = 256;

struct BroadcastWindow {
  std::array<std::uint64_t, 4> bits{};  // sequence s is bit s mod 64 of word (s div 64) mod 4
  std::uint64_t epoch = 0;
  std::uint64_t highest = 0;  // the highest sequence accepted
};

enum class WindowVerdict : std::uint8_t {
  Accepted,
  Duplicate,  // seen before: dropped without a count
  TooOld,     // more than 255 below the highest: dropped and counted
};

// A window holding only `seq`.
BroadcastWindow new_broadcast_window(std::uint64_t epoch, std::uint64_t seq);

// Checks sequence `seq` of epoch `epoch` against the window and records it
// when accepted.
WindowVerdict broadcast_window_accept(BroadcastWindow& window, std::uint64_t epoch, std::uint64_t seq);

}  // namespace quorvel::core
