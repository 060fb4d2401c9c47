// The state of a member, with the same numbers in memory, on the wire and in
// the tuples the binding hands out. Live means below Dead.
#pragma once

#include <cstdint>

namespace quorvel::proto {

enum class MemberState : std::uint8_t { Alive = 0, Suspect = 1, Dead = 2, Left = 3 };

inline constexpr bool is_live(MemberState state) { return state < MemberState::Dead; }

}  // namespace quorvel::proto
