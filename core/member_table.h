// The member table: one `Member` per known name other than our own, whatever
// its state, until a dead or departed member is reaped. Owned by the `Core`.
//
// Invariants kept by every operation here:
// - `live_count` is the number of members whose state is Alive or Suspect;
// - `address_counts` holds an address exactly when some member carries it,
//   with the number of such members (the plaintext send gate reads it);
// - the local node's name is never a key of `members`.
// `probe_order` and `new_names` may name members that have since died, left
// or been reaped; the probe target selection skips those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/bytes.h"
#include "proto/member_state.h"
#include "proto/socket_address.h"

namespace quorvel::core {

using proto::MemberState;
using proto::SocketAddress;

struct Member {
  std::string name;
  proto::ByteBuffer meta;
  SocketAddress address;
  std::uint64_t epoch = 0;  // 0: not known yet
  std::uint32_t incarnation = 0;
  MemberState state = MemberState::Alive;
  std::uint64_t changed_at = 0;  // core ns of the last state change
  std::uint8_t version_min = 1;
  std::uint8_t version_max = 1;
};

// A member as notices and the published list carry it.
struct MemberView {
  std::string name;
  proto::ByteBuffer meta;
  SocketAddress address;
  std::uint64_t epoch = 0;
  std::uint32_t incarnation = 0;
  MemberState state = MemberState::Alive;

  bool operator==(const MemberView&) const = default;
};

// Whole-address order: family, octets, port, flow information, scope id.
struct AddressLess {
  bool operator()(const SocketAddress& a, const SocketAddress& b) const;
};

using MemberMap = std::map<std::string, Member, std::less<>>;
using AddressCounts = std::map<SocketAddress, std::uint64_t, AddressLess>;

struct MemberTable {
  std::vector<std::string> probe_order;
  // Names that came to life since the last probe start. A member that flaps
  // between Dead and Alive is appended on every return, at the pace of its
  // packets; once the list reaches `new_names_bound` the repeats are
  // dropped (a repeat is skipped when the names are placed anyway), so it
  // never holds more than the table's distinct names.
  std::vector<std::string> new_names;
  std::size_t new_names_bound = SIZE_MAX;  // the core sets `max_members`
  MemberMap members;  // names ordered bytewise
  AddressCounts address_counts;
  std::uint64_t live_count = 0;
  std::size_t probe_cursor = 0;
};

// The member must exist; a missing name aborts.
Member& set_member_state(MemberTable& table, std::string_view name, MemberState state, std::uint32_t incarnation,
                         std::uint64_t now);

// Epoch 0 on either side matches any life; the state is not examined.
std::optional<MemberView> find_member(const MemberMap& members, std::string_view name, std::uint64_t epoch);

MemberView clone_member(const Member& member);

void address_count_release(AddressCounts& address_counts, const SocketAddress& address);

// A new member, Alive since `now`, queued for placement in the probe order.
// The name must be unknown.
Member& insert_member(MemberTable& table, Member member, std::uint64_t now);

// Removes a reaped member, which must be Dead or Left.
void reap_member(MemberTable& table, std::string_view name);

// Incarnations and epochs wrap: the difference read as a signed number
// decides, so a value more than half the range ahead counts as older.
constexpr bool incarnation_newer(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }
constexpr bool incarnation_not_older(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) >= 0;
}

// 0 stands for an epoch not learned yet.
constexpr bool epochs_compatible(std::uint64_t a, std::uint64_t b) { return a == 0 || b == 0 || a == b; }
// For two incompatible epochs: whether a names the later life.
constexpr bool epoch_newer(std::uint64_t a, std::uint64_t b) { return static_cast<std::int64_t>(a - b) > 0; }

}  // namespace quorvel::core
