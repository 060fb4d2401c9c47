#include "net/node_start.h"

#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/core_testing.h"
#include "net/child_process_testing.h"
#include "net/event_hub.h"
#include "net/handle_ops.h"
#include "net/log_testing.h"
#include "net/node_testing.h"
#include "net/sockets.h"
#include "proto/key.h"
#include "proto/keyring.h"
#include "proto/packet.h"
#include "proto/wire_layout.h"

extern char** environ;

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;
using core::MemberState;
using testing::Cluster;
using testing::eventually;
using testing::local_config;
using testing::loopback;
using testing::sees_state;
using testing::seen;

std::string node_name(int i) { return "node-" + std::to_string(i); }

using core::testing::test_key;

Config keyed_config(const std::string& name, std::vector<Seed> seeds, std::uint8_t key_fill) {
  Config config = local_config(name, std::move(seeds));
  config.keys.push_back(test_key(key_fill));
  return config;
}

// As the binding runs an operation: in a task of the runtime. One that
// does not end in time fails the test by throwing.
template <class T>
T run(IoRuntime& runtime, asio::awaitable<T> operation) {
  std::optional<T> result = testing::run_in_task(runtime, std::move(operation));
  EXPECT_TRUE(result.has_value()) << "the operation did not end in time";
  return std::move(result).value();
}

// `count` nodes, the first the seed of the others; every node sees all.
std::vector<std::shared_ptr<NodeHandle>> form(Cluster& cluster, int count,
                                              const std::function<Config(const std::string&, std::vector<Seed>)>& make =
                                                  [](const std::string& name, std::vector<Seed> seeds) {
                                                    return local_config(name, std::move(seeds));
                                                  }) {
  std::vector<std::shared_ptr<NodeHandle>> nodes;
  for (int i = 0; i < count; ++i) {
    std::vector<Seed> seeds;
    if (i > 0) seeds.push_back(nodes[0]->local_addr);
    auto node = cluster.add(make(node_name(i), std::move(seeds)));
    EXPECT_NE(node, nullptr) << (cluster.last_error ? debug_string(*cluster.last_error) : "");
    if (!node) return {};
    nodes.push_back(node);
  }
  for (const auto& node : nodes) {
    EXPECT_TRUE(eventually([&] { return member_list(*node->shared).size() == static_cast<std::size_t>(count); }, 10s))
        << local_member(*node->shared).name << " sees " << member_list(*node->shared).size();
  }
  return nodes;
}

TEST(Node, FiveNodesJoinThroughOneSeed) {
  Cluster cluster;
  const auto nodes = form(cluster, 5);
  ASSERT_EQ(nodes.size(), 5u);
  for (const auto& node : nodes) {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(sees_state(*node, node_name(i), MemberState::Alive));
    EXPECT_EQ(node->shared->stats().counters.decode_errors, 0u);
  }
}

TEST(Node, TwoNodesJoinOverIpv6Loopback) {
  Cluster cluster;
  const auto v6 = [](const std::string& name, std::vector<Seed> seeds) {
    Config config = local_config(name, std::move(seeds));
    config.bind = *parse_socket_addr("[::1]:0");
    return config;
  };
  const auto nodes = form(cluster, 2, v6);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_TRUE(nodes[0]->local_addr.is_v6());
  EXPECT_TRUE(sees_state(*nodes[1], node_name(0), MemberState::Alive));
}

// An IPv4 node joins an IPv6 one over TCP, whose socket takes the peer's
// family, but no datagram passes between their UDP sockets. Each says so
// once per peer address at WARN; every later failed send stays at TRACE.
TEST(Node, APeerOfAnotherAddressFamilyIsWarnedAboutOnce) {
  constexpr const char* WARNING = "datagram not sent: a node reaches only peers of its own address family";
  testing::LogCapture logs;  // outlives the nodes, which log until they end
  Cluster cluster;
  set_log_level(LOG_TRACE);  // after the cluster, which sets the level from the environment
  Config v6 = local_config("v6");
  v6.bind = *parse_socket_addr("[::1]:0");
  const auto a = cluster.add(std::move(v6));
  ASSERT_NE(a, nullptr);
  const auto b = cluster.add(local_config("v4", {a->local_addr}));
  ASSERT_NE(b, nullptr) << debug_string(*cluster.last_error);

  const std::string a_text = a->local_addr.to_string();
  const std::string b_text = b->local_addr.to_string();
  const auto failed_sends_to = [&](const std::string& to) {
    return std::ranges::count_if(logs.with_message("datagram not sent"),
                                 [&](const testing::LogRecord& record) { return record.fields.at("to") == to; });
  };
  // Probes every 200 ms: a few of them fail after the first.
  EXPECT_TRUE(eventually([&] { return failed_sends_to(a_text) >= 3 && failed_sends_to(b_text) >= 3; }, 10s))
      << failed_sends_to(a_text) << " failed sends to " << a_text << ", " << failed_sends_to(b_text) << " to "
      << b_text;

  // The peer address, then our family and the peer's.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> warned;
  for (const testing::LogRecord& record : logs.with_message(WARNING)) {
    EXPECT_EQ(record.level, Level::Warn);
    warned[record.fields.at("to")].emplace_back(record.fields.at("family"), record.fields.at("peer_family"));
  }
  const decltype(warned) expected{{a_text, {{"IPv4", "IPv6"}}}, {b_text, {{"IPv6", "IPv4"}}}};
  EXPECT_EQ(warned, expected);
}

// A link-local seed is reachable only through its scope, so the scope must
// come out of the resolution and reach the stream connect. On loopback the
// kernel connects to ::1 in any scope; the drop filter, which sees every
// address the node opens a stream to, shows what the connect was given.
TEST(Node, AScopedSeedKeepsItsScopeFromResolutionToTheConnect) {
  Cluster cluster;
  Config seed_config = local_config("seed");
  seed_config.bind = *parse_socket_addr("[::1]:0");
  const auto seed = cluster.add(std::move(seed_config));
  ASSERT_NE(seed, nullptr);
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  SocketAddr scoped = seed->local_addr;
  scoped.scope_id = lo;

  struct Watched {
    std::mutex mutex;
    std::vector<proto::SocketAddress> peers;
  };
  const auto watched = std::make_shared<Watched>();
  DropFilter watch = [watched](const proto::SocketAddress& peer) {
    const std::lock_guard lock(watched->mutex);
    watched->peers.push_back(peer);
    return false;
  };
  LookupFn lookup = [scoped](const std::string& host, std::uint16_t) -> LookupResult {
    if (host == "seed.test") return std::vector{scoped};
    return std::unexpected(std::string("unknown host"));
  };
  Config joiner_config = local_config("joiner", {HostSeed{"seed.test", scoped.port}});
  joiner_config.bind = *parse_socket_addr("[::1]:0");
  auto started = run(cluster.runtime(), start_node(cluster.runtime().executor(), std::move(joiner_config), lookup, watch));
  ASSERT_TRUE(started.has_value()) << debug_string(started.error());
  const auto joiner = started->take();

  EXPECT_TRUE(eventually([&] { return sees_state(*joiner, "seed", MemberState::Alive); }, 10s));
  EXPECT_TRUE(eventually([&] { return sees_state(*seed, "joiner", MemberState::Alive); }, 10s));
  {
    const std::lock_guard lock(watched->mutex);
    EXPECT_NE(std::find(watched->peers.begin(), watched->peers.end(), scoped), watched->peers.end())
        << "no stream opened to " << to_string(scoped);
  }
  EXPECT_TRUE(testing::close(cluster.runtime(), joiner));
}

// The same join where the scope is all that makes the seed reachable: a
// link-local address in a network namespace of the test's own, in a child
// process (a namespace belongs to the thread that made it).
TEST(Node, TwoNodesJoinThroughAScopedLinkLocalSeed) {
  const char* argv[] = {QUORVEL_TEST_LINK_LOCAL, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, QUORVEL_TEST_LINK_LOCAL, nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  const std::optional<int> ended = testing::wait_child(child, 60s);
  ASSERT_TRUE(ended.has_value()) << "the link-local scenario did not finish";
  const int status = *ended;
  ASSERT_TRUE(WIFEXITED(status)) << "the link-local scenario ended abnormally";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace with IPv6 can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the scenario's reason above";
}

TEST(Node, BindsBothSocketsOnOnePortAndClosesThem) {
  Cluster cluster;
  auto node = cluster.add(local_config("solo"));
  ASSERT_NE(node, nullptr);
  EXPECT_NE(node->local_addr.port, 0);
  EXPECT_EQ(local_member(*node->shared).address, node->local_addr) << "advertised is the bound address";
  const SocketAddr addr = node->local_addr;
  cluster.close_node_now(node);
  EXPECT_TRUE(node->commands.is_closed());
  EXPECT_EQ(local_member(*node->shared).name, "solo") << "the last published list stays readable";
  // Both sockets are gone: a new node can take the very same port.
  Config again = local_config("again");
  again.bind = addr;
  EXPECT_NE(cluster.add(std::move(again)), nullptr);
}

// The seed accepted the join's stream and closed it first, so its port
// holds a TIME-WAIT entry when it ends; its restart there still works at
// once. A second node on the port of the running node is refused as ever.
TEST(Node, ANodeThatServedAJoinRestartsOnItsPortAtOnce) {
  Cluster cluster;
  const auto nodes = form(cluster, 2);
  ASSERT_EQ(nodes.size(), 2u);
  const SocketAddr port = nodes[0]->local_addr;
  cluster.close_node_now(nodes[0]);

  Config again = local_config(node_name(0));
  again.bind = port;
  ASSERT_NE(cluster.add(std::move(again)), nullptr) << debug_string(*cluster.last_error);

  Config intruder = local_config("intruder");
  intruder.bind = port;
  EXPECT_EQ(cluster.add(std::move(intruder)), nullptr);
  ASSERT_TRUE(cluster.last_error.has_value());
  EXPECT_EQ(*cluster.last_error, NetError::from_io(asio::error::address_in_use)) << debug_string(*cluster.last_error);
}

TEST(Node, ATakenTcpPortFailsTheStartAndReleasesTheUdpSocket) {
  Cluster cluster;
  auto listener = open_tcp_listener(cluster.runtime().executor(), loopback(0), 4);
  ASSERT_TRUE(listener.has_value());
  Config config = local_config("blocked");
  config.bind = loopback(listener->local_endpoint().port());
  EXPECT_EQ(cluster.add(std::move(config)), nullptr);
  ASSERT_TRUE(cluster.last_error.has_value());
  EXPECT_EQ(cluster.last_error->kind, NetError::Kind::Io);
  // The UDP port is free again.
  auto udp = open_udp_socket(cluster.runtime().executor(), loopback(listener->local_endpoint().port()));
  EXPECT_TRUE(udp.has_value());
}

TEST(Node, ASeedThatDoesNotResolveFailsTheStart) {
  Cluster cluster;
  Config config = local_config("lonely", {HostSeed{"no-such-host.invalid", 7946}});
  config.resolve_timeout = core::Duration::from_millis(0);
  EXPECT_EQ(cluster.add(std::move(config)), nullptr);
  ASSERT_TRUE(cluster.last_error.has_value());
  EXPECT_EQ(cluster.last_error->kind, NetError::Kind::Unresolved);
  EXPECT_EQ(to_string(*cluster.last_error), "no seed resolved to an address");
}

TEST(Node, ASeedThatNeverAnswersStillStartsTheNode) {
  Cluster cluster;
  // A port with nobody behind it: the join fails, the start does not.
  SocketAddr nobody;
  {
    auto gone = open_tcp_listener(cluster.runtime().executor(), loopback(0), 1);
    nobody = loopback(gone->local_endpoint().port());
  }
  EXPECT_NE(cluster.add(local_config("hopeful", {nobody})), nullptr);
}

// A start given up during its join, as a blocking start's time limit gives
// it up, stops the node it leaves behind and says so. Its caller never held
// that node, so no crash of a node in use is reported.
TEST(Node, AStartGivenUpInItsJoinStopsItsNodeAsAnAbandonedStart) {
  testing::LogCapture logs;
  Cluster cluster;
  // Takes the join's connection from its backlog and never answers.
  auto silent = open_tcp_listener(cluster.runtime().executor(), loopback(0), 16);
  ASSERT_TRUE(silent.has_value());
  Config config = local_config("given-up", {loopback(silent->local_endpoint().port())});
  auto race = [](asio::any_io_executor executor, Config config) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(executor, 500ms);
    auto first = co_await (start_node(executor, std::move(config)) || limit.async_wait(asio::use_awaitable));
    co_return first.index() == 1;
  };
  EXPECT_TRUE(run(cluster.runtime(), race(cluster.runtime().executor(), std::move(config)))) << "the limit came first";

  const auto abandoned = logs.with_message(ABANDONED_START_TEXT);
  ASSERT_EQ(abandoned.size(), 1u);
  EXPECT_EQ(abandoned[0].level, Level::Warn);
  EXPECT_EQ(abandoned[0].target, "quorvel_net");
  EXPECT_TRUE(logs.with_message(DROPPED_NODE_TEXT).empty());
}

// A node in a child process, killed without a word: the others suspect it,
// then declare it dead.
TEST(Node, AKilledNodeIsSuspectedThenDead) {
  Cluster cluster;
  const auto nodes = form(cluster, 2);
  ASSERT_EQ(nodes.size(), 2u);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string seed = to_string(nodes[0]->local_addr);
  const char* argv[] = {QUORVEL_TEST_NODE, seed.c_str(), "victim", nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, QUORVEL_TEST_NODE, &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  FILE* from_child = ::fdopen(out[0], "r");
  char line[64] = {};
  const bool ready = std::fgets(line, sizeof line, from_child) != nullptr;
  std::fclose(from_child);
  const auto reap = [&] {
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  };
  if (!ready) reap();
  ASSERT_TRUE(ready);

  for (const auto& node : nodes) {
    EXPECT_TRUE(eventually([&] { return sees_state(*node, "victim", MemberState::Alive); }, 10s));
  }
  reap();
  for (const auto& node : nodes) {
    EXPECT_TRUE(eventually(
        [&] {
          const auto member = seen(*node, "victim");
          return member && member->state != MemberState::Alive;
        },
        10s))
        << "suspected";
    EXPECT_TRUE(eventually([&] { return sees_state(*node, "victim", MemberState::Dead); }, 20s)) << "dead";
  }
  EXPECT_GE(nodes[0]->shared->stats().counters.suspicions, 1u);
}

TEST(Node, AGracefulLeaveIsSeenAsLeft) {
  Cluster cluster;
  const auto nodes = form(cluster, 3);
  ASSERT_EQ(nodes.size(), 3u);
  const OpResult<bool> timed_out = run(cluster.runtime(), leave_op(nodes[2], core::Duration::from_secs(5)));
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_FALSE(*timed_out);
  cluster.close_node_now(nodes[2]);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(eventually([&] { return sees_state(*nodes[i], node_name(2), MemberState::Left); }, 10s));
  }
}

// The new life comes back on another port, so the old entry must be reaped
// before the name is free for another address: short reclaim, replay
// window (twice tcp_timeout) and push-pull period keep that quick.
Config quick_reclaim(const std::string& name, std::vector<Seed> seeds) {
  Config config = local_config(name, std::move(seeds));
  config.core.dead_reclaim = core::Duration::from_millis(500);
  config.core.tcp_timeout = core::Duration::from_millis(500);
  config.tcp_header_timeout = core::Duration::from_millis(500);
  config.core.push_pull_interval = core::Duration::from_millis(500);
  return config;
}

// A node cut off from the others is declared dead on both sides; once the
// cut heals, its rejoin through the seed and the push-pulls bring the
// cluster back together.
TEST(Node, APartitionedNodeComesBackWhenThePartitionHeals) {
  Cluster cluster;
  std::atomic<bool> cut{false};
  std::vector<proto::SocketAddress> majority;
  proto::SocketAddress minority;
  // Set before the cut, read by the actors only while it is on.
  const auto across = [&](bool in_minority) {
    return [&, in_minority](const proto::SocketAddress& peer) {
      if (!cut.load()) return false;
      if (in_minority) return std::find(majority.begin(), majority.end(), peer) != majority.end();
      return peer == minority;
    };
  };
  const auto config = [](const std::string& name, std::vector<Seed> seeds) {
    Config c = local_config(name, std::move(seeds));
    c.core.rejoin_interval = core::Duration::from_millis(500);
    c.core.push_pull_interval = core::Duration::from_millis(500);
    return c;
  };
  auto a = cluster.add(config(node_name(0), {}), across(false));
  ASSERT_NE(a, nullptr);
  auto b = cluster.add(config(node_name(1), {a->local_addr}), across(false));
  ASSERT_NE(b, nullptr);
  auto c = cluster.add(config(node_name(2), {a->local_addr}), across(true));
  ASSERT_NE(c, nullptr);
  for (const auto& node : {a, b, c}) {
    ASSERT_TRUE(eventually([&] { return member_list(*node->shared).size() == 3; }, 10s));
  }
  majority = {a->local_addr, b->local_addr};
  minority = c->local_addr;

  cut = true;
  for (const auto& node : {a, b}) {
    EXPECT_TRUE(eventually([&] { return sees_state(*node, node_name(2), MemberState::Dead); }, 20s));
  }
  EXPECT_TRUE(eventually([&] { return member_list(*c->shared).size() == 1; }, 20s)) << "the minority is alone";

  cut = false;
  for (const auto& node : {a, b, c}) {
    EXPECT_TRUE(eventually([&] { return member_list(*node->shared).size() == 3; }, 20s))
        << local_member(*node->shared).name << " sees " << member_list(*node->shared).size();
  }
}

TEST(Node, ARestartedNodeIsSeenWithItsNewEpoch) {
  Cluster cluster;
  const auto nodes = form(cluster, 3, quick_reclaim);
  ASSERT_EQ(nodes.size(), 3u);
  const std::uint64_t old_epoch = local_member(*nodes[2]->shared).epoch;
  run(cluster.runtime(), leave_op(nodes[2], core::Duration::from_secs(5)));
  cluster.close_node_now(nodes[2]);
  std::this_thread::sleep_for(5ms);  // the epoch is in milliseconds
  auto again = cluster.add(quick_reclaim(node_name(2), {nodes[0]->local_addr}));
  ASSERT_NE(again, nullptr);
  const std::uint64_t new_epoch = local_member(*again->shared).epoch;
  EXPECT_GT(new_epoch, old_epoch);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(eventually(
        [&] {
          const auto member = seen(*nodes[i], node_name(2));
          return member && member->epoch == new_epoch && member->state == MemberState::Alive &&
                 member->address == again->local_addr;
        },
        10s))
        << node_name(i) << " sees epoch " << seen(*nodes[i], node_name(2))->epoch << " (new " << new_epoch << ", old "
        << old_epoch << ") state " << int(seen(*nodes[i], node_name(2))->state) << " at "
        << seen(*nodes[i], node_name(2))->address.to_string() << ", new node sees "
        << member_list(*again->shared).size() << " members, restarts "
        << nodes[i]->shared->stats().counters.restarts;
  }
}

TEST(Node, AKeyRotationKeepsThreeNodesInContact) {
  Cluster cluster;
  const auto nodes = form(cluster, 3, [](const std::string& name, std::vector<Seed> seeds) {
    return keyed_config(name, std::move(seeds), 0x11);
  });
  ASSERT_EQ(nodes.size(), 3u);
  const proto::KeyId old_id = proto::key_id(test_key(0x11));
  const proto::KeyId new_id = proto::key_id(test_key(0x22));
  // Every node learns the new key before any uses it; then each switches;
  // then the old key goes.
  for (const auto& node : nodes) {
    ASSERT_TRUE(run(cluster.runtime(), key_op(node, KeyChange::Install, test_key(0x22))).has_value());
  }
  for (const auto& node : nodes) {
    ASSERT_TRUE(run(cluster.runtime(), key_op(node, KeyChange::Use, test_key(0x22))).has_value());
    EXPECT_EQ(node->shared->key_ids.load()->front(), new_id) << "published before the reply";
  }
  for (const auto& node : nodes) {
    ASSERT_TRUE(run(cluster.runtime(), key_op(node, KeyChange::Remove, test_key(0x11))).has_value());
    EXPECT_EQ(*node->shared->key_ids.load(), KeyIdList{new_id});
  }
  EXPECT_NE(old_id, new_id);
  // Still in contact: probes go on, a new member gets in, and nobody is
  // suspected for the length of several probe rounds.
  auto late = cluster.add([&] {
    Config config = local_config("late", {nodes[0]->local_addr});
    config.keys.push_back(test_key(0x22));
    return config;
  }());
  ASSERT_NE(late, nullptr);
  // Waited for rather than slept on: a busy machine may stretch the rounds,
  // and a lost contact would never come back under the old key alone.
  for (const auto& node : nodes) {
    EXPECT_TRUE(eventually(
        [&] {
          if (member_list(*node->shared).size() != 4u) return false;
          for (int i = 0; i < 3; ++i) {
            if (!sees_state(*node, node_name(i), MemberState::Alive)) return false;
          }
          return true;
        },
        20s))
        << local_member(*node->shared).name;
  }
  // A packet sealed under the old key may still have been on its way when
  // its key went, so failures are not counted here; contact is what counts.
}

// What strangers' packets may change: only the two error counters.
// The binding starts a node from a task on a strand and goes on using that
// strand for other calls. The node's actor and stream tasks must not run
// through it: with the starting strand held busy, the node still answers a
// command and takes in a newcomer, whose push-pull runs in stream tasks.
TEST(Node, ANodeStartedFromAStrandDoesNotRunThroughIt) {
  Cluster cluster(2);
  auto strand = asio::make_strand(cluster.runtime().executor());
  auto starting = asio::co_spawn(strand, start_node(cluster.runtime().executor(), local_config("started-on-a-strand")),
                                 asio::use_future);
  ASSERT_EQ(starting.wait_for(20s), std::future_status::ready);
  auto started = starting.get();
  ASSERT_TRUE(started.has_value());
  const std::shared_ptr<NodeHandle> node = started->take();

  auto release = std::make_shared<std::promise<void>>();
  auto holding = std::make_shared<std::promise<void>>();
  asio::post(strand, [released = release->get_future().share(), holding] {
    holding->set_value();
    released.wait_for(60s);
  });
  holding->get_future().wait();

  EXPECT_TRUE(run(cluster.runtime(), broadcast_op(node, proto::ByteBuffer{'h', 'i'})).has_value());
  auto newcomer = cluster.add(local_config("newcomer", {node->local_addr}));
  EXPECT_NE(newcomer, nullptr) << (cluster.last_error ? debug_string(*cluster.last_error) : "");
  EXPECT_TRUE(eventually([&] { return member_list(*node->shared).size() == 2; }, 10s));

  release->set_value();
  EXPECT_TRUE(testing::close(cluster.runtime(), node));
}

TEST(Node, GarbageAndWrongKeyPacketsMoveOnlyTheErrorCounters) {
  Cluster cluster;
  auto node = cluster.add(keyed_config("target", {}, 0x33));
  ASSERT_NE(node, nullptr);
  const StatsSnapshot before = node->shared->stats();

  asio::io_context io;
  asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto target = to_udp_endpoint(node->local_addr);
  // Sealed under a key the node does not have, and under its own key id
  // with a tag that cannot authenticate; then plain garbage.
  const proto::ByteBuffer wrong_key = testing::sealed_under(proto::key_id(test_key(0x44)));
  const proto::ByteBuffer forged = testing::sealed_under(proto::key_id(test_key(0x33)));
  const proto::ByteBuffer garbage(100, 0xEE);
  sender.send_to(asio::buffer(wrong_key), target);
  sender.send_to(asio::buffer(forged), target);
  sender.send_to(asio::buffer(garbage), target);

  ASSERT_TRUE(eventually([&] {
    const StatsSnapshot now = node->shared->stats();
    return now.counters.decrypt_failures == 2 && now.counters.decode_errors == 1;
  }));
  StatsSnapshot expected = before;
  expected.counters.decrypt_failures = 2;
  expected.counters.decode_errors = 1;
  EXPECT_EQ(node->shared->stats().counters, expected.counters);
}

// Anyone holding the key may probe a node: a sealed Ping from a plain
// socket is answered with an Ack at the address the Ping names.
TEST(Node, ASealedPingFromAKeyHolderIsAnswered) {
  Cluster cluster;
  auto node = cluster.add(keyed_config("pinged", {}, 0x33));
  ASSERT_NE(node, nullptr);
  asio::io_context io;
  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const SocketAddr client_addr = to_socket_addr(client.local_endpoint().address(), client.local_endpoint().port());

  std::vector<proto::Key> keys;
  keys.push_back(test_key(0x33));
  const std::string_view label = DEFAULT_CLUSTER;
  auto context = proto::new_wire_context(proto::Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()),
                                         proto::PacketLimits{1400, 8'388'608, 512},
                                         std::move(*proto::new_keyring(std::move(keys))));
  ASSERT_TRUE(context.has_value());
  const proto::WireMessage ping =
      proto::Ping{.seq = 9, .target = "pinged", .source = "prober", .source_address = client_addr};
  proto::Nonce nonce{};
  nonce[7] = 1;
  nonce[15] = 42;
  proto::ByteBuffer sealed;
  ASSERT_TRUE(proto::seal_packet(*context, proto::PacketKind::Datagram, {&ping, 1}, nonce, sealed));
  client.send_to(asio::buffer(sealed), to_udp_endpoint(node->local_addr));

  std::array<std::uint8_t, 2048> answer{};
  client.non_blocking(true);
  std::size_t got = 0;
  EXPECT_TRUE(eventually([&] {
    std::error_code error;
    got = client.receive(asio::buffer(answer), 0, error);
    return !error && got > 0;
  })) << "received " << node->shared->stats().counters.packets_received << ", decrypt failures "
      << node->shared->stats().counters.decrypt_failures << ", replays " << node->shared->stats().counters.replays_dropped
      << ", decode errors " << node->shared->stats().counters.decode_errors;
}

TEST(Node, AUserMessageAndABroadcastArriveOnce) {
  Cluster cluster;
  const auto nodes = form(cluster, 3);
  ASSERT_EQ(nodes.size(), 3u);
  std::vector<std::shared_ptr<EventQueue>> queues;
  for (const auto& node : nodes) queues.push_back(subscribe_events(node->shared->events));

  const proto::ByteBuffer note{'h', 'i'};
  const proto::ByteBuffer news{'n', 'e', 'w', 's'};
  ASSERT_TRUE(run(cluster.runtime(), send_op(nodes[0], node_name(1), 0, note)).has_value());
  ASSERT_TRUE(run(cluster.runtime(), broadcast_op(nodes[0], news)).has_value());

  std::vector<int> direct(nodes.size(), 0);
  std::vector<int> broadcasts(nodes.size(), 0);
  const auto take_events = [&] {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      for (PopOutcome popped = try_pop_event(*queues[i]); std::holds_alternative<NetEvent>(popped);
           popped = try_pop_event(*queues[i])) {
        const auto* message = std::get_if<core::Notice::UserMessage>(&std::get<NetEvent>(popped).value);
        if (!message) continue;
        EXPECT_EQ(message->from.name, node_name(0));
        if (message->broadcast) {
          EXPECT_EQ(message->data, news);
          ++broadcasts[i];
        } else {
          EXPECT_EQ(message->data, note);
          ++direct[i];
        }
      }
    }
  };
  EXPECT_TRUE(eventually(
      [&] {
        take_events();
        return direct[1] >= 1 && broadcasts[1] >= 1 && broadcasts[2] >= 1;
      },
      20s));
  // Then long enough for every retransmission of the broadcast to have
  // happened, so that a second delivery would show.
  std::this_thread::sleep_for(2s);
  take_events();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(direct[i], i == 1 ? 1 : 0) << node_name(static_cast<int>(i));
    EXPECT_EQ(broadcasts[i], i == 0 ? 0 : 1) << node_name(static_cast<int>(i));
  }
}

// Whatever throws inside the actor's work (here the test's drop filter,
// standing in for an allocation failing in the core) ends the node as an
// internal failure: subscribers learn it, commands find the node closed.
TEST(Node, AnExceptionInTheActorEndsTheNodeAsAFailure) {
  Cluster cluster;
  std::atomic<bool> fail{false};
  auto node = cluster.add(local_config("fragile"), [&](const proto::SocketAddress&) -> bool {
    if (fail.load()) throw std::bad_alloc();
    return false;
  });
  ASSERT_NE(node, nullptr);
  auto queue = subscribe_events(node->shared->events);
  fail = true;
  asio::io_context io;
  asio::ip::udp::socket poke(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  poke.send_to(asio::buffer(proto::ByteBuffer(20, 1)), to_udp_endpoint(node->local_addr));

  EXPECT_TRUE(eventually([&] { return queue->close_reason() == CloseReason::Failed; }));
  EXPECT_TRUE(eventually([&] { return node->commands.is_closed(); }));
  const OpResult<void> sent = run(cluster.runtime(), broadcast_op(node, proto::ByteBuffer{1}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, OpError::Kind::Closed);
  EXPECT_TRUE(testing::close(cluster.runtime(), node)) << "closing a failed node still returns";
}

TEST(Node, ClosingTwiceAndCommandsAfterTheEnd) {
  Cluster cluster;
  auto node = cluster.add(local_config("brief"));
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(testing::close(cluster.runtime(), node));
  EXPECT_TRUE(testing::close(cluster.runtime(), node)) << "a second close returns at once";
  const OpResult<void> sent = run(cluster.runtime(), broadcast_op(node, proto::ByteBuffer{1}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, OpError::Kind::Closed);
}

}  // namespace
}  // namespace quorvel::net
