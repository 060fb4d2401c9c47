/*
 * Checks encode_meta against tables of cases that compare the whole result, bytes or error, so
 * both the format and the choice of fault are pinned. apply_meta_changes is checked from a fresh
 * copy of one start list per case, which pins the order of entries after each sequence of changes.
 */
#include "net/meta_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/meta_tags.h"

namespace quorvel::net {
namespace {

// One pair of a 1-byte key and a 1-byte value takes 4 bytes.
TEST(EncodeMeta, ChecksKeysAndTheLimit) {
  const OpError bad_key = OpError::bad_argument("meta", "keys must be non-empty");
  const OpError too_large = OpError::from_net(NetError{NetError::Kind::MetaTooLarge});
  struct Case {
    const char* name;
    std::vector<MetaEntry> entries;
    std::uint64_t max;
    OpResult<proto::ByteBuffer> expected;
  };
  // With the 4-byte pairs above, "exactly the limit" grows to 4, then 8, and 8 is not above 8, so
  // it passes. In "one byte over the limit" the second pair takes 5 bytes and reaches 9. In "a bad
  // key found before the size" the first pair alone exceeds a limit of 1, so TooLarge is returned
  // before the empty key is reached.
  const Case cases[] = {
      {"nothing gives no bytes", {}, 0, proto::ByteBuffer{}},
      {"pairs in their order", {{"b", "2"}, {"a", ""}}, 64, proto::ByteBuffer{1, 'b', 1, '2', 1, 'a', 0}},
      {"exactly the limit", {{"k", "v"}, {"l", "w"}}, 8, proto::ByteBuffer{1, 'k', 1, 'v', 1, 'l', 1, 'w'}},
      {"one byte over the limit", {{"k", "v"}, {"l", "wx"}}, 8, std::unexpected(too_large)},
      {"an empty key", {{"k", "v"}, {"", "v"}}, 64, std::unexpected(bad_key)},
      {"a repeated key", {{"k", "v"}, {"l", "v"}, {"k", "w"}}, 64, std::unexpected(bad_key)},
      {"a bad key found before the size", {{"k", std::string(100, 'x')}, {"", ""}}, 1, std::unexpected(too_large)},
      {"keys differ by their bytes", {{"K", ""}, {"k", ""}}, 64, proto::ByteBuffer{1, 'K', 0, 1, 'k', 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_meta(c.max, c.entries), c.expected) << c.name;
  }
}

TEST(EncodeMeta, LongValuesTakeLongerLengthPrefixes) {
  const std::vector<MetaEntry> entries{{"k", std::string(200, 'v')}};
  const auto encoded = encode_meta(1 << 20, entries);
  ASSERT_TRUE(encoded.has_value());
  // The test expects a 200-byte value to take a two-byte length prefix: 1 byte for the key's
  // length, 1 for the key, then 2 and 200 for the value. The decode then checks that the pairs
  // round-trip.
  EXPECT_EQ(encoded->size(), 1u + 1u + 2u + 200u);
  EXPECT_EQ(proto::decode_meta_pairs(*encoded), entries);
}

TEST(ApplyMetaChanges, ReplacesRemovesAndAppendsInOrder) {
  using Changes = std::vector<MetaChange>;
  using Entries = std::vector<MetaEntry>;
  const Entries start{{"a", "1"}, {"b", "2"}, {"c", "3"}};
  struct Case {
    const char* name;
    Changes changes;
    Entries expected;
  };
  // In the last case b is removed, then appended again after c, and then a is removed, which
  // leaves c before b.
  const Case cases[] = {
      {"removing a missing key changes nothing", {{"z", std::nullopt}}, start},
      {"a new key goes last", {{"d", "4"}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}},
      {"an existing key keeps its place", {{"a", "9"}}, {{"a", "9"}, {"b", "2"}, {"c", "3"}}},
      {"a removal keeps the others' order", {{"b", std::nullopt}}, {{"a", "1"}, {"c", "3"}}},
      {"changes apply one after another",
       {{"b", std::nullopt}, {"b", "new"}, {"a", std::nullopt}},
       {{"c", "3"}, {"b", "new"}}},
  };
  for (const Case& c : cases) {
    Entries entries = start;
    apply_meta_changes(entries, c.changes);
    EXPECT_EQ(entries, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::net
