/*
 * Tests Key and its helpers. Fixed expected outputs pin key_id, key_id_text and blake3_prefix8, so
 * a change in hashing or byte order shows up. same_key must catch a single flipped bit in any
 * byte. Moves must hand over the same heap block and leave an empty key that can still be used.
 * HeapSpy checks that blocks freed by destruction or by move assignment were zeroed first.
 */
#include "proto/key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "proto/hash.h"
#include "proto/testing/heap_spy.h"

namespace quorvel::proto {
namespace {

using testing::HeapSpy;

// Filling all 32 bytes with one value lets tests tell keys apart by any single byte.
Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, KEY_LEN> bytes;
  bytes.fill(fill);
  return Key::from_bytes(bytes);
}

bool all_zero(const Key& key) {
  return std::all_of(key.bytes().begin(), key.bytes().end(), [](std::uint8_t b) { return b == 0; });
}

TEST(KeyId, MatchesKnownHashes) {
  EXPECT_EQ(key_id(Key::zeroed()), 0x2ada83c1u);
  EXPECT_EQ(key_id_text(key_id(Key::zeroed())), "2ada83c1");

  const std::array<std::uint8_t, 8> expected{0xf7, 0x87, 0x61, 0xcf, 0x8c, 0x36, 0x21, 0xe8};
  EXPECT_EQ(blake3_prefix8(as_bytes("default")), expected);
}

TEST(KeyId, TextIsEightZeroPaddedLowerCaseDigits) {
  EXPECT_EQ(key_id_text(0), "00000000");
  EXPECT_EQ(key_id_text(0x00000abc), "00000abc");
  EXPECT_EQ(key_id_text(0x0fedcba9), "0fedcba9");
  EXPECT_EQ(key_id_text(0xffffffff), "ffffffff");
}

TEST(SameKey, SeesADifferenceInAnyByte) {
  const Key base = key_of(0x5a);
  EXPECT_TRUE(same_key(base, key_of(0x5a)));
  for (std::size_t i = 0; i < KEY_LEN; ++i) {
    // Flipping the lowest and then the highest bit of each byte gives 64 variants. Each must
    // differ from the base key, which catches a comparison that skips a word or some bits.
    for (std::uint8_t bit : {0x01, 0x80}) {
      Key other = key_of(0x5a);
      other.writable()[i] ^= bit;
      EXPECT_FALSE(same_key(base, other)) << "byte " << i << " bit " << int(bit);
    }
  }
}

TEST(Key, MoveHandsTheBlockOver) {
  Key first = key_of(7);
  // Comparing pointers shows the move transferred the heap block itself instead of copying its
  // bytes.
  const std::uint8_t* block = first.bytes().data();
  Key second(std::move(first));
  EXPECT_EQ(second.bytes().data(), block);
  EXPECT_TRUE(same_key(second, key_of(7)));
}

TEST(Key, AMovedFromKeyIsEmptyAndStaysUsable) {
  Key key = key_of(7);
  Key taken(std::move(key));
  EXPECT_FALSE(taken.empty());
  EXPECT_TRUE(key.empty());
  EXPECT_TRUE(all_zero(key));
  key.wipe();
  EXPECT_TRUE(key.empty());
  // An empty key equals a zeroed key because bytes() yields 32 zero bytes when there is no block.
  EXPECT_TRUE(same_key(key, Key::zeroed()));

  key.writable()[0] = 1;
  EXPECT_FALSE(key.empty());
  EXPECT_EQ(key.bytes()[0], 1);
  EXPECT_TRUE(same_key(taken, key_of(7)));

  Key assigned = key_of(9);
  assigned = std::move(taken);
  EXPECT_TRUE(taken.empty());
  EXPECT_TRUE(same_key(assigned, key_of(7)));
}

TEST(Key, WipeZeroesAndLeavesTheKeyUsable) {
  Key key = key_of(0xff);
  key.wipe();
  EXPECT_TRUE(all_zero(key));
  key.writable()[0] = 1;
  EXPECT_EQ(key.bytes()[0], 1);
}

TEST(Key, BlocksAreWipedBeforeTheyAreFreed) {
  {
    HeapSpy spy;
    {
      Key key = key_of(0xaa);
      spy.watch(key.bytes().data(), KEY_LEN);
    }
    EXPECT_EQ(spy.watched_freed(), 1u) << "destruction";
    EXPECT_EQ(spy.freed_unwiped(), 0u) << "destruction";
  }
  {
    HeapSpy spy;
    Key key = key_of(0xaa);
    spy.watch(key.bytes().data(), KEY_LEN);
    // Move assignment releases the old block; the spy expects exactly that one watched block to be
    // freed, and it must already be zeroed.
    key = key_of(0xbb);
    EXPECT_EQ(spy.watched_freed(), 1u) << "move assignment";
    EXPECT_EQ(spy.freed_unwiped(), 0u) << "move assignment";
    EXPECT_TRUE(same_key(key, key_of(0xbb)));
  }
}

}  // namespace
}  // namespace quorvel::proto
