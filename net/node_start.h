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

// A started node on its way to the caller, who takes its handle. Until then
// nobody but the start holds the node: dropped unclaimed (the start timed
// out or was cancelled, or its result never reached the caller) it stops
// the node with WARN ABANDONED_START_TEXT rather than leave it running or
// report a crash of a node somebody used.
class StartedNode {
 public:
  StartedNode() = default;  // holds nothing
  StartedNode(std::shared_ptr<NodeHandle> handle, std::uint32_t pid) : handle_(std::move(handle)), pid_(pid) {}
  StartedNode(StartedNode&&) noexcept = default;
  StartedNode& operator=(StartedNode&&) = delete;
  ~StartedNode();

  // The caller's handle; from now on its holders decide the node's life.
  std::shared_ptr<NodeHandle> take() { return std::move(handle_); }
  // Null once taken.
  const std::shared_ptr<NodeHandle>& handle() const { return handle_; }
  std::uint32_t pid() const { return pid_; }

 private:
  std::shared_ptr<NodeHandle> handle_;
  std::uint32_t pid_ = 0;
};

// `executor` is the event loop's own (IoRuntime::executor()); the start
// itself may run on any strand of that loop. The actor and the stream tasks
// get strands of their own on `executor`, so they run side by side on the
// loop's worker threads rather than behind the caller's strand. A node
// closed during its startup join fails with Closed; a start abandoned
// during it stops its node.
// Tests may replace the resolver of the startup join (`lookup`) and cut the
// node off from chosen peers (`drop`).
asio::awaitable<std::expected<StartedNode, NetError>> start_node(asio::any_io_executor executor, Config config,
                                                                 LookupFn lookup = system_lookup,
                                                                 DropFilter drop = {});

// Non-blocking, close-on-exec; only the listener reuses its address, over
// the TIME-WAIT entries of an earlier run (sockets.h). The UDP socket asks
// for a receive buffer of UDP_RECV_BUFFER and goes on without it when
// refused.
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
