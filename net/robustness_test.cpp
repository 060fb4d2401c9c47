// A node under abuse from strangers: a flood of garbage datagrams and a
// crowd of idle or trickling connections. It must stay responsive, keep
// its memory bounded and keep serving the cluster.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/core_testing.h"
#include "net/handle_ops.h"
#include "net/node_testing.h"
#include "net/resident_memory_testing.h"
#include "net/sockets.h"

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Cluster;
using testing::eventually;
using testing::local_config;
using testing::node_resident_kib;

TEST(Robustness, AGarbageFloodNeitherGrowsMemoryNorHoldsOffAClose) {
  Cluster cluster;
  auto node = cluster.add(local_config("flooded"));
  ASSERT_NE(node, nullptr);

  constexpr int FLOOD = 200'000;
  std::atomic<int> sent{0};
  std::thread flood([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage target{};
    const socklen_t length = to_sockaddr(node->local_addr, target);
    std::uint8_t garbage[512];
    for (int i = 0; i < FLOOD; ++i) {
      garbage[0] = static_cast<std::uint8_t>(i);
      ::sendto(fd, garbage, sizeof garbage, 0, reinterpret_cast<const sockaddr*>(&target), length);
      sent.store(i + 1, std::memory_order_relaxed);
    }
    ::close(fd);
  });

  ASSERT_TRUE(eventually([&] { return sent.load() >= FLOOD / 4; }, 30s));
  const auto before = node_resident_kib();
  ASSERT_TRUE(eventually([&] { return sent.load() >= FLOOD / 2; }, 30s));
  // Counters are published at the end of a pass, and a pass under a flood
  // drains many datagrams first.
  EXPECT_TRUE(eventually([&] { return node->shared->stats().counters.decode_errors > 0; }, 10s))
      << "the flood reaches the node";
  if (const auto during = node_resident_kib()) {
    EXPECT_LT(*during, *before + 16 * 1024) << "garbage costs no memory";
  }

  // Asked to close in the middle of the flood, the node closes without
  // waiting for the flood to end. The bound is loose so that it holds on a
  // busy machine under a sanitizer; a close held off by the flood would
  // wait for all of it.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::close(cluster.runtime(), node));
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, 5s) << "close took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  flood.join();
}

TEST(Robustness, ACrowdOfConnectionsKeepsToTheLimitsAndTheNodeStillServes) {
  Cluster cluster;
  auto node = cluster.add(local_config("crowded"));
  ASSERT_NE(node, nullptr);
  const auto before = node_resident_kib();

  // 400 connections from one address and 100 from four others; half of
  // them trickle a few bytes of a large frame, the rest stay silent.
  std::vector<std::unique_ptr<Client>> crowd;
  const proto::ByteBuffer frame = testing::plain_frame(1'000'000);
  for (int i = 0; i < 500; ++i) {
    const std::uint8_t source = i < 400 ? 10 : static_cast<std::uint8_t>(11 + i % 4);
    crowd.push_back(std::make_unique<Client>(node->local_addr, source));
    if (i % 2 == 0) crowd.back()->send(proto::Bytes(frame).first(100 + static_cast<std::size_t>(i)));
  }

  // What the node keeps: at most 16 per address and 64 in all; every other
  // connection is closed by the node.
  const auto still_open = [&](std::size_t from, std::size_t to) {
    std::size_t open = 0;
    for (std::size_t i = from; i < to; ++i) {
      pollfd waiting{crowd[i]->fd(), POLLIN, 0};
      if (::poll(&waiting, 1, 0) == 0) {
        ++open;
        continue;
      }
      std::uint8_t byte;
      const ssize_t n = ::recv(crowd[i]->fd(), &byte, 1, MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) ++open;
    }
    return open;
  };
  EXPECT_TRUE(eventually([&] { return still_open(0, 400) <= 16; }, 10s)) << still_open(0, 400) << " open from one address";
  EXPECT_TRUE(eventually([&] { return still_open(0, 500) <= 64; }, 10s)) << still_open(0, 500) << " open in all";
  if (const auto now = node_resident_kib()) {
    EXPECT_LT(*now, *before + 64 * 1024) << "bounded by the limits and the byte budget";
  }

  // A new node still joins through the crowded one.
  auto newcomer = cluster.add(local_config("newcomer", {node->local_addr}));
  ASSERT_NE(newcomer, nullptr) << debug_string(*cluster.last_error);
  EXPECT_TRUE(eventually([&] { return member_list(*node->shared).size() == 2; }, 10s));
  EXPECT_TRUE(eventually([&] { return member_list(*newcomer->shared).size() == 2; }, 10s));
}

// The datagrams the kernel has dropped at a local UDP port for want of room
// in its socket, as /proc/net/udp counts them; absent where the table
// cannot be read or has no such port.
std::optional<std::uint64_t> udp_drops(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    fields >> slot >> local;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    std::string field;
    std::string last;
    while (fields >> field) last = field;
    return std::stoull(last);
  }
  return std::nullopt;
}

// A node on a runtime of one thread wakes to far more datagrams than one
// slice of its drain. A handler posted when it takes the first of them
// runs before it has taken a couple of slices: the actor hands its worker
// back between the slices of a drain, not only at the end of a pass.
// Counted, not timed: the drop filter counts the datagrams the actor takes,
// and the handler reads the count. The datagrams are queued while a handler
// holds the only worker, so the actor finds them all at once. (A handler
// posted before the actor wakes would run first whatever the actor does:
// the actor's wake-up is queued behind it.)
TEST(Robustness, AFloodedActorLetsAHandlerRunBetweenTheSlicesOfItsDrain) {
  // What a handler may wait for: the rest of the slice it was posted in,
  // with room to spare, and no second slice. What the kernel must hold for
  // the count to tell a sliced drain from a whole one: more than that. A
  // socket buffer at the system's usual limit holds about 500 such
  // datagrams, so the test runs there too.
  constexpr std::size_t FLOOD = 4'096;
  // Numbers, not DRAIN_SLICE: a build with another slice must fail here.
  constexpr std::size_t PROMPT = 384;  // a slice and a half
  constexpr std::size_t NEEDED = 448;

  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage own{};
  socklen_t own_length = to_sockaddr(testing::loopback(0), own);
  ASSERT_EQ(::bind(sender, reinterpret_cast<const sockaddr*>(&own), own_length), 0);
  ASSERT_EQ(::getsockname(sender, reinterpret_cast<sockaddr*>(&own), &own_length), 0);
  const std::uint16_t sender_port = ntohs(reinterpret_cast<const sockaddr_in&>(own).sin_port);

  struct Count {
    std::atomic<std::size_t> taken{0};
    std::promise<std::size_t> at_handler;
  };
  auto count = std::make_shared<Count>();
  Cluster cluster(1);
  const asio::any_io_executor executor = cluster.runtime().executor();
  // The flood's datagrams are counted and dropped before the core sees
  // them: what is measured is the actor's turn-taking, not the core.
  auto node = cluster.add(local_config("flooded"), [count, executor, sender_port](const proto::SocketAddress& peer) {
    if (peer.port != sender_port) return false;
    if (count->taken.fetch_add(1) == 0) {
      asio::post(executor, [count] { count->at_handler.set_value(count->taken.load()); });
    }
    return true;
  });
  ASSERT_NE(node, nullptr);

  std::promise<void> opened;
  std::promise<void> holding;
  asio::post(executor, [gate = opened.get_future().share(), &holding] {
    holding.set_value();
    gate.wait();
  });
  holding.get_future().wait();
  const std::optional<std::uint64_t> drops_before = udp_drops(node->local_addr.port);
  sockaddr_storage target{};
  const socklen_t target_length = to_sockaddr(node->local_addr, target);
  const std::uint8_t datagram[8] = {0xEE};
  for (std::size_t i = 0; i < FLOOD; ++i) {
    ::sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&target), target_length);
  }
  const std::optional<std::uint64_t> drops_after = udp_drops(node->local_addr.port);
  opened.set_value();
  ::close(sender);
  if (!drops_before || !drops_after) GTEST_SKIP() << "no /proc/net/udp to tell how many datagrams were queued";
  const std::size_t queued = FLOOD - static_cast<std::size_t>(*drops_after - *drops_before);
  if (queued < NEEDED) {
    GTEST_SKIP() << "the node's socket held only " << queued << " of " << FLOOD
                 << " datagrams; this test needs a larger net.core.rmem_max";
  }

  auto ran = count->at_handler.get_future();
  ASSERT_EQ(ran.wait_for(60s), std::future_status::ready);
  const std::size_t taken = ran.get();
  EXPECT_LE(taken, PROMPT) << "of " << queued << " datagrams queued, the actor took " << taken
                           << " before a handler posted at the first of them ran";
}

// Datagrams from several sender threads at full speed, half garbage and
// half sealed under a key the target does not hold, until stopped or until
// a cap that no check should need: then `over()` tells that what a check
// waited for came only after the flood.
class Flood {
 public:
  Flood(const SocketAddr& target, int senders, proto::KeyId wrong_key) {
    const auto cap = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int i = 0; i < senders; ++i) {
      threads_.emplace_back([this, target, cap, wrong_key, i] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage to{};
        const socklen_t length = to_sockaddr(target, to);
        const proto::ByteBuffer garbage(64, static_cast<std::uint8_t>(0xE0 + i));
        const proto::ByteBuffer sealed = testing::sealed_under(wrong_key);
        while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < cap) {
          for (int k = 0; k < 256; ++k) {
            const proto::ByteBuffer& datagram = k % 2 == 0 ? garbage : sealed;
            ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), length);
          }
        }
        if (!stop_.load()) over_->store(true);
        ::close(fd);
      });
    }
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() { stop(); }

  bool over() const { return over_->load(); }
  // For handlers that may run after the test has gone.
  std::shared_ptr<const std::atomic<bool>> over_flag() const { return over_; }
  void stop() {
    stop_.store(true);
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::shared_ptr<std::atomic<bool>> over_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> threads_;
};

// Several senders flood a node on a runtime of one thread, and the node
// and its runtime go on working: a handler posted to the runtime runs; the
// flooded node answers a command and takes in a newcomer, whose push-pull
// runs in stream tasks; and a node of another cluster on the same runtime
// goes on answering its peer, which runs on a runtime of its own. Each
// check only has to happen before the flood ends, and the flood lasts
// until the checks are done (or a cap that no check should need).
// The flooded socket runs empty now and then, however fast the senders,
// so this does not show that the actor yields while datagrams wait (the
// test above does); it fails when a flood holds off the commands, the
// connections or the other node for as long as datagrams keep coming.
TEST(Robustness, AFloodDoesNotStarveTheRestOfTheRuntime) {
  const auto keyed = [](const std::string& name, std::vector<Seed> seeds, std::uint8_t key_fill) {
    Config config = local_config(name, std::move(seeds));
    config.keys.push_back(core::testing::test_key(key_fill));
    return config;
  };
  Cluster cluster(1);
  Cluster elsewhere(1);
  auto flooded = cluster.add(keyed("flooded", {}, 0x33));
  auto bystander = cluster.add(keyed("bystander", {}, 0x55));
  ASSERT_NE(flooded, nullptr);
  ASSERT_NE(bystander, nullptr);
  auto peer = elsewhere.add(keyed("peer", {bystander->local_addr}, 0x55));
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(eventually([&] { return member_list(*bystander->shared).size() == 2; }, 10s));
  const StatsSnapshot flooded_before = flooded->shared->stats();

  Flood flood(flooded->local_addr, 6, proto::key_id(core::testing::test_key(0x44)));
  ASSERT_TRUE(eventually(
      [&] {
        const core::CoreStats now = flooded->shared->stats().counters;
        return now.decode_errors > flooded_before.counters.decode_errors + 1'000 &&
               now.decrypt_failures > flooded_before.counters.decrypt_failures + 1'000;
      },
      60s))
      << "the flood reaches the node";
  const std::uint64_t bystander_received = bystander->shared->stats().counters.packets_received;

  auto posted = std::make_shared<std::promise<bool>>();
  asio::post(cluster.runtime().executor(), [posted, over = flood.over_flag()] { posted->set_value(!over->load()); });
  auto ran = posted->get_future();
  ASSERT_EQ(ran.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(ran.get()) << "a posted handler ran only after the flood";

  auto broadcasting = asio::co_spawn(asio::make_strand(cluster.runtime().executor()),
                                     broadcast_op(flooded, proto::ByteBuffer{'h', 'i'}), asio::use_future);
  ASSERT_EQ(broadcasting.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(broadcasting.get().has_value());
  EXPECT_FALSE(flood.over()) << "the broadcast was answered only after the flood";

  auto newcomer = cluster.add(keyed("newcomer", {flooded->local_addr}, 0x33));
  EXPECT_NE(newcomer, nullptr) << (cluster.last_error ? debug_string(*cluster.last_error) : "");
  EXPECT_FALSE(flood.over()) << "the join ended only after the flood";

  EXPECT_TRUE(eventually(
      [&] { return bystander->shared->stats().counters.packets_received > bystander_received + 10; }, 60s))
      << "the bystander's actor ran";
  EXPECT_EQ(member_list(*bystander->shared).size(), 2u);
  EXPECT_EQ(member_list(*peer->shared).size(), 2u) << "the bystander kept answering its peer";
  EXPECT_FALSE(flood.over());
  flood.stop();
}

}  // namespace
}  // namespace quorvel::net
