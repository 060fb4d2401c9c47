/*
 * Tests for the socket helpers, run on real loopback sockets driven by a local io_context. Each
 * test opens sockets through the helpers and checks four things: the descriptor flags, that reads
 * on empty sockets return would_block instead of blocking, how accept behaves, and which second
 * binds on a port are refused. The last tests round-trip addresses through SocketAddr and the asio
 * endpoint types. try_accept returns two levels: the outer value carries an error, and the inner
 * optional is empty when no connection is waiting. Tests that accept first connect a blocking
 * client and wait for the listener to be readable, so a connection is there to take.
 */
#include "net/sockets.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>

namespace quorvel::net {
namespace {

// Port 0 lets the kernel choose a free port, so tests never clash over a fixed one; each test
// reads the chosen port back from local_endpoint.
const SocketAddr LOOPBACK_ANY_PORT{proto::SocketAddress::v4({127, 0, 0, 1}, 0)};

// Non-blocking, close-on-exec, and address reuse on the listener's port
// alone (accepted streams inherit it from the listener).
void expect_own_descriptor(int fd, const char* what, bool reuses_address) {
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << what;
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << what;
  int reuse = -1;
  socklen_t length = sizeof reuse;
  // ASSERT rather than EXPECT: if the call failed, reuse would keep a value no option ever set,
  // and the comparison below would mean nothing.
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0) << what;
  EXPECT_EQ(reuse != 0, reuses_address) << what;
  // The same variable and length are reused. SO_REUSEPORT must be off on every kind of socket, or
  // a second socket could share a bound port, which later tests require to be refused.
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &reuse, &length), 0) << what;
  EXPECT_EQ(reuse, 0) << what;
}

TEST(Sockets, DescriptorsAreOurs) {
  asio::io_context io;
  auto udp = open_udp_socket(io.get_executor(), LOOPBACK_ANY_PORT);
  ASSERT_TRUE(udp.has_value()) << udp.error().message();
  expect_own_descriptor(udp->native_handle(), "udp", false);
  // A nonzero port shows the bind to port 0 really took a kernel-chosen port.
  EXPECT_NE(udp->local_endpoint().port(), 0);

  auto listener = open_tcp_listener(io.get_executor(), LOOPBACK_ANY_PORT, 16);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  expect_own_descriptor(listener->native_handle(), "listener", true);

  // This socket is only opened, never connected; only its descriptor flags are checked.
  auto outbound = open_tcp_socket(io.get_executor(), LOOPBACK_ANY_PORT);
  ASSERT_TRUE(outbound.has_value());
  expect_own_descriptor(outbound->native_handle(), "outbound", false);
}

TEST(Sockets, ReadsWithNothingWaitingDoNotBlock) {
  asio::io_context io;
  auto udp = open_udp_socket(io.get_executor(), LOOPBACK_ANY_PORT);
  ASSERT_TRUE(udp.has_value());
  std::array<std::uint8_t, 64> buffer{};
  asio::ip::udp::endpoint from;
  std::error_code error;
  // A blocking socket would hang here with no datagram waiting. The helper's socket returns 0
  // bytes and would_block instead.
  EXPECT_EQ(udp->receive_from(asio::buffer(buffer), from, 0, error), 0u);
  EXPECT_EQ(error, asio::error::would_block);

  auto listener = open_tcp_listener(io.get_executor(), LOOPBACK_ANY_PORT, 16);
  ASSERT_TRUE(listener.has_value());
  asio::ip::tcp::socket client(io);
  // The client is a plain blocking asio socket. connect returns once the handshake is done, and
  // the blocking wait on the listener then guarantees that try_accept finds the connection queued.
  client.connect(listener->local_endpoint());
  listener->wait(asio::socket_base::wait_read);
  auto accepted = try_accept(*listener);
  ASSERT_TRUE(accepted.has_value() && accepted->has_value());
  // The client has sent nothing, so would_block here shows that accepted sockets are non-blocking
  // as well, not only the listener.
  EXPECT_EQ((*accepted)->socket.read_some(asio::buffer(buffer), error), 0u);
  EXPECT_EQ(error, asio::error::would_block);
}

// A readiness wait that is cancelled (it lost a race to another input)
// takes no connection with it.
TEST(Sockets, CancelledAcceptWaitLosesNoConnection) {
  asio::io_context io;
  auto listener = open_tcp_listener(io.get_executor(), LOOPBACK_ANY_PORT, 16);
  ASSERT_TRUE(listener.has_value());
  asio::cancellation_signal signal;
  std::optional<std::error_code> waited;
  listener->async_wait(asio::socket_base::wait_read,
                       asio::bind_cancellation_slot(signal.slot(), [&](std::error_code e) { waited = e; }));
  // poll starts the wait; with no connection pending it stays outstanding, so the cancellation
  // below reaches a live operation.
  io.poll();
  signal.emit(asio::cancellation_type::terminal);
  // restart clears a stopped state that the first poll may have left, so the second poll runs the
  // aborted handler.
  io.restart();
  io.poll();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(*waited, asio::error::operation_aborted);

  asio::ip::tcp::socket client(io);
  // The connection is made only after the cancelled wait has finished, so a successful accept
  // shows that the cancellation consumed nothing queued on the listener.
  client.connect(listener->local_endpoint());
  listener->wait(asio::socket_base::wait_read);
  auto accepted = try_accept(*listener);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(accepted->has_value());
}

TEST(Sockets, ABoundPortIsRefusedAsAValue) {
  asio::io_context io;
  auto first = open_tcp_listener(io.get_executor(), LOOPBACK_ANY_PORT, 16);
  ASSERT_TRUE(first.has_value());
  // The address is rebuilt from the kernel-chosen endpoint, so the second listener asks for
  // exactly the port the first one holds.
  const SocketAddr taken = to_socket_addr(first->local_endpoint().address(), first->local_endpoint().port());
  auto second = open_tcp_listener(io.get_executor(), taken, 16);
  // The failure comes back as an error value, not an exception.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), asio::error::address_in_use);
}

// The accepting side closes a stream first, so the listener's port keeps a
// TIME-WAIT entry after the listener is gone. A new listener binds over it
// at once; a listener that is running still holds its port against a
// second one, and a UDP socket against a second UDP socket.
TEST(Sockets, AListenerRebindsOverTimeWaitButNotOverARunningOne) {
  asio::io_context io;
  auto first = open_tcp_listener(io.get_executor(), LOOPBACK_ANY_PORT, 16);
  ASSERT_TRUE(first.has_value());
  // The port is saved now, because the listener is closed before it is bound again.
  const SocketAddr port = to_socket_addr(first->local_endpoint().address(), first->local_endpoint().port());
  {
    asio::ip::tcp::socket client(io);
    client.connect(first->local_endpoint());
    first->wait(asio::socket_base::wait_read);
    auto accepted = try_accept(*first);
    ASSERT_TRUE(accepted.has_value() && accepted->has_value());
    (*accepted)->socket.close();
    std::array<std::uint8_t, 1> byte{};
    std::error_code error;
    // Blocking mode makes read_some wait for the server's FIN, so eof shows the close reached the
    // client before the listener goes away.
    client.non_blocking(false);
    client.read_some(asio::buffer(byte), error);
    EXPECT_EQ(error, asio::error::eof);
  }
  first->close();

  // This bind succeeds over the TIME-WAIT entry because the listener sets SO_REUSEADDR. Without
  // it, the bind would fail with address_in_use.
  auto again = open_tcp_listener(io.get_executor(), port, 16);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  auto second = open_tcp_listener(io.get_executor(), port, 16);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), asio::error::address_in_use);

  // UDP and TCP ports are separate, so the first UDP bind succeeds on the same number. The second
  // fails because UDP sockets set neither reuse option.
  auto udp = open_udp_socket(io.get_executor(), port);
  ASSERT_TRUE(udp.has_value()) << udp.error().message();
  auto second_udp = open_udp_socket(io.get_executor(), port);
  ASSERT_FALSE(second_udp.has_value());
  EXPECT_EQ(second_udp.error(), asio::error::address_in_use);
}

TEST(Sockets, AcceptTakesWaitingConnectionsOnly) {
  asio::io_context io;
  auto listener = open_tcp_listener(io.get_executor(), LOOPBACK_ANY_PORT, 16);
  ASSERT_TRUE(listener.has_value());
  // No client has connected yet: the outer result succeeds, and the inner optional is empty.
  auto nothing = try_accept(*listener);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());

  asio::ip::tcp::socket client(io);
  client.connect(listener->local_endpoint());
  listener->wait(asio::socket_base::wait_read);
  auto accepted = try_accept(*listener);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  ASSERT_TRUE(accepted->has_value());
  // Accepted sockets are expected to report SO_REUSEADDR set, because they inherit it from the
  // listener.
  expect_own_descriptor((*accepted)->socket.native_handle(), "accepted", true);
  EXPECT_EQ((*accepted)->peer,
            to_socket_addr(client.local_endpoint().address(), client.local_endpoint().port()));
  EXPECT_EQ(to_string((*accepted)->peer), "127.0.0.1:" + std::to_string(client.local_endpoint().port()));
}

TEST(Sockets, ScopeIdTravels) {
  // The last argument, 3, is the scope id checked below; the port is 7946.
  const SocketAddr link_local = SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7946, 0, 3);
  const asio::ip::udp::endpoint endpoint = to_udp_endpoint(link_local);
  EXPECT_EQ(endpoint.address().to_v6().scope_id(), 3u);
  // Converting back gives an equal SocketAddr, so the scope id survives both directions.
  EXPECT_EQ(to_socket_addr(endpoint.address(), endpoint.port()), link_local);
}

TEST(Sockets, AddressConversions) {
  struct Case {
    const char* ip;
    const char* unmapped;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::1", "::1"},
      {"2001:db8::7", "2001:db8::7"},
      {"::10.0.0.1", "::10.0.0.1"},  // IPv4-compatible is not mapped
  };
  for (const Case& c : cases) {
    const asio::ip::address ip = asio::ip::make_address(c.ip);
    // Only the IPv4-mapped form is turned into IPv4. Plain IPv6 and IPv4-compatible addresses come
    // back unchanged.
    EXPECT_EQ(unmap_ip(ip).to_string(), c.unmapped) << c.ip;
    const SocketAddr address = to_socket_addr(ip, 7946);
    // The endpoint equals one built from the original ip, even for the mapped case, so
    // to_socket_addr keeps the mapped form; only unmap_ip removes it.
    EXPECT_EQ(to_udp_endpoint(address), asio::ip::udp::endpoint(ip, 7946)) << c.ip;
    EXPECT_EQ(to_tcp_endpoint(address).address(), ip) << c.ip;
  }
}

}  // namespace
}  // namespace quorvel::net
