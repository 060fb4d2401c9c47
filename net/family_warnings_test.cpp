#include "net/family_warnings.h"

#include <gtest/gtest.h>

namespace quorvel::net {
namespace {

// Peers gossiped by a hostile member can be endless; the warned set is not.
TEST(FamilyWarnings, OncePerPeerAndNoMoreThanTheCap) {
  FamilyWarnings warnings;
  const auto peer = [](std::size_t i) {
    return SocketAddr::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i >> 8),
                           static_cast<std::uint8_t>(i)},
                          7946);
  };
  for (std::size_t i = 0; i < FAMILY_WARNINGS_CAP; ++i) {
    EXPECT_TRUE(warnings.first_time(peer(i))) << i;
    EXPECT_FALSE(warnings.first_time(peer(i))) << i;
  }
  EXPECT_FALSE(warnings.first_time(peer(FAMILY_WARNINGS_CAP))) << "the set is full";
  EXPECT_FALSE(warnings.first_time(peer(0)));
  // The same IP on another port is another peer address.
  SocketAddr other_port = peer(1);
  other_port.port = 7947;
  FamilyWarnings fresh;
  EXPECT_TRUE(fresh.first_time(peer(1)));
  EXPECT_TRUE(fresh.first_time(other_port));
}

}  // namespace
}  // namespace quorvel::net
