// Joining: a push-pull with the join flag to every address of a join
// request, each target retried with a doubling delay until `join_retries`
// tries have failed. The join is answered with the number of targets that
// answered once none is in flight and one answered, or with `JoinFailed`
// once every target has given up.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "proto/socket_address.h"

namespace quorvel::core {

struct Core;

// The retry delay doubles at most this many times.
inline constexpr std::uint32_t JOIN_BACKOFF_MAX_DOUBLINGS = 16;

// Records the pending join under `request_id` and tries every address; the
// addresses are already filtered (not ours, no repeats) and not empty.
void start_join(Core& core, std::uint64_t request_id, const std::vector<proto::SocketAddress>& addresses);

// The outcome of one try of target `index` of join `join_id`.
void on_join_attempt(Core& core, std::uint64_t now, std::uint64_t join_id, std::uint64_t index, bool ok);

// The tick's join step: every target whose retry is due, in joins that no
// target has answered yet, is tried again.
void retry_joins(Core& core, std::uint64_t now);

// The earliest retry that `retry_joins` would run, if any.
std::optional<std::uint64_t> next_join_retry(const Core& core);

}  // namespace quorvel::core
