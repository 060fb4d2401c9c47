// A running node on loopback: how many sealed Pings it answers per second,
// beside a plain recvfrom/sendto echo loop on the same machine in the same
// run, which is what the kernel's loopback path costs without a node. One
// client keeps a window of datagrams in flight against each. The ratio
// printed last is the node's rate over the echo's (goal: at least 0.6).
// Then, as plain figures: the time five nodes take to form a cluster
// through one seed, and the resident memory one idle node adds.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/config.h"
#include "net/handle_ops.h"
#include "net/io_runtime.h"
#include "net/node_identity.h"
#include "net/node_start.h"
#include "net/resident_memory_testing.h"
#include "proto/key.h"
#include "proto/keyring.h"
#include "proto/packet.h"

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t ROUNDS = 200'000;
constexpr int WINDOW = 16;
constexpr std::uint8_t KEY_FILL = 0x11;

std::vector<double> node_rates;  // one per repetition
std::vector<double> echo_rates;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

proto::Key bench_key() {
  std::array<std::uint8_t, proto::KEY_LEN> bytes{};
  bytes.fill(KEY_FILL);
  return proto::Key::from_bytes(bytes);
}

SocketAddr loopback(std::uint16_t port) { return SocketAddr::v4({127, 0, 0, 1}, port); }

struct Client {
  int fd = -1;
  SocketAddr addr;

  Client() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage own{};
    const socklen_t length = to_sockaddr(loopback(0), own);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&own), length);
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t got = sizeof own;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &got);
    addr = *from_sockaddr(reinterpret_cast<const sockaddr*>(&own));
  }
  ~Client() { ::close(fd); }
};

constexpr std::size_t BATCH = 2048;

// Keeps WINDOW datagrams in flight and counts the answers. `refill` makes
// the next BATCH requests; the time it takes is not counted.
void drive(benchmark::State& state, const Client& client, const SocketAddr& to,
           const std::function<void(std::vector<proto::ByteBuffer>&)>& refill, std::vector<double>& rates) {
  sockaddr_storage target{};
  const socklen_t length = to_sockaddr(to, target);
  std::vector<proto::ByteBuffer> requests;
  std::size_t next = 0;
  int outstanding = 0;
  std::int64_t answered = 0;
  std::uint8_t buffer[2048];
  std::chrono::steady_clock::duration spent{};
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    while (outstanding < WINDOW) {
      if (next == requests.size()) {
        spent += std::chrono::steady_clock::now() - started;
        refill(requests);
        next = 0;
        started = std::chrono::steady_clock::now();
      }
      const proto::ByteBuffer& request = requests[next++];
      ::sendto(client.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&target), length);
      ++outstanding;
    }
    pollfd waiting{client.fd, POLLIN, 0};
    if (::poll(&waiting, 1, 200) <= 0) {
      outstanding = 0;  // lost; start a new window
      continue;
    }
    if (::recv(client.fd, buffer, sizeof buffer, 0) > 0) {
      ++answered;
      --outstanding;
    }
  }
  spent += std::chrono::steady_clock::now() - started;
  const double rate = static_cast<double>(answered) / std::chrono::duration<double>(spent).count();
  rates.push_back(rate);
  state.counters["answers_per_s"] = rate;
  if (answered < state.iterations() * 9 / 10) state.SkipWithError("more than a tenth of the requests went unanswered");
}

void node_acks(benchmark::State& state) {
  auto runtime = IoRuntime::start(1);
  Config config = preset_config(Preset::Local, "bench-node");
  config.bind = loopback(0);
  config.keys.push_back(bench_key());
  auto started =
      asio::co_spawn((*runtime)->executor(), start_node((*runtime)->executor(), std::move(config)), asio::use_future)
          .get();
  if (!started) {
    state.SkipWithError("the node did not start");
    return;
  }
  const std::shared_ptr<NodeHandle> node = started->take();
  const std::uint64_t epoch = local_member(*node->shared).epoch;

  Client client;
  std::vector<proto::Key> keys;
  keys.push_back(bench_key());
  const std::string_view label = DEFAULT_CLUSTER;
  auto context = proto::new_wire_context(
      proto::Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()),
      proto::PacketLimits{1400, 8'388'608, 512}, std::move(*proto::new_keyring(std::move(keys))));
  // Each Ping is stamped at the node's packet clock of the moment it is
  // made and carries a nonce of its own, so the replay window admits every
  // one, as it would a real sender's.
  const proto::WireMessage ping =
      proto::Ping{.seq = 1, .target = "bench-node", .source = "bench-client", .source_address = client.addr};
  std::uint64_t counter = 0;
  const auto refill = [&](std::vector<proto::ByteBuffer>& pings) {
    pings.assign(BATCH, {});
    const std::uint64_t stamp = unix_millis_now() - epoch;
    for (proto::ByteBuffer& sealed : pings) {
      proto::Nonce nonce{};
      std::uint64_t s = stamp;
      for (std::size_t b = 8; b-- > 0; s >>= 8) nonce[b] = static_cast<std::uint8_t>(s);
      std::uint64_t r = ++counter;
      for (std::size_t b = 8; b < 16; ++b, r >>= 8) nonce[b] = static_cast<std::uint8_t>(r);
      if (!proto::seal_packet(*context, proto::PacketKind::Datagram, {&ping, 1}, nonce, sealed)) std::abort();
    }
  };
  drive(state, client, node->local_addr, refill, node_rates);
  asio::co_spawn((*runtime)->executor(), close_node(node), asio::use_future).get();
}

void echo_loop(benchmark::State& state) {
  Client server;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::uint8_t buffer[2048];
    while (!stop.load(std::memory_order_relaxed)) {
      pollfd waiting{server.fd, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(server.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) ::sendto(server.fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
  Client client;
  // Requests of a sealed Ping's size.
  const auto refill = [](std::vector<proto::ByteBuffer>& requests) { requests.assign(BATCH, proto::ByteBuffer(96, 0x5A)); };
  drive(state, client, server.addr, refill, echo_rates);
  stop = true;
  echo.join();
}

// Interleaved repetitions (see main), so a busy moment of the machine
// lands on both sides alike; the medians are compared.
BENCHMARK(echo_loop)->Iterations(ROUNDS)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(node_acks)->Iterations(ROUNDS)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

using testing::resident_kib;

// Five nodes through one seed, from the first start until every node sees
// all five.
double join_seconds() {
  auto runtime = IoRuntime::start(2);
  std::vector<std::shared_ptr<NodeHandle>> nodes;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    Config config = preset_config(Preset::Local, "join-" + std::to_string(i));
    config.bind = loopback(0);
    if (i > 0) config.seeds.push_back(nodes[0]->local_addr);
    auto started =
        asio::co_spawn((*runtime)->executor(), start_node((*runtime)->executor(), std::move(config)), asio::use_future)
            .get();
    if (!started) return -1;
    nodes.push_back(started->take());
  }
  const auto all_see_all = [&] {
    for (const auto& node : nodes) {
      if (member_list(*node->shared).size() != nodes.size()) return false;
    }
    return true;
  };
  while (!all_see_all()) {
    if (std::chrono::steady_clock::now() - begin > 30s) return -1;
    std::this_thread::sleep_for(1ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  for (const auto& node : nodes) asio::co_spawn((*runtime)->executor(), close_node(node), asio::use_future).get();
  return seconds;
}

// What one idle node adds to the process, runtime thread included, after a
// second of running.
std::int64_t idle_node_kib() {
  const std::uint64_t before = resident_kib();
  auto runtime = IoRuntime::start(1);
  Config config = preset_config(Preset::Local, "idle");
  config.bind = loopback(0);
  auto started =
      asio::co_spawn((*runtime)->executor(), start_node((*runtime)->executor(), std::move(config)), asio::use_future)
          .get();
  if (!started) return -1;
  std::this_thread::sleep_for(1s);
  const std::uint64_t after = resident_kib();
  asio::co_spawn((*runtime)->executor(), close_node(started->take()), asio::use_future).get();
  return static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
}

}  // namespace
}  // namespace quorvel::net

int main(int argc, char** argv) {
  using namespace quorvel::net;
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // First, while the process's heap holds nothing a node could reuse.
  const std::int64_t idle_kib = idle_node_kib();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double node_rate = median(node_rates);
  const double echo_rate = median(echo_rates);
  if (node_rate > 0 && echo_rate > 0) {
    std::printf("\nsealed Pings answered (median of %zu): %.0f/s; plain echo (median of %zu): %.0f/s; ratio %.2f "
                "(goal: at least 0.6)\n",
                node_rates.size(), node_rate, echo_rates.size(), echo_rate, node_rate / echo_rate);
  }
  std::printf("join of 5 nodes through one seed (local preset): %.3f s\n", join_seconds());
  std::printf("one idle node: %lld KiB resident\n", static_cast<long long>(idle_kib));
  return 0;
}
