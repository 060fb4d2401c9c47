// StartConfig: everything a node start needs, made by validate_config from a
// Config record that passed every check. The keys live in the core settings
// alone (moved there, never copied again), the metadata is already encoded,
// and the seeds are split into literal addresses and host names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/core_config.h"
#include "core/duration.h"
#include "net/seed.h"
#include "net/socket_addr.h"
#include "proto/bytes.h"

namespace quorvel::net {

struct StartConfig {
  core::CoreConfig core;  // keys filled in, or absent without encryption
  std::string name;       // 1 to 64 bytes of UTF-8
  proto::ByteBuffer meta;  // metadata tags; empty without metadata
  std::vector<SocketAddr> literal_seeds;
  std::vector<HostSeed> host_seeds;
  core::Duration resolve_timeout;
  core::Duration tcp_header_timeout;  // positive
  std::optional<SocketAddr> advertise;
  SocketAddr bind;
  std::uint64_t max_inbound_streams = 1;         // at least 1
  std::uint64_t max_inbound_streams_per_ip = 1;  // at least 1
  std::optional<std::uint64_t> max_inbound_bytes_per_ip;
  std::uint64_t event_buffer = 1;  // at least 1
};

}  // namespace quorvel::net
