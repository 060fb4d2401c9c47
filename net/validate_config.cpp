/*
 * Turns a user-facing Config into the StartConfig that a node starts from, and refuses the first
 * setting that cannot work. validate_config first copies the core settings and settles encryption:
 * keys, an explicit plaintext opt-in, or the keyless local preset on a loopback bind. It then
 * passes those settings, with any keys, to the core's own check. After that it checks the name,
 * meta, thread count, seeds, inbound limits, timeouts, advertise and bind, in that order. Each
 * refusal is a field-and-reason ConfigError, and the remaining fields are copied only once every
 * check has passed.
 */
#include "net/validate_config.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/duration.h"
#include "net/log.h"
#include "net/meta_writer.h"

namespace quorvel::net {

namespace {

using Fault = std::unexpected<ConfigError>;

// Wraps a field and its reason into the error side of the expected result, so that each check can
// return it directly.
Fault fault(std::string_view field, std::string_view reason) { return Fault(ConfigError{field, reason}); }

// The shared reason for every count that must not be zero: runtime_threads, max_inbound_streams,
// max_inbound_streams_per_ip and event_buffer.
constexpr std::string_view AT_LEAST_ONE = "must be at least 1";

// An IPv6 link-local address (fe80::/10) is only defined on one interface;
// without a scope id it names none.
bool is_link_local_without_scope(const SocketAddr& address) {
  // fe80::/10 means a first byte of 0xfe and 10 as the top two bits of the second byte. For
  // febf::1, 0xbf & 0xc0 gives 0x80, so it counts; for fec0::1 it gives 0xc0, so it does not. Any
  // nonzero scope_id clears the case.
  return address.is_v6() && address.octets[0] == 0xfe && (address.octets[1] & 0xc0) == 0x80 && address.scope_id == 0;
}

// The unspecified address, IPv4 broadcast and multicast, in either family;
// an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it is.
bool names_no_one_host(const SocketAddr& address) {
  const auto& octets = address.octets;
  const auto all = [&](std::size_t from, std::size_t to, std::uint8_t value) {
    return std::all_of(octets.begin() + from, octets.begin() + to, [value](std::uint8_t b) { return b == value; });
  };
  // The mapped form is ten zero bytes, then 0xff 0xff, with the IPv4 address in bytes 12 to 15.
  const bool mapped = address.is_v6() && all(0, 10, 0) && all(10, 12, 0xff);
  // For plain IPv6, only :: (all zero) and ff00::/8 multicast are refused. The scope id is not
  // consulted, so ff02::1%1 is refused too.
  if (address.is_v6() && !mapped) return all(0, 16, 0) || octets[0] == 0xff;
  const std::size_t v4 = mapped ? 12 : 0;
  return all(v4, v4 + 4, 0) || all(v4, v4 + 4, 0xff) || (octets[v4] & 0xf0) == 0xe0;
}

}  // namespace

bool is_loopback_bind(const SocketAddr& bind) {
  const auto& octets = bind.octets;
  if (!bind.is_v6()) return octets[0] == 127;
  return std::all_of(octets.begin(), octets.end() - 1, [](std::uint8_t b) { return b == 0; }) && octets[15] == 1;
}

std::expected<StartConfig, ConfigError> validate_config(const Config& config, bool warn) {
  StartConfig start;
  // Copied first so that the key branch can add keys to these settings before the core check sees
  // them.
  start.core = copy_core_settings(config.core);

  if (!config.keys.empty()) {
    // With keys the node encrypts, whatever insecure_plaintext says.
    start.core.keys = copy_keys(config.keys);
  } else if (config.insecure_plaintext) {
    if (warn) {
      QUORVEL_LOG(Level::Warn, CONFIG_LOG_TARGET, "running without encryption: insecure_plaintext is set");
    }
  } else if (config.preset != Preset::Local || !is_loopback_bind(config.bind)) {
    return fault("keys", "are required unless insecure_plaintext is set, or local() binds loopback");
  }

  // The core's field and message are passed on as they are. This way the choice of which of two
  // mismatched size settings to blame stays with the core.
  if (const auto core_check = core::validate_core_config(start.core); !core_check) {
    return fault(core_check.error().field, core_check.error().message);
  }

  // The length is counted in bytes, not characters: 62 ASCII letters plus two 2-byte letters make
  // 66 bytes and are refused.
  if (config.name.empty() || config.name.size() > MAX_NODE_NAME_LEN) return fault("name", "must be 1 to 64 bytes");

  auto meta = write_meta_tags(config.meta, start.core.max_meta_bytes);
  if (!meta) {
    // Every other meta failure is reported as the size fault.
    if (meta.error() == MetaFault::BadKey) return fault("meta", "keys must be non-empty");
    return fault("meta", "must encode to at most max_meta_bytes");
  }
  start.meta = std::move(*meta);

  if (config.runtime_threads == 0) return fault("runtime_threads", AT_LEAST_ONE);

  // Seeds are checked in order, and the first refused one ends validation. Literal addresses and
  // host names go to separate lists, and each list keeps its relative order.
  for (const Seed& seed : config.seeds) {
    if (const auto refusal = seed_refusal(seed)) return fault("seeds", *refusal);
    if (const auto* address = std::get_if<SocketAddr>(&seed)) {
      start.literal_seeds.push_back(*address);
    } else {
      start.host_seeds.push_back(std::get<HostSeed>(seed));
    }
  }
  start.name = config.name;

  if (config.max_inbound_streams == 0) return fault("max_inbound_streams", AT_LEAST_ONE);
  if (config.max_inbound_streams_per_ip == 0) return fault("max_inbound_streams_per_ip", AT_LEAST_ONE);
  // saturating_add stops max_stream_frame + 4 from wrapping to a small value at the top of its
  // range. With a frame limit of 1000, the per-IP budget must be at least 1004.
  if (config.max_inbound_bytes_per_ip &&
      *config.max_inbound_bytes_per_ip < core::saturating_add(config.core.max_stream_frame, 4)) {
    return fault("max_inbound_bytes_per_ip", "must hold one max_stream_frame frame and its 4-byte length prefix");
  }
  if (config.tcp_header_timeout.is_zero()) return fault("tcp_header_timeout", "must be positive");
  if (config.event_buffer == 0) return fault("event_buffer", AT_LEAST_ONE);
  // Peers would send to a port that nothing listens on, and mark us Dead.
  if (config.advertise && config.advertise->port == 0) return fault("advertise", PORT_NOT_ZERO);
  // Nor would they reach us at an address that is no one host's.
  if (config.advertise && names_no_one_host(*config.advertise)) {
    return fault("advertise",
                 "must be an address that peers can reach, not an unspecified, broadcast or multicast one");
  }
  // The system refuses the bind with no more than "Invalid argument".
  if (is_link_local_without_scope(config.bind)) {
    return fault("bind", "is a link-local address and needs its scope id after \"%\"");
  }

  // Reached only after every check has passed.
  start.max_inbound_bytes_per_ip = config.max_inbound_bytes_per_ip;
  start.resolve_timeout = config.resolve_timeout;
  start.tcp_header_timeout = config.tcp_header_timeout;
  start.advertise = config.advertise;
  start.max_inbound_streams = config.max_inbound_streams;
  start.max_inbound_streams_per_ip = config.max_inbound_streams_per_ip;
  start.event_buffer = config.event_buffer;
  start.bind = config.bind;
  return start;
}

}  // namespace quorvel::net
