// A join in progress: one target per address of the join request, each
// tried up to `join_retries` times. The join is answered once no target is
// in flight any more. While any join is pending, the replay window lets the
// packet clock adopt newer stamps freely.
#pragma once

#include <cstdint>
#include <vector>

#include "proto/socket_address.h"

namespace quorvel::core {

enum class JoinTargetState : std::uint8_t {
  InFlight = 0,
  RetryDue = 1,
  Answered = 2,
  GivenUp = 3,
};

struct JoinTarget {
  JoinTargetState state = JoinTargetState::InFlight;
  std::uint64_t retry_at = 0;  // core ns; meaningful when RetryDue
  proto::SocketAddress address;
  std::uint32_t attempts = 1;
};

struct PendingJoin {
  std::vector<JoinTarget> targets;  // in the order of the join's addresses
  std::uint64_t answered = 0;
};

}  // namespace quorvel::core
