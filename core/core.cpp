/*
 * Builds a ready-to-run core from settings and an identity, or returns the first setting it
 * refuses. Settings are checked first, then the name and meta that go into our own Alive, and only
 * then are the keys moved into a keyring and the wire context built with the same size limits. One
 * seeded generator fixes the first deadlines, and the finished core starts Alive at incarnation 0
 * with its own Alive already queued for gossip.
 */
#include "core/core.h"

#include <utility>

#include "proto/keyring.h"
#include "proto/primitives.h"

namespace quorvel::core {

std::expected<Core, CoreConfigError> new_core(CoreConfig config, CoreIdentity identity, std::uint64_t now,
                                              std::uint64_t seed, std::span<const std::uint8_t, CORE_RANDOM_LEN> random) {
  // Each check returns at once, so a caller sees only the first broken rule.
  if (auto valid = validate_core_config(config); !valid) return std::unexpected(valid.error());
  // Our own Alive carries the name: one outside what every peer's decoder
  // accepts would get each of our datagrams refused whole.
  if (identity.name.empty() || identity.name.size() > proto::MAX_NODE_ID_LEN) {
    return std::unexpected(CoreConfigError{"name", "must be 1 to 64 bytes"});
  }
  if (!proto::is_utf8(proto::as_bytes(identity.name))) {
    return std::unexpected(CoreConfigError{"name", "must be valid UTF-8"});
  }
  // The same max_meta_bytes becomes the codec's max_meta below, so a meta passing here also fits
  // our own encoder.
  if (identity.meta.size() > config.max_meta_bytes) {
    return std::unexpected(CoreConfigError{"meta", "must be at most max_meta_bytes"});
  }

  // A keyring failure and a wire-context failure report this same error, so a caller cannot tell
  // which step failed.
  const CoreConfigError codec_refused{"security", "rejected by the codec"};
  std::optional<proto::Keyring> keyring;
  if (config.keys) {
    // Key material lives in the keyring alone from here on.
    auto built = proto::new_keyring(std::exchange(*config.keys, {}));
    if (!built) return std::unexpected(codec_refused);
    keyring = std::move(*built);
  }
  const proto::PacketLimits limits{
      .max_datagram = config.udp_max_payload,
      .max_frame = config.max_stream_frame,
      .max_meta = config.max_meta_bytes,
  };
  auto wire = proto::new_wire_context(config.cluster, limits, std::move(keyring));
  if (!wire) return std::unexpected(codec_refused);

  // The four first deadlines are drawn in this fixed order from the one
  // generator, so a seed and `now` fix them all.
  Xoshiro256StarStar rng = seed_rng(seed);
  // Probe and gossip fall back to `now` when no jittered deadline comes back, so they are due on
  // the first tick. Push-pull and reconnect keep the empty result as it is.
  const std::uint64_t probe_due = jittered_deadline(now, rng, config.probe_interval).value_or(now);
  const std::uint64_t gossip_due = jittered_deadline(now, rng, config.gossip_interval).value_or(now);
  const auto push_pull_due = jittered_deadline(now, rng, config.push_pull_interval);
  const auto reconnect_due = jittered_deadline(now, rng, config.reconnect_interval);

  // The replay window and the nonce stream both start from the same `random` bytes.
  ReplayWindow replay = new_replay_window(config.tcp_timeout, now, random);
  Member local{
      .name = identity.name,
      .meta = identity.meta,
      .address = identity.address,
      .epoch = identity.epoch,
      .incarnation = 0,
      .state = MemberState::Alive,
      .changed_at = now,
      .version_min = 1,
      .version_max = 1,
  };

  Core core{
      .push_pull_due = push_pull_due,
      .reconnect_due = reconnect_due,
      .pending_leave = std::nullopt,
      .stream_requests = {},
      .next_stream_id = 0,
      .pending_joins = {},
      .replay = std::move(replay),
      .probe = Probe{},
      .core_config = std::move(config),
      .identity = std::move(identity),
      .local = std::move(local),
      .table = {},
      .wire = std::move(*wire),
      .transmit_queue = {},
      .membership_queue = {},
      .user_queue = {},
      .nonce_stream = NonceStream(random),
      .packet_clock_ms = now / NANOS_PER_MILLI,
      .notice_queue = {},
      .recv_buffer = {},
      .alive_addresses = {},
      .rng = rng,
      .clock = now,
      .request_id = 0,
      .stats = {},
      .probe_due = probe_due,
      .gossip_due = gossip_due,
      .nack_relays = {},
      .suspicion_map = {},
      .next_broadcast_seq = 1,
      .broadcast_windows = {},
      .user_batches = {},
      .queued_user_bytes = 0,
      .user_requests = {},
      .probe_seq = 0,
      .awareness = 0,
      .joined = false,
      .send_scratch = {},
      .gossip_candidates = {},
  };
  // The table starts empty, so its bound on newly learned names is set here from max_members.
  core.table.new_names_bound = core.core_config.max_members;
  // Queuing our own Alive now means the first gossip round can announce this member.
  queue_membership_update(core, local_alive_update(core), false);
  return core;
}

}  // namespace quorvel::core
