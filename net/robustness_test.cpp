// A node under abuse from strangers: a flood of garbage datagrams and a
// crowd of idle or trickling connections. It must stay responsive, keep
// its memory bounded and keep serving the cluster.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace quorvel::net
