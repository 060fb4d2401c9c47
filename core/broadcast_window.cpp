/*
 * Tracks 256 sequence numbers per origin in four 64-bit words used as a ring: number s maps to bit
 * s mod 64 of word (s div 64) mod 4. A change of epoch starts a fresh window. A number at or below
 * `highest` is checked for age and for its bit. A higher number advances the window and clears the
 * bits of the numbers it skips, which still hold marks for numbers 256 below.
 */
#include "core/broadcast_window.h"

namespace quorvel::core {

namespace {

constexpr std::uint64_t WORD_BITS = 64;

std::uint64_t& word_of(BroadcastWindow& window, std::uint64_t seq) {
  // Four words of 64 bits each give 256 positions, so s and s + 256 share a bit.
  return window.bits[(seq / WORD_BITS) % window.bits.size()];
}

std::uint64_t bit_of(std::uint64_t seq) { return std::uint64_t{1} << (seq % WORD_BITS); }

void set_bit(BroadcastWindow& window, std::uint64_t seq) { word_of(window, seq) |= bit_of(seq); }

}  // namespace

BroadcastWindow new_broadcast_window(std::uint64_t epoch, std::uint64_t seq) {
  BroadcastWindow window{.bits = {}, .epoch = epoch, .highest = seq};
  set_bit(window, seq);
  return window;
}

WindowVerdict broadcast_window_accept(BroadcastWindow& window, std::uint64_t epoch, std::uint64_t seq) {
  // Any change of epoch, lower or higher, resets the window.
  if (window.epoch != epoch) {
    window = new_broadcast_window(epoch, seq);
    return WindowVerdict::Accepted;
  }
  if (seq <= window.highest) {
    // With highest 300, seq 44 is 256 below and TooOld, while seq 45 is still checked.
    if (window.highest - seq >= BROADCAST_WINDOW_BITS) return WindowVerdict::TooOld;
    if ((word_of(window, seq) & bit_of(seq)) != 0) return WindowVerdict::Duplicate;
    set_bit(window, seq);
    return WindowVerdict::Accepted;
  }
  if (seq - window.highest >= BROADCAST_WINDOW_BITS) {
    // A jump of 256 or more leaves no earlier bit in range.
    window.bits = {};
  } else {
    // The bits between the old highest and `seq` belong to numbers 256
    // below, which the window no longer covers.
    for (std::uint64_t s = window.highest + 1; s < seq; ++s) word_of(window, s) &= ~bit_of(s);
  }
  set_bit(window, seq);
  window.highest = seq;
  return WindowVerdict::Accepted;
}

}  // namespace quorvel::core
