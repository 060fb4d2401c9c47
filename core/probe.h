// The running probe of the failure detector: one member pinged per probe
// period, with its phase, the outcome flags that datagram intake and the
// TCP fallback ping set, and the Nack count of its indirect phase.
//
// Invariant: while the phase is Idle no other field is read; a new probe
// overwrites every field. The relays of other members' probes share the
// sequence counter with our probes (`probe_seq`), so an Ack is never taken
// for the wrong one.
#pragma once

#include <cstdint>
#include <string>

#include "core/output.h"
#include "proto/socket_address.h"

namespace quorvel::core {

enum class ProbePhase : std::uint8_t {
  Idle,
  Probing,
  TcpPing,  // probing, and a TCP fallback ping is open on `tcp_stream`
};

struct Probe {
  ProbePhase phase = ProbePhase::Idle;
  StreamId tcp_stream = 0;  // meaningful in TcpPing
  std::string target;
  proto::SocketAddress target_address;
  std::uint64_t target_epoch = 0;
  std::uint64_t indirect_due = 0;  // core ns
  std::uint32_t seq = 0;
  std::uint32_t target_incarnation = 0;
  std::uint32_t expected_nacks = 0;  // IndirectPings sent
  std::uint32_t received_nacks = 0;
  bool indirect_sent = false;
  bool acked = false;

  bool running() const { return phase != ProbePhase::Idle; }
};

}  // namespace quorvel::core
