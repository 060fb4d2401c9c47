// The probe cycle, the failure detector's clock: once per probe period the
// core pings one live member; without an Ack by the indirect deadline it
// asks up to `indirect_checks` Alive members to ping the target for it (and
// opens a TCP fallback ping when that is on); at the end of the period an
// unanswered target becomes Suspect. The local-health score `awareness`
// stretches both the period and the direct timeout while this node itself
// seems slow: failed probes and missed Nacks raise it, acked probes lower it.
//
// These are steps of `tick`, run in the order declared here; each checks its
// own due time, so an early or repeated tick does nothing twice.
#pragma once

#include <cstdint>

#include "core/duration.h"

namespace quorvel::core {

struct Core;

// `interval` × (`awareness` + 1) after `now`: the multiplier stops at the
// largest u32, the product and the sum at the largest u64.
std::uint64_t scaled_deadline(std::uint64_t now, Duration interval, std::uint32_t awareness);

// Sends the Nacks that relays owe by now and drops expired relays.
void send_owed_nacks(Core& core, std::uint64_t now);

// Asks relays to probe an unanswered target once its direct timeout passed.
void run_indirect_phase(Core& core, std::uint64_t now);

// At `probe_due`: ends the probe (suspecting a silent target), reaps members
// dead or gone long enough, sets the next period and starts the next probe.
void end_probe_period(Core& core, std::uint64_t now);

// Stops the running probe without an outcome (a leave), closing its TCP
// fallback ping if one is open.
void stop_probe(Core& core);

// The Ack of a TCP fallback ping for `seq` came back on its stream.
void on_tcp_ping_ack(Core& core, std::uint32_t seq);

}  // namespace quorvel::core
