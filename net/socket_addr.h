// Socket addresses as the operating system knows them: the node address of
// the wire with the IPv6 flow information and scope id, which never travel
// but tell two local addresses apart (a link-local address is only
// reachable through its interface). Text and socket-call conversions.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/socket_address.h"

namespace quorvel::net {

using SocketAddr = proto::SocketAddress;

// The standard text of a socket address with an IP literal: a dotted IPv4
// address, ":" and the port; or an IPv6 address in square brackets, with an
// optional decimal scope id after "%", then ":" and the port. The port is a
// decimal number up to 65535 in any number of digits, leading zeros
// included. Nothing is trimmed.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// A port: decimal digits only, any number of them, up to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// An IP literal alone, without port or brackets (IPv6 scope after "%").
std::optional<SocketAddr> parse_ip_literal(std::string_view text, std::uint16_t port);

// The note that a refusal of an address text appends to its usual reason
// when the text shows what it lacks, else empty: NEEDS_BRACKETS for an IPv6
// address and a port without the brackets that tell them apart (fe80::1:80);
// SCOPE_NOT_A_NUMBER for a scope after "%" that is not a decimal number,
// such as an interface name, since the parsers above take the interface
// index only.
std::string_view address_note(std::string_view text);
inline constexpr std::string_view NEEDS_BRACKETS =
    "; an IPv6 address with a port needs square brackets, as in [::1]:7946";
inline constexpr std::string_view SCOPE_NOT_A_NUMBER = "; the scope after \"%\" must be a number, the interface index";

// The reason for an address that peers are to reach at port 0, where
// nothing listens.
inline constexpr std::string_view PORT_NOT_ZERO = "must have a port other than 0";

// "ip:port", an IPv6 address in brackets with "%scope" when it has one.
std::string to_string(const SocketAddr& address);

// The address as the socket calls take it; returns the length used.
socklen_t to_sockaddr(const SocketAddr& address, sockaddr_storage& out);
// std::nullopt for a family other than IPv4 and IPv6.
std::optional<SocketAddr> from_sockaddr(const sockaddr* address);

}  // namespace quorvel::net
