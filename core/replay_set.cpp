/*
 * Keeps the replay window's nonces in three structures that every insert and removal updates
 * together. The first is an arena of nodes reused through a free list. The second is a
 * linear-probing index whose slots name nodes by index plus one. The third is an ordered map of
 * stamp buckets, each chaining its nodes through `next`. Removal unlinks a node from its chain,
 * erases it from the index by backward shift and frees it; emptied buckets are extracted and kept
 * for reuse.
 */
#include "core/replay_set.h"

#include <sodium.h>

#include <cstring>
#include <utility>

#include "core/invariant.h"

namespace quorvel::core {

namespace {

// A power of two, as every probe masks with size - 1; grow_index only doubles it, so it stays one.
constexpr std::size_t FIRST_SLOTS = 64;

// Slots are at most three quarters full, which keeps probe runs short.
bool over_load(std::size_t entries, std::size_t slots) { return entries * 4 > slots * 3; }

}  // namespace

ReplayHashKey::ReplayHashKey(ReplayHashKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

ReplayHashKey& ReplayHashKey::operator=(ReplayHashKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

ReplayHashKey::~ReplayHashKey() { wipe(); }

void ReplayHashKey::wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

ReplaySet::ReplaySet(const std::array<std::uint8_t, REPLAY_HASH_KEY_LEN>& hash_key, std::size_t bound)
    : hash_key_(hash_key), bound_(bound), slots_(FIRST_SLOTS) {
  static_assert(crypto_shorthash_KEYBYTES == REPLAY_HASH_KEY_LEN);
  // Node indices sit in 32-bit fields where NIL ends a chain and slots store index + 1, and the
  // set may briefly hold bound + 1 nodes, so the bound is kept far under NIL.
  check_invariant(bound >= 1 && bound < NIL / 2, "a replay set bound fits the node numbering");
}

std::uint64_t ReplaySet::hash_of(const Nonce& nonce) const {
  std::array<std::uint8_t, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), nonce.data(), nonce.size(), hash_key_.data());
  std::uint64_t hash;
  std::memcpy(&hash, out.data(), sizeof hash);
  return hash;
}

bool ReplaySet::contains(const Nonce& nonce) const { return find(nonce, hash_of(nonce)); }

bool ReplaySet::find(const Nonce& nonce, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const auto low = static_cast<std::uint32_t>(hash);
  // Ends at an empty slot, which always exists because the load stays at or under three quarters;
  // the full 24-byte comparison runs only when the 32-bit hash parts match.
  for (std::size_t i = low & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.node_plus1 == 0) return false;
    if (slot.hash_low == low && nodes_[slot.node_plus1 - 1].nonce == nonce) return true;
  }
}

bool ReplaySet::insert(const Nonce& nonce) {
  const std::uint64_t hash = hash_of(nonce);
  if (find(nonce, hash)) return false;
  const std::uint32_t node = take_node();
  nodes_[node].nonce = nonce;
  nodes_[node].hash = hash;
  // Checked with the new count before the slot is placed: with 64 slots, a 49th entry gives 196 >
  // 192 and doubles the index to 128.
  if (over_load(count_ + 1, slots_.size())) grow_index();
  index_insert(node);
  // New nodes go to the head of their stamp's chain, so a chain is in no nonce order.
  const auto bucket = bucket_for(nonce_stamp(nonce));
  nodes_[node].next = bucket->second.head;
  bucket->second.head = node;
  bucket->second.count += 1;
  count_ += 1;
  return true;
}

std::optional<std::uint64_t> ReplaySet::smallest_stamp() const {
  if (buckets_.empty()) return std::nullopt;
  return buckets_.begin()->first;
}

std::uint64_t ReplaySet::remove_smallest() {
  check_invariant(!buckets_.empty(), "the smallest nonce of an empty set");
  const auto bucket = buckets_.begin();
  // Within one stamp the chain is unordered; the window drops the rest of the
  // stamp right after, so this scan is paid once per stamp.
  std::uint32_t* link = &bucket->second.head;
  // Holding the link rather than the node lets one store unlink the smallest, whether it is the
  // head or deeper in the chain.
  std::uint32_t* smallest = link;
  for (; *link != NIL; link = &nodes_[*link].next) {
    if (nodes_[*link].nonce < nodes_[*smallest].nonce) smallest = link;
  }
  const std::uint32_t node = *smallest;
  *smallest = nodes_[node].next;
  index_erase(node);
  free_node(node);
  count_ -= 1;
  const std::uint64_t stamp = bucket->first;
  if (--bucket->second.count == 0) release_bucket(bucket);
  return stamp;
}

void ReplaySet::drop_below(std::uint64_t mark) {
  while (!buckets_.empty() && buckets_.begin()->first < mark) {
    const auto bucket = buckets_.begin();
    for (std::uint32_t node = bucket->second.head; node != NIL;) {
      // Read before free_node, which reuses next for the free list.
      const std::uint32_t next = nodes_[node].next;
      index_erase(node);
      free_node(node);
      node = next;
    }
    count_ -= bucket->second.count;
    release_bucket(bucket);
  }
}

std::uint32_t ReplaySet::take_node() {
  if (free_head_ != NIL) {
    const std::uint32_t node = free_head_;
    free_head_ = nodes_[node].next;
    return node;
  }
  nodes_.emplace_back();
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

void ReplaySet::free_node(std::uint32_t node) {
  nodes_[node].next = free_head_;
  free_head_ = node;
}

void ReplaySet::index_insert(std::uint32_t node) {
  const std::size_t mask = slots_.size() - 1;
  const auto low = static_cast<std::uint32_t>(nodes_[node].hash);
  std::size_t i = low & mask;
  while (slots_[i].node_plus1 != 0) i = (i + 1) & mask;
  slots_[i] = Slot{node + 1, low};
}

void ReplaySet::index_erase(std::uint32_t node) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = static_cast<std::uint32_t>(nodes_[node].hash) & mask;
  while (slots_[hole].node_plus1 != node + 1) {
    check_invariant(slots_[hole].node_plus1 != 0, "a recorded nonce is in the index");
    hole = (hole + 1) & mask;
  }
  // Backward shift: pull later entries of the run into the hole unless that
  // would move one in front of its home slot. No tombstones, so lookups stay
  // as short as the load allows however long the node runs.
  for (std::size_t j = hole;;) {
    j = (j + 1) & mask;
    if (slots_[j].node_plus1 == 0) break;
    const std::size_t home = slots_[j].hash_low & mask;
    // The entry stays when its home lies cyclically in (hole, j], since moving it would put it
    // before its home. With 64 slots, hole 62 and j 1 after wrapping, an entry homed at 63 or 0
    // stays and one homed at 62 moves back.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{};
}

void ReplaySet::grow_index() {
  std::vector<Slot> old(slots_.size() * 2);
  // The old slots are swapped out and each entry reinserted by node index; nodes themselves do not
  // move.
  old.swap(slots_);
  for (const Slot& slot : old) {
    if (slot.node_plus1 != 0) index_insert(slot.node_plus1 - 1);
  }
}

ReplaySet::Buckets::iterator ReplaySet::bucket_for(std::uint64_t stamp) {
  // Stamps arrive close to the packet clock, so the newest bucket is the
  // usual answer and the insertion hint makes a new one cheap.
  auto hint = buckets_.end();
  if (!buckets_.empty()) {
    const auto last = std::prev(buckets_.end());
    if (last->first == stamp) return last;
    if (last->first > stamp) {
      hint = buckets_.lower_bound(stamp);
      // A bucket above stamp exists here, so lower_bound cannot return end.
      if (hint->first == stamp) return hint;
    }
  }
  // With a spare map node the insert reuses its memory; only without one does the map allocate.
  if (spare_buckets_.empty()) return buckets_.emplace_hint(hint, stamp, Bucket{});
  auto spare = std::move(spare_buckets_.back());
  spare_buckets_.pop_back();
  spare.key() = stamp;
  spare.mapped() = Bucket{};
  return buckets_.insert(hint, std::move(spare));
}

void ReplaySet::release_bucket(Buckets::iterator bucket) { spare_buckets_.push_back(buckets_.extract(bucket)); }

}  // namespace quorvel::core
