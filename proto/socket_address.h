// A node address as the wire carries it: IPv4 or IPv6 octets and a port.
// IPv6 flow information and scope ids do not travel, so they are not kept.
// Unused octets of an IPv4 address stay zero so that equality is bytewise.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quorvel::proto {

struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<std::uint8_t, 16> octets{};
  std::uint16_t port = 0;

  static SocketAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddress v6(std::array<std::uint8_t, 16> ip, std::uint16_t port);

  bool is_v6() const { return family == Family::V6; }
  // "ip:port", IPv6 in brackets, as log fields show addresses.
  std::string to_string() const;

  bool operator==(const SocketAddress&) const = default;
};

}  // namespace quorvel::proto
