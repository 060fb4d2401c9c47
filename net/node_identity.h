// What gives a node its identity when nothing else does: the epoch of a node
// start, which tells a restarted process from its earlier life under the same
// name, and the default node name of a configuration built without one, which
// keeps several nodes on one host apart by a random suffix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::net {

// The host part of a default name is cut to this many bytes, so the name with
// "-" and six hex digits is at most 64 bytes, the longest the config accepts.
inline constexpr std::size_t HOST_PART_MAX = 57;
inline constexpr std::string_view FALLBACK_HOST_NAME = "quorvel";

// Wall-clock Unix milliseconds, truncated; never 0 (a clock at or before
// 1970 gives 1).
std::uint64_t unix_millis_now();

// The host name, cut, "-", and 24 random bits as 6 lower-case hex digits.
// Never fails: no host name gives "quorvel", no randomness "000000".
std::string default_node_name();

// The sources of the host name, in the order they are consulted. A source
// that is absent or not valid UTF-8 passes to the next; the first valid one
// is trimmed of Unicode white space and used even when that leaves nothing.
struct HostNameSources {
  std::optional<std::string> hostname_env;
  std::optional<std::string> computername_env;
  std::optional<std::string> hostname_file;
};

std::string host_name_from(const HostNameSources& sources);

// `host` cut at a character boundary to HOST_PART_MAX bytes, "-", and the low
// 24 bits of `random` as 6 hex digits.
std::string node_name_from(std::string_view host, std::uint32_t random);

}  // namespace quorvel::net
