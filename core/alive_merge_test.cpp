/*
 * Tests merge_alive and refute with table-driven cases. Each case builds a fresh Core from
 * testing::test_core, clears its outputs, makes one call, then checks the notices, stats, table
 * entry, epoch and incarnation it leaves, along with any queued Alive gossip. The smaller tests
 * check the exact MemberView that each notice carries, the table bound and per-packet budget for
 * unknown names, and the scoped link-local address. No case shares state with another.
 */
#include "core/alive_merge.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/suspicion.h"
#include "core/testing/core_testing.h"
#include "core/testing/notice_testing.h"

namespace quorvel::core {
namespace {

using testing::clear_outputs;
using testing::notice_kinds;
using testing::queued;
using Events = std::vector<std::string>;

// add_peer records the peer at SETUP and the merge runs at NOW, so a changed_at of NOW shows that
// the merge stamped a state change, while SETUP shows it left changed_at alone.
constexpr std::uint64_t SETUP = 1'000;
constexpr std::uint64_t NOW = 9'000'000'000;
constexpr std::uint64_t OUR_EPOCH = 1'700'000'000'000;  // the test identity's
constexpr std::uint64_t PEER_EPOCH = 1'700'000'500'000;
const proto::ByteBuffer OLD_META{0xAA};
const proto::ByteBuffer NEW_META{0xBB, 0xCC};

// Host 2 is the known peer's address, and host 3 poses as another node claiming the same name.
// AboutUs uses host 1, which must equal the test core's own address, since its cases without
// other_address expect no conflict.
SocketAddress peer_address(std::uint8_t host = 2) { return SocketAddress::v4({10, 0, 0, host}, 7946); }

// Both version bounds are 1, so records differ only in the fields a case varies; a test that needs
// other bounds overwrites them afterwards, as the unknown-member test does with version_max 3.
proto::MemberRecord record(std::string_view name, SocketAddress address, std::uint64_t epoch,
                           std::uint32_t incarnation, const proto::ByteBuffer& meta) {
  return proto::MemberRecord{
      .incarnation = incarnation,
      .name = name,
      .address = address,
      .meta = meta,
      .version_min = 1,
      .version_max = 1,
      .epoch = epoch,
  };
}

// A known member "peer" at incarnation 5 with OLD_META; a Suspect one also
// has a suspicion running.
void add_peer(Core& core, MemberState state, std::uint64_t epoch) {
  Member peer;
  peer.name = "peer";
  peer.meta = OLD_META;
  peer.address = peer_address();
  peer.epoch = epoch;
  peer.incarnation = 5;
  insert_member(core.table, std::move(peer), SETUP);
  set_member_state(core.table, "peer", state, 5, SETUP);
  // A suspicion is started only for Suspect, so the later check that suspicion_map holds "peer"
  // exactly when the state after is Suspect shows whether an accepted merge erased it.
  if (state == MemberState::Suspect) {
    core.suspicion_map.insert_or_assign("peer", start_suspicion(core.core_config, 3, SETUP, "accuser"));
  }
  // Setup itself inserts a name and queues output; clearing both means the later checks on
  // new_names, notices and the membership queue count only what merge_alive did.
  core.table.new_names.clear();
  clear_outputs(core);
}

TEST(MergeAlive, KnownMember) {
  constexpr auto Alive = MemberState::Alive;
  constexpr auto Suspect = MemberState::Suspect;
  constexpr auto Dead = MemberState::Dead;
  constexpr auto Left = MemberState::Left;
  constexpr std::uint64_t P = PEER_EPOCH;
  constexpr std::uint64_t RESTARTED = PEER_EPOCH + 5;
  struct Case {
    const char* name;
    MemberState state;
    std::uint64_t known_epoch;
    std::uint64_t epoch;  // of the record
    std::uint32_t incarnation;
    bool other_address;
    bool new_meta;
    Events events;
    std::uint64_t name_conflicts;
    std::uint64_t restarts;
    MemberState state_after;
    std::uint64_t epoch_after;
    std::uint32_t incarnation_after;
    bool accepted;  // table updated from the record, suspicion gone, record gossiped on
    bool changed;   // `changed_at` moved to now
  };
  // Worked rows: 0x80000005 is exactly 2^31 past the held incarnation 5, and the row expects it to
  // read as older, so nothing changes. "restart of an alive member" accepts incarnation 0 because
  // the epoch moved from P to P+5, and it reports Left then Joined. An epoch-less record at
  // incarnation 6 keeps the held epoch P, because only a nonzero record epoch replaces it.
  const Case cases[] = {
      {"alive, newer incarnation", Alive, P, P, 6, false, false, {}, 0, 0, Alive, P, 6, true, false},
      {"alive, newer incarnation, new meta", Alive, P, P, 6, false, true, {"Updated"}, 0, 0, Alive, P, 6, true, false},
      {"alive, newer incarnation without epoch", Alive, P, 0, 6, false, true, {"Updated"}, 0, 0, Alive, P, 6, true,
       false},
      {"epoch unknown, newer incarnation brings it", Alive, 0, P, 6, false, false, {}, 0, 0, Alive, P, 6, true, false},
      {"suspect, newer incarnation, new meta", Suspect, P, P, 6, false, true, {"Recovered", "Updated"}, 0, 0, Alive, P,
       6, true, true},
      {"suspect, newer incarnation", Suspect, P, P, 6, false, false, {"Recovered"}, 0, 0, Alive, P, 6, true, true},
      {"dead, newer incarnation, new meta", Dead, P, P, 6, false, true, {"Joined"}, 0, 0, Alive, P, 6, true, true},
      {"left, newer incarnation", Left, P, P, 6, false, false, {"Joined"}, 0, 0, Alive, P, 6, true, true},
      {"more than 2^31 ahead reads as older", Alive, P, P, 0x80000005, false, false, {}, 0, 0, Alive, P, 5, false,
       false},
      {"alive, same incarnation", Alive, P, P, 5, false, true, {}, 0, 0, Alive, P, 5, false, false},
      {"alive, older incarnation", Alive, P, P, 4, false, true, {}, 0, 0, Alive, P, 5, false, false},
      {"suspect, same incarnation", Suspect, P, P, 5, false, false, {}, 0, 0, Suspect, P, 5, false, false},
      {"dead, same incarnation", Dead, P, P, 5, false, false, {}, 0, 0, Dead, P, 5, false, false},
      {"newer incarnation from another address", Alive, P, P, 6, true, true, {"NameConflict"}, 1, 0, Alive, P, 5,
       false, false},
      {"restart of an alive member", Alive, P, RESTARTED, 0, false, true, {"Left", "Joined"}, 0, 1, Alive, RESTARTED,
       0, true, true},
      {"restart of a suspect member", Suspect, P, RESTARTED, 3, false, false, {"Left", "Joined"}, 0, 1, Alive,
       RESTARTED, 3, true, true},
      {"restart of a dead member", Dead, P, RESTARTED, 9, false, true, {"Joined"}, 0, 1, Alive, RESTARTED, 9, true,
       true},
      {"restart of a departed member", Left, P, RESTARTED, 9, false, false, {"Joined"}, 0, 1, Alive, RESTARTED, 9,
       true, true},
      {"restart from another address", Alive, P, RESTARTED, 9, true, true, {"NameConflict"}, 1, 0, Alive, P, 5, false,
       false},
      {"older epoch", Alive, P, P - 1, 9, false, true, {}, 0, 0, Alive, P, 5, false, false},
      {"older epoch of a dead member", Dead, P, P - 1, 9, false, true, {}, 0, 0, Dead, P, 5, false, false},
      {"epoch learned", Alive, 0, P, 5, false, false, {}, 0, 0, Alive, P, 5, false, false},
      {"epoch learned while suspect", Suspect, 0, P, 5, false, false, {}, 0, 0, Suspect, P, 5, false, false},
      {"epoch not learned by a dead member", Dead, 0, P, 5, false, false, {}, 0, 0, Dead, 0, 5, false, false},
      {"epoch not learned from an older incarnation", Alive, 0, P, 4, false, false, {}, 0, 0, Alive, 0, 5, false,
       false},
      {"epoch not learned from another address", Alive, 0, P, 5, true, false, {}, 0, 0, Alive, 0, 5, false, false},
  };
  // Each case builds its own Core, so counters such as name_conflicts and restarts start at zero
  // and compare directly with the row's totals.
  for (const Case& c : cases) {
    Core core = testing::test_core();
    add_peer(core, c.state, c.known_epoch);
    const proto::ByteBuffer& meta = c.new_meta ? NEW_META : OLD_META;
    const auto address = peer_address(c.other_address ? 3 : 2);
    // A budget of 1 that must still be 1 afterwards shows that merging a known name never spends
    // budget; only unknown names do.
    std::size_t budget = 1;

    merge_alive(core, NOW, record("peer", address, c.epoch, c.incarnation, meta), budget);

    EXPECT_EQ(notice_kinds(core), c.events) << c.name;
    EXPECT_EQ(core.stats.name_conflicts, c.name_conflicts) << c.name;
    EXPECT_EQ(core.stats.restarts, c.restarts) << c.name;
    // A record about a known name never makes us refute or refuse a member, whatever it says.
    EXPECT_EQ(core.stats.refutations + core.stats.members_refused, 0u) << c.name;
    EXPECT_EQ(budget, 1u) << c.name;
    const Member& peer = core.table.members.at("peer");
    EXPECT_EQ(peer.state, c.state_after) << c.name;
    EXPECT_EQ(peer.epoch, c.epoch_after) << c.name;
    EXPECT_EQ(peer.incarnation, c.incarnation_after) << c.name;
    // The held address stays peer_address() in every row, including rows whose record came from
    // host 3: a conflict leaves the table as it was.
    EXPECT_EQ(peer.address, peer_address()) << c.name;
    EXPECT_EQ(peer.meta, c.accepted ? meta : OLD_META) << c.name;
    EXPECT_EQ(peer.changed_at, c.changed ? NOW : SETUP) << c.name;
    EXPECT_EQ(core.table.live_count, proto::is_live(c.state_after) ? 1u : 0u) << c.name;
    // A name enters new_names only when an accepted record brings a Dead or Left member back to
    // life. A Suspect or Alive member taking a newer incarnation was already live and adds none.
    EXPECT_EQ(core.table.new_names.size(), c.accepted && !proto::is_live(c.state) ? 1u : 0u) << c.name;
    EXPECT_EQ(core.suspicion_map.contains("peer"), c.state_after == MemberState::Suspect) << c.name;

    // Accepted records are gossiped on as received, so an epoch-less record is relayed with epoch
    // 0 even though the table kept P.
    const auto* gossiped = queued<MembershipUpdate::Alive>(core, "peer");
    ASSERT_EQ(gossiped != nullptr, c.accepted) << c.name;
    if (gossiped) {
      EXPECT_EQ(gossiped->incarnation, c.incarnation) << c.name;
      EXPECT_EQ(gossiped->epoch, c.epoch) << c.name;
      EXPECT_EQ(gossiped->meta, meta) << c.name;
    }
    // Exactly one entry when accepted and none otherwise: the epoch-learning rows change the table
    // but queue nothing.
    EXPECT_EQ(core.membership_queue.entries.size(), c.accepted ? 1u : 0u) << c.name;
  }
}

TEST(MergeAlive, RecoveryCarriesTheNewViewAndUpdateThePreviousMeta) {
  Core core = testing::test_core();
  add_peer(core, MemberState::Suspect, PEER_EPOCH);
  std::size_t budget = 1;
  // Incarnation 6 with new meta from a Suspect gives Recovered then Updated. Both carry the view
  // after the merge, and only Updated holds the meta from before.
  merge_alive(core, NOW, record("peer", peer_address(), PEER_EPOCH, 6, NEW_META), budget);

  const MemberView now_view{"peer", NEW_META, peer_address(), PEER_EPOCH, 6, MemberState::Alive};
  ASSERT_EQ(core.notice_queue.size(), 2u);
  EXPECT_EQ(std::get<Notice::MemberRecovered>(core.notice_queue[0].value).member, now_view);
  const auto& updated = std::get<Notice::MemberUpdated>(core.notice_queue[1].value);
  EXPECT_EQ(updated.member, now_view);
  EXPECT_EQ(updated.previous_meta, OLD_META);
}

TEST(MergeAlive, RestartReportsTheOldLifeLeftThenTheNewOneJoined) {
  Core core = testing::test_core();
  add_peer(core, MemberState::Alive, PEER_EPOCH);
  std::size_t budget = 1;
  // Epoch PEER_EPOCH+1 with incarnation 0 is a restart. The Left notice keeps the old life's meta
  // and incarnation 5 with its state forced to Left, and the Joined notice describes the new life.
  merge_alive(core, NOW, record("peer", peer_address(), PEER_EPOCH + 1, 0, NEW_META), budget);

  ASSERT_EQ(core.notice_queue.size(), 2u);
  EXPECT_EQ(std::get<Notice::MemberLeft>(core.notice_queue[0].value).member,
            (MemberView{"peer", OLD_META, peer_address(), PEER_EPOCH, 5, MemberState::Left}));
  EXPECT_EQ(std::get<Notice::MemberJoined>(core.notice_queue[1].value).member,
            (MemberView{"peer", NEW_META, peer_address(), PEER_EPOCH + 1, 0, MemberState::Alive}));
}

// Each conflict notice pairs the holder's view, unchanged, with the address that made the
// competing claim.
TEST(MergeAlive, NameConflictNamesTheHolderAndTheOtherAddress) {
  Core core = testing::test_core();
  add_peer(core, MemberState::Alive, PEER_EPOCH);
  std::size_t budget = 1;
  merge_alive(core, NOW, record("peer", peer_address(7), PEER_EPOCH, 6, NEW_META), budget);
  // "node-a" is our own name, so this record from host 8 takes the about-us path, and its notice
  // carries our local view.
  merge_alive(core, NOW, record("node-a", peer_address(8), OUR_EPOCH, 6, NEW_META), budget);

  ASSERT_EQ(core.notice_queue.size(), 2u);
  const auto& about_peer = std::get<Notice::NameConflict>(core.notice_queue[0].value);
  EXPECT_EQ(about_peer.member, (MemberView{"peer", OLD_META, peer_address(), PEER_EPOCH, 5, MemberState::Alive}));
  EXPECT_EQ(about_peer.other_address, peer_address(7));
  const auto& about_us = std::get<Notice::NameConflict>(core.notice_queue[1].value);
  EXPECT_EQ(about_us.member, clone_member(core.local));
  EXPECT_EQ(about_us.other_address, peer_address(8));
}

TEST(MergeAlive, AboutUs) {
  constexpr std::uint64_t O = OUR_EPOCH;
  struct Case {
    const char* name;
    std::uint64_t our_epoch;
    bool left;
    std::uint64_t epoch;  // of the record
    std::uint32_t incarnation;
    bool other_address;
    Events events;
    std::uint64_t name_conflicts;
    std::uint64_t refutations;
    std::uint64_t epoch_after;
    std::uint32_t incarnation_after;  // ours is 5 before
  };
  // Worked rows: a newer incarnation 6 against our 5 makes ours 7, one past the record. A newer
  // epoch O+10 makes ours O+11; incarnation 5 then becomes 6 because the record's 5 is not older,
  // while a record at 3 leaves ours at 5. From U64_MAX-10, a record at U64_MAX wraps one past to
  // 0, which is skipped, so our epoch becomes 1.
  const Case cases[] = {
      {"newer incarnation", O, false, O, 6, false, {}, 0, 1, O, 7},
      {"newer incarnation without epoch", O, false, 0, 6, false, {}, 0, 1, O, 7},
      {"our incarnation", O, false, O, 5, false, {}, 0, 0, O, 5},
      {"older incarnation", O, false, O, 4, false, {}, 0, 0, O, 5},
      {"another address", O, false, O, 100, true, {"NameConflict"}, 1, 0, O, 5},
      {"another address, newer epoch", O, false, O + 9, 100, true, {"NameConflict"}, 1, 0, O, 5},
      {"another address after our leave", O, true, O, 100, true, {"NameConflict"}, 1, 0, O, 5},
      {"newer epoch, our incarnation", O, false, O + 10, 5, false, {}, 0, 1, O + 11, 6},
      {"newer epoch, older incarnation", O, false, O + 10, 3, false, {}, 0, 1, O + 11, 5},
      {"newer epoch, newer incarnation", O, false, O + 10, 9, false, {}, 0, 1, O + 11, 10},
      {"newer epoch at the largest value", U64_MAX - 10, false, U64_MAX, 5, false, {}, 0, 1, 1, 6},
      {"older epoch", O, false, O - 1, 9, false, {}, 0, 0, O, 5},
      {"newer incarnation after our leave", O, true, O, 6, false, {}, 0, 0, O, 5},
      {"newer epoch after our leave", O, true, O + 10, 6, false, {}, 0, 0, O, 5},
  };
  for (const Case& c : cases) {
    Core core = testing::test_core();
    // Incarnation and epoch are set before outputs are cleared, so anything queued afterwards
    // comes only from the merge.
    core.local.incarnation = 5;
    core.local.epoch = c.our_epoch;
    if (c.left) core.local.state = MemberState::Left;
    clear_outputs(core);
    std::size_t budget = 1;

    merge_alive(core, NOW, record("node-a", peer_address(c.other_address ? 3 : 1), c.epoch, c.incarnation, NEW_META),
                budget);

    EXPECT_EQ(notice_kinds(core), c.events) << c.name;
    EXPECT_EQ(core.stats.name_conflicts, c.name_conflicts) << c.name;
    EXPECT_EQ(core.stats.refutations, c.refutations) << c.name;
    EXPECT_EQ(core.local.epoch, c.epoch_after) << c.name;
    EXPECT_EQ(core.local.incarnation, c.incarnation_after) << c.name;
    // Our meta stays the test identity's although every record carries NEW_META: a record about us
    // changes only our incarnation and epoch.
    EXPECT_EQ(core.local.meta, testing::test_identity().meta) << c.name;
    // core.identity.epoch is kept apart from core.local.epoch, and refutation moves only the
    // latter.
    EXPECT_EQ(core.identity.epoch, OUR_EPOCH) << c.name;  // the starting epoch stays
    // A record about us never becomes a table entry, not even on a conflict.
    EXPECT_TRUE(core.table.members.empty()) << c.name;
    const auto* told = queued<MembershipUpdate::Alive>(core, "node-a");
    ASSERT_EQ(told != nullptr, c.refutations == 1) << c.name;
    if (told) {
      EXPECT_EQ(told->epoch, c.epoch_after) << c.name;
      EXPECT_EQ(told->incarnation, c.incarnation_after) << c.name;
      // The refuting Alive is built from local state, so it advertises our own full address.
      EXPECT_EQ(told->address, core.local.address) << c.name;
    }
  }
}

// A node on a link-local address hears about itself without its scope,
// since the wire does not carry it: that is still its own address.
TEST(MergeAlive, AboutUsFromTheWireWithoutOurScope) {
  // The two arrays differ in their octets, so only records built from link_local can match our own
  // address.
  const std::array<std::uint8_t, 16> link_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::array<std::uint8_t, 16> other{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  struct Case {
    const char* name;
    SocketAddress record_address;
    std::uint64_t name_conflicts;
    std::uint64_t refutations;
  };
  const Case cases[] = {
      {"our octets and port, no scope", SocketAddress::v6(link_local, 7946), 0, 1},
      {"other octets", SocketAddress::v6(other, 7946), 1, 0},
      {"another port", SocketAddress::v6(link_local, 7947), 1, 0},
  };
  for (const Case& c : cases) {
    Core core = testing::test_core();
    // Our address takes a scope argument that no record below carries. The first case shows that
    // matching octets and port alone still counts as us, while either other difference is a
    // conflict.
    core.local.address = SocketAddress::v6(link_local, 7946, 0, 3);
    core.local.incarnation = 5;
    clear_outputs(core);
    std::size_t budget = 1;
    merge_alive(core, NOW, record("node-a", c.record_address, OUR_EPOCH, 6, NEW_META), budget);
    EXPECT_EQ(core.stats.name_conflicts, c.name_conflicts) << c.name;
    EXPECT_EQ(core.stats.refutations, c.refutations) << c.name;
  }
}

TEST(MergeAlive, UnknownNamesWithinTheTableBoundAndThePacketBudget) {
  struct Case {
    const char* name;
    std::size_t max_members;
    std::size_t budget;
    std::size_t records;
    std::size_t joined;
  };
  // Our node takes one place of max_members. With three places, the first record sees 0+1 and the
  // second 1+1, both below 3, so they join, while the third sees 2+1=3 and is refused. With one
  // place, the first record already sees 1 and is refused. A smaller budget runs out first, and
  // the remaining records are refused too.
  const Case cases[] = {
      {"two others fill a table of three", 3, 10, 3, 2},
      {"a table of one holds only us", 1, 10, 2, 0},
      {"the budget runs out first", 100, 2, 3, 2},
      {"a budget of one", 100, 1, 4, 1},
  };
  const char* names[] = {"m1", "m2", "m3", "m4"};
  for (const Case& c : cases) {
    CoreConfig config = testing::lan_config();
    config.max_members = c.max_members;
    Core core = testing::test_core(std::move(config));
    clear_outputs(core);
    std::size_t budget = c.budget;

    for (std::size_t i = 0; i < c.records; ++i) {
      // Each record has its own host, 10+i, so every join adds one address_counts entry; epoch 0
      // and incarnation 1 make each one a plain first sighting.
      merge_alive(core, NOW, record(names[i], peer_address(static_cast<std::uint8_t>(10 + i)), 0, 1, NEW_META),
                  budget);
    }

    EXPECT_EQ(notice_kinds(core), Events(c.joined, "Joined")) << c.name;
    EXPECT_EQ(core.table.members.size(), c.joined) << c.name;
    EXPECT_EQ(core.table.live_count, c.joined) << c.name;
    EXPECT_EQ(core.stats.members_refused, c.records - c.joined) << c.name;
    EXPECT_EQ(budget, c.budget - c.joined) << c.name;
    EXPECT_EQ(core.membership_queue.entries.size(), c.joined) << c.name;
    EXPECT_EQ(core.table.address_counts.size(), c.joined) << c.name;
  }
}

TEST(MergeAlive, AnUnknownMemberJoinsAsTheRecordDescribesIt) {
  Core core = testing::test_core();
  clear_outputs(core);
  std::size_t budget = 5;
  proto::MemberRecord r = record("new", peer_address(), PEER_EPOCH, 42, NEW_META);
  r.version_min = 1;
  r.version_max = 3;

  merge_alive(core, NOW, r, budget);

  const MemberView view{"new", NEW_META, peer_address(), PEER_EPOCH, 42, MemberState::Alive};
  ASSERT_EQ(core.notice_queue.size(), 1u);
  EXPECT_EQ(std::get<Notice::MemberJoined>(core.notice_queue[0].value).member, view);
  const Member& member = core.table.members.at("new");
  EXPECT_EQ(clone_member(member), view);
  EXPECT_EQ(member.changed_at, NOW);
  // version_max 3 shows that the record's version range is copied onto the new member and into the
  // gossiped Alive.
  EXPECT_EQ(member.version_max, 3);
  EXPECT_EQ(core.table.new_names, std::vector<std::string>{"new"});
  EXPECT_EQ(core.table.address_counts.at(peer_address()), 1u);
  const auto* gossiped = queued<MembershipUpdate::Alive>(core, "new");
  ASSERT_NE(gossiped, nullptr);
  EXPECT_EQ(gossiped->incarnation, 42u);
  EXPECT_EQ(gossiped->version_max, 3);

  // Heard again in the same packet it is known: no budget, no second join.
  merge_alive(core, NOW, r, budget);
  EXPECT_EQ(budget, 4u);
  EXPECT_EQ(core.notice_queue.size(), 1u);
}

TEST(Refute, AnswersAccusationsAboutUs) {
  constexpr std::uint64_t O = OUR_EPOCH;
  struct Case {
    const char* name;
    bool left;
    bool local_health;
    std::uint32_t awareness;  // before; awareness_max is 8
    std::uint32_t accused;    // our incarnation is 5
    std::uint64_t epoch;
    bool told;
    std::uint64_t refutations;
    std::uint32_t awareness_after;
    std::uint64_t epoch_after;
    std::uint32_t incarnation_after;
  };
  // Worked rows: accused 5 against our 5 is not older, so we go to 6, and awareness rises by one
  // only with local_health and never past its cap. Accused 4 is older, so the current Alive is
  // queued without counting a refutation. A newer life O+10 moves our epoch to O+11 and leaves
  // awareness alone. U64_MAX is expected to read as older than O. After leave, awareness still
  // rises but nothing is told.
  const Case cases[] = {
      {"our incarnation", false, true, 0, 5, 0, true, 1, 1, O, 6},
      {"our incarnation and epoch", false, true, 0, 5, O, true, 1, 1, O, 6},
      {"a newer incarnation", false, true, 0, 9, O, true, 1, 1, O, 10},
      {"score at its cap", false, true, 8, 5, O, true, 1, 8, O, 6},
      {"local health off", false, false, 0, 5, O, true, 1, 0, O, 6},
      {"an older incarnation", false, true, 0, 4, O, true, 0, 0, O, 5},
      {"an older life of ours", false, true, 0, 9, O - 1, true, 0, 0, O, 5},
      {"a newer life, our incarnation", false, true, 0, 5, O + 10, true, 1, 0, O + 11, 6},
      {"a newer life, older incarnation", false, true, 0, 3, O + 10, true, 1, 0, O + 11, 5},
      {"the largest epoch reads as an older life", false, true, 0, 5, U64_MAX, true, 0, 0, O, 5},
      {"after leave, our incarnation", true, true, 0, 5, O, false, 0, 1, O, 5},
      {"after leave, an older incarnation", true, true, 0, 4, O, false, 0, 0, O, 5},
      {"after leave, an older life", true, true, 0, 5, O - 1, false, 0, 0, O, 5},
      {"after leave, a newer life", true, true, 0, 5, O + 10, false, 0, 0, O, 5},
  };
  for (const Case& c : cases) {
    CoreConfig config = testing::lan_config();
    config.local_health = c.local_health;
    Core core = testing::test_core(std::move(config));
    core.local.incarnation = 5;
    core.awareness = c.awareness;
    if (c.left) core.local.state = MemberState::Left;
    clear_outputs(core);

    refute(core, c.accused, c.epoch);

    EXPECT_EQ(core.stats.refutations, c.refutations) << c.name;
    EXPECT_EQ(core.awareness, c.awareness_after) << c.name;
    EXPECT_EQ(core.local.epoch, c.epoch_after) << c.name;
    EXPECT_EQ(core.local.incarnation, c.incarnation_after) << c.name;
    // Refutation acts only through the queued Alive, the stats and awareness; it never emits a
    // notice.
    EXPECT_TRUE(core.notice_queue.empty()) << c.name;
    // The Alive is looked up under "node-a", the test core's own name.
    const auto* told = queued<MembershipUpdate::Alive>(core, "node-a");
    ASSERT_EQ(told != nullptr, c.told) << c.name;
    if (told) {
      EXPECT_EQ(told->incarnation, c.incarnation_after) << c.name;
      EXPECT_EQ(told->epoch, c.epoch_after) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvel::core
