// Joining a cluster through its seeds, and finding it again.
//
// A join resolves the seeds and hands the addresses it found to the actor
// as one `Join` command; the core push-pulls with each and answers with the
// count that answered. Host seeds may not resolve yet (a cluster whose
// members start together, a resolver still warming up), so a join whose
// lookups all failed looks up again, with a doubling pause, until the
// handle's join time limit has passed. A lookup always gets at least
// LOOKUP_BUDGET_MIN, even on the last attempt.
//
// The rejoin is the actor's periodic repair of a partition: at its deadline
// the actor resolves the seeds in a task of its own (`rejoin_resolve_task`),
// and `rejoin_push_pull` asks the core to push-pull with the seeds that are
// not live members. At most one rejoin is in flight per node.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "core/core.h"
#include "net/channel.h"
#include "net/net_error.h"
#include "net/node_shared.h"
#include "net/seed.h"
#include "net/seed_resolution.h"
#include "net/socket_addr.h"
#include "net/task_set.h"

namespace quorvel::net {

inline constexpr std::chrono::milliseconds JOIN_BACKOFF_MIN{250};
inline constexpr std::chrono::seconds JOIN_BACKOFF_MAX{5};
inline constexpr std::chrono::milliseconds LOOKUP_BUDGET_MIN{250};
inline constexpr std::chrono::seconds LOOKUP_BUDGET_MAX{5};
inline constexpr std::chrono::seconds REJOIN_LOOKUP_TIMEOUT{5};

// The count of addresses that answered the join; Unresolved when no seed
// resolved before the handle's join time limit; Closed when the node is
// closed; or the core's refusal (Left after a leave). An empty seed list,
// or one of literal addresses only, joins at once without a lookup.
// `lookup` replaces the system's resolver.
asio::awaitable<std::expected<std::uint64_t, NetError>> join_seeds(std::vector<Seed> seeds,
                                                                   std::shared_ptr<NodeHandle> handle,
                                                                   LookupFn lookup = system_lookup);

// Spawned by the actor: resolves the seeds (failures logged at DEBUG) and
// sends the addresses on the rejoin channel; a closed channel drops them.
asio::awaitable<void> rejoin_resolve_task(std::vector<Seed> seeds, Sender<std::vector<SocketAddr>> rejoin,
                                          LookupFn lookup = system_lookup);

// The actor's rejoin bookkeeping.
struct RejoinState {
  bool in_flight = false;  // a resolution or a rejoin push-pull is outstanding
  std::optional<TaskSet::TaskId> resolution;  // the resolution task, while it runs
};

// A rejoin push-pull handed to the core.
struct RejoinRequest {
  std::uint64_t request_id = 0;
  bool alone = false;  // this node was the only live member
};

// On the actor, with the addresses of a rejoin (resolved or literal).
// Clears the in-flight mark and forgets the resolution task; then, unless
// this node has left, keeps the addresses that are not live members (our own
// while we are alive, and every alive or suspect member's) and, when any is
// left, logs DEBUG "rejoining seeds that are not live members", gives the
// core a Join with them at `now` and marks the rejoin in flight again.
//
// With a request, the actor files a pending rejoin reply carrying `alone`
// under its id and flushes the core's outputs; completing that reply clears
// the mark. Without one nothing was asked, and the next deadline tries again.
std::optional<RejoinRequest> rejoin_push_pull(core::Core& core, RejoinState& state, std::uint64_t now,
                                              const std::vector<SocketAddr>& addrs);

// The rejoin deadline after `deadline` once core time `now` has reached it
// (now >= deadline): advanced by as many whole intervals as it takes to be
// later than now, saturating at the largest u64. Always later than `now`,
// however small the interval; std::nullopt when no later core time exists.
// `interval_nanos` is at least 1.
std::optional<std::uint64_t> advance_rejoin_deadline(std::uint64_t deadline, std::uint64_t now,
                                                     std::uint64_t interval_nanos);

}  // namespace quorvel::net
