/*
 * Checks the text form of addresses, and that equality compares family, octets, port, flow
 * information and scope id.
 */
#include "proto/socket_address.h"

#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {

TEST(SocketAddress, Text) {
  struct Case {
    SocketAddress address;
    const char* text;
  };
  // inet_ntop's zero compression shows in [::1] and [2001:db8::2a]; the scope id follows % only
  // when nonzero.
  const Case cases[] = {
      {SocketAddress::v4({10, 0, 0, 1}, 7946), "10.0.0.1:7946"},
      {SocketAddress::v4({255, 255, 255, 255}, 65535), "255.255.255.255:65535"},
      {SocketAddress::v4({0, 0, 0, 0}, 0), "0.0.0.0:0"},
      {SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7946), "[::1]:7946"},
      {SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2a}, 80), "[2001:db8::2a]:80"},
      {SocketAddress::v6({}, 1), "[::]:1"},
      {SocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7946, 0, 3), "[fe80::1%3]:7946"},
      // Flow information has no place in the text.
      {SocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7946, 9, 0), "[fe80::1]:7946"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.address.to_string(), c.text);
}

TEST(SocketAddress, EqualityIsOverTheWholeSocketAddress) {
  // An IPv4 address and the IPv6 address with the same leading octets differ.
  EXPECT_NE(SocketAddress::v4({1, 2, 3, 4}, 5), SocketAddress::v6({1, 2, 3, 4}, 5));
  EXPECT_NE(SocketAddress::v4({1, 2, 3, 4}, 5), SocketAddress::v4({1, 2, 3, 4}, 6));
  EXPECT_EQ(SocketAddress::v4({1, 2, 3, 4}, 5), SocketAddress::v4({1, 2, 3, 4}, 5));
  // Two link-local addresses that differ by scope id alone, and then by flow information alone,
  // are unequal.
  EXPECT_NE(SocketAddress::v6({0xfe, 0x80}, 5, 0, 1), SocketAddress::v6({0xfe, 0x80}, 5, 0, 2));
  EXPECT_NE(SocketAddress::v6({0xfe, 0x80}, 5, 7, 1), SocketAddress::v6({0xfe, 0x80}, 5, 0, 1));
  EXPECT_EQ(SocketAddress::v6({0xfe, 0x80}, 5, 7, 1), SocketAddress::v6({0xfe, 0x80}, 5, 7, 1));
}

}  // namespace
}  // namespace quorvel::proto
