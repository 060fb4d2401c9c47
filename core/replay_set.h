// The set of recorded nonces of the replay window: a nonce is 8 bytes of the
// sender's packet clock (u64 big-endian, the stamp) and 16 random bytes.
//
// It answers the three questions the window asks: is this nonce known, which
// is the smallest (bytewise, so first by stamp), and drop every nonce stamped
// below a mark. It holds at most `bound() + 1` nonces at any moment: the
// window evicts as soon as an insertion passes the bound.
//
// Layout: nonces live in a node arena; a linear-probing index (keyed SipHash,
// so a peer cannot choose nonces that pile up in one probe run) finds them,
// and an ordered map of stamp buckets chains the nodes of each stamp, so
// dropping by stamp is a walk from the front. Arena slots and bucket map
// nodes are recycled, so once the set has been full it allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "proto/aead.h"
#include "proto/wire_layout.h"

namespace quorvel::core {

using proto::Nonce;

inline constexpr std::size_t REPLAY_SET_CAP = 131072;
inline constexpr std::size_t REPLAY_HASH_KEY_LEN = 16;

using proto::nonce_stamp;

// The index's hash key. It is derived from the nonce stream's key, and whoever
// learns it can aim nonces at one probe run, so it is wiped when destroyed
// and when moved from, and never copied.
class ReplayHashKey {
 public:
  explicit ReplayHashKey(const std::array<std::uint8_t, REPLAY_HASH_KEY_LEN>& bytes) : bytes_(bytes) {}
  ReplayHashKey(ReplayHashKey&& other) noexcept;
  ReplayHashKey& operator=(ReplayHashKey&& other) noexcept;
  ReplayHashKey(const ReplayHashKey&) = delete;
  ReplayHashKey& operator=(const ReplayHashKey&) = delete;
  ~ReplayHashKey();

  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  void wipe();

  std::array<std::uint8_t, REPLAY_HASH_KEY_LEN> bytes_;
};

class ReplaySet {
 public:
  // `bound` is REPLAY_SET_CAP in every core; benchmarks compare sizes.
  explicit ReplaySet(const std::array<std::uint8_t, REPLAY_HASH_KEY_LEN>& hash_key,
                     std::size_t bound = REPLAY_SET_CAP);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t bound() const { return bound_; }

  bool contains(const Nonce& nonce) const;
  // False, and nothing changes, when the nonce is in the set already.
  bool insert(const Nonce& nonce);
  std::optional<std::uint64_t> smallest_stamp() const;
  // Removes the bytewise-smallest nonce and returns its stamp; the set must
  // not be empty.
  std::uint64_t remove_smallest();
  // Removes every nonce stamped below `mark`.
  void drop_below(std::uint64_t mark);

 private:
  static constexpr std::uint32_t NIL = 0xFFFFFFFF;

  struct Node {
    Nonce nonce{};
    std::uint64_t hash = 0;
    std::uint32_t next = NIL;  // next node of the same stamp, or of the free list
  };
  struct Slot {
    std::uint32_t node_plus1 = 0;  // 0: empty
    std::uint32_t hash_low = 0;
  };
  struct Bucket {
    std::uint32_t head = NIL;
    std::uint32_t count = 0;
  };
  using Buckets = std::map<std::uint64_t, Bucket>;

  std::uint64_t hash_of(const Nonce& nonce) const;
  bool find(const Nonce& nonce, std::uint64_t hash) const;
  std::uint32_t take_node();
  void free_node(std::uint32_t node);
  void index_insert(std::uint32_t node);
  void index_erase(std::uint32_t node);
  void grow_index();
  Buckets::iterator bucket_for(std::uint64_t stamp);
  void release_bucket(Buckets::iterator bucket);

  ReplayHashKey hash_key_;
  std::size_t bound_;
  std::size_t count_ = 0;
  std::vector<Node> nodes_;
  std::uint32_t free_head_ = NIL;
  std::vector<Slot> slots_;
  Buckets buckets_;
  std::vector<Buckets::node_type> spare_buckets_;
};

}  // namespace quorvel::core
