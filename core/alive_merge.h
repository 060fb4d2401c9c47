// Alive merging and refutation.
//
// Every Alive record that reaches the core, in a datagram or a push-pull
// state, goes through `merge_alive`: a record about ourselves may make us
// refute, an unknown name joins the table within the caller's per-packet
// budget and the table bound, and a newer incarnation or a newer life of a
// known member replaces what the table holds. What is accepted is gossiped on.
//
// A member's address never changes in place: a newer record from another
// address is reported as a name conflict and leaves the table as it was.
// After our own leave, nothing here changes our incarnation or epoch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/message.h"

namespace quorvel::core {

struct Core;

// `budget` is the number of new members the current packet may still add;
// the caller sets it to `max_new_members_per_packet` for each packet.
void merge_alive(Core& core, std::uint64_t now, const proto::MemberRecord& record, std::size_t& budget);

// Our answer to a Suspect or Dead about ourselves: a higher incarnation, or an
// epoch past a newer one, told in our Alive. `accusation_epoch` is 0 when the
// accusation carried none.
void refute(Core& core, std::uint32_t accused_incarnation, std::uint64_t accusation_epoch);

}  // namespace quorvel::core
