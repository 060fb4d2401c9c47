// Sockets the node creates itself and hands to Asio, and conversions
// between the wire's socket addresses and Asio's endpoints.
//
// Asio's own constructors would create descriptors without close-on-exec
// and accept with plain accept(2) (the accepted descriptor would leak into
// any child process started meanwhile). Every descriptor here is made
// non-blocking and close-on-exec from the start, and only then adopted by an
// Asio object.
//
// The listener alone sets SO_REUSEADDR. A node closes the streams it
// accepts first, so its port keeps TIME-WAIT entries for a minute after it
// ends, and without the option a restart on the same port would be refused
// that long. On Linux the option still refuses a second listener on a port
// that one listens on, so two nodes cannot share a port. The UDP socket
// takes no reuse option: there it would let two sockets share the port.
//
// Accepting works by readiness: the caller waits for the listener to be
// readable (`acceptor.async_wait(wait_read)`), which consumes nothing, and
// then calls `try_accept`; a wait that loses a race to another input loses
// no connection.
//
// Errors carry Asio's system category, so they compare equal to the errors
// that Asio's own operations report.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <expected>
#include <optional>
#include <system_error>

#include "net/socket_addr.h"

namespace quorvel::net {

// The IPv6 scope id travels with the address; flow information does not.
asio::ip::address to_ip_address(const SocketAddr& address);
asio::ip::udp::endpoint to_udp_endpoint(const SocketAddr& address);
asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddr& address);
SocketAddr to_socket_addr(const asio::ip::address& ip, std::uint16_t port);
// An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) as the IPv4 address it
// is; any other address unchanged.
asio::ip::address unmap_ip(const asio::ip::address& ip);

std::expected<asio::ip::udp::socket, std::error_code> open_udp_socket(const asio::any_io_executor& executor,
                                                                       const SocketAddr& bind_to);
std::expected<asio::ip::tcp::acceptor, std::error_code> open_tcp_listener(const asio::any_io_executor& executor,
                                                                          const SocketAddr& bind_to,
                                                                          int backlog);
// An unconnected stream socket of the family of `peer`, for async_connect.
std::expected<asio::ip::tcp::socket, std::error_code> open_tcp_socket(const asio::any_io_executor& executor,
                                                                      const SocketAddr& peer);

struct Accepted {
  asio::ip::tcp::socket socket;
  SocketAddr peer;
};

// One waiting connection, or std::nullopt when none is waiting.
std::expected<std::optional<Accepted>, std::error_code> try_accept(asio::ip::tcp::acceptor& listener);

}  // namespace quorvel::net
