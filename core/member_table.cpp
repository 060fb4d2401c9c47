#include "core/member_table.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "core/invariant.h"

namespace quorvel::core {

namespace {

// A name listed twice is placed once: the second finds the first ahead of
// the cursor and is dropped. Dropping repeats here keeps the list bounded
// and leaves the placement, and its random draws, exactly as they were. The
// list is rebuilt aside and swapped in, so a failed allocation leaves it
// whole (merely longer for a while).
void drop_repeated_new_names(MemberTable& table) {
  if (table.new_names.size() < table.new_names_bound) return;
  std::unordered_set<std::string_view> seen;
  seen.reserve(table.new_names.size());
  std::vector<std::string> kept;
  kept.reserve(table.new_names.size());
  for (const std::string& listed : table.new_names) {
    if (seen.insert(listed).second) kept.push_back(listed);
  }
  table.new_names.swap(kept);
}

}  // namespace

bool AddressLess::operator()(const SocketAddress& a, const SocketAddress& b) const {
  return std::tie(a.family, a.octets, a.port, a.flowinfo, a.scope_id) <
         std::tie(b.family, b.octets, b.port, b.flowinfo, b.scope_id);
}

Member& set_member_state(MemberTable& table, std::string_view name, MemberState state, std::uint32_t incarnation,
                         std::uint64_t now) {
  const auto found = table.members.find(name);
  check_invariant(found != table.members.end(), "member was looked up");
  Member& member = found->second;
  const MemberState old = member.state;
  if (!proto::is_live(old) && proto::is_live(state)) {
    // The allocating step first: if it fails, nothing has changed.
    table.new_names.push_back(member.name);
    table.live_count += 1;
    drop_repeated_new_names(table);
  } else if (proto::is_live(old) && !proto::is_live(state)) {
    table.live_count -= 1;
  }
  if (state != old) member.changed_at = now;
  member.state = state;
  member.incarnation = incarnation;
  return member;
}

std::optional<MemberView> find_member(const MemberMap& members, std::string_view name, std::uint64_t epoch) {
  const auto found = members.find(name);
  if (found == members.end()) return std::nullopt;
  if (!epochs_compatible(epoch, found->second.epoch)) return std::nullopt;
  return clone_member(found->second);
}

MemberView clone_member(const Member& member) {
  return MemberView{
      .name = member.name,
      .meta = member.meta,
      .address = member.address,
      .epoch = member.epoch,
      .incarnation = member.incarnation,
      .state = member.state,
  };
}

void address_count_release(AddressCounts& address_counts, const SocketAddress& address) {
  const auto found = address_counts.find(address);
  if (found == address_counts.end()) return;
  if (--found->second == 0) address_counts.erase(found);
}

Member& insert_member(MemberTable& table, Member member, std::uint64_t now) {
  member.state = MemberState::Alive;
  member.changed_at = now;
  // Every allocation comes before the first change that cannot be undone,
  // so a failed one leaves the table as it was.
  std::string listed_name = member.name;
  if (table.new_names.size() == table.new_names.capacity()) {
    table.new_names.reserve(std::max<std::size_t>(2 * table.new_names.size(), 8));
  }
  const auto [counted, new_address] = table.address_counts.try_emplace(member.address, 0);
  MemberMap::iterator at;
  try {
    std::string name = member.name;
    bool inserted = false;
    std::tie(at, inserted) = table.members.try_emplace(std::move(name), std::move(member));
    check_invariant(inserted, "an inserted member is new to the table");
  } catch (...) {
    if (new_address) table.address_counts.erase(counted);
    throw;
  }
  counted->second += 1;
  table.new_names.push_back(std::move(listed_name));
  table.live_count += 1;
  drop_repeated_new_names(table);
  return at->second;
}

void reap_member(MemberTable& table, std::string_view name) {
  const auto found = table.members.find(name);
  check_invariant(found != table.members.end(), "member was looked up");
  check_invariant(!proto::is_live(found->second.state), "only dead or departed members are reaped");
  address_count_release(table.address_counts, found->second.address);
  table.members.erase(found);
}

}  // namespace quorvel::core
