/*
 * Drives host_name_from and node_name_from with fixed input to pin the source order, the trimming
 * and the cut. The real default_node_name and unix_millis_now are called only to check properties
 * that hold on any host.
 */
#include "net/node_identity.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "proto/bytes.h"
#include "proto/primitives.h"

namespace quorvel::net {
namespace {

TEST(HostName, TakesTheFirstValidSourceTrimmed) {
  const std::string invalid_utf8 = "host\xff";
  struct Case {
    const char* name;
    HostNameSources sources;
    std::string expected;
  };
  // Blank and empty values stop the search, because the first valid UTF-8 source is used even when
  // trimming leaves nothing. Only an invalid source passes to the next.
  const Case cases[] = {
      {"HOSTNAME first", {"alpha", "beta", "gamma\n"}, "alpha"},
      {"COMPUTERNAME next", {std::nullopt, "beta", "gamma\n"}, "beta"},
      {"the file last, its line end trimmed", {std::nullopt, std::nullopt, "gamma\n"}, "gamma"},
      {"nothing at all", {}, "quorvel"},
      {"Unicode white space trimmed", {"\xc2\xa0 db-1\xe2\x80\xa8\t", std::nullopt, std::nullopt}, "db-1"},
      {"blank HOSTNAME does not fall through", {"  \t", "beta", "gamma"}, "quorvel"},
      {"empty HOSTNAME does not fall through", {"", "beta", "gamma"}, "quorvel"},
      {"invalid HOSTNAME falls through", {invalid_utf8, "beta", "gamma"}, "beta"},
      {"invalid file gives the fallback", {std::nullopt, std::nullopt, invalid_utf8}, "quorvel"},
  };
  for (const Case& c : cases) EXPECT_EQ(host_name_from(c.sources), c.expected) << c.name;
}

TEST(NodeName, CutsAtACharacterBoundaryAndAppendsSixHexDigits) {
  // "é" takes two bytes: 28 of them end at byte 56, and the 29th would end at 58.
  std::string accented;
  for (int i = 0; i < 50; ++i) accented += "\xc3\xa9";
  struct Case {
    std::string host;
    std::uint32_t random;
    std::string expected;
  };
  // 57 bytes of host plus "-" and six digits is exactly 64 bytes, so one more host byte is cut
  // off.
  const Case cases[] = {
      {"db", 0, "db-000000"},
      {"db", 0xABCDEF12, "db-cdef12"},  // the low 24 bits of the little-endian word
      {std::string(57, 'h'), 0xFFFFFF, std::string(57, 'h') + "-ffffff"},
      {std::string(58, 'h'), 1, std::string(57, 'h') + "-000001"},
      {accented, 0x10, accented.substr(0, 56) + "-000010"},
  };
  for (const Case& c : cases) {
    const std::string name = node_name_from(c.host, c.random);
    EXPECT_EQ(name, c.expected);
    EXPECT_LE(name.size(), 64u);
    EXPECT_TRUE(proto::is_utf8(proto::as_bytes(name))) << name;
  }
}

TEST(NodeName, DefaultNamesShareTheHostPartAndFitTheLimit) {
  const std::string first = default_node_name();
  const std::string second = default_node_name();
  ASSERT_LE(first.size(), 64u);
  // The lower bound is one host byte, the dash and six digits, since an empty host part is
  // replaced by the fallback.
  ASSERT_GE(first.size(), 8u);
  EXPECT_TRUE(std::regex_match(first.substr(first.size() - 7), std::regex("-[0-9a-f]{6}")));
  // The compared prefixes keep the dash, so the two calls must agree on the host part and may
  // differ only in the random digits.
  EXPECT_EQ(first.substr(0, first.size() - 6), second.substr(0, second.size() - 6));
}

TEST(UnixMillis, IsAFreshWallClockReading) {
  const std::uint64_t before = unix_millis_now();
  // 2020-01-01 in Unix milliseconds: a reading below it is not the wall clock.
  EXPECT_GT(before, 1'577'836'800'000u);
  EXPECT_GE(unix_millis_now(), before);
}

}  // namespace
}  // namespace quorvel::net
