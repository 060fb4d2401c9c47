/*
 * Tests the keyring against its invariants. Ids and the derived key must follow the key order.
 * use, remove and install must reorder as expected. Changes that do nothing or are refused must
 * leave keys, ids and derived key untouched. An allocation failure injected at any point must
 * leave the ring as it was, and a plaintext context must refuse every change. HeapSpy checks that
 * every key block leaving the ring is wiped before it is freed. Each key is one repeated fill
 * byte, so its first byte names it.
 */
#include "proto/keyring.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "proto/packet.h"
#include "proto/testing/heap_spy.h"

namespace quorvel::proto {
namespace {

using testing::HeapSpy;

constexpr PacketLimits LIMITS{1400, 1 << 20, 512};

Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, KEY_LEN> bytes;
  bytes.fill(fill);
  return Key::from_bytes(bytes);
}

std::vector<Key> keys_of(std::initializer_list<std::uint8_t> fills) {
  std::vector<Key> keys;
  for (std::uint8_t fill : fills) keys.push_back(key_of(fill));
  return keys;
}

WireContext sealed_context(std::initializer_list<std::uint8_t> fills) {
  auto context = new_wire_context(as_bytes("cluster"), LIMITS, new_keyring(keys_of(fills)).value());
  EXPECT_TRUE(context.has_value());
  return std::move(*context);
}

WireContext plain_context() { return *new_wire_context(as_bytes("cluster"), LIMITS, std::nullopt); }

// The fill byte of each installed key, in ring order.
std::vector<std::uint8_t> order(const WireContext& context) {
  std::vector<std::uint8_t> fills;
  for (const Key& key : context.keyring->keys) fills.push_back(key.bytes()[0]);
  return fills;
}

// Builds the ids from fresh keys, which works because key_id depends only on the key bytes.
std::vector<KeyId> ids_of(std::initializer_list<std::uint8_t> fills) {
  std::vector<KeyId> ids;
  for (std::uint8_t fill : fills) ids.push_back(key_id(key_of(fill)));
  return ids;
}

TEST(Keyring, MaterialFollowsTheKeysInOrder) {
  const Keyring ring = new_keyring(keys_of({1, 2, 3})).value();
  EXPECT_EQ(ring.key_ids, ids_of({1, 2, 3}));

  // The derived key depends on the key in use only, and is not that key.
  const Keyring same_first = new_keyring(keys_of({1})).value();
  const Keyring other_first = new_keyring(keys_of({2, 1})).value();
  EXPECT_TRUE(same_key(ring.unknown_id_key, same_first.unknown_id_key));
  EXPECT_FALSE(same_key(ring.unknown_id_key, other_first.unknown_id_key));
  EXPECT_FALSE(same_key(ring.unknown_id_key, ring.keys[0]));
}

TEST(Keyring, RotationKeepsTheOrderOfTheOthers) {
  WireContext context = sealed_context({1, 2, 3});

  // keyring_use rotates the chosen key to the front: using 3 on [1, 2, 3] gives [3, 1, 2], and 1
  // and 2 keep their relative order.
  ASSERT_TRUE(keyring_use(context, key_of(3)));
  EXPECT_EQ(order(context), (std::vector<std::uint8_t>{3, 1, 2}));
  EXPECT_EQ(context.keyring->key_ids, ids_of({3, 1, 2}));
  EXPECT_TRUE(same_key(context.keyring->unknown_id_key, new_keyring(keys_of({3})).value().unknown_id_key));

  // Removing 1 from [3, 1, 2] leaves [3, 2]. Installing 4 then appends it, giving [3, 2, 4]; a new
  // key never becomes the key in use.
  ASSERT_TRUE(keyring_remove(context, key_of(1)));
  EXPECT_EQ(order(context), (std::vector<std::uint8_t>{3, 2}));
  EXPECT_EQ(context.keyring->key_ids, ids_of({3, 2}));

  ASSERT_TRUE(keyring_install(context, key_of(4)));
  EXPECT_EQ(order(context), (std::vector<std::uint8_t>{3, 2, 4}));
  EXPECT_EQ(context.keyring->key_ids, ids_of({3, 2, 4}));
}

TEST(Keyring, ChangesThatChangeNothing) {
  struct Case {
    const char* name;
    std::expected<void, KeyringRefusal> (*change)(WireContext&);
    std::optional<KeyringRefusal> refusal;
  };
  // Installing a duplicate and removing an unknown key succeed without change, as does using the
  // key already in use. Using an unknown key and removing the key in use are refused.
  const Case cases[] = {
      {"install a key already present", [](WireContext& c) { return keyring_install(c, key_of(2)); }, std::nullopt},
      {"remove a key not installed", [](WireContext& c) { return keyring_remove(c, key_of(9)); }, std::nullopt},
      {"use a key not installed", [](WireContext& c) { return keyring_use(c, key_of(9)); },
       KeyringRefusal::KeyNotInstalled},
      {"remove the key in use", [](WireContext& c) { return keyring_remove(c, key_of(1)); },
       KeyringRefusal::KeyInUse},
      {"use the key in use", [](WireContext& c) { return keyring_use(c, key_of(1)); }, std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh ring, so no case sees another's effects.
    WireContext context = sealed_context({1, 2, 3});
    // The derived key's bytes are copied before the change, because the change may replace its
    // block.
    const Key derived_before = Key::from_bytes(context.keyring->unknown_id_key.bytes());
    const auto result = c.change(context);
    if (c.refusal) {
      EXPECT_EQ(result, std::unexpected(*c.refusal)) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
    }
    EXPECT_EQ(order(context), (std::vector<std::uint8_t>{1, 2, 3})) << c.name;
    EXPECT_EQ(context.keyring->key_ids, ids_of({1, 2, 3})) << c.name;
    EXPECT_TRUE(same_key(context.keyring->unknown_id_key, derived_before)) << c.name;
  }
}

TEST(Keyring, AFailedAllocationLeavesTheRingAsItWas) {
  struct Case {
    const char* name;
    std::expected<void, KeyringRefusal> (*change)(WireContext&);
    std::vector<std::uint8_t> after;  // the order once the change went through
  };
  const Case cases[] = {
      {"use", [](WireContext& c) { return keyring_use(c, key_of(3)); }, {3, 1, 2}},
      {"use the key in use", [](WireContext& c) { return keyring_use(c, key_of(1)); }, {1, 2, 3}},
      {"remove", [](WireContext& c) { return keyring_remove(c, key_of(2)); }, {1, 3}},
      {"install", [](WireContext& c) { return keyring_install(c, key_of(4)); }, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    std::size_t failures = 0;
    // Tries n = 1, 2, ... until a round completes with no injected failure. Every failed round
    // must leave keys, ids and derived key as they were, and the first complete round must show
    // the full change.
    for (std::size_t n = 1;; ++n) {
      WireContext context = sealed_context({1, 2, 3});
      const Key derived_before = Key::from_bytes(context.keyring->unknown_id_key.bytes());
      std::expected<void, KeyringRefusal> result;
      if (!testing::fails_at_allocation(n, [&] { result = c.change(context); })) {
        EXPECT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(order(context), c.after) << c.name;
        break;
      }
      ++failures;
      const Keyring& ring = *context.keyring;
      EXPECT_EQ(order(context), (std::vector<std::uint8_t>{1, 2, 3})) << c.name << ", allocation " << n;
      EXPECT_EQ(ring.key_ids, ids_of({1, 2, 3})) << c.name << ", allocation " << n;
      EXPECT_TRUE(same_key(ring.unknown_id_key, derived_before)) << c.name << ", allocation " << n;
    }
    // Guards against a change that never allocates, in which case the loop would have checked
    // nothing; even using the key in use rebuilds the material and so allocates.
    EXPECT_GT(failures, 0u) << c.name << " allocates";
  }
}

TEST(Keyring, AnEmptyListBuildsNoKeyring) {
  // new_keyring checks for an empty list before calling new_keyring_material, so an empty list is
  // refused instead of aborting.
  EXPECT_EQ(new_keyring({}).error(), KeyringRefusal::LastKey);
}

TEST(Keyring, TheOnlyKeyIsTheLastKeyBeforeItIsTheKeyInUse) {
  WireContext context = sealed_context({1});
  // keyring_remove checks for a single key before checking index 0, so the only key is refused as
  // LastKey, not KeyInUse.
  EXPECT_EQ(keyring_remove(context, key_of(1)), std::unexpected(KeyringRefusal::LastKey));
  EXPECT_EQ(order(context), (std::vector<std::uint8_t>{1}));
}

TEST(Keyring, PlaintextContextRefusesEveryChange) {
  WireContext context = plain_context();
  EXPECT_EQ(keyring_install(context, key_of(1)), std::unexpected(KeyringRefusal::NotEncrypted));
  EXPECT_EQ(keyring_use(context, key_of(1)), std::unexpected(KeyringRefusal::NotEncrypted));
  EXPECT_EQ(keyring_remove(context, key_of(1)), std::unexpected(KeyringRefusal::NotEncrypted));
  // A refused change must not create a keyring on a plaintext context.
  EXPECT_FALSE(context.keyring.has_value());
}

TEST(Keyring, KeysLeavingTheRingAreWiped) {
  struct Case {
    const char* name;
    // Runs the change on a ring of keys 1, 2, 3 and returns the blocks that
    // must have been wiped and freed by it.
    std::vector<const void*> (*run)(WireContext&, HeapSpy&);
  };
  const Case cases[] = {
      {"install refused on a plaintext context",
       [](WireContext&, HeapSpy& spy) {
         // This case uses its own plaintext context and ignores the ring passed in. The refused
         // key must still be wiped before its block is freed.
         WireContext plain = plain_context();
         Key key = key_of(7);
         std::vector<const void*> blocks{key.bytes().data()};
         spy.watch(blocks[0], KEY_LEN);
         (void)keyring_install(plain, std::move(key));
         return blocks;
       }},
      {"install of a key already present",
       [](WireContext& context, HeapSpy& spy) {
         // A duplicate is wiped by keyring_install, and its block is freed when the moved-into
         // parameter is destroyed.
         Key key = key_of(2);
         std::vector<const void*> blocks{key.bytes().data()};
         spy.watch(blocks[0], KEY_LEN);
         (void)keyring_install(context, std::move(key));
         return blocks;
       }},
      {"remove from the middle",
       [](WireContext& context, HeapSpy& spy) {
         // Erasing slot 1 moves key 3 down by move assignment, which frees key 2's block. The
         // rebuilt material replaces the old derived key, so two watched blocks are freed, while
         // key 3's block survives.
         std::vector<const void*> blocks{context.keyring->keys[1].bytes().data(),
                                         context.keyring->unknown_id_key.bytes().data()};
         for (const void* block : blocks) spy.watch(block, KEY_LEN);
         (void)keyring_remove(context, key_of(2));
         return blocks;
       }},
      {"remove from the end",
       [](WireContext& context, HeapSpy& spy) {
         // Only the removed key's block is watched; the spy counts only watched blocks.
         std::vector<const void*> blocks{context.keyring->keys[2].bytes().data()};
         spy.watch(blocks[0], KEY_LEN);
         (void)keyring_remove(context, key_of(3));
         return blocks;
       }},
      {"use replaces the derived key",
       [](WireContext& context, HeapSpy& spy) {
         // Using the key already in use still rebuilds the material, so the old derived-key block
         // is replaced and freed.
         std::vector<const void*> blocks{context.keyring->unknown_id_key.bytes().data()};
         spy.watch(blocks[0], KEY_LEN);
         (void)keyring_use(context, key_of(1));
         return blocks;
       }},
      {"drop",
       [](WireContext& context, HeapSpy& spy) {
         std::vector<const void*> blocks{context.keyring->unknown_id_key.bytes().data()};
         for (const Key& key : context.keyring->keys) blocks.push_back(key.bytes().data());
         for (const void* block : blocks) spy.watch(block, KEY_LEN);
         // Dropping frees four blocks: the three keys and the derived key.
         drop_keyring(context.keyring);
         return blocks;
       }},
  };
  for (const Case& c : cases) {
    WireContext context = sealed_context({1, 2, 3});
    HeapSpy spy;
    const std::vector<const void*> blocks = c.run(context, spy);
    // Every watched block must have been freed, and none of them may have been freed unwiped.
    EXPECT_EQ(spy.watched_freed(), blocks.size()) << c.name;
    EXPECT_EQ(spy.freed_unwiped(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::proto
