#include "net/seed_join.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "core/core_request.h"
#include "core/duration.h"
#include "net/command_request.h"
#include "net/deadline.h"
#include "net/duration_text.h"
#include "net/log.h"

namespace quorvel::net {

namespace {

constexpr const char* ACTOR_TARGET = "quorvel_net::actor";

constexpr core::Duration duration_of(std::chrono::nanoseconds span) {
  return core::Duration::from_nanos(static_cast<std::uint64_t>(span.count()));
}

constexpr core::Duration BACKOFF_MIN = duration_of(JOIN_BACKOFF_MIN);
constexpr core::Duration BACKOFF_MAX = duration_of(JOIN_BACKOFF_MAX);
constexpr core::Duration BUDGET_MIN = duration_of(LOOKUP_BUDGET_MIN);
constexpr core::Duration BUDGET_MAX = duration_of(LOOKUP_BUDGET_MAX);

}  // namespace

asio::awaitable<std::expected<std::uint64_t, NetError>> join_seeds(std::vector<Seed> seeds,
                                                                   std::shared_ptr<NodeHandle> handle,
                                                                   LookupFn lookup) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const SteadyClock::time_point deadline = deadline_after(handle->join_timeout);
  core::Duration backoff = BACKOFF_MIN;
  std::vector<SocketAddr> addrs;
  for (;;) {
    // Even an attempt at or past the deadline looks up with the least budget.
    const core::Duration budget = std::clamp(remaining_until(deadline), BUDGET_MIN, BUDGET_MAX);
    SeedResolution resolution = co_await resolve_seeds(executor, seeds, budget, false, lookup, asio::use_awaitable);
    // No failed lookup (no host seeds at all) goes ahead even with nothing.
    if (!resolution.addrs.empty() || resolution.failed == 0) {
      addrs = std::move(resolution.addrs);
      break;
    }
    const core::Duration remaining = remaining_until(deadline);
    if (remaining.is_zero()) co_return std::unexpected(NetError{NetError::Kind::Unresolved});
    const core::Duration retry_in = std::min(backoff, remaining);
    QUORVEL_LOG(Level::Info, SEED_LOG_TARGET, "no seed resolved; looking up again",
                {"retry_in", duration_text(retry_in)});
    asio::steady_timer pause(executor, std::chrono::nanoseconds(retry_in.as_nanos()));
    co_await pause.async_wait(asio::use_awaitable);
    backoff = std::min(core::Duration::from_nanos(core::saturating_mul(backoff.as_nanos(), 2)), BACKOFF_MAX);
  }
  co_return co_await request_command<std::uint64_t>(*handle, [&addrs](CommandReply<std::uint64_t> slot) {
    return Command{Command::Join{std::move(addrs), std::move(slot)}};
  });
}

asio::awaitable<void> rejoin_resolve_task(std::vector<Seed> seeds, Sender<std::vector<SocketAddr>> rejoin,
                                          LookupFn lookup) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  SeedResolution resolution = co_await resolve_seeds(executor, std::move(seeds), duration_of(REJOIN_LOOKUP_TIMEOUT),
                                                     true, std::move(lookup), asio::use_awaitable);
  // The actor may have gone; the list then goes with the refused send.
  (void)rejoin.try_send(std::move(resolution.addrs));
}

std::optional<RejoinRequest> rejoin_push_pull(core::Core& core, RejoinState& state, std::uint64_t now,
                                              const std::vector<SocketAddr>& addrs) {
  state.in_flight = false;
  state.resolution.reset();
  if (core.local.state == core::MemberState::Left) return std::nullopt;

  // Compared whole, scope included, as the join filter compares our own
  // address (proto/socket_address.h says why).
  std::set<core::SocketAddress, core::AddressLess> live;
  if (proto::is_live(core.local.state)) live.insert(core.local.address);
  for (const auto& [name, member] : core.table.members) {
    if (proto::is_live(member.state)) live.insert(member.address);
  }
  std::vector<core::SocketAddress> kept;
  for (const SocketAddr& address : addrs) {
    if (!live.contains(address)) kept.push_back(address);
  }
  if (kept.empty()) return std::nullopt;

  const bool alone = live.size() == 1;
  QUORVEL_LOG(Level::Debug, ACTOR_TARGET, "rejoining seeds that are not live members", {"seeds", kept.size()},
              {"alone", alone});
  const std::uint64_t id = core::on_command(core, now, core::CoreRequest{core::CoreRequest::Join{std::move(kept)}});
  state.in_flight = true;
  return RejoinRequest{id, alone};
}

std::optional<std::uint64_t> advance_rejoin_deadline(std::uint64_t deadline, std::uint64_t now,
                                                     std::uint64_t interval_nanos) {
  if (now < deadline) return deadline;
  const std::uint64_t interval = std::max<std::uint64_t>(interval_nanos, 1);
  // Whole intervals past, plus one, without a cap on their number: a cap
  // leaves a deadline at or before now once a small interval falls far
  // behind, and the actor would then find the rejoin due on every pass.
  const unsigned __int128 steps = static_cast<unsigned __int128>((now - deadline) / interval) + 1;
  const unsigned __int128 next = static_cast<unsigned __int128>(deadline) + steps * interval;
  const std::uint64_t saturated = next > core::U64_MAX ? core::U64_MAX : static_cast<std::uint64_t>(next);
  if (saturated <= now) return std::nullopt;  // now is the last core time there is
  return saturated;
}

}  // namespace quorvel::net
