// A socket address as the operating system knows it: the IP and port that
// the wire carries, plus the IPv6 flow information and scope id, which never
// travel but tell two local addresses apart (a link-local address is only
// reachable through its interface).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/socket_address.h"

namespace quorvel::net {

struct SocketAddr {
  proto::SocketAddress ip;     // family, octets and port
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  bool is_v6() const { return ip.is_v6(); }
  std::uint16_t port() const { return ip.port; }

  bool operator==(const SocketAddr&) const = default;
};

// The standard text of a socket address with an IP literal: a dotted IPv4
// address, ":" and the port; or an IPv6 address in square brackets, with an
// optional decimal scope id after "%", then ":" and the port. The port is 1
// to 5 decimal digits up to 65535. Nothing is trimmed.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// An IP literal alone, without port or brackets (IPv6 scope after "%").
std::optional<SocketAddr> parse_ip_literal(std::string_view text, std::uint16_t port);

// "ip:port", an IPv6 address in brackets with "%scope" when it has one.
std::string to_string(const SocketAddr& address);

// The address as the socket calls take it; returns the length used.
socklen_t to_sockaddr(const SocketAddr& address, sockaddr_storage& out);
// std::nullopt for a family other than IPv4 and IPv6.
std::optional<SocketAddr> from_sockaddr(const sockaddr* address);

}  // namespace quorvel::net
