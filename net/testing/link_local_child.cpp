// Two plaintext nodes on a link-local address, in a network namespace of
// their own so that no real interface is touched: the loopback interface
// gets fe80::1/64, node A binds [fe80::1%<index>]:0, where <index> is the
// loopback interface's index (a scope is written as a number, never as an
// interface name), node B binds the same and joins through the seed text
// "[fe80::1%<index>]:<A's port>". A link-local address is reachable only
// through its interface, so the join works only if the seed's scope id
// reaches B's stream connect.
//
// A process of its own because a namespace belongs to the thread that
// made it, and the test process has threads of its own. Exit status: 0 when
// each node sees the other alive, SKIP when no namespace or no IPv6 can be
// had here, 1 otherwise (with the reason on stderr).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "net/config.h"
#include "net/handle_ops.h"
#include "net/io_runtime.h"
#include "net/log.h"
#include "net/node_start.h"
#include "net/seed.h"

namespace {

using namespace quorvel::net;
using namespace std::chrono_literals;

constexpr int SKIP = 77;

// The kernel's request to add an IPv6 address to an interface. glibc does
// not declare it, and <linux/ipv6.h>, which does, clashes with
// <netinet/in.h>.
struct In6Ifreq {
  in6_addr addr;
  std::uint32_t prefix_len;
  int ifindex;
};

class Socket {
 public:
  explicit Socket(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool loopback_up() {
  const Socket control(AF_INET);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (control.get() < 0 || ::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  return ::ioctl(control.get(), SIOCSIFFLAGS, &request) == 0;
}

bool add_link_local(unsigned index) {
  const Socket control(AF_INET6);
  In6Ifreq request{};
  request.prefix_len = 64;
  request.ifindex = static_cast<int>(index);
  return control.get() >= 0 && ::inet_pton(AF_INET6, "fe80::1", &request.addr) == 1 &&
         ::ioctl(control.get(), SIOCSIFADDR, &request) == 0;
}

// A new address is tentative until the kernel's duplicate address check
// has run, which even on `lo` happens later on a kernel work queue; binding
// it before then fails with EADDRNOTAVAIL, and on a busy machine that can
// take a while.
bool wait_until_usable(unsigned index) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_scope_id = index;
  if (::inet_pton(AF_INET6, "fe80::1", &address.sin6_addr) != 1) return false;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const Socket probe(AF_INET6);
    if (probe.get() >= 0 && ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return true;
    }
    if (errno != EADDRNOTAVAIL || std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
}

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

template <class T>
std::optional<T> wait_for(std::future<T> future) {
  if (future.wait_for(20s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::shared_ptr<NodeHandle> start(IoRuntime& runtime, Config config, std::string& error) {
  auto started =
      wait_for(asio::co_spawn(runtime.executor(), start_node(runtime.executor(), std::move(config)), asio::use_future));
  if (!started) {
    error = "the start did not finish";
    return nullptr;
  }
  if (!*started) {
    error = debug_string(started->error());
    return nullptr;
  }
  return (*started)->take();
}

bool sees_alive(const NodeHandle& node, const std::string& name) {
  const auto member = member_by_name(*node.shared, name);
  return member && member->state == quorvel::core::MemberState::Alive;
}

std::string members_of(const NodeHandle& node) {
  std::string text;
  for (const auto& member : member_list(*node.shared)) text += " " + member.name + "@" + member.address.to_string();
  return text;
}

int run(IoRuntime& runtime, unsigned index) {
  const std::string link_local = "[fe80::1%" + std::to_string(index) + "]";
  const auto node_config = [&](const std::string& name) {
    Config config = preset_config(Preset::Local, name);
    config.bind = *parse_socket_addr(link_local + ":0");
    config.insecure_plaintext = true;
    config.resolve_timeout = quorvel::core::Duration::from_secs(5);
    return config;
  };

  std::string error;
  const auto a = start(runtime, node_config("node-a"), error);
  if (!a) return fail("node-a did not start: " + error);
  const std::string seed_text = link_local + ":" + std::to_string(a->local_addr.port);
  Config b_config = node_config("node-b");
  b_config.seeds = {*parse_seed(seed_text)};
  const auto b = start(runtime, std::move(b_config), error);

  int status = 0;
  if (!b) {
    status = fail("node-b did not start: " + error);
  } else {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(sees_alive(*a, "node-b") && sees_alive(*b, "node-a")) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    if (!sees_alive(*a, "node-b") || !sees_alive(*b, "node-a")) {
      status = fail("no join through " + seed_text + ": node-a sees" + members_of(*a) + "; node-b sees" +
                    members_of(*b));
    } else if (local_member(*a->shared).address != a->local_addr) {
      status = fail("node-a shows itself at " + local_member(*a->shared).address.to_string() + ", bound to " +
                    a->local_addr.to_string());
    } else {
      // Each node hears its own Alive back from the other without its
      // scope; a few gossip rounds give that time to happen. It is still
      // its own address, not a conflict.
      std::this_thread::sleep_for(1500ms);
      for (const auto& node : {a, b}) {
        const auto conflicts = node->shared->stats().counters.name_conflicts;
        if (conflicts != 0) {
          status = fail(local_member(*node->shared).name + " counted " + std::to_string(conflicts) +
                        " name conflicts with itself");
        }
      }
    }
  }
  for (const auto& node : {b, a}) {
    if (node) (void)asio::co_spawn(runtime.executor(), close_node(node), asio::use_future).wait_for(10s);
  }
  return status;
}

}  // namespace

int main() {
  set_log_level(level_from_env());
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "no network namespace: %s\n", std::strerror(errno));
    return SKIP;
  }
  const unsigned index = ::if_nametoindex("lo");
  if (index == 0 || !loopback_up()) return fail(std::string("cannot bring lo up: ") + std::strerror(errno));
  if (!add_link_local(index)) {
    std::fprintf(stderr, "no IPv6 on lo: %s\n", std::strerror(errno));
    return SKIP;
  }
  if (!wait_until_usable(index)) return fail(std::string("fe80::1 never became usable: ") + std::strerror(errno));
  auto runtime = IoRuntime::start(2);
  if (!runtime) return fail("no runtime");
  return run(**runtime, index);
}
