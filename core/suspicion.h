// Suspicion and death: a member that misses a probe, or that a peer accuses,
// becomes Suspect and gets time to refute before it is declared Dead.
//
// One `Suspicion` per suspected member lives in the core's `suspicion_map`.
// Its timeout grows with the logarithm of the cluster size and, with
// `dynamic_suspicion`, starts at `max` and shrinks towards `min` as distinct
// peers confirm it; the k-th confirmation brings it down to `min`.
//
// Invariant: `confirmers` holds distinct names, the first accuser first, and
// never more than `confirmers_cap(k)` of them (peers choose accuser names
// freely, so the list would otherwise grow with every forged accuser).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_config.h"
#include "core/duration.h"
#include "proto/message.h"

namespace quorvel::core {

struct Core;

struct Suspicion {
  std::vector<std::string> confirmers;  // the first accuser, then each distinct confirmer
  Duration min;
  Duration max;  // equal to `min` without `dynamic_suspicion`
  std::uint64_t deadline = 0;  // core ns
  std::uint64_t start = 0;     // core ns
  std::uint32_t k = 0;  // confirmations that bring the timeout to `min`; 0 without `dynamic_suspicion`
};

// Confirmers kept beyond the k + 1 names that can still shorten a timeout,
// so that peers whose own k is larger still hear the confirmations we relay.
inline constexpr std::size_t CONFIRMERS_CAP_FLOOR = 32;

// Once the list holds k + 1 names the timeout is at `min` for good; past
// that, a further name would change no deadline of ours.
constexpr std::size_t confirmers_cap(std::uint32_t k) {
  return std::max<std::size_t>(std::size_t{k} + 1, CONFIRMERS_CAP_FLOOR);
}

// Unsigned 32.32 fixed point: the result is log(x) × 2^32 truncated
// (log2(10) = 14,267,572,527). Both give 0 for x = 0. log10 multiplies by
// log10(2) rounded up, so log10(10) is one unit above 1.0.
std::uint64_t fixed_log2(std::uint64_t x);
std::uint64_t fixed_log10(std::uint64_t x);

// `n` counts the live nodes including ourselves. No confirmers.
Suspicion make_suspicion(const CoreConfig& settings, std::uint64_t n, std::uint64_t start);

// As `make_suspicion`, with `accuser` as the first confirmer.
Suspicion start_suspicion(const CoreConfig& settings, std::uint64_t n, std::uint64_t start, std::string_view accuser);

// Whether the confirmer was new (and kept); a new one moves `deadline`.
bool confirm_suspicion(Suspicion& suspicion, std::string_view confirmer);

// A Suspect or Dead message from a peer, from our own probe or from our own
// expiry step. One about ourselves is refuted.
void on_suspect(Core& core, std::uint64_t now, const proto::Suspect& suspect);
void on_dead(Core& core, std::uint64_t now, const proto::Dead& dead);

// The tick's expiry step: every suspicion whose deadline has come is removed,
// and a member still Suspect is declared Dead with ourselves as accuser.
void expire_suspicions(Core& core, std::uint64_t now);

}  // namespace quorvel::core
