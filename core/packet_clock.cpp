#include "core/packet_clock.h"

#include <algorithm>

#include "core/core.h"
#include "proto/packet.h"

namespace quorvel::core {

namespace {

// Beyond this many windows ahead, an adopted stamp counts as a jump.
constexpr std::uint64_t JUMP_WINDOWS = 10;
// The low-water mark never trails the packet clock by more windows.
constexpr std::uint64_t MAX_TRAIL_WINDOWS = 11;

bool join_pending(const Core& core) { return !core.pending_joins.empty(); }

std::uint64_t windows_ms(const ReplayWindow& window, std::uint64_t count) {
  return saturating_mul(window.window_ms(), count);
}

}  // namespace

std::uint64_t packet_clock(const Core& core) {
  return saturating_add(core.clock / NANOS_PER_MILLI, core.replay.offset_ms);
}

proto::Nonce new_nonce(Core& core) {
  proto::Nonce nonce{};
  if (!core.wire.sealed()) return nonce;
  proto::store_be(nonce.data(), core.packet_clock_ms);
  const auto random = core.nonce_stream.next16();
  static_assert(proto::NONCE_STAMP_LEN + NONCE_RANDOM_LEN == proto::NONCE_LEN);
  std::copy(random.begin(), random.end(), nonce.begin() + proto::NONCE_STAMP_LEN);
  return nonce;
}

void advance_clock(Core& core, std::uint64_t now) {
  ReplayWindow& replay = core.replay;
  core.clock = std::max(core.clock, now);
  const std::uint64_t elapsed = saturating_sub(core.clock, replay.last_advance);
  replay.last_advance = std::max(replay.last_advance, core.clock);
  // The mark climbs at twice the pace of the clock but by at most half a
  // window per call, so a clock that leaps does not empty the set at once.
  const std::uint64_t step = std::min(elapsed, replay.window / 4);
  const std::uint64_t p = packet_clock(core);
  const std::uint64_t climbed = saturating_add(replay.low_water_ms, saturating_mul(step, 2) / NANOS_PER_MILLI);
  raise_low_water(replay, std::min(climbed, saturating_sub(p, replay.window_ms())));
  raise_low_water(replay, saturating_sub(p, windows_ms(replay, MAX_TRAIL_WINDOWS)));
  core.packet_clock_ms = p;
}

Admission admit_packet(const Core& core, proto::Bytes packet) {
  using proto::MAGIC_OFFSET;
  if (!core.wire.sealed() || packet.size() < proto::SEALED_OVERHEAD ||
      packet[MAGIC_OFFSET] != proto::PACKET_MAGIC[0] || packet[MAGIC_OFFSET + 1] != proto::PACKET_MAGIC[1] ||
      (packet[proto::FLAGS_OFFSET] & proto::FLAG_SEALED) == 0) {
    return {AdmissionKind::NotSealed, {}};
  }
  const ReplayWindow& replay = core.replay;
  const std::uint64_t stamp = proto::load_be<std::uint64_t>(packet.data() + proto::NONCE_OFFSET);
  const std::uint64_t ahead = saturating_sub(stamp, packet_clock(core));
  if (ahead > MAX_CLOCK_LEAD_MS) return {AdmissionKind::TooFarAhead, {}};
  // Right after a big jump of a joined node, a second big jump is more
  // likely a peer with a wild clock than time moving on: refuse it for one
  // window. A joining node still takes whatever time the cluster keeps.
  if (replay.last_jump && saturating_sub(core.clock, *replay.last_jump) < replay.window && !join_pending(core) && core.joined &&
      ahead > windows_ms(replay, JUMP_WINDOWS)) {
    return {AdmissionKind::TooFarAhead, {}};
  }
  if (stamp < replay.low_water_ms) return {AdmissionKind::Stale, {}};
  Admission admitted{AdmissionKind::Admitted, {}};
  std::copy_n(packet.begin() + proto::NONCE_OFFSET, proto::NONCE_LEN, admitted.nonce.begin());
  return admitted;
}

bool record_nonce(Core& core, const Admission& admission) {
  if (admission.kind != AdmissionKind::Admitted) return true;
  ReplayWindow& replay = core.replay;
  replay.free_adoption = join_pending(core) || !core.joined;
  if (!replay.nonces.insert(admission.nonce)) {
    core.stats.replays_dropped += 1;
    return false;
  }
  if (replay.nonces.size() > replay.nonces.bound()) {
    // Forgetting the smallest nonce alone would let its stamp-mates be
    // replayed; raising the mark past it makes them all stale instead.
    const std::uint64_t evicted = replay.nonces.remove_smallest();
    raise_low_water(replay, saturating_add(evicted, 1));
  }
  const std::uint64_t p = packet_clock(core);
  const std::uint64_t stamp = nonce_stamp(admission.nonce);
  if (stamp > p) {
    replay.offset_ms = saturating_add(replay.offset_ms, stamp - p);
    if (stamp - p > windows_ms(replay, JUMP_WINDOWS)) replay.last_jump = core.clock;
    if (!replay.synced || replay.free_adoption) {
      replay.synced = true;
      raise_low_water(replay, saturating_sub(stamp, replay.window_ms()));
    }
    raise_low_water(replay, saturating_sub(stamp, windows_ms(replay, MAX_TRAIL_WINDOWS)));
  } else if (!replay.synced) {
    replay.synced = true;
    raise_low_water(replay, saturating_sub(p, replay.window_ms()));
  }
  core.packet_clock_ms = packet_clock(core);
  return true;
}

void count_open_failure(Core& core, proto::WireErrorCode code) {
  if (code == proto::WireErrorCode::UnknownKey || code == proto::WireErrorCode::AuthFailed) {
    core.stats.decrypt_failures += 1;
  } else {
    core.stats.decode_errors += 1;
  }
}

}  // namespace quorvel::core
