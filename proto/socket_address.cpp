/*
 * Builds socket addresses of either family and renders them as "ip:port" text.
 */
#include "proto/socket_address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace quorvel::proto {

// Only four octets are written; the other twelve and the IPv6-only fields keep their zero
// defaults, which field-by-field equality relies on.
SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddress address;
  address.family = Family::V4;
  std::copy(ip.begin(), ip.end(), address.octets.begin());
  address.port = port;
  return address;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t flowinfo,
                                std::uint32_t scope_id) {
  SocketAddress address;
  address.family = Family::V6;
  address.octets = ip;
  address.port = port;
  address.flowinfo = flowinfo;
  address.scope_id = scope_id;
  return address;
}

std::string SocketAddress::to_string() const {
  if (!is_v6()) {
    return std::to_string(octets[0]) + '.' + std::to_string(octets[1]) + '.' + std::to_string(octets[2]) +
           '.' + std::to_string(octets[3]) + ':' + std::to_string(port);
  }
  char text[INET6_ADDRSTRLEN];
  // The buffer is large enough for any address, so inet_ntop cannot fail here.
  inet_ntop(AF_INET6, octets.data(), text, sizeof text);
  // The brackets keep the port's colon apart from the address; inet_ntop already shortens zero
  // runs to ::.
  std::string out = std::string("[") + text;
  // The scope is shown only when nonzero, as in fe80::1%3; flow information is never shown.
  if (scope_id != 0) out += '%' + std::to_string(scope_id);
  return out + "]:" + std::to_string(port);
}

}  // namespace quorvel::proto
