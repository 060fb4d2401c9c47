// An index of a gossip queue's entries by framed size, kept beside the
// queue's ordered map and owned by the queue.
//
// Filling a packet takes, in key order, every entry that fits the room still
// free. A plain walk over the map passes over every entry too large for what
// is left, and once a packet is nearly full that is nearly every entry of a
// long queue: the walk would cost the length of the queue on every packet.
// The index finds the next entry that fits in logarithmic steps instead and
// takes exactly the entries that the plain walk takes, in the same order.
// The two agree because the free room only shrinks during a walk: an entry
// the walk passed over never fits later, so the next entry taken is always
// the first entry in key order, not yet taken, whose size fits.
//
// The index holds, for every framed size it has seen, the keys of the
// entries of that size in key order, and a tournament tree over the sizes
// that names the size whose first entry has the least key. Sizes stay in the
// index once seen; a queue sees at most as many distinct sizes as a datagram
// has bytes.
//
// Invariant: the index holds exactly the map's entries, each under its
// current key and with an iterator to it. Every insertion, removal and
// re-keying of an entry of the map goes through the index as well.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <vector>

#include "core/broadcast_key.h"
#include "core/invariant.h"

namespace quorvel::core {

// `Entry` carries the `framed_size` that the index files it under; the size
// of a queued entry never changes.
template <class Entry>
class FirstFitIndex {
 public:
  using Entries = std::map<BroadcastKey, Entry>;
  using Iter = typename Entries::iterator;

  FirstFitIndex() = default;
  // The index points into one map; a copy would point into the wrong one.
  FirstFitIndex(const FirstFitIndex&) = delete;
  FirstFitIndex& operator=(const FirstFitIndex&) = delete;
  FirstFitIndex(FirstFitIndex&&) noexcept = default;
  FirstFitIndex& operator=(FirstFitIndex&&) noexcept = default;

  // After `entry` entered the map. When an allocation fails the entry is not
  // indexed and the index stays sound; it may have learnt the entry's size.
  void insert(Iter entry) {
    last_rekeyed_slot_ = NONE;
    const std::size_t slot = slot_for(entry->second.framed_size);
    const bool inserted = buckets_[slot].emplace(entry->first, entry).second;
    check_invariant(inserted, "a queue key is indexed once");
    refresh(slot);
  }

  // Before `entry` leaves the map.
  void erase(Iter entry) {
    last_rekeyed_slot_ = NONE;
    const std::size_t slot = existing_slot(entry->second.framed_size);
    const std::size_t erased = buckets_[slot].erase(entry->first);
    check_invariant(erased == 1, "a queued entry is indexed");
    refresh(slot);
  }

  // After `entry` was re-inserted under a new key; `old_key` is the key it
  // was indexed under. Reuses the index's node: telling an entry allocates
  // nothing.
  void rekey(const BroadcastKey& old_key, Iter entry) {
    const std::size_t slot = existing_slot(entry->second.framed_size);
    Bucket& bucket = buckets_[slot];
    // The entries of one packet are told in key order, and those of one
    // size then usually land side by side: the node re-keyed last is the
    // likely neighbour, which spares a search from the root.
    const bool neighbour = last_rekeyed_slot_ == slot && last_rekeyed_->first != old_key;
    auto node = bucket.extract(old_key);
    check_invariant(!node.empty(), "a queued entry is indexed");
    const auto hint = neighbour ? std::next(last_rekeyed_) : bucket.end();
    node.key() = entry->first;
    node.mapped() = entry;
    last_rekeyed_ = bucket.insert(hint, std::move(node));
    last_rekeyed_slot_ = static_cast<std::uint32_t>(slot);
    refresh(slot);
  }

  // Appends to `taken`, in key order, the entries that a first-fit walk over
  // the map takes with `free` bytes: before each entry it stops when fewer
  // than `smallest` bytes are free, passes over an entry larger than the free
  // room and otherwise takes it. Returns the bytes left free. Leaves the
  // index as it was; `taken` only grows within its capacity once warm.
  std::size_t take_first_fit(std::size_t free, std::size_t smallest, std::vector<Iter>& taken) {
    const std::size_t first_taken = taken.size();
    while (free >= smallest) {
      const auto fitting = std::upper_bound(sizes_.begin(), sizes_.end(), free) - sizes_.begin();
      const std::uint32_t slot = least_front(static_cast<std::size_t>(fitting));
      if (slot == NONE) break;
      taken.push_back(fronts_[slot]->second);
      free -= sizes_[slot];
      // Hidden for the rest of this walk: the next entry of the same size
      // now competes. Taken entries of one size are always a prefix of its
      // bucket (a size once passed over is never taken again), so moving
      // the front on by one is exact.
      ++fronts_[slot];
      refresh_leaf(slot);
    }
    for (std::size_t i = first_taken; i < taken.size(); ++i) refresh(existing_slot(taken[i]->second.framed_size));
    return free;
  }

  std::size_t size() const {
    std::size_t total = 0;
    for (const auto& bucket : buckets_) total += bucket.size();
    return total;
  }

 private:
  using Bucket = std::map<BroadcastKey, Iter>;
  static constexpr std::uint32_t NONE = UINT32_MAX;

  std::size_t existing_slot(std::size_t size) const {
    const auto at = std::lower_bound(sizes_.begin(), sizes_.end(), size);
    check_invariant(at != sizes_.end() && *at == size, "a queued size is indexed");
    return static_cast<std::size_t>(at - sizes_.begin());
  }

  std::size_t slot_for(std::size_t size) {
    const auto at = std::lower_bound(sizes_.begin(), sizes_.end(), size);
    const auto slot = static_cast<std::size_t>(at - sizes_.begin());
    if (at != sizes_.end() && *at == size) return slot;
    check_invariant(sizes_.size() < NONE, "fewer distinct sizes than slot numbers");
    // Room for one more size first: a failed allocation then leaves the
    // index as it was, and nothing after it allocates. The buckets go last, as
    // growing them moves every bucket and with it the end of each.
    std::size_t leaves = 1;
    while (leaves < sizes_.size() + 1) leaves *= 2;
    reserve_one_more(sizes_);
    reserve_one_more(fronts_);
    reserve_one_more(front_keys_);
    tree_.reserve(2 * leaves);
    reserve_one_more(buckets_);
    last_rekeyed_slot_ = NONE;
    sizes_.insert(sizes_.begin() + static_cast<std::ptrdiff_t>(slot), size);
    buckets_.emplace(buckets_.begin() + static_cast<std::ptrdiff_t>(slot));
    rebuild();
    return slot;
  }

  template <class T>
  static void reserve_one_more(std::vector<T>& list) {
    if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(2 * list.size(), 8));
  }

  // The tree and every front anew, after a size was added.
  void rebuild() {
    leaves_ = 1;
    while (leaves_ < sizes_.size()) leaves_ *= 2;
    fronts_.resize(buckets_.size());
    front_keys_.resize(buckets_.size());
    tree_.assign(2 * leaves_, NONE);
    for (std::size_t slot = 0; slot < buckets_.size(); ++slot) {
      fronts_[slot] = buckets_[slot].begin();
      if (fronts_[slot] == buckets_[slot].end()) continue;
      front_keys_[slot] = fronts_[slot]->first;
      tree_[leaves_ + slot] = static_cast<std::uint32_t>(slot);
    }
    for (std::size_t node = leaves_; node-- > 1;) tree_[node] = least(tree_[2 * node], tree_[2 * node + 1]);
  }

  void refresh(std::size_t slot) {
    fronts_[slot] = buckets_[slot].begin();
    refresh_leaf(slot);
  }

  void refresh_leaf(std::size_t slot) {
    std::size_t node = leaves_ + slot;
    if (fronts_[slot] == buckets_[slot].end()) {
      tree_[node] = NONE;
    } else {
      front_keys_[slot] = fronts_[slot]->first;
      tree_[node] = static_cast<std::uint32_t>(slot);
    }
    for (node /= 2; node >= 1; node /= 2) tree_[node] = least(tree_[2 * node], tree_[2 * node + 1]);
  }

  std::uint32_t least(std::uint32_t a, std::uint32_t b) const {
    if (a == NONE) return b;
    if (b == NONE) return a;
    return front_keys_[b] < front_keys_[a] ? b : a;
  }

  // The slot among [0, end) whose front has the least key, or NONE.
  std::uint32_t least_front(std::size_t end) const {
    std::uint32_t best = NONE;
    for (std::size_t lo = leaves_, hi = leaves_ + end; lo < hi; lo /= 2, hi /= 2) {
      if (lo & 1) best = least(best, tree_[lo++]);
      if (hi & 1) best = least(best, tree_[--hi]);
    }
    return best;
  }

  std::vector<std::size_t> sizes_;  // ascending
  std::vector<Bucket> buckets_;     // parallel to `sizes_`
  // The first entry of each bucket not taken by the walk in progress; the
  // bucket's first entry between walks.
  std::vector<typename Bucket::iterator> fronts_;
  // The keys of the fronts that are not at their bucket's end, side by side
  // so that the tree compares them without following a pointer.
  std::vector<BroadcastKey> front_keys_;
  // Node i covers its two children; leaves_ + slot is the slot's leaf. Each
  // node names the slot with the least front key below it, or NONE.
  std::vector<std::uint32_t> tree_{NONE, NONE};
  std::size_t leaves_ = 1;
  // The node that `rekey` placed last, while no other change came between.
  typename Bucket::iterator last_rekeyed_;
  std::uint32_t last_rekeyed_slot_ = NONE;
};

// Counts one more transmission of a queued entry: it moves from {id, t} to
// {id, t + 1} in the queue's map and in its index, and the new position is
// returned. `told_before` is the new position of the entry counted just
// before in the same packet, if any: entries told together land side by
// side, so that is where this one goes.
template <class Entry>
typename std::map<BroadcastKey, Entry>::iterator count_entry_transmit(
    std::map<BroadcastKey, Entry>& entries, FirstFitIndex<Entry>& fit_index,
    typename std::map<BroadcastKey, Entry>::iterator entry,
    std::optional<typename std::map<BroadcastKey, Entry>::iterator> told_before) {
  const BroadcastKey old_key = entry->first;
  // An entry is pruned once told the limit times, and no limit exceeds the
  // largest u32, so the count cannot wrap.
  check_invariant(old_key.transmits < UINT32_MAX, "a queued entry is below every limit");
  auto node = entries.extract(entry);
  node.key().transmits += 1;
  const auto hint = told_before ? std::next(*told_before) : entries.end();
  const auto moved = entries.insert(hint, std::move(node));
  fit_index.rekey(old_key, moved);
  return moved;
}

}  // namespace quorvel::core
