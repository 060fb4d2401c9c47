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
#include <future>
#include <memory>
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

// More senders than one worker drains, against a node on a runtime of one
// thread: while the flood lasts the rest of the runtime still gets its
// turns. A handler posted to the runtime runs; the flooded node answers a
// command and takes in a newcomer, whose push-pull runs in stream tasks;
// and a node of another cluster on the same runtime goes on answering its
// peer, which runs on a runtime of its own. No check depends on how fast
// the machine is: each only has to happen before the flood ends, and the
// flood lasts until the checks are done.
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
