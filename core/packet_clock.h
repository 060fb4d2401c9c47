// The packet clock and the replay rules of sealed packets.
//
// A sealed packet's nonce is our packet clock in milliseconds (big-endian)
// and 16 bytes of our ChaCha20 key stream. The packet clock is the core
// clock plus an offset that moves forward whenever an accepted packet is
// stamped ahead of it, so we never stamp behind what we have accepted.
//
// Intake order, which the callers keep: advance_clock; the size check;
// admit_packet (Stale and TooFarAhead count `replays_dropped` at the caller
// and drop the packet before any cipher work); open_packet; record_nonce,
// whose false drops the packet. Only packets that authenticated are recorded.
// Plaintext packets carry no nonce and none of this applies to them.
#pragma once

#include <cstdint>

#include "proto/aead.h"
#include "proto/bytes.h"
#include "proto/wire_error.h"

namespace quorvel::core {

struct Core;

enum class AdmissionKind : std::uint8_t {
  NotSealed,  // the rules do not apply
  Stale,
  TooFarAhead,
  Admitted,
};

struct Admission {
  AdmissionKind kind = AdmissionKind::NotSealed;
  proto::Nonce nonce{};  // Admitted only: bytes 8 to 31 of the packet
};

// Our packet clock now: clock / 1,000,000 + offset_ms, saturating.
std::uint64_t packet_clock(const Core& core);

// The nonce for the next sealed packet; 24 zero bytes without a keyring.
proto::Nonce new_nonce(Core& core);

// The first step of every core entry point: moves the clock forward to
// `now` (never back) and ages the low-water mark.
void advance_clock(Core& core, std::uint64_t now);

// Reads the header and the nonce only.
Admission admit_packet(const Core& core, proto::Bytes packet);

// False for a replay (counted); true otherwise, also for admissions that are
// not Admitted. Adopts stamps ahead of our packet clock.
bool record_nonce(Core& core, const Admission& admission);

// Counts a packet that open_packet refused: `decrypt_failures` when no key
// opened it, `decode_errors` for anything else.
void count_open_failure(Core& core, proto::WireErrorCode code);

}  // namespace quorvel::core
