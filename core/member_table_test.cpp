/*
 * Tests the member table's bookkeeping: how state changes move the live count, the new-name list
 * and the change time, how members are counted per address until reaped, and how lookups and the
 * wrapping comparisons decide. Two tests recompute every kept count from the members themselves.
 * One does so after each failed allocation inside a change, and also checks that nothing moved.
 * The other does so after each of twenty thousand random inserts, state changes and reaps. Each
 * test builds its own table, so none depends on another's state.
 */
#include "core/member_table.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/rng.h"
#include "proto/testing/heap_spy.h"

// GCC 12 inlines std::string's concatenation ("m" + std::to_string(n)) and
// then warns about an overlapping memcpy in <char_traits> that cannot happen;
// the false positive is silenced for this file alone.
#pragma GCC diagnostic ignored "-Wrestrict"

namespace quorvel::core {
namespace {

// Test addresses differ only in the last IPv4 byte and the port.
SocketAddress address_of(std::uint8_t host, std::uint16_t port = 7946) {
  return SocketAddress::v4({10, 0, 0, host}, port);
}

// Only name, address and epoch are set; insert_member sets the state and change time itself.
Member member(std::string name, SocketAddress address, std::uint64_t epoch = 0) {
  Member m;
  m.name = std::move(name);
  m.address = address;
  m.epoch = epoch;
  return m;
}

// Each case moves a fresh member to `from` (incarnation 1, time 20), then to `to` (incarnation 7,
// time 30), and checks only the second step's effects.
TEST(SetMemberState, MovesLiveCountNewNamesAndChangeTime) {
  struct Case {
    const char* name;
    MemberState from;
    MemberState to;
    std::int64_t live_delta;
    bool listed_as_new;
    bool changed;
  };
  // E.g. "dead comes back": Dead is not live and Alive is, so live_count rises by 1, "m" is listed
  // once and changed_at becomes 30.
  const Case cases[] = {
      {"suspect again", MemberState::Suspect, MemberState::Suspect, 0, false, false},
      {"suspect dies", MemberState::Suspect, MemberState::Dead, -1, false, true},
      {"alive suspected", MemberState::Alive, MemberState::Suspect, 0, false, true},
      {"alive leaves", MemberState::Alive, MemberState::Left, -1, false, true},
      {"dead comes back", MemberState::Dead, MemberState::Alive, +1, true, true},
      {"left comes back suspect", MemberState::Left, MemberState::Suspect, +1, true, true},
      {"dead to left", MemberState::Dead, MemberState::Left, 0, false, true},
  };
  for (const Case& c : cases) {
    MemberTable table;
    insert_member(table, member("m", address_of(1)), 10);
    // When `from` is Alive this is no state change, so changed_at stays at the insert time 10.
    set_member_state(table, "m", c.from, 1, 20);
    // Insertion and the first step may already have listed "m"; clearing leaves only the second
    // step's listing to count.
    table.new_names.clear();
    const std::uint64_t live_before = table.live_count;
    const std::uint64_t changed_before = table.members.at("m").changed_at;

    const Member& updated = set_member_state(table, "m", c.to, 7, 30);
    EXPECT_EQ(updated.state, c.to) << c.name;
    EXPECT_EQ(updated.incarnation, 7u) << c.name;
    // The difference is read as signed, so a drop shows as -1 rather than as 2^64 - 1.
    EXPECT_EQ(static_cast<std::int64_t>(table.live_count - live_before), c.live_delta) << c.name;
    EXPECT_EQ(table.new_names.size(), c.listed_as_new ? 1u : 0u) << c.name;
    // "suspect again" keeps changed_at at 20 even though its incarnation still becomes 7.
    EXPECT_EQ(updated.changed_at, c.changed ? 30u : changed_before) << c.name;
  }
}

// With new_names_bound left at SIZE_MAX no repeat is dropped, so each return is listed.
TEST(SetMemberState, AMemberThatComesBackTwiceIsListedTwice) {
  MemberTable table;
  insert_member(table, member("m", address_of(1)), 0);
  table.new_names.clear();
  for (int round = 0; round < 2; ++round) {
    set_member_state(table, "m", MemberState::Dead, 1, 1);
    set_member_state(table, "m", MemberState::Alive, 2, 2);
  }
  EXPECT_EQ(table.new_names, (std::vector<std::string>{"m", "m"}));
}

TEST(SetMemberStateDeathTest, AMissingMemberIsABug) {
  MemberTable table;
  // The death message is the check_invariant text from set_member_state.
  EXPECT_DEATH(set_member_state(table, "ghost", MemberState::Dead, 0, 0), "member was looked up");
}

TEST(AddressCounts, CountMembersPerAddressUntilReaped) {
  MemberTable table;
  insert_member(table, member("a", address_of(1)), 0);
  insert_member(table, member("b", address_of(1)), 0);
  insert_member(table, member("c", address_of(1, 7947)), 0);
  EXPECT_EQ(table.address_counts.at(address_of(1)), 2u);
  EXPECT_EQ(table.address_counts.at(address_of(1, 7947)), 1u);

  set_member_state(table, "a", MemberState::Dead, 0, 5);
  set_member_state(table, "b", MemberState::Left, 0, 5);
  reap_member(table, "a");
  EXPECT_EQ(table.address_counts.at(address_of(1)), 1u);
  reap_member(table, "b");
  EXPECT_FALSE(table.address_counts.contains(address_of(1)));
  // Only "c" is still live; the reaped members were already out of the live count before reaping.
  EXPECT_EQ(table.live_count, 1u);

  // Releasing an address nobody carries neither inserts nor underflows an entry.
  address_count_release(table.address_counts, address_of(99));  // no entry: left alone
  EXPECT_EQ(table.address_counts.size(), 1u);
}

TEST(AddressLess, OrdersWholeAddresses) {
  const AddressLess less;
  const auto v6 = SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8}, 7946);
  EXPECT_TRUE(less(address_of(1, 1), address_of(1, 2)));
  EXPECT_TRUE(less(address_of(1, 9), address_of(2, 1)));
  // AddressLess compares family before octets, so the v4 address sorts before the v6 one whatever
  // its bytes.
  EXPECT_TRUE(less(address_of(200), v6));
  EXPECT_FALSE(less(address_of(1), address_of(1)));
}

// All five members share octets and port; flow information and scope id alone yield four distinct
// keys, with "scoped" counted twice.
TEST(AddressCounts, FlowInformationAndScopeIdTellAddressesApart) {
  const std::array<std::uint8_t, 16> link_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const SocketAddress plain = SocketAddress::v6(link_local, 7946);
  const SocketAddress scoped = SocketAddress::v6(link_local, 7946, 0, 2);
  const SocketAddress other_scope = SocketAddress::v6(link_local, 7946, 0, 3);
  const SocketAddress flowing = SocketAddress::v6(link_local, 7946, 5, 0);
  MemberTable table;
  insert_member(table, member("plain", plain), 0);
  insert_member(table, member("scoped", scoped), 0);
  insert_member(table, member("other-scope", other_scope), 0);
  insert_member(table, member("flowing", flowing), 0);
  insert_member(table, member("scoped-too", scoped), 0);

  EXPECT_EQ(table.address_counts.size(), 4u);
  EXPECT_EQ(table.address_counts.at(plain), 1u);
  EXPECT_EQ(table.address_counts.at(scoped), 2u);
  EXPECT_EQ(table.address_counts.at(other_scope), 1u);
  EXPECT_EQ(table.address_counts.at(flowing), 1u);
  // Flow 5 with scope 2 is a fifth address that no member carries.
  EXPECT_FALSE(table.address_counts.contains(SocketAddress::v6(link_local, 7946, 5, 2)));

  set_member_state(table, "scoped", MemberState::Dead, 0, 1);
  reap_member(table, "scoped");
  // The count for `scoped` drops from 2 to 1 and the other keys keep theirs.
  EXPECT_EQ(table.address_counts.at(scoped), 1u) << "reaping releases only its own scope";
  EXPECT_EQ(table.address_counts.at(plain), 1u);
}

// "known" is made Dead: find_member ignores the state, so only name and epoch decide.
TEST(FindMember, EpochZeroMatchesAnyLife) {
  MemberTable table;
  insert_member(table, member("known", address_of(1), 1'700'000'000'000), 0);
  insert_member(table, member("unknown-epoch", address_of(2), 0), 0);
  set_member_state(table, "known", MemberState::Dead, 0, 1);
  struct Case {
    const char* name;
    std::string_view member;
    std::uint64_t epoch;
    bool found;
  };
  const Case cases[] = {
      {"any life of a known epoch", "known", 0, true},
      {"the same epoch", "known", 1'700'000'000'000, true},
      {"another epoch", "known", 1'700'000'000'001, false},
      {"member with no epoch yet, asked with one", "unknown-epoch", 42, true},
      {"unknown name", "nobody", 0, false},
  };
  for (const Case& c : cases) {
    const auto view = find_member(table.members, c.member, c.epoch);
    EXPECT_EQ(view.has_value(), c.found) << c.name;
  }
  EXPECT_EQ(find_member(table.members, "known", 0)->state, MemberState::Dead);
}

// E.g. 0 - 4294967295 wraps to 1, so 0 is newer; 0x80000001 - 0 reads as negative, so it is not.
TEST(Comparisons, WrapAsSignedDifferences) {
  EXPECT_TRUE(incarnation_newer(5, 4));
  EXPECT_FALSE(incarnation_newer(5, 5));
  EXPECT_TRUE(incarnation_not_older(5, 5));
  EXPECT_TRUE(incarnation_newer(0, 4294967295u));
  EXPECT_FALSE(incarnation_newer(0x80000001u, 0));  // more than 2^31 ahead counts as older
  EXPECT_FALSE(incarnation_not_older(4, 5));

  EXPECT_TRUE(epochs_compatible(0, 1'700'000'000'000));
  EXPECT_TRUE(epochs_compatible(1'700'000'000'000, 0));
  EXPECT_TRUE(epochs_compatible(7, 7));
  EXPECT_FALSE(epochs_compatible(7, 8));
  EXPECT_TRUE(epoch_newer(1'700'000'000'001, 1'700'000'000'000));
  EXPECT_FALSE(epoch_newer(1'700'000'000'000, 1'700'000'000'001));
  // 0 - UINT64_MAX wraps to 1, so 0 counts as the later epoch.
  EXPECT_TRUE(epoch_newer(0, UINT64_MAX));
}

// Recomputes what the table keeps incrementally.
void expect_invariants(const MemberTable& table, int step) {
  std::uint64_t live = 0;
  std::map<SocketAddress, std::uint64_t, AddressLess> counts;
  // Each key must equal the stored name, since lookups go by key and views report the name.
  for (const auto& [name, m] : table.members) {
    ASSERT_EQ(name, m.name) << "step " << step;
    if (proto::is_live(m.state)) ++live;
    ++counts[m.address];
  }
  ASSERT_EQ(table.live_count, live) << "step " << step;
  // Map equality also fails on any zero-count entry left in address_counts, so a release must
  // erase at zero.
  ASSERT_EQ(table.address_counts, counts) << "step " << step;
}

// Everything the table keeps, member by member.
using TableView = std::tuple<std::vector<std::tuple<std::string, MemberState, std::uint32_t>>, AddressCounts,
                             std::uint64_t, std::vector<std::string>>;

// Everything a failed change could disturb, compared as a whole before and after.
TableView view_of(const MemberTable& table) {
  std::vector<std::tuple<std::string, MemberState, std::uint32_t>> members;
  for (const auto& [name, m] : table.members) members.emplace_back(name, m.state, m.incarnation);
  return {members, table.address_counts, table.live_count, table.new_names};
}

// The three changes allocate, and each failure must leave the table exactly as `before`.
TEST(MemberTable, AFailedAllocationLeavesTheTableAsItWas) {
  struct Case {
    const char* name;
    std::function<void(MemberTable&)> change;
  };
  const Case cases[] = {
      {"insertion at a new address", [](MemberTable& t) { insert_member(t, member("new", address_of(9)), 50); }},
      {"insertion at a known address", [](MemberTable& t) { insert_member(t, member("new", address_of(1)), 50); }},
      {"a dead member comes back",
       [](MemberTable& t) { set_member_state(t, "gone", MemberState::Alive, 4, 50); }},
  };
  for (const Case& c : cases) {
    std::size_t failures = 0;
    for (std::size_t n = 1;; ++n) {
      MemberTable table;
      insert_member(table, member("alive", address_of(1)), 10);
      insert_member(table, member("gone", address_of(2)), 10);
      // "gone" is Dead at incarnation 3, so the third case revives it and lists its name anew.
      set_member_state(table, "gone", MemberState::Dead, 3, 20);
      table.new_names.shrink_to_fit();  // the next name needs a larger list
      const TableView before = view_of(table);
      // Each n reported as failing must leave the table unchanged; the first n reported as running
      // through ends the loop, and that completed change is checked against recomputed invariants.
      if (!proto::testing::fails_at_allocation(n, [&] { c.change(table); })) {
        expect_invariants(table, static_cast<int>(n));
        break;
      }
      ++failures;
      EXPECT_EQ(view_of(table), before) << c.name << ", allocation " << n;
    }
    // At least one failure must have been injected, or the case proved nothing.
    EXPECT_GT(failures, 0u) << c.name << " allocates";
  }
}

// GCC 12 inlines the string concatenations in this test down to a memcpy
// and reports a -Wrestrict overlap on a path that never runs: a false
// positive of that compiler, silenced for this test alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// Sixty-four names on eight hosts keep collisions frequent: names are reinserted, revived and
// reaped many times, and several members share an address.
TEST(MemberTable, InvariantsHoldUnderRandomOperations) {
  Xoshiro256StarStar rng = seed_rng(2024);
  MemberTable table;
  std::map<std::string, int> became_live;  // times each name entered or came back
  for (int step = 0; step < 20'000; ++step) {
    const std::string name = "m" + std::to_string(uniform_below(rng, 64));
    const auto found = table.members.find(name);
    const auto state = static_cast<MemberState>(uniform_below(rng, 4));
    if (found == table.members.end()) {
      insert_member(table, member(name, address_of(static_cast<std::uint8_t>(uniform_below(rng, 8)))), step);
      ++became_live[name];
    } else if (!proto::is_live(found->second.state) && uniform_below(rng, 4) == 0) {
      reap_member(table, name);
    } else {
      // Read before the call, since set_member_state changes the state being tested.
      const bool back = !proto::is_live(found->second.state) && proto::is_live(state);
      set_member_state(table, name, state, static_cast<std::uint32_t>(step), step);
      if (back) ++became_live[name];
    }
    expect_invariants(table, step);
    // About one step in 500 plays a probe start. With no bound set no repeat is dropped, so each
    // name must be listed exactly as often as it became live.
    if (uniform_below(rng, 500) == 0) {
      // A probe start takes the new names; count what was listed first.
      std::map<std::string, int> listed;
      for (const auto& n : table.new_names) ++listed[n];
      ASSERT_EQ(listed, became_live) << "step " << step;
      table.new_names.clear();
      became_live.clear();
    }
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace quorvel::core
