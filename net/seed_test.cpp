/*
 * Tests the seed parser, the seed text and seed collection together. A table of texts is each
 * either parsed into a socket address or a host seed, or refused with the trimmed text as the
 * error's text. Each seed's text then parses back into the same seed. collect_seeds puts the
 * literal addresses first and the host seeds after them, each list in its configured order.
 */
#include "net/seed.h"

#include <gtest/gtest.h>

#include <string>

#include "net/start_config.h"

namespace quorvel::net {
namespace {

using namespace std::string_literals;

// An IPv4 socket address from its four octets, in text order, and a port.
SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddr::v4({a, b, c, d}, port);
}

// The IPv6 loopback ::1, all octets zero but the last, with flow information 0; a scope of 0 is
// shown without "%", as the text test below expects.
SocketAddr v6_loopback(std::uint16_t port, std::uint32_t scope = 0) {
  std::array<std::uint8_t, 16> octets{};
  octets[15] = 1;
  return SocketAddr::v6(octets, port, 0, scope);
}

TEST(ParseSeed, AcceptsAddressesAndHostsAndRefusesTheRest) {
  // The longest label accepted; the same label with 64 characters is refused below.
  const std::string label63(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest name accepted. One more "b" makes
  // 254 and is refused, while a trailing dot is accepted and dropped.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // A case either expects a seed, or expects a refusal whose error text is error_text.
  struct Case {
    std::string text;
    std::optional<Seed> seed;  // absent: refused with the trimmed text
    std::string error_text = {};
  };
  // Cases built with the "s" suffix keep their NUL and everything after it, where a plain literal
  // would end at the NUL.
  const Case cases[] = {
      {"10.0.0.1:7946", v4(10, 0, 0, 1, 7946)},
      {"[::1]:7946", v6_loopback(7946)},
      {"[::1%3]:7946", v6_loopback(7946, 3)},
      // Leading zeros keep a literal a literal, not a host to look up.
      {"10.0.0.1:007946", v4(10, 0, 0, 1, 7946)},
      {"[::1]:007946", v6_loopback(7946)},
      {"[::1%3]:0000000000007946", v6_loopback(7946, 3)},
      {"[::ffff:127.0.0.1]:80", Seed{*parse_socket_addr("[::ffff:127.0.0.1]:80")}},
      {"db.example:7946", HostSeed{"db.example", 7946}},
      {"db.example.:7946", HostSeed{"db.example", 7946}},
      {" \t db.example:7946\n", HostSeed{"db.example", 7946}},
      {"\xc2\xa0" "10.0.0.1:7946\xe3\x80\x80", v4(10, 0, 0, 1, 7946)},
      {"db:+80", HostSeed{"db", 80}},
      {"db:0", HostSeed{"db", 0}},
      {"db:0080", HostSeed{"db", 80}},
      {"db:65535", HostSeed{"db", 65535}},
      {"_srv-1.db:53", HostSeed{"_srv-1.db", 53}},
      {"localhost:1", HostSeed{"localhost", 1}},
      // A literal with a signed port is no socket address, but its labels are a host name.
      {"10.0.0.1:+80", HostSeed{"10.0.0.1", 80}},
      {label63 + ".x:1", HostSeed{label63 + ".x", 1}},
      {host253 + ":1", HostSeed{host253, 1}},
      {host253 + ".:1", HostSeed{host253, 1}},
      {"db.example", std::nullopt, "db.example"},
      {" db.example ", std::nullopt, "db.example"},
      {"db:", std::nullopt, "db:"},
      {":7946", std::nullopt, ":7946"},
      {".:7946", std::nullopt, ".:7946"},
      {"db:65536", std::nullopt, "db:65536"},
      {"[::1]:0065536", std::nullopt, "[::1]:0065536"},
      {"db:99999999999", std::nullopt, "db:99999999999"},
      {"db:+", std::nullopt, "db:+"},
      {"db:-", std::nullopt, "db:-"},
      {"db:-80", std::nullopt, "db:-80"},
      {"db:++80", std::nullopt, "db:++80"},
      {"db:8 0", std::nullopt, "db:8 0"},
      {"::1:7946", std::nullopt, "::1:7946"},
      {"[::1]", std::nullopt, "[::1]"},
      {"[::1]:", std::nullopt, "[::1]:"},
      {"[::1%eth0]:7946", std::nullopt, "[::1%eth0]:7946"},
      {std::string(64, 'a') + ".x:1", std::nullopt, std::string(64, 'a') + ".x:1"},
      {"-db:1", std::nullopt, "-db:1"},
      {"db-:1", std::nullopt, "db-:1"},
      {"a..b:1", std::nullopt, "a..b:1"},
      {"db.example..:1", std::nullopt, "db.example..:1"},
      {"db ex:1", std::nullopt, "db ex:1"},
      {"d\xc3\xa9:1", std::nullopt, "d\xc3\xa9:1"},
      {host253 + "b:1", std::nullopt, host253 + "b:1"},
      {"", std::nullopt, ""},
      // A NUL is refused wherever it sits, and kept in the refused text.
      {"127.0.0.1\0junk:7946"s, std::nullopt, "127.0.0.1\0junk:7946"s},
      {"[::1\0junk]:7946"s, std::nullopt, "[::1\0junk]:7946"s},
      {"db\0.example:7946"s, std::nullopt, "db\0.example:7946"s},
      {"db.example:79\0" "46"s, std::nullopt, "db.example:79\0" "46"s},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_seed(c.text);
    if (c.seed) {
      ASSERT_TRUE(parsed) << c.text;
      // Compares the whole seed, so a host seed never equals an address seed with the same text.
      EXPECT_EQ(*parsed, *c.seed) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // The refused text is the trimmed input: " db.example " is reported as "db.example".
      EXPECT_EQ(parsed.error().text, c.error_text);
    }
  }
}

// Each seed is turned into text and then parsed back, so the text and the parser agree; the scope
// shows as "%2" only when it is not 0.
TEST(SeedText, ShowsHostsAndAddressesAsLogFieldsDo) {
  struct Case {
    Seed seed;
    std::string text;
  };
  const Case cases[] = {
      {HostSeed{"db.example", 7946}, "db.example:7946"},
      {v4(10, 0, 0, 1, 7946), "10.0.0.1:7946"},
      {v6_loopback(7946), "[::1]:7946"},
      {v6_loopback(7946, 2), "[::1%2]:7946"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.seed), c.text);
    EXPECT_EQ(parse_seed(c.text), c.seed) << c.text;
  }
}

TEST(CollectSeeds, PutsLiteralAddressesBeforeHostSeeds) {
  StartConfig start;
  start.host_seeds = {{"b.example", 2}, {"a.example", 1}};
  start.literal_seeds = {v4(10, 0, 0, 2, 7946), v4(10, 0, 0, 1, 7946)};
  const std::vector<Seed> expected{v4(10, 0, 0, 2, 7946), v4(10, 0, 0, 1, 7946), HostSeed{"b.example", 2},
                                   HostSeed{"a.example", 1}};
  EXPECT_EQ(collect_seeds(start), expected);
}

}  // namespace
}  // namespace quorvel::net
