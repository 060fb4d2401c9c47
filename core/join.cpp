/*
 * Tracks a join request across its target addresses. start_join opens one push-pull stream per
 * target, on_join_attempt records each stream's outcome, and retry_joins reopens failed targets
 * once their backoff has passed. A join replies with the number of answering targets once at least
 * one has answered and none is still in flight. It replies with JoinFailed once every target has
 * given up. Either reply erases it from pending_joins. next_join_retry reports the earliest due
 * retry among joins that still wait for retries.
 */
#include "core/join.h"

#include <algorithm>
#include <utility>

#include "core/core.h"
#include "core/stream_request.h"

namespace quorvel::core {

namespace {

void try_target(Core& core, std::uint64_t join_id, std::uint64_t index, const proto::SocketAddress& address) {
  const StreamId id = open_request(core, address, RequestKind{RequestKind::Join{join_id, index}}, false);
  // end_request with false reports the failure at once, which can settle and erase the join before
  // the caller's loop goes on.
  if (!send_push_pull_state(core, id, true, true)) end_request(core, id, false);
}

std::uint64_t retry_delay(const Core& core, std::uint32_t attempts) {
  // The delay doubles with each attempt up to JOIN_BACKOFF_MAX_DOUBLINGS: with a one-second
  // probe_interval, attempts 1, 2 and 3 wait 1 s, 2 s and 4 s.
  const std::uint32_t doublings = std::min(attempts - 1, JOIN_BACKOFF_MAX_DOUBLINGS);
  return saturating_mul(core.core_config.probe_interval.as_nanos(), std::uint64_t{1} << doublings);
}

void reply(Core& core, std::uint64_t id, ReplyOutcome outcome) {
  emit(core, Notice::Reply{id, std::move(outcome)});
}

// Once any target has answered, RetryDue targets are never retried again, and the join settles
// when nothing is in flight.
bool waits_for_retries(const PendingJoin& join) { return join.answered == 0; }

}  // namespace

void start_join(Core& core, std::uint64_t request_id, const std::vector<proto::SocketAddress>& addresses) {
  PendingJoin join;
  for (const proto::SocketAddress& address : addresses) join.targets.push_back(JoinTarget{.address = address});
  // A join already stored under the same request id is replaced.
  core.pending_joins.insert_or_assign(request_id, std::move(join));
  // A failing try settles the join, and may remove it, from inside the loop.
  for (std::uint64_t index = 0; index < addresses.size(); ++index) {
    if (!core.pending_joins.contains(request_id)) break;
    try_target(core, request_id, index, addresses[index]);
  }
}

void on_join_attempt(Core& core, std::uint64_t now, std::uint64_t join_id, std::uint64_t index, bool ok) {
  const auto found = core.pending_joins.find(join_id);
  if (found == core.pending_joins.end() || index >= found->second.targets.size()) return;
  PendingJoin& join = found->second;
  JoinTarget& target = join.targets[index];
  if (ok) {
    target.state = JoinTargetState::Answered;
    join.answered += 1;
    core.joined = true;
  } else if (target.attempts < core.core_config.join_retries) {
    target.state = JoinTargetState::RetryDue;
    target.retry_at = saturating_add(now, retry_delay(core, target.attempts));
  } else {
    target.state = JoinTargetState::GivenUp;
  }

  const auto state_is = [&](JoinTargetState state) {
    return [state](const JoinTarget& t) { return t.state == state; };
  };
  // No reply while any stream of this join is still open.
  if (std::ranges::any_of(join.targets, state_is(JoinTargetState::InFlight))) return;
  if (join.answered > 0) {
    // Copied before the erase, which destroys the join.
    const std::uint64_t answered = join.answered;
    core.pending_joins.erase(found);
    reply(core, join_id, ReplyOutcome{ReplyOutcome::Count{answered}});
  } else if (std::ranges::all_of(join.targets, state_is(JoinTargetState::GivenUp))) {
    core.pending_joins.erase(found);
    reply(core, join_id, ReplyOutcome{ReplyOutcome::Refused{Refusal::JoinFailed}});
  }
}

void retry_joins(Core& core, std::uint64_t now) {
  // A retry that fails at once settles its join, which then leaves
  // `pending_joins`: collect the due targets first.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> due;
  for (const auto& [join_id, join] : core.pending_joins) {
    if (!waits_for_retries(join)) continue;
    for (std::uint64_t index = 0; index < join.targets.size(); ++index) {
      const JoinTarget& target = join.targets[index];
      if (target.state == JoinTargetState::RetryDue && target.retry_at <= now) due.emplace_back(join_id, index);
    }
  }
  for (const auto& [join_id, index] : due) {
    const auto found = core.pending_joins.find(join_id);
    // An earlier retry in this list may already have settled and erased this join.
    if (found == core.pending_joins.end()) continue;
    JoinTarget& target = found->second.targets[index];
    target.state = JoinTargetState::InFlight;
    target.attempts += 1;
    // Copied because try_target can erase the join, and with it the target.
    const proto::SocketAddress address = target.address;
    try_target(core, join_id, index, address);
  }
}

std::optional<std::uint64_t> next_join_retry(const Core& core) {
  std::optional<std::uint64_t> earliest;
  for (const auto& [join_id, join] : core.pending_joins) {
    if (!waits_for_retries(join)) continue;
    for (const JoinTarget& target : join.targets) {
      if (target.state != JoinTargetState::RetryDue) continue;
      if (!earliest || target.retry_at < *earliest) earliest = target.retry_at;
    }
  }
  return earliest;
}

}  // namespace quorvel::core
