// Merging a member list received in a push-pull state. Alive entries go
// through the ordinary Alive merge; entries that say a member left are taken
// as its Dead; Suspect and Dead entries make a live member suspect (never
// dead: only our own suspicion timeout declares death), and one about us
// makes us refute.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/message.h"

namespace quorvel::core {

struct Core;

// `budget` is the new-member budget of the packet that carried the state.
void merge_remote_state(Core& core, std::uint64_t now, const proto::PushPullState& state, std::size_t& budget);

}  // namespace quorvel::core
