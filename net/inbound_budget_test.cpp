/*
 * Checks the admission choice against a table of cases, and drives the byte budget through
 * sequences of reserve, shrink and release. After each step it asserts `free`, `pending`,
 * per-address bytes, the version and the eviction signals. Each budget test starts from a pool of
 * twice the frame size, so new_inbound_budget(100, 104) holds 200.
 */
#include "net/inbound_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::net {
namespace {

const asio::ip::address A = asio::ip::make_address("10.0.0.1");
const asio::ip::address B = asio::ip::make_address("10.0.0.2");
// C is IPv6 and not mapped, so inbound_ip leaves it as it is.
const asio::ip::address C = asio::ip::make_address("2001:db8::3");

TEST(InboundAdmission, ChoosesTheConnectionToDrop) {
  struct Case {
    const char* name;
    std::vector<OpenInbound> open;
    asio::ip::address ip;
    std::uint64_t per_ip;
    std::uint64_t total;
    std::optional<core::StreamId> dropped;
  };
  // With a per-IP limit of 1 and {B, B, A}, A's id 3 is dropped before the total of 3 is
  // considered. At the total with {A, B, B, C}, B has the most connections and its oldest, id 2,
  // goes.
  const Case cases[] = {
      {"empty list", {}, A, 2, 10, std::nullopt},
      {"below both limits", {{1, A}, {2, B}}, A, 2, 10, std::nullopt},
      {"per-IP limit drops that IP's oldest below the total", {{1, B}, {2, A}, {3, A}}, A, 2, 10, 2},
      {"per-IP limit with other addresses at the total", {{1, B}, {2, B}, {3, A}}, A, 1, 3, 3},
      {"total reached: the address with most connections", {{1, A}, {2, B}, {3, B}, {4, C}}, C, 5, 4, 2},
      {"equal counts: the older first connection loses", {{1, B}, {2, A}, {3, A}, {4, B}}, C, 5, 4, 1},
      {"equal counts, other order", {{1, A}, {2, B}, {3, B}, {4, A}}, C, 5, 4, 1},
      {"the newcomer's own address can lose", {{1, A}, {2, A}, {3, B}}, A, 5, 3, 1},
      {"total of zero with an empty list drops nothing", {}, A, 5, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admit_inbound_conn(c.open, c.ip, c.per_ip, c.total), c.dropped) << c.name;
  }
}

TEST(InboundAdmission, MappedAddressesCountAsIpv4) {
  // The IPv4-mapped IPv6 form equals the plain IPv4 address A.
  EXPECT_EQ(inbound_ip(asio::ip::make_address("::ffff:10.0.0.1")), A);
  EXPECT_EQ(inbound_ip(C), C);
}

TEST(InboundBudget, PerIpCap) {
  EXPECT_EQ(inbound_per_ip_cap(100, std::nullopt), 104u);
  EXPECT_EQ(inbound_per_ip_cap(100, 7), 7u);
  EXPECT_EQ(inbound_per_ip_cap(UINT64_MAX - 1, std::nullopt), UINT64_MAX);

  auto budget = new_inbound_budget(100, 104);
  EXPECT_EQ(budget->free(), 200u);
  InboundGuard first = register_inbound_conn(budget, 1, A);
  InboundGuard second = register_inbound_conn(budget, 2, A);
  EXPECT_EQ(reserve_inbound(first, 100).outcome, ReserveOutcome::Granted);
  // The pool still has 100, but the address may hold only 104.
  EXPECT_EQ(reserve_inbound(second, 5).outcome, ReserveOutcome::Denied);
  // Four more bytes bring A to exactly the cap of 104, and the pool falls from 100 to 96.
  EXPECT_EQ(reserve_inbound(second, 4).outcome, ReserveOutcome::Granted);
  EXPECT_EQ(budget->ip_bytes(A), 104u);
  EXPECT_EQ(budget->free(), 96u);
}

TEST(InboundBudget, ExactFitAndRelease) {
  auto budget = new_inbound_budget(50, 100);
  {
    InboundGuard guard = register_inbound_conn(budget, 1, A);
    EXPECT_EQ(reserve_inbound(guard, 100).outcome, ReserveOutcome::Granted);
    EXPECT_EQ(budget->free(), 0u);
  }
  // The guard's destructor returned all 100 bytes, erased A's entry and raised the version once.
  EXPECT_EQ(budget->free(), 100u);
  EXPECT_EQ(budget->ip_bytes(A), 0u);
  EXPECT_EQ(budget->version(), 1u);
}

// B and C fill the pool; A, lighter, evicts the heaviest connection of
// another address, waits, and gets its bytes once the victim lets go.
TEST(InboundBudget, LighterAddressEvictsAndWaits) {
  auto budget = new_inbound_budget(100, 104);
  InboundGuard b1 = register_inbound_conn(budget, 1, B);
  InboundGuard b2 = register_inbound_conn(budget, 2, B);
  auto c1 = std::make_optional(register_inbound_conn(budget, 3, C));
  InboundGuard a1 = register_inbound_conn(budget, 4, A);
  ASSERT_EQ(reserve_inbound(b1, 60).outcome, ReserveOutcome::Granted);
  ASSERT_EQ(reserve_inbound(b2, 40).outcome, ReserveOutcome::Granted);
  ASSERT_EQ(reserve_inbound(*c1, 100).outcome, ReserveOutcome::Granted);
  ASSERT_EQ(budget->free(), 0u);

  // B and C both hold 100; C's one connection holds more than either of B's.
  const Reservation wait = reserve_inbound(a1, 10);
  // The candidates weigh (100, 60), (100, 40) and (100, 100), so c1 is evicted. Its 100 pending
  // bytes cover A's 10, and the answer is Wait at version 0.
  EXPECT_EQ(wait.outcome, ReserveOutcome::Wait);
  EXPECT_EQ(wait.version, budget->version());
  EXPECT_TRUE(c1->evict_signal().try_take());
  EXPECT_FALSE(b1.evict_signal().try_take());
  EXPECT_EQ(budget->pending(), 100u);
  EXPECT_EQ(budget->ip_bytes(C), 0u);
  // An evicted connection is refused any further bytes.
  EXPECT_EQ(reserve_inbound(*c1, 1).outcome, ReserveOutcome::Denied);

  // Asking again before the victim has gone: still waiting, nobody else evicted.
  EXPECT_EQ(reserve_inbound(a1, 10).outcome, ReserveOutcome::Wait);
  EXPECT_FALSE(b1.evict_signal().try_take());

  const std::uint64_t generation = budget->released().generation();
  // Releasing c1 moves its 100 pending bytes to `free`, raises the version and fires the notifier.
  c1.reset();
  EXPECT_NE(budget->released().generation(), generation);
  EXPECT_EQ(budget->pending(), 0u);
  EXPECT_EQ(budget->free(), 100u);
  EXPECT_EQ(reserve_inbound(a1, 10).outcome, ReserveOutcome::Granted);
}

TEST(InboundBudget, EqualOrHeavierAddressIsRefused) {
  auto budget = new_inbound_budget(100, 104);
  InboundGuard a1 = register_inbound_conn(budget, 1, A);
  InboundGuard b1 = register_inbound_conn(budget, 2, B);
  ASSERT_EQ(reserve_inbound(a1, 100).outcome, ReserveOutcome::Granted);
  ASSERT_EQ(reserve_inbound(b1, 100).outcome, ReserveOutcome::Granted);
  // A's 100 plus 4 fits its cap of 104 and the pool is empty. B at 100 is not heavier than A at
  // 100, so nobody is evicted.
  EXPECT_EQ(reserve_inbound(a1, 4).outcome, ReserveOutcome::Denied);
  EXPECT_FALSE(b1.evict_signal().try_take());
  EXPECT_EQ(budget->pending(), 0u);
}

TEST(InboundBudget, DeliveredFramesAreNeverEvictedAndKeepOnlyTheirBytes) {
  auto budget = new_inbound_budget(100, 150);
  InboundGuard b1 = register_inbound_conn(budget, 1, B);
  InboundGuard a1 = register_inbound_conn(budget, 2, A);
  ASSERT_EQ(reserve_inbound(b1, 150).outcome, ReserveOutcome::Granted);
  const std::uint64_t version = budget->version();
  // Shrinking to 146 gives back 4, leaving B at 146 and `free` at 54.
  shrink_reservation(b1, 146);  // the length prefix goes back
  EXPECT_EQ(budget->version(), version + 1);
  EXPECT_EQ(budget->ip_bytes(B), 146u);
  EXPECT_EQ(budget->free(), 54u);

  ASSERT_EQ(reserve_inbound(a1, 54).outcome, ReserveOutcome::Granted);
  // The pool is empty and B's only connection has delivered: no victim.
  EXPECT_EQ(reserve_inbound(a1, 1).outcome, ReserveOutcome::Denied);
  EXPECT_FALSE(b1.evict_signal().try_take());
}

TEST(InboundBudget, ShrinkOfAnEvictedConnectionReturnsPendingBytes) {
  auto budget = new_inbound_budget(100, 200);
  InboundGuard b1 = register_inbound_conn(budget, 1, B);
  InboundGuard a1 = register_inbound_conn(budget, 2, A);
  ASSERT_EQ(reserve_inbound(b1, 150).outcome, ReserveOutcome::Granted);
  ASSERT_EQ(reserve_inbound(a1, 50).outcome, ReserveOutcome::Granted);
  // B at 150 is heavier than A at 50, so b1 is evicted and its 150 bytes go pending.
  ASSERT_EQ(reserve_inbound(a1, 20).outcome, ReserveOutcome::Wait);
  EXPECT_EQ(budget->pending(), 150u);
  // The shrink's excess of 50 leaves `pending` for `free`; B's address count is not touched,
  // because eviction already cleared it.
  shrink_reservation(b1, 100);
  EXPECT_EQ(budget->pending(), 100u);
  EXPECT_EQ(budget->free(), 50u);
  EXPECT_EQ(reserve_inbound(a1, 20).outcome, ReserveOutcome::Granted);
  { InboundGuard gone = std::move(b1); }
  // Only the moved-to guard released the connection, since b1 was left empty. `pending` drops to 0
  // and `free` goes from 30 to 130.
  EXPECT_EQ(budget->pending(), 0u);
  EXPECT_EQ(budget->free(), 130u);
}

}  // namespace
}  // namespace quorvel::net
