/*
 * Creates sockets with raw system calls that are non-blocking and close-on-exec from the first
 * moment, binds and listens them as needed, and only then hands each descriptor to an Asio object.
 * A Descriptor guard owns each new descriptor and closes it on any early return, until adopt
 * releases it to Asio. try_accept takes one waiting connection with accept4, retries
 * interruptions, aborted connections and non-IP peers, and reports "none waiting" as an empty
 * result. The remaining functions convert between SocketAddr and Asio addresses and endpoints.
 */
#include "net/sockets.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quorvel::net {

namespace {

// Must be called right after the failing call, before anything else can change errno.
std::error_code last_error() { return std::error_code(errno, asio::error::get_system_category()); }

// A descriptor owned until it is adopted: closed on every early return.
class Descriptor {
 public:
  // Takes ownership of fd; a negative value means nothing is owned.
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind so the destructor does not close a descriptor that Asio now owns.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The socket's family follows the address, so the later bind gets an address of the socket's own
// family.
std::expected<Descriptor, std::error_code> new_socket(bool v6, int type) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  // Built in place because Descriptor can be neither copied nor moved.
  return std::expected<Descriptor, std::error_code>(std::in_place, fd);
}

// to_sockaddr gives the length that matches the family, which bind needs.
std::error_code bind_to(const Descriptor& fd, const SocketAddr& address) {
  sockaddr_storage storage{};
  const socklen_t length = to_sockaddr(address, storage);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return last_error();
  return {};
}

// The descriptor is released only after assign succeeds, so at every point exactly one owner
// closes it. If assign fails, the guard still owns it; if non_blocking fails, the Asio object
// being returned from does.
template <class Socket, class Protocol>
std::expected<Socket, std::error_code> adopt(const asio::any_io_executor& executor, Protocol protocol,
                                             Descriptor& fd) {
  Socket socket(executor);
  std::error_code error;
  socket.assign(protocol, fd.get(), error);
  if (error) return std::unexpected(error);
  fd.release();
  // Asio does not look at the descriptor's flags: without this, its
  // synchronous calls would poll until ready instead of reporting
  // would_block, and a drain of ready datagrams would block the actor.
  socket.non_blocking(true, error);
  if (error) return std::unexpected(error);
  return socket;
}

}  // namespace

// Only the scope id goes into the Asio address; the flow information is dropped.
asio::ip::address to_ip_address(const SocketAddr& address) {
  const auto& octets = address.octets;
  if (address.is_v6()) return asio::ip::address_v6(octets, address.scope_id);
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{octets[0], octets[1], octets[2], octets[3]});
}

asio::ip::udp::endpoint to_udp_endpoint(const SocketAddr& address) { return {to_ip_address(address), address.port}; }

asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddr& address) { return {to_ip_address(address), address.port}; }

// Asio addresses carry no flow information, so it is set to 0.
SocketAddr to_socket_addr(const asio::ip::address& ip, std::uint16_t port) {
  if (ip.is_v6()) {
    const asio::ip::address_v6 v6 = ip.to_v6();
    return SocketAddr::v6(v6.to_bytes(), port, 0, static_cast<std::uint32_t>(v6.scope_id()));
  }
  return SocketAddr::v4(ip.to_v4().to_bytes(), port);
}

asio::ip::address unmap_ip(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

std::expected<asio::ip::udp::socket, std::error_code> open_udp_socket(const asio::any_io_executor& executor,
                                                                       const SocketAddr& bind_to_address) {
  auto fd = new_socket(bind_to_address.is_v6(), SOCK_DGRAM);
  if (!fd) return std::unexpected(fd.error());
  if (const std::error_code error = bind_to(*fd, bind_to_address)) return std::unexpected(error);
  return adopt<asio::ip::udp::socket>(executor, bind_to_address.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(),
                                      *fd);
}

std::expected<asio::ip::tcp::acceptor, std::error_code> open_tcp_listener(const asio::any_io_executor& executor,
                                                                          const SocketAddr& bind_to_address,
                                                                          int backlog) {
  auto fd = new_socket(bind_to_address.is_v6(), SOCK_STREAM);
  if (!fd) return std::unexpected(fd.error());
  // Set before bind, which it must be to take effect.
  const int reuse = 1;
  if (::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    return std::unexpected(last_error());
  }
  if (const std::error_code error = bind_to(*fd, bind_to_address)) return std::unexpected(error);
  // The listener is listening before Asio adopts it, so the acceptor can be waited on at once.
  if (::listen(fd->get(), backlog) != 0) return std::unexpected(last_error());
  return adopt<asio::ip::tcp::acceptor>(executor,
                                        bind_to_address.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), *fd);
}

std::expected<asio::ip::tcp::socket, std::error_code> open_tcp_socket(const asio::any_io_executor& executor,
                                                                      const SocketAddr& peer) {
  // Not bound: the system picks the local address and port when the socket connects.
  auto fd = new_socket(peer.is_v6(), SOCK_STREAM);
  if (!fd) return std::unexpected(fd.error());
  return adopt<asio::ip::tcp::socket>(executor, peer.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), *fd);
}

std::expected<std::optional<Accepted>, std::error_code> try_accept(asio::ip::tcp::acceptor& listener) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int accepted =
        ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
      const int error = errno;
      // Interrupted, or the peer reset the connection before we took it:
      // look again at once. Unlike other accept errors this one does not
      // pause accepting, since any peer can cause it at will; a pause would
      // let it stall every other connection by resetting its own.
      if (error == EINTR || error == ECONNABORTED) continue;
      // Nothing is waiting: a success holding no connection.
      if (error == EAGAIN || error == EWOULDBLOCK) return std::optional<Accepted>{};
      return std::unexpected(std::error_code(error, asio::error::get_system_category()));
    }
    // Guarded at once, so the connection is closed on the skip or the error below.
    Descriptor fd(accepted);
    const std::optional<SocketAddr> peer_address = from_sockaddr(reinterpret_cast<const sockaddr*>(&peer));
    if (!peer_address) continue;  // not an IP connection: drop it and look again
    auto socket = adopt<asio::ip::tcp::socket>(
        listener.get_executor(), peer.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd);
    if (!socket) return std::unexpected(socket.error());
    return std::optional<Accepted>(Accepted{std::move(*socket), *peer_address});
  }
}

}  // namespace quorvel::net
