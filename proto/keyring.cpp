#include "proto/keyring.h"

#include <blake3.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "proto/packet.h"

namespace quorvel::proto {

namespace {

// Derives the key that opens packets under an unknown key id. Any fixed text
// serves: the derived key never leaves the node.
constexpr std::string_view UNKNOWN_ID_KEY_CONTEXT = "quorvel 2024-06-01 keyring: decoy key for unknown key ids";
static_assert(UNKNOWN_ID_KEY_CONTEXT.size() == 57);

// Position of the first installed key equal to `key`, or keys.size().
std::size_t find_key(const Keyring& ring, const Key& key) {
  std::size_t index = 0;
  while (index < ring.keys.size() && !same_key(ring.keys[index], key)) {
    ++index;
  }
  return index;
}

// The material of keys given in their new order, the first in use. A change
// does everything that allocates, this included, before it touches the
// ring; the keys then move into their new order and the ring takes the
// material, neither of which can fail. A failed allocation so leaves the
// ring as it was: keys, ids and derived key still agree.
KeyringMaterial material_in_order(std::span<const Key* const> keys) {
  std::vector<KeyId> key_ids;
  key_ids.reserve(keys.size());
  for (const Key* key : keys) {
    key_ids.push_back(key_id(*key));
  }

  Key unknown_id_key = Key::zeroed();
  blake3_hasher hasher;
  blake3_hasher_init_derive_key_raw(&hasher, UNKNOWN_ID_KEY_CONTEXT.data(), UNKNOWN_ID_KEY_CONTEXT.size());
  blake3_hasher_update(&hasher, keys.front()->bytes().data(), KEY_LEN);
  blake3_hasher_finalize(&hasher, unknown_id_key.writable().data(), KEY_LEN);
  sodium_memzero(&hasher, sizeof hasher);
  return {std::move(key_ids), std::move(unknown_id_key)};
}

void take_material(Keyring& ring, KeyringMaterial material) noexcept {
  ring.key_ids = std::move(material.key_ids);
  // The move wipes the previous derived key before its block is freed.
  ring.unknown_id_key = std::move(material.unknown_id_key);
}

std::vector<const Key*> in_ring_order(const Keyring& ring) {
  std::vector<const Key*> keys;
  keys.reserve(ring.keys.size() + 1);
  for (const Key& key : ring.keys) {
    keys.push_back(&key);
  }
  return keys;
}

}  // namespace

KeyringMaterial new_keyring_material(std::span<const Key> keys) {
  // Callers hold a keyring or have checked the list; an empty one here is a
  // bug, and deriving from a key that is not there would read past the list.
  if (keys.empty()) {
    std::abort();
  }
  std::vector<const Key*> order;
  order.reserve(keys.size());
  for (const Key& key : keys) {
    order.push_back(&key);
  }
  return material_in_order(order);
}

std::expected<Keyring, KeyringRefusal> new_keyring(std::vector<Key> keys) {
  if (keys.empty()) {
    return std::unexpected(KeyringRefusal::LastKey);
  }
  KeyringMaterial material = new_keyring_material(keys);
  return Keyring{std::move(keys), std::move(material.key_ids), std::move(material.unknown_id_key)};
}

void rebuild_keyring(Keyring& ring) { take_material(ring, new_keyring_material(ring.keys)); }

std::expected<void, KeyringRefusal> keyring_install(WireContext& context, Key key) {
  if (!context.keyring) {
    key.wipe();
    return std::unexpected(KeyringRefusal::NotEncrypted);
  }
  Keyring& ring = *context.keyring;
  if (find_key(ring, key) < ring.keys.size()) {
    key.wipe();
    return {};
  }
  std::vector<const Key*> order = in_ring_order(ring);
  order.push_back(&key);
  KeyringMaterial material = material_in_order(order);
  // Room first: the append itself then cannot fail. (`key` wipes itself if
  // this throws.)
  ring.keys.reserve(ring.keys.size() + 1);
  ring.keys.push_back(std::move(key));
  take_material(ring, std::move(material));
  return {};
}

std::expected<void, KeyringRefusal> keyring_use(WireContext& context, const Key& key) {
  if (!context.keyring) {
    return std::unexpected(KeyringRefusal::NotEncrypted);
  }
  Keyring& ring = *context.keyring;
  const std::size_t index = find_key(ring, key);
  if (index == ring.keys.size()) {
    return std::unexpected(KeyringRefusal::KeyNotInstalled);
  }
  std::vector<const Key*> order = in_ring_order(ring);
  const auto at = order.begin();
  std::rotate(at, at + static_cast<std::ptrdiff_t>(index), at + static_cast<std::ptrdiff_t>(index) + 1);
  KeyringMaterial material = material_in_order(order);

  const auto first = ring.keys.begin();
  std::rotate(first, first + static_cast<std::ptrdiff_t>(index), first + static_cast<std::ptrdiff_t>(index) + 1);
  take_material(ring, std::move(material));
  return {};
}

std::expected<void, KeyringRefusal> keyring_remove(WireContext& context, const Key& key) {
  if (!context.keyring) {
    return std::unexpected(KeyringRefusal::NotEncrypted);
  }
  Keyring& ring = *context.keyring;
  const std::size_t index = find_key(ring, key);
  if (index == ring.keys.size()) {
    return {};
  }
  // The only key is also the key in use; it must read as the last key.
  if (ring.keys.size() == 1) {
    return std::unexpected(KeyringRefusal::LastKey);
  }
  if (index == 0) {
    return std::unexpected(KeyringRefusal::KeyInUse);
  }
  std::vector<const Key*> order = in_ring_order(ring);
  order.erase(order.begin() + static_cast<std::ptrdiff_t>(index));
  KeyringMaterial material = material_in_order(order);

  // Erasing moves the later keys down over it; each move wipes the block it
  // overwrites, and the vacated last slot holds no block.
  ring.keys.erase(ring.keys.begin() + static_cast<std::ptrdiff_t>(index));
  take_material(ring, std::move(material));
  return {};
}

void drop_keyring(std::optional<Keyring>& ring) {
  // Each key wipes its block as it is destroyed.
  ring.reset();
}

}  // namespace quorvel::proto
