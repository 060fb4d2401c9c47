/*
 * Tests the reading of socket address text against a table of accepted and refused inputs, each
 * judged by the text to_string shows for the result. It also checks that an IP literal read alone
 * is refused when it holds a NUL, and which note address_note adds to a refused text. The last
 * test converts to and from system sockaddr structures, keeping the flow information and scope id.
 */
#include "net/socket_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace quorvel::net {
namespace {

using namespace std::string_view_literals;

// The shown text is the standard form, so "[0:0:0:0:0:0:0:1]:1" shows as "[::1]:1", and a port
// with leading zeros shows without them.
TEST(SocketAddr, ParsesOnlyIpLiteralsWithAPort) {
  struct Case {
    std::string_view text;
    std::optional<std::string> shown;  // absent: refused
  };
  const Case cases[] = {
      {"10.0.0.1:7946", "10.0.0.1:7946"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:7946", "[::1]:7946"},
      {"[0:0:0:0:0:0:0:1]:1", "[::1]:1"},
      {"[fe80::1%4]:7946", "[fe80::1%4]:7946"},
      {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.1]:1"},
      {"10.0.0.1:007946", "10.0.0.1:7946"},
      {"[::1]:007946", "[::1]:7946"},
      {"[fe80::1%4]:00000000000000000065535", "[fe80::1%4]:65535"},
      {"10.0.0.1:000000", "10.0.0.1:0"},
      {"10.0.0.1:0065536", std::nullopt},
      {"10.0.0.1:99999999999999999999999", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"10.0.0.1:", std::nullopt},
      {"10.0.0.1:65536", std::nullopt},
      {"10.0.0.1:+1", std::nullopt},
      {"10.0.0.01:1", std::nullopt},
      {"10.0.0:1", std::nullopt},
      {" 10.0.0.1:1", std::nullopt},
      {"::1:7946", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]7946", std::nullopt},
      {"[10.0.0.1]:1", std::nullopt},
      {"[fe80::1%]:1", std::nullopt},
      {"[fe80::1%eth0]:1", std::nullopt},
      {"[fe80::1%4294967296]:1", std::nullopt},
      {"db.example:1", std::nullopt},
      // A NUL would end the text where the system's parser reads it.
      {"[::1\0junk]:7946"sv, std::nullopt},
      {"127.0.0.1\0junk:7946"sv, std::nullopt},
      {"127.0.0.1\0:7946"sv, std::nullopt},
      {"[fe80::1%4\0]:7946"sv, std::nullopt},
      {"10.0.0.1:79\0" "46"sv, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_socket_addr(c.text);
    // The presence is checked first, so *c.shown is read only when a text was expected.
    ASSERT_EQ(parsed.has_value(), c.shown.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(to_string(*parsed), *c.shown) << c.text;
    }
  }
}

TEST(SocketAddr, IpLiteralsAloneAreReadWhole) {
  EXPECT_TRUE(parse_ip_literal("::1", 1));
  EXPECT_FALSE(parse_ip_literal("::1\0junk"sv, 1));
  EXPECT_FALSE(parse_ip_literal("10.0.0.1\0"sv, 1));
}

// A refusal says that the scope must be a number only when that is the
// fault, and that an IPv6 address with a port needs brackets when it has none.
TEST(SocketAddr, NotesWhatARefusedAddressLacks) {
  struct Case {
    std::string_view text;
    std::string_view note;
  };
  // "[fe80::1%4294967296]:1" gets no note: its scope is all digits, though too large to parse.
  // "fe80::1%eth0:7946" gets NEEDS_BRACKETS because the literal is read up to "%" and that check
  // returns before the scope is looked at. "::1:db" gets none, since its port is not digits.
  const Case cases[] = {
      {"[fe80::1%lo]:7946", SCOPE_NOT_A_NUMBER},
      {"[fe80::1%eth0]:1", SCOPE_NOT_A_NUMBER},
      {"[fe80::1%]:1", SCOPE_NOT_A_NUMBER},
      {"[fe80::1%2x]:1", SCOPE_NOT_A_NUMBER},
      {"fe80::1%eth0", SCOPE_NOT_A_NUMBER},
      {"[fe80::1%2]:1", ""},
      {"[fe80::1]:1", ""},
      {"[fe80::1%4294967296]:1", ""},
      {"10.0.0.1:1", ""},
      {"db.example:1", ""},
      // The scope is a number; the NUL is the fault.
      {"[fe80::1%1\0]:7946"sv, ""},
      {"::1", ""},
      {"fe80::1%1", ""},
      {"fe80::1%1:7946", NEEDS_BRACKETS},
      {"fe80::1%eth0:7946", NEEDS_BRACKETS},
      {"::1:7946", NEEDS_BRACKETS},
      {"::ffff:10.0.0.1:7946", NEEDS_BRACKETS},
      {"10.0.0.1%1:7946", ""},
      {"::1:db", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(address_note(c.text), c.note) << c.text;
}

// A scope of 3 and flow information of 5 come back from from_sockaddr as they were set, with the
// byte order handled.
TEST(SocketAddr, KeepsFlowInfoAndScopeFromTheSystem) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(7946);
  v6.sin6_flowinfo = htonl(5);
  v6.sin6_scope_id = 3;
  inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  const auto address = from_sockaddr(reinterpret_cast<const sockaddr*>(&v6));
  ASSERT_TRUE(address);
  EXPECT_EQ(address->flowinfo, 5u);
  EXPECT_EQ(address->scope_id, 3u);
  // The text shows the scope but not the flow information.
  EXPECT_EQ(to_string(*address), "[fe80::1%3]:7946");
  // Two addresses apart only by flow information are different seeds.
  EXPECT_NE(*address, *parse_socket_addr("[fe80::1%3]:7946"));

  // An IPv4 sockaddr converts to the same address that its text parses to.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(80);
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  EXPECT_EQ(from_sockaddr(reinterpret_cast<const sockaddr*>(&v4)), parse_socket_addr("192.0.2.7:80"));

  // And back: the socket calls get every part, flow information and scope id included.
  sockaddr_storage storage;
  // to_sockaddr returns the length of the family's own structure; it zeroes the storage first, so
  // reusing it for the IPv4 address below leaves nothing behind.
  ASSERT_EQ(to_sockaddr(*address, storage), sizeof(sockaddr_in6));
  EXPECT_EQ(from_sockaddr(reinterpret_cast<const sockaddr*>(&storage)), address);
  const auto plain = parse_socket_addr("192.0.2.7:80");
  ASSERT_EQ(to_sockaddr(*plain, storage), sizeof(sockaddr_in));
  EXPECT_EQ(from_sockaddr(reinterpret_cast<const sockaddr*>(&storage)), plain);

  // A family other than IPv4 and IPv6 gives no address.
  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  EXPECT_FALSE(from_sockaddr(&unix_family));
}

}  // namespace
}  // namespace quorvel::net
