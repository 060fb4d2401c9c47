/*
 * Builds the node settings record from a preset and duplicates it. preset_config starts from
 * values that every preset shares, then picks the timing for Lan, Wan or Local. The copy functions
 * go field by field, because the record is only duplicated explicitly. copy_config combines
 * copy_core_settings and copy_keys. The keys are rebuilt from their bytes, so every copy owns key
 * blocks of its own.
 */
#include "net/config.h"

#include "net/node_identity.h"

namespace quorvel::net {

namespace {

using core::Duration;

}  // namespace

std::string_view preset_text(Preset preset) {
  switch (preset) {
    case Preset::Lan:
      return "lan";
    case Preset::Wan:
      return "wan";
    case Preset::Local:
      return "local";
  }
  // Reached only by a Preset value outside the three enumerators, which reads as "lan".
  return "lan";
}

// The two-argument form with a freshly made default name.
Config preset_config(Preset preset) { return preset_config(preset, default_node_name()); }

Config preset_config(Preset preset, std::string name) {
  // Lan sets neither flag, so it takes the last branch of each choice below.
  const bool wan = preset == Preset::Wan;
  const bool local = preset == Preset::Local;

  Config config;
  config.name = std::move(name);
  // Local binds the loopback address. Lan and Wan bind every interface on DEFAULT_BIND_PORT.
  const std::array<std::uint8_t, 4> bind_ip = local ? std::array<std::uint8_t, 4>{127, 0, 0, 1}
                                                    : std::array<std::uint8_t, 4>{0, 0, 0, 0};
  config.bind = SocketAddr::v4(bind_ip, DEFAULT_BIND_PORT);
  config.resolve_timeout = Duration::from_secs(30);
  config.tcp_header_timeout = Duration::from_secs(1);
  config.max_inbound_streams = 64;
  config.max_inbound_streams_per_ip = 16;
  config.event_buffer = 1024;
  config.runtime_threads = 1;
  config.preset = preset;

  core::CoreConfig& core = config.core;
  core.cluster.assign(DEFAULT_CLUSTER.begin(), DEFAULT_CLUSTER.end());
  // For example, probes run every 1 s with a 500 ms timeout on Lan, 5 s with 3 s on Wan, and 200
  // ms with 100 ms on Local.
  core.probe_interval = wan ? Duration::from_secs(5) : local ? Duration::from_millis(200) : Duration::from_secs(1);
  core.probe_timeout = wan ? Duration::from_secs(3) : local ? Duration::from_millis(100) : Duration::from_millis(500);
  core.dead_reclaim = Duration::from_secs(30);
  // Only Wan differs here: 500 ms, against 200 ms for both Lan and Local.
  core.gossip_interval = wan ? Duration::from_millis(500) : Duration::from_millis(200);
  core.gossip_to_the_dead = Duration::from_secs(30);
  // Wan 60 s, Local 15 s, Lan 30 s.
  core.push_pull_interval = wan ? Duration::from_secs(60) : local ? Duration::from_secs(15) : Duration::from_secs(30);
  core.reconnect_interval = Duration::from_secs(30);
  core.rejoin_interval = Duration::from_secs(60);
  core.tcp_timeout = Duration::from_secs(10);
  core.udp_max_payload = 1400;
  core.max_stream_frame = 8388608;
  core.max_meta_bytes = 512;
  core.indirect_checks = 3;
  core.gossip_nodes = 3;
  core.max_members = 8192;
  core.max_new_members_per_packet = 1024;
  core.max_user_message = 65536;
  core.max_user_broadcast = 256;
  core.user_broadcast_queue = 256;
  // Wan 6, Local 3, Lan 4. The maximum multiplier is 6 for every preset.
  core.suspicion_mult = wan ? 6 : local ? 3 : 4;
  core.suspicion_max_mult = 6;
  core.expected_confirmations = 3;
  core.awareness_max = 8;
  core.retransmit_mult = 4;
  core.join_retries = 3;
  // Off for Local only.
  core.tcp_fallback_ping = !local;
  core.local_health = true;
  core.nacks = true;
  core.dynamic_suspicion = true;
  core.buddy_system = true;
  return config;
}

// Copies the listed protocol fields one by one. Any field of CoreConfig not named here, such as
// its key list, keeps its default in the copy.
core::CoreConfig copy_core_settings(const core::CoreConfig& settings) {
  core::CoreConfig copy;
  copy.cluster = settings.cluster;
  copy.probe_interval = settings.probe_interval;
  copy.probe_timeout = settings.probe_timeout;
  copy.dead_reclaim = settings.dead_reclaim;
  copy.gossip_interval = settings.gossip_interval;
  copy.gossip_to_the_dead = settings.gossip_to_the_dead;
  copy.push_pull_interval = settings.push_pull_interval;
  copy.reconnect_interval = settings.reconnect_interval;
  copy.rejoin_interval = settings.rejoin_interval;
  copy.tcp_timeout = settings.tcp_timeout;
  copy.udp_max_payload = settings.udp_max_payload;
  copy.max_stream_frame = settings.max_stream_frame;
  copy.max_meta_bytes = settings.max_meta_bytes;
  copy.indirect_checks = settings.indirect_checks;
  copy.gossip_nodes = settings.gossip_nodes;
  copy.max_members = settings.max_members;
  copy.max_new_members_per_packet = settings.max_new_members_per_packet;
  copy.max_user_message = settings.max_user_message;
  copy.max_user_broadcast = settings.max_user_broadcast;
  copy.user_broadcast_queue = settings.user_broadcast_queue;
  copy.suspicion_mult = settings.suspicion_mult;
  copy.suspicion_max_mult = settings.suspicion_max_mult;
  copy.expected_confirmations = settings.expected_confirmations;
  copy.awareness_max = settings.awareness_max;
  copy.retransmit_mult = settings.retransmit_mult;
  copy.join_retries = settings.join_retries;
  copy.tcp_fallback_ping = settings.tcp_fallback_ping;
  copy.local_health = settings.local_health;
  copy.nacks = settings.nacks;
  copy.dynamic_suspicion = settings.dynamic_suspicion;
  copy.buddy_system = settings.buddy_system;
  return copy;
}

std::vector<proto::Key> copy_keys(const std::vector<proto::Key>& keys) {
  std::vector<proto::Key> copies;
  copies.reserve(keys.size());
  // from_bytes builds a new Key from the bytes, so the copy does not share a block with the
  // original.
  for (const proto::Key& key : keys) copies.push_back(proto::Key::from_bytes(key.bytes()));
  return copies;
}

// Each field is copied directly, except core and keys. Those go through the helpers, so core's key
// list stays absent and the keys get fresh blocks.
Config copy_config(const Config& config) {
  Config copy;
  copy.name = config.name;
  copy.bind = config.bind;
  copy.advertise = config.advertise;
  copy.seeds = config.seeds;
  copy.resolve_timeout = config.resolve_timeout;
  copy.meta = config.meta;
  copy.insecure_plaintext = config.insecure_plaintext;
  copy.core = copy_core_settings(config.core);
  copy.tcp_header_timeout = config.tcp_header_timeout;
  copy.max_inbound_streams = config.max_inbound_streams;
  copy.max_inbound_streams_per_ip = config.max_inbound_streams_per_ip;
  copy.max_inbound_bytes_per_ip = config.max_inbound_bytes_per_ip;
  copy.event_buffer = config.event_buffer;
  copy.runtime_threads = config.runtime_threads;
  copy.keys = copy_keys(config.keys);
  copy.preset = config.preset;
  return copy;
}

}  // namespace quorvel::net
