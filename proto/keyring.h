// The keyring of a node that runs with encryption: one or more keys, the
// first of which seals every packet while any of them may open one.
//
// Invariants: `keys` is never empty; no key is installed twice; `key_ids`
// and `unknown_id_key` always match `keys` (recomputed after every change).
// Every key is wiped when it leaves the ring. A change either completes or
// leaves the ring as it was, a failed allocation included.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "proto/key.h"

namespace quorvel::proto {

struct WireContext;

struct Keyring {
  std::vector<Key> keys;  // position 0 is the key in use
  std::vector<KeyId> key_ids;
  Key unknown_id_key;  // opens, and ignores, packets under an unknown key id
};

struct KeyringMaterial {
  std::vector<KeyId> key_ids;
  Key unknown_id_key;
};

enum class KeyringRefusal : std::uint8_t {
  NotEncrypted = 0,
  KeyNotInstalled = 1,
  KeyInUse = 2,
  LastKey = 3,
};

// `keys` must not be empty: an empty list is a bug and aborts.
KeyringMaterial new_keyring_material(std::span<const Key> keys);
// Builds a keyring, first key in use. An empty list is refused with
// `LastKey`: a keyring never holds fewer than one key.
std::expected<Keyring, KeyringRefusal> new_keyring(std::vector<Key> keys);
void rebuild_keyring(Keyring& ring);

std::expected<void, KeyringRefusal> keyring_install(WireContext& context, Key key);
std::expected<void, KeyringRefusal> keyring_use(WireContext& context, const Key& key);
std::expected<void, KeyringRefusal> keyring_remove(WireContext& context, const Key& key);
void drop_keyring(std::optional<Keyring>& ring);

}  // namespace quorvel::proto
