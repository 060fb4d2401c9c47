#include "net/socket_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quorvel::net {

namespace {

constexpr std::uint32_t MAX_PORT = 65535;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only, any count, up to `max`: the bound is checked digit
// by digit, so leading zeros are free and a long number cannot overflow.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto value = parse_decimal(text, MAX_PORT);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<SocketAddr> parse_ip_literal(std::string_view text, std::uint16_t port) {
  // inet_pton reads up to the first NUL: a text with one inside would be
  // read as its first part alone, an address the text does not say.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton wants a terminated string; no valid literal is this long.
  char buffer[INET6_ADDRSTRLEN + 16];
  std::string_view ip_text = text;
  std::optional<std::uint32_t> scope;
  if (const auto percent = text.find('%'); percent != std::string_view::npos) {
    ip_text = text.substr(0, percent);
    scope = parse_decimal(text.substr(percent + 1), UINT32_MAX);
    if (!scope) return std::nullopt;
  }
  if (ip_text.size() >= sizeof buffer) return std::nullopt;
  std::copy(ip_text.begin(), ip_text.end(), buffer);
  buffer[ip_text.size()] = '\0';

  if (!scope && ip_text.find(':') == std::string_view::npos) {
    std::array<std::uint8_t, 4> octets;
    if (inet_pton(AF_INET, buffer, octets.data()) != 1) return std::nullopt;
    return SocketAddr::v4(octets, port);
  }
  std::array<std::uint8_t, 16> octets;
  if (inet_pton(AF_INET6, buffer, octets.data()) != 1) return std::nullopt;
  return SocketAddr::v6(octets, port, 0, scope.value_or(0));
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    const std::string_view inner = text.substr(1, close - 1);
    const auto port = parse_port(text.substr(close + 2));
    if (!port || inner.find(':') == std::string_view::npos) return std::nullopt;
    return parse_ip_literal(inner, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view ip_text = text.substr(0, colon);
  const auto port = parse_port(text.substr(colon + 1));
  // Without brackets only IPv4: "::1:80" is not an address with a port.
  if (!port || ip_text.find_first_of(":%") != std::string_view::npos) return std::nullopt;
  return parse_ip_literal(ip_text, *port);
}

std::string_view address_note(std::string_view text) {
  const auto percent = text.find('%');
  if (const auto colon = text.rfind(':'); !text.starts_with('[') && colon != std::string_view::npos &&
                                          all_digits(text.substr(colon + 1))) {
    const auto ip = parse_ip_literal(text.substr(0, std::min(colon, percent)), 0);
    if (ip && ip->is_v6()) return NEEDS_BRACKETS;
  }
  if (percent == std::string_view::npos) return {};
  // The scope ends where the address does: at "]", at the port's ":", or at
  // a NUL, which is a fault of its own.
  std::string_view scope = text.substr(percent + 1);
  scope = scope.substr(0, scope.find_first_of(std::string_view("]:\0", 3)));
  return all_digits(scope) ? std::string_view{} : SCOPE_NOT_A_NUMBER;
}

std::string to_string(const SocketAddr& address) { return address.to_string(); }

socklen_t to_sockaddr(const SocketAddr& address, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (!address.is_v6()) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    std::memcpy(&v4.sin_addr, address.octets.data(), 4);
    return sizeof v4;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(address.port);
  v6.sin6_flowinfo = htonl(address.flowinfo);
  v6.sin6_scope_id = address.scope_id;
  std::memcpy(&v6.sin6_addr, address.octets.data(), 16);
  return sizeof v6;
}

std::optional<SocketAddr> from_sockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &v4.sin_addr, 4);
    return SocketAddr::v4(octets, ntohs(v4.sin_port));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    std::array<std::uint8_t, 16> octets;
    std::memcpy(octets.data(), &v6.sin6_addr, 16);
    return SocketAddr::v6(octets, ntohs(v6.sin6_port), ntohl(v6.sin6_flowinfo), v6.sin6_scope_id);
  }
  return std::nullopt;
}

}  // namespace quorvel::net
