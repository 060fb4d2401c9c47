// A node address: IPv4 or IPv6 octets and a port, and for IPv6 the flow
// information and scope id. The wire carries only the octets and the port,
// so an address read from a packet has flow information and scope id 0;
// addresses that come from the local host (bind, advertise, seeds, socket
// peers) keep theirs, since a link-local address is only reachable through
// its interface. Unused octets of an IPv4 address and the IPv6-only fields
// of an IPv4 address stay zero, so that equality is field by field over the
// whole socket address.
//
// Flow information takes part in equality, but nothing sets it: no address
// text has a place for it, the wire does not carry it, and the socket calls
// give 0 there (the system fills it in only for sockets that ask for flow
// labels, and the node's never do). It is kept so that an address goes back
// to the socket calls as it came, and being always 0 it never tells two
// addresses apart.
//
// "Our own address" is compared in two ways, each where its sides come from:
// - As the wire carries it (`as_on_wire`), where a peer tells us about
//   ourselves: a record about our name (alive merging). The record lost our
//   scope on the way, so compared whole our own Alive, echoed back on a
//   link-local address, would be a name conflict with ourselves.
// - Whole, where both sides come from this host: the join filter (a join
//   skips the seeds equal to our advertised address) and the rejoin's live
//   set (a rejoin skips the seeds that are live members). There the scope
//   tells links apart: [fe80::1%2]:7946 may be us while [fe80::1%3]:7946 is
//   another node on another link, and a match that ignored the scope would
//   skip it for good, while a missed match costs one needless stream.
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
  // id. What a peer tells us about our own address can only match this; the
  // first comment above says where our own address is compared whole.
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
