// A node address: IPv4 or IPv6 octets and a port, and for IPv6 the flow
// information and scope id. The wire carries only the octets and the port,
// so an address read from a packet has flow information and scope id 0;
// addresses that come from the local host (bind, advertise, seeds, socket
// peers) keep theirs, since a link-local address is only reachable through
// its interface. Unused octets of an IPv4 address and the IPv6-only fields
// of an IPv4 address stay zero, so that equality is field by field over the
// whole socket address.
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
  std::uint32_t flowinfo = 0;  // IPv6 only; never on the wire
  std::uint32_t scope_id = 0;  // IPv6 only; never on the wire

  static SocketAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddress v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t flowinfo = 0,
                          std::uint32_t scope_id = 0);

  bool is_v6() const { return family == Family::V6; }
  // This address as a packet carries it: without flow information and scope
  // id. What a peer tells us about our own address can only match this.
  SocketAddress as_on_wire() const {
    SocketAddress wire = *this;
    wire.flowinfo = 0;
    wire.scope_id = 0;
    return wire;
  }
  // "ip:port", IPv6 in brackets with "%scope" when it has a scope id, as
  // log fields, member views and seed texts show addresses.
  std::string to_string() const;

  bool operator==(const SocketAddress&) const = default;
};

}  // namespace quorvel::proto
