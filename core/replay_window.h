// The replay window of sealed packets: a low-water mark below which packets
// are stale, and the set of nonces of packets accepted since. The mark trails
// the packet clock by one to eleven windows and the set forgets every nonce
// below it, so the set stays bounded in time as well as in size.
//
// Invariant: every recorded nonce is stamped at or above `low_water_ms`
// (`raise_low_water` drops the ones below), and the mark never decreases.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/duration.h"
#include "core/nonce_stream.h"
#include "core/replay_set.h"

namespace quorvel::core {

inline constexpr Duration REPLAY_WINDOW_CAP = Duration::from_secs(30);
// Stamps further ahead of our packet clock are refused outright.
inline constexpr std::uint64_t MAX_CLOCK_LEAD_MS = std::uint64_t{1} << 40;

struct ReplayWindow {
  std::uint64_t window = 0;  // ns: min(2 x tcp_timeout, REPLAY_WINDOW_CAP)
  std::uint64_t offset_ms = 0;  // added to the clock's milliseconds for the packet clock
  std::uint64_t low_water_ms = 0;
  std::uint64_t last_advance = 0;  // core ns of the previous advance_clock
  std::optional<std::uint64_t> last_jump;  // core ns of the last jump of more than 10 windows
  ReplaySet nonces;
  bool synced = false;  // the first nonce has been recorded
  bool free_adoption = false;  // at the last recorded nonce: joining, or not joined

  std::uint64_t window_ms() const { return window / NANOS_PER_MILLI; }
};

// `secret` is the nonce stream key; the set's hash key is derived from it,
// so nobody who lacks it can aim nonces at one probe run of the set.
ReplayWindow new_replay_window(Duration tcp_timeout, std::uint64_t now,
                               std::span<const std::uint8_t, NONCE_STREAM_KEY_LEN> secret);

// Raises the mark when `mark_ms` is higher, dropping every nonce below it.
void raise_low_water(ReplayWindow& window, std::uint64_t mark_ms);

}  // namespace quorvel::core
