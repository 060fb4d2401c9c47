// Seeds: the addresses through which a node enters a cluster and finds it
// again after a partition. A seed is a literal socket address, or a host
// name with a port that is looked up each time it is needed, so a seed whose
// address changes is followed without a restart.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/socket_addr.h"

namespace quorvel::net {

struct StartConfig;

inline constexpr std::size_t MAX_HOST_LEN = 253;
inline constexpr std::size_t MAX_LABEL_LEN = 63;

struct HostSeed {
  std::string host;  // one trailing dot removed
  std::uint16_t port = 0;

  bool operator==(const HostSeed&) const = default;
};

using Seed = std::variant<SocketAddr, HostSeed>;

// A text that is no seed; it carries the text as trimmed.
struct SeedError {
  std::string text;

  bool operator==(const SeedError&) const = default;
};

// Trims Unicode white space, then takes a socket address with an IP literal,
// or else "host:port" split at the last colon (port decimal with an optional
// "+", up to 65535; host of DNS labels of letters, digits, "-" and "_").
std::expected<Seed, SeedError> parse_seed(std::string_view text);

// A host whose every dot-separated label is a number (decimal digits, or
// "0x" and hex digits) and which is not a plain IP literal. The parser takes
// it as a name, but the system resolver reads it in the old numeric forms
// (010.0.0.1 as 8.0.0.1, 1.2.3 as 1.2.0.3, 0x0a.1 as 10.0.0.1), so it would
// reach an address the text does not plainly say; the users of seeds refuse
// it instead.
bool is_numeric_host(std::string_view host);

// Why the users of seeds refuse a seed that parses, or nothing: a numeric
// host (above), or port 0, which no peer listens on. A static text that
// reads after "seeds" in a configuration fault and after "seed <text>" in
// a join's error.
std::optional<std::string_view> seed_refusal(const Seed& seed);

// The form log fields show: "host:port", or the socket address's text.
std::string to_string(const Seed& seed);

// The node's seed list: every literal address first, then every host seed,
// each part in configuration order.
std::vector<Seed> collect_seeds(const StartConfig& start);

}  // namespace quorvel::net
