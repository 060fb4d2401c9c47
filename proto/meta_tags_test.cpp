/*
 * Tests the metadata tag readers in three parts. A table of byte strings is run through both
 * check_meta_tags and decode_meta_pairs. A few thousand pairs probe the sorted repeat check. Last
 * comes next_meta_tag's shape-only reading. A valid input must come back as the same bytes, and an
 * invalid one must give BadMetaTags and decode to no pairs.
 */
#include "proto/meta_tags.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "proto/primitives.h"

namespace quorvel::proto {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A value of 128 bytes needs two varint bytes, 0x80 then 0x01 (0 in the low seven bits, plus 1
// times 128), so the multi-byte length path is read through a real value.
ByteBuffer with_long_value() {
  ByteBuffer bytes{0x01, 'k', 0x80, 0x01};  // value length 128, two varint bytes
  bytes.resize(bytes.size() + 128, 'v');
  return bytes;
}

TEST(MetaTags, CheckAndDecodeTable) {
  struct Case {
    const char* name;
    ByteBuffer bytes;
    bool valid;
    Pairs pairs;
  };
  // Several cases aim at the sorted repeat check. "a" and "a" with a NUL after it share one
  // zero-padded head, so only length and bytes tell them apart. A repeat followed by a later fault
  // must still fail with the one error.
  const Case cases[] = {
      {"empty", {}, true, {}},
      {"one key, empty value", {0x01, 'a', 0x00}, true, {{"a", ""}}},
      {"pairs keep their order", {0x01, 'b', 0x01, 'x', 0x02, 'a', 'a', 0x00}, true, {{"b", "x"}, {"aa", ""}}},
      {"a key that is a prefix of another", {0x01, 'a', 0x00, 0x02, 'a', 'b', 0x00}, true, {{"a", ""}, {"ab", ""}}},
      {"multi-byte UTF-8", {0x02, 0xC3, 0xA9, 0x03, 0xE2, 0x82, 0xAC}, true, {{"\xC3\xA9", "\xE2\x82\xAC"}}},
      {"two-byte value length", with_long_value(), true, {{"k", std::string(128, 'v')}}},
      {"empty key", {0x00, 0x00}, false, {}},
      {"empty key, value length missing", {0x00}, false, {}},
      {"repeated key", {0x01, 'a', 0x01, 'x', 0x01, 'a', 0x01, 'y'}, false, {}},
      {"repeated key after another", {0x01, 'a', 0x00, 0x01, 'b', 0x00, 0x01, 'a', 0x00}, false, {}},
      {"keys alike in their first 8 bytes",
       {0x09, 'p', 'r', 'e', 'f', 'i', 'x', '-', '-', 'a', 0x00, 0x09, 'p', 'r', 'e', 'f', 'i', 'x', '-', '-', 'b', 0x00},
       true,
       {{"prefix--a", ""}, {"prefix--b", ""}}},
      {"a key and the same key with a NUL after it", {0x01, 'a', 0x00, 0x02, 'a', 0x00, 0x00}, true,
       {{"a", ""}, {std::string("a\0", 2), ""}}},
      {"repeated key longer than 8 bytes",
       {0x09, 'p', 'r', 'e', 'f', 'i', 'x', '-', '-', 'a', 0x00, 0x01, 'b', 0x00, 0x09, 'p', 'r', 'e', 'f', 'i', 'x',
        '-', '-', 'a', 0x01, 'z'},
       false,
       {}},
      {"a repeat after a later fault", {0x01, 'a', 0x00, 0x01, 'a', 0x00, 0x01, 0xFF, 0x00}, false, {}},
      {"key length past the end", {0x05, 'a'}, false, {}},
      {"key without value length", {0x01, 'a'}, false, {}},
      {"value length past the end", {0x01, 'a', 0x03, 'x'}, false, {}},
      {"malformed varint", {0x80}, false, {}},
      {"varint of six bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, false, {}},
      {"non-minimal key length", {0x81, 0x00, 'a', 0x00}, false, {}},
      {"non-minimal value length", {0x01, 'a', 0x80, 0x00}, false, {}},
      {"key not UTF-8", {0x01, 0xFF, 0x00}, false, {}},
      {"value not UTF-8", {0x01, 'a', 0x01, 0xC0}, false, {}},
      {"surrogate in value", {0x01, 'a', 0x03, 0xED, 0xA0, 0x80}, false, {}},
      {"stray zero after a pair", {0x01, 'a', 0x00, 0x00}, false, {}},
      {"stray length after a pair", {0x01, 'a', 0x00, 0x01}, false, {}},
      {"valid pair then an empty key", {0x01, 'a', 0x00, 0x00, 0x00}, false, {}},
  };
  for (const Case& c : cases) {
    const auto checked = check_meta_tags(c.bytes);
    if (c.valid) {
      ASSERT_TRUE(checked) << c.name;
      // Equal pointers show that a valid input comes back as the caller's own bytes.
      EXPECT_EQ(checked->data(), c.bytes.data()) << c.name;
      EXPECT_EQ(checked->size(), c.bytes.size()) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), WireError{WireErrorCode::BadMetaTags}) << c.name;
    }
    // Runs for invalid cases too: a bad input decodes to an empty list even when its first pairs
    // read well.
    EXPECT_EQ(decode_meta_pairs(c.bytes), c.pairs) << c.name;
  }
}

TEST(MetaTags, FindsTheOneRepeatAmongManyPairs) {
  // Thousands of distinct pairs, then each position in turn repeated at the
  // end: the repeat is found wherever its first occurrence stands.
  ByteBuffer distinct;
  std::vector<std::string> keys;
  // 3001 is prime, so i times 7919 modulo 3001 differs for each i below 3001 and the keys come out
  // shuffled; i = 1 gives 7919 minus 6002, key "1917k".
  for (int i = 0; i < 3000; ++i) {
    keys.push_back(std::to_string(i * 7919 % 3001) + "k");
    write_bytes(distinct, as_bytes(keys.back()));
    write_bytes(distinct, {});
  }
  ASSERT_TRUE(check_meta_tags(distinct));
  // Repeats of the first, a middle and the last pair; the last repeat already sits beside its
  // twin, and the others are brought together only by the sort.
  for (const std::size_t at : {std::size_t{0}, std::size_t{1499}, keys.size() - 1}) {
    ByteBuffer repeated = distinct;
    write_bytes(repeated, as_bytes(keys[at]));
    write_bytes(repeated, as_bytes("other value"));
    EXPECT_FALSE(check_meta_tags(repeated)) << "repeat of pair " << at;
  }
}

TEST(MetaTags, NextMetaTagReadsShapeOnlyAndLeavesTheCursorOnFailure) {
  // Empty and repeated keys are the validator's business, not the reader's.
  const ByteBuffer loose{0x00, 0x00, 0x00, 0x01, 'x', 0x02, 'a'};
  // Two pairs with an empty key each, then a key length of 2 with one byte left: both pairs read
  // although the keys are empty and repeated.
  ByteCursor cursor = loose;
  auto first = next_meta_tag(cursor);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "");
  EXPECT_EQ(first->second, "");
  auto second = next_meta_tag(cursor);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->second, "x");
  const std::size_t left = cursor.size();
  EXPECT_FALSE(next_meta_tag(cursor));  // key runs past the end
  // The reader works on a copy of the cursor and stores it back only after both fields read.
  EXPECT_EQ(cursor.size(), left);

  const ByteBuffer bad_utf8{0x01, 'a', 0x01, 0xFF};
  ByteCursor utf8_cursor = bad_utf8;
  EXPECT_FALSE(next_meta_tag(utf8_cursor));
  // Here the key reads but the value is not UTF-8; the cursor still stays at the start of the
  // pair.
  EXPECT_EQ(utf8_cursor.size(), bad_utf8.size());

  ByteCursor empty;
  // An empty cursor is the plain end of the pairs.
  EXPECT_FALSE(next_meta_tag(empty));
}

}  // namespace
}  // namespace quorvel::proto
