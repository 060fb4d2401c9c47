// Config: the settings record behind the binding's `Config` class, built from
// a preset with overrides, checked as a whole by validate_config, and frozen
// once built. The node start takes a copy of it.
//
// The record owns its texts, lists and keys. Keys are proto::Key values,
// which wipe their bytes when released, so dropping a record or any copy of
// it leaves no key material behind. The record never copies implicitly:
// `copy_config` is the one way to duplicate it, and it copies the keys into
// fresh wiping blocks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core_config.h"
#include "core/duration.h"
#include "net/seed.h"
#include "net/socket_addr.h"
#include "proto/key.h"

namespace quorvel::net {

enum class Preset : std::uint8_t { Lan = 0, Wan = 1, Local = 2 };

// "lan", "wan" or "local".
std::string_view preset_text(Preset preset);

inline constexpr std::uint16_t DEFAULT_BIND_PORT = 7946;
inline constexpr std::string_view DEFAULT_CLUSTER = "default";

inline constexpr std::size_t CONFIG_FIELD_COUNT = 45;
// The fields as the binding shows them: reading, representation and dir().
inline constexpr std::array<std::string_view, CONFIG_FIELD_COUNT> CONFIG_FIELD_NAMES{
    "name",
    "bind",
    "advertise",
    "cluster",
    "seeds",
    "resolve_timeout",
    "meta",
    "key_ids",
    "insecure_plaintext",
    "probe_interval",
    "probe_timeout",
    "indirect_checks",
    "tcp_fallback_ping",
    "suspicion_mult",
    "suspicion_max_mult",
    "expected_confirmations",
    "awareness_max",
    "local_health",
    "nacks",
    "dynamic_suspicion",
    "buddy_system",
    "dead_reclaim",
    "gossip_interval",
    "gossip_nodes",
    "gossip_to_the_dead",
    "retransmit_mult",
    "push_pull_interval",
    "reconnect_interval",
    "rejoin_interval",
    "udp_max_payload",
    "max_stream_frame",
    "max_meta_bytes",
    "tcp_timeout",
    "tcp_header_timeout",
    "max_inbound_streams",
    "max_inbound_streams_per_ip",
    "max_inbound_bytes_per_ip",
    "join_retries",
    "max_members",
    "max_new_members_per_packet",
    "max_user_message",
    "max_user_broadcast",
    "user_broadcast_queue",
    "event_buffer",
    "runtime_threads",
};

using MetaPairs = std::vector<std::pair<std::string, std::string>>;

struct Config {
  std::string name;
  SocketAddr bind;
  std::optional<SocketAddr> advertise;
  std::vector<Seed> seeds;
  core::Duration resolve_timeout;
  MetaPairs meta;  // in the order given; empty and repeated keys are refused on validation
  bool insecure_plaintext = false;
  // `cluster` and every protocol setting. Its key list stays absent here:
  // validation fills it in the copy that it hands to the node start.
  core::CoreConfig core;
  core::Duration tcp_header_timeout;
  std::uint64_t max_inbound_streams = 0;
  std::uint64_t max_inbound_streams_per_ip = 0;
  std::optional<std::uint64_t> max_inbound_bytes_per_ip;
  std::uint64_t event_buffer = 0;
  std::uint64_t runtime_threads = 0;
  std::vector<proto::Key> keys;  // write-only from Python
  Preset preset = Preset::Lan;
};

// A preset's defaults with a fresh default node name.
Config preset_config(Preset preset);
// The same with the given name, which draws no randomness.
Config preset_config(Preset preset, std::string name);

// Every field, the keys copied into blocks of their own.
Config copy_config(const Config& config);

// The protocol settings without the key list.
core::CoreConfig copy_core_settings(const core::CoreConfig& settings);

// Each key copied into a block of its own.
std::vector<proto::Key> copy_keys(const std::vector<proto::Key>& keys);

}  // namespace quorvel::net
