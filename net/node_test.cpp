#include "net/node_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/node_testing.h"

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;
using core::MemberState;
using testing::Cluster;
using testing::eventually;
using testing::local_config;
using testing::sees_state;

std::string node_name(int i) { return "node-" + std::to_string(i); }

TEST(Node, FiveNodesJoinThroughOneSeed) {
  Cluster cluster;
  auto seed = cluster.add(local_config(node_name(0)));
  ASSERT_NE(seed, nullptr);
  std::vector<std::shared_ptr<NodeHandle>> nodes{seed};
  for (int i = 1; i < 5; ++i) {
    auto node = cluster.add(local_config(node_name(i), {seed->local_addr}));
    ASSERT_NE(node, nullptr) << debug_string(*cluster.last_error);
    nodes.push_back(node);
  }
  for (const auto& node : nodes) {
    EXPECT_TRUE(eventually([&] { return member_list(*node->shared).size() == 5; }, 10s))
        << "node " << local_member(*node->shared).name << " sees " << member_list(*node->shared).size();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(sees_state(*node, node_name(i), MemberState::Alive));
  }
}

}  // namespace
}  // namespace quorvel::net
namespace quorvel::net {
namespace {
TEST(Node, StartsAndCloses) {
  testing::Cluster cluster;
  auto node = cluster.add(testing::local_config("solo"));
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(testing::close(cluster.runtime(), node));
  EXPECT_TRUE(node->commands.is_closed());
}
}  // namespace
}  // namespace quorvel::net
