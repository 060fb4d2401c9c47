// Node start: from a Config to a running node. The configuration is
// validated, one UDP socket and one TCP listener are bound on the same
// address, the core is built with fresh randomness from the operating
// system, the actor is spawned, and the configured seeds are joined.
//
// The handle is built right after the actor is spawned, before the startup
// join: the join is an ordinary command through the handle. The 32 bytes
// that key the core's nonce stream live only in the start's own storage and
// are wiped as soon as the core holds them.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>
#include <utility>

#include "net/actor.h"
#include "net/config.h"
#include "net/net_error.h"
#include "net/node_shared.h"
#include "net/seed_resolution.h"
#include "net/socket_addr.h"

namespace quorvel::net {

inline constexpr std::size_t BIND_ATTEMPTS = 64;
inline constexpr int UDP_RECV_BUFFER = 4 * 1024 * 1024;
inline constexpr int LISTEN_BACKLOG = 1024;

inline constexpr const char* NODE_LOG_TARGET = "quorvel_net";

struct StartedNode {
  std::shared_ptr<NodeHandle> handle;
  std::uint32_t pid = 0;
};

// Runs on the calling task's runtime. The actor and the stream tasks get
// strands of their own on that runtime's event loop, whatever strand the
// caller is on, so they run side by side on its worker threads. A node
// closed during its startup join fails with Closed.
// Tests may replace the resolver of the startup join (`lookup`) and cut the
// node off from chosen peers (`drop`).
asio::awaitable<std::expected<StartedNode, NetError>> start_node(Config config, LookupFn lookup = system_lookup,
                                                                 DropFilter drop = {});

// Non-blocking, close-on-exec, no address reuse; the UDP socket asks for a
// receive buffer of UDP_RECV_BUFFER and goes on without it when refused.
std::expected<asio::ip::udp::socket, std::error_code> bind_udp(const asio::any_io_executor& executor,
                                                               const SocketAddr& address);
std::expected<asio::ip::tcp::acceptor, std::error_code> bind_tcp_listener(const asio::any_io_executor& executor,
                                                                          const SocketAddr& address);

struct BoundSockets {
  asio::ip::udp::socket udp;
  asio::ip::tcp::acceptor listener;
  SocketAddr local_addr;
};

// Both sockets on one address; port 0 picks a port free for both.
std::expected<BoundSockets, std::error_code> bind_sockets(const asio::any_io_executor& executor,
                                                          const SocketAddr& bind);

// The address announced when none is configured: the bound one, or for an
// unspecified IP the outgoing interface's, or loopback.
SocketAddr advertised_address(const SocketAddr& local);

}  // namespace quorvel::net
