/*
 * Turns a Config into a running node. start_node validates the config, binds a UDP socket and a
 * TCP listener on one address, works out the advertised address and seeds the core from OS
 * randomness. It then publishes the first member list and key ids, spawns the actor on the loop
 * beneath any strand and wraps it in a NodeHandle. Only then does it run the startup join through
 * that handle. An unresolved seed closes the node and fails the start; other join failures leave
 * the node running.
 */
#include "net/node_start.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <typeinfo>
#include <optional>
#include <vector>

#include "core/core.h"
#include "core/stream_frames.h"
#include "net/actor.h"
#include "net/handle_ops.h"
#include "net/log.h"
#include "net/node_identity.h"
#include "net/os_random.h"
#include "net/output_flush.h"
#include "net/seed.h"
#include "net/seed_join.h"
#include "net/sockets.h"
#include "net/stream_task.h"
#include "net/validate_config.h"

namespace quorvel::net {

namespace {

// Reads errno, so it must be called right after the failing system call, before anything else can
// overwrite it.
std::error_code last_error() { return std::error_code(errno, asio::error::get_system_category()); }

// A failure that makes another attempt worth trying: the port is taken (or
// closed to us) for the second socket of the pair. A security module or a
// port policy refuses a port with EPERM as often as with EACCES.
bool port_taken(const std::error_code& error) {
  return error == asio::error::address_in_use || error == asio::error::access_denied ||
         error == std::errc::operation_not_permitted;
}

// Asks the kernel which port a socket bound to port 0 was given. An address that from_sockaddr
// cannot convert is reported as an unsupported family instead of a port.
std::expected<std::uint16_t, std::error_code> local_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::unexpected(last_error());
  const std::optional<SocketAddr> local = from_sockaddr(reinterpret_cast<const sockaddr*>(&address));
  if (!local) return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  return local->port;
}

// Takes the address by value, so only the copy's port changes and its IP and any scope are kept.
SocketAddr with_port(SocketAddr address, std::uint16_t port) {
  address.port = port;
  return address;
}

// Every octet zero means the wildcard address, whichever the family.
bool is_unspecified(const SocketAddr& address) {
  for (std::uint8_t octet : address.octets) {
    if (octet != 0) return false;
  }
  return true;
}

// Both sockets on a chosen port: the first takes port 0, the second the
// port the first got. A second bind that finds the port taken keeps the
// first socket open until the end, so the next attempt gets another port.
std::expected<BoundSockets, std::error_code> bind_any_port(const asio::any_io_executor& executor,
                                                           const SocketAddr& bind) {
  // Sockets kept from failed attempts. Holding them keeps their ports bound, so a later port-0
  // bind cannot be handed a port already known to clash. All of them close when the function
  // returns.
  std::vector<asio::ip::udp::socket> held_udp;
  std::vector<asio::ip::tcp::acceptor> held_tcp;
  // Each failed attempt overwrites this, so after BIND_ATTEMPTS (64) failures the error of the
  // last attempt is returned.
  std::error_code last = asio::error::address_in_use;
  for (std::size_t attempt = 0; attempt < BIND_ATTEMPTS; ++attempt) {
    const SocketAddr any = with_port(bind, 0);
    // Even attempts (0, 2, …) let UDP pick the port and TCP follow; odd attempts do the reverse.
    if (attempt % 2 == 0) {
      auto udp = bind_udp(executor, any);
      if (!udp) {
        // Only errors that port_taken accepts are retried; any other failure ends the whole bind
        // at once.
        if (!port_taken(udp.error())) return std::unexpected(udp.error());
        last = udp.error();
        continue;
      }
      auto port = local_port(udp->native_handle());
      if (!port) return std::unexpected(port.error());
      auto tcp = bind_tcp_listener(executor, with_port(bind, *port));
      if (!tcp) {
        if (!port_taken(tcp.error())) return std::unexpected(tcp.error());
        last = tcp.error();
        // Held rather than closed, so a later UDP-first attempt cannot be given this port again.
        held_udp.push_back(std::move(*udp));
        continue;
      }
      return BoundSockets{std::move(*udp), std::move(*tcp), with_port(bind, *port)};
    }
    auto tcp = bind_tcp_listener(executor, any);
    if (!tcp) {
      if (!port_taken(tcp.error())) return std::unexpected(tcp.error());
      last = tcp.error();
      continue;
    }
    auto port = local_port(tcp->native_handle());
    if (!port) return std::unexpected(port.error());
    auto udp = bind_udp(executor, with_port(bind, *port));
    if (!udp) {
      if (!port_taken(udp.error())) return std::unexpected(udp.error());
      last = udp.error();
      // As with UDP above, the TCP listener is held so that a later TCP-first attempt is given
      // another port.
      held_tcp.push_back(std::move(*tcp));
      continue;
    }
    return BoundSockets{std::move(*udp), std::move(*tcp), with_port(bind, *port)};
  }
  return std::unexpected(last);
}

// The event loop beneath whatever strand the start runs on. A node's tasks
// get strands of their own on the loop itself: spawned from the caller's
// strand (the binding runs every call on one), the actor and all of its
// streams would be serialised behind that strand and behind each other.
asio::any_io_executor runtime_executor(asio::any_io_executor executor) {
  using AnyStrand = asio::strand<asio::any_io_executor>;
  using LoopStrand = asio::strand<asio::io_context::executor_type>;
  // Peels strands off one layer per pass until the executor is neither strand type. A strand over
  // a strand over the loop takes two passes and returns the loop's executor; any other executor is
  // returned as it stands.
  for (;;) {
    // This Asio's target() does not check the type itself. The inner
    // executor is copied out before `executor`, which holds the strand, is
    // replaced.
    asio::any_io_executor inner;
    // A strand over a type-erased executor and a strand over the io_context's own executor are
    // distinct types, so each is matched on its own.
    if (executor.target_type() == typeid(AnyStrand)) {
      inner = executor.target<AnyStrand>()->get_inner_executor();
    } else if (executor.target_type() == typeid(LoopStrand)) {
      inner = executor.target<LoopStrand>()->get_inner_executor();
    } else {
      return executor;
    }
    executor = std::move(inner);
  }
}

}  // namespace

std::expected<asio::ip::udp::socket, std::error_code> bind_udp(const asio::any_io_executor& executor,
                                                               const SocketAddr& address) {
  // A failed open is returned as is, before any option is set.
  auto socket = open_udp_socket(executor, address);
  if (!socket) return socket;
  // A smaller buffer only drops more datagrams under bursts.
  const int size = UDP_RECV_BUFFER;
  (void)::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Reached whether or not setsockopt succeeded, so a refused or capped buffer size never fails
  // the bind.
  return socket;
}

std::expected<asio::ip::tcp::acceptor, std::error_code> bind_tcp_listener(const asio::any_io_executor& executor,
                                                                          const SocketAddr& address) {
  // The backlog is fixed at LISTEN_BACKLOG, 1024 pending connections.
  return open_tcp_listener(executor, address, LISTEN_BACKLOG);
}

std::expected<BoundSockets, std::error_code> bind_sockets(const asio::any_io_executor& executor,
                                                          const SocketAddr& bind) {
  // Binding port 0 separately for each socket could give them different ports, so bind_any_port
  // picks one port for both.
  if (bind.port == 0) return bind_any_port(executor, bind);
  // With a fixed port there is one attempt: UDP first, then TCP on the same address, with no
  // retry.
  auto udp = bind_udp(executor, bind);
  if (!udp) return std::unexpected(udp.error());
  auto tcp = bind_tcp_listener(executor, bind);
  if (!tcp) return std::unexpected(tcp.error());  // the UDP socket closes here
  return BoundSockets{std::move(*udp), std::move(*tcp), bind};
}

SocketAddr advertised_address(const SocketAddr& local) {
  // A specific bound IP is advertised as is; only the wildcard goes on to the interface lookup.
  if (!is_unspecified(local)) return local;
  // Loopback of the bound family with the bound port, used whenever the lookup cannot run or finds
  // nothing.
  const SocketAddr fallback = local.is_v6()
                                  ? SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, local.port)
                                  : SocketAddr::v4({127, 0, 0, 1}, local.port);
  // Connecting a UDP socket sends nothing; it only picks the interface a
  // packet to a public address would leave by.
  const int fd = ::socket(local.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without a socket there is nothing to probe with, so the loopback fallback is returned.
  if (fd < 0) return fallback;
  SocketAddr probe;
  if (local.is_v6()) {
    // The probe target must share the socket's family, so each family has a target of its own.
    probe = SocketAddr::v6({0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88}, 53);
  } else {
    probe = SocketAddr::v4({8, 8, 8, 8}, 53);
  }
  sockaddr_storage target{};
  const socklen_t length = to_sockaddr(probe, target);
  std::optional<SocketAddr> found;
  // A failed connect, for instance when no route exists, leaves `found` empty.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) == 0) {
    sockaddr_storage own{};
    socklen_t own_length = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) == 0) {
      found = from_sockaddr(reinterpret_cast<const sockaddr*>(&own));
    }
  }
  ::close(fd);
  if (!found || is_unspecified(*found)) return fallback;
  return with_port(*found, local.port);
}

asio::awaitable<std::expected<StartedNode, NetError>> start_node(Config config, LookupFn lookup, DropFilter drop) {
  // Strips any strand the start runs on, so the actor and its stream tasks are spawned on the loop
  // itself.
  const asio::any_io_executor executor = runtime_executor(co_await asio::this_coro::executor);

  auto validated = validate_config(config, true);
  // A rejected config fails the start before any socket is opened.
  if (!validated) co_return std::unexpected(NetError::from_config(validated.error()));
  StartConfig start = std::move(*validated);
  // The seeds as configured are kept for the handle, apart from the list that collect_seeds builds
  // from the validated config.
  std::vector<Seed> default_seeds = config.seeds;

  auto bound = bind_sockets(executor, start.bind);
  // Nothing else exists yet; the sockets of a partly made bind are closed by their destructors.
  if (!bound) co_return std::unexpected(NetError::from_io(bound.error()));

  std::vector<Seed> join_list = collect_seeds(start);
  // One seed list serves both the startup join and the actor's later rejoins, so it is copied
  // before join_list is moved into the join.
  std::vector<Seed> actor_seeds = join_list;
  const SocketAddr advertised = start.advertise.value_or(advertised_address(bound->local_addr));
  // The epoch is the start time in milliseconds, so a restarted node carries a larger epoch than
  // its earlier life.
  const std::uint64_t epoch = unix_millis_now();

  std::array<std::byte, 8> seed_bytes{};
  std::array<std::uint8_t, core::CORE_RANDOM_LEN> key{};
  // If either read of OS randomness fails, the key buffer is wiped before returning, so no partial
  // key stays in the coroutine frame.
  if (!fill_os_random(seed_bytes) || !fill_os_random(std::as_writable_bytes(std::span(key)))) {
    explicit_bzero(key.data(), key.size());
    co_return std::unexpected(NetError::from_io(random_source_error()));
  }
  std::uint64_t generator_seed = 0;
  // The 8 random bytes are assembled little-endian: byte 0 fills the lowest 8 bits and byte 7 the
  // highest, whatever the host's byte order.
  for (std::size_t i = 0; i < seed_bytes.size(); ++i) {
    generator_seed |= std::uint64_t{std::to_integer<std::uint8_t>(seed_bytes[i])} << (8 * i);
  }

  // Taken once, so that the rejoin deadline and the actor measure core time from the same instant.
  const Clock::time_point started = Clock::now();
  // These values are copied out because start.core is moved into new_core below and must not be
  // read after that.
  const core::Duration rejoin_interval = start.core.rejoin_interval;
  const StreamLimits limits{start.core.max_stream_frame, start.core.tcp_timeout, start.tcp_header_timeout};
  const std::uint64_t max_meta_bytes = start.core.max_meta_bytes;
  const std::uint64_t per_ip_bytes = inbound_per_ip_cap(start.core.max_stream_frame, start.max_inbound_bytes_per_ip);
  const std::string name = start.name;
  auto built = core::new_core(std::move(start.core),
                              core::CoreIdentity{start.name, std::move(start.meta), advertised, epoch}, 0,
                              generator_seed, key);
  // Wiped before the failure check, so the key is cleared on both paths and does not outlive this
  // point.
  explicit_bzero(key.data(), key.size());
  if (!built) co_return std::unexpected(NetError::from_config(ConfigError{built.error().field, built.error().message}));

  QUORVEL_LOG(Level::Info, NODE_LOG_TARGET, "node started", {"name", name}, {"addr", to_string(advertised)},
              {"bind", to_string(bound->local_addr)});

  // The shared state is filled with the core's initial member list and key ids before the actor
  // exists, so readers of a fresh handle already see the local member.
  auto shared = std::make_shared<NodeShared>(start.event_buffer);
  shared->members.store(std::make_shared<const MemberList>(build_member_views(*built)));
  shared->key_ids.store(std::make_shared<const KeyIdList>(keyring_key_ids(*built)));
  auto [commands, command_receiver] = make_command_channel();

  std::optional<std::uint64_t> rejoin_deadline;
  // A deadline is set only when there is both an interval and a seed. An interval of 30 s set 2 ms
  // after `started` gives a deadline of 30.002 s of core time, saturating instead of wrapping at
  // the top of the range.
  if (!rejoin_interval.is_zero() && !actor_seeds.empty()) {
    rejoin_deadline = core::saturating_add(core_time_since(started), rejoin_interval.as_nanos());
  }
  auto budget = new_node_inbound_budget(limits.max_stream_frame, per_ip_bytes);
  auto filter = std::make_shared<SharedFrameFilter>(
      std::make_shared<const proto::FrameFilter>(core::key_ids_snapshot(*built)));
  // Copied before `bound` gives up its sockets, because both the transport and the handle need the
  // address.
  const SocketAddr local_addr = bound->local_addr;
  auto transport = std::make_shared<Transport>(
      Transport{std::move(bound->udp), std::move(bound->listener), local_addr});

  auto actor = std::make_unique<Actor>(
      std::move(*built), rejoin_deadline, std::move(actor_seeds), rejoin_interval, limits,
      InboundLimits{start.max_inbound_streams, start.max_inbound_streams_per_ip, per_ip_bytes}, started,
      std::move(transport), shared, std::move(command_receiver), std::move(budget), std::move(filter), executor);
  // Set before the actor is spawned, so its first pass already sees the filter.
  actor->drop = std::move(drop);
  // From here the actor runs; actor_task goes to the handle both as its slot and as its abort
  // handle.
  TaskHandle actor_task = spawn_task(executor, actor_run(std::move(actor)));

  // The handle must exist before the join, because join_seeds sends its Join command through it.
  auto handle = std::make_shared<NodeHandle>(std::move(default_seeds), local_addr, actor_task, std::move(commands),
                                             shared, start.resolve_timeout, max_meta_bytes);

  // Without seeds the node starts alone and no join is attempted.
  if (!join_list.empty()) {
    auto joining = join_seeds(std::move(join_list), handle, std::move(lookup));
    const std::expected<std::uint64_t, NetError> joined = co_await std::move(joining);
    if (joined) {
      QUORVEL_LOG(Level::Debug, NODE_LOG_TARGET, "joined", {"seeds", *joined});
    } else if (joined.error().kind == NetError::Kind::Unresolved) {
      QUORVEL_LOG(Level::Error, NODE_LOG_TARGET, "no seed resolved; stopping");
      auto closing = close_node(handle);
      co_await std::move(closing);
      co_return std::unexpected(joined.error());
    } else if (joined.error().kind == NetError::Kind::Closed) {
      co_return std::unexpected(joined.error());
    } else {
      QUORVEL_LOG(Level::Warn, NODE_LOG_TARGET, "startup join failed; retrying in the background",
                  {"error", to_string(joined.error())});
    }
  }
  // The process id travels with the handle in a StartedNode, which stops the node if no caller
  // takes the handle.
  co_return StartedNode{std::move(handle), static_cast<std::uint32_t>(::getpid())};
}

}  // namespace quorvel::net
