/*
 * Walks a core's member table, suspicion map, membership queue and user-message bookkeeping, and
 * compares each stored count or index with one rebuilt from the source data. It stops at the first
 * mismatch and returns a message naming it. A later invariant is therefore reported only once
 * every earlier one holds. The core is only read, never changed.
 */
#include "core/testing/core_invariants.h"

#include <map>

namespace quorvel::core::testing {

std::optional<std::string> core_invariant_fault(const Core& core) {
  const MemberTable& table = core.table;
  std::uint64_t live = 0;
  AddressCounts addresses;
  // One pass rebuilds the live count and the per-address counts. It also checks that a member is
  // Suspect exactly when it has a suspicion entry.
  for (const auto& [name, member] : table.members) {
    if (name != member.name) return "member filed under another name: " + name;
    if (proto::is_live(member.state)) ++live;
    addresses[member.address] += 1;
    const bool suspected = core.suspicion_map.contains(name);
    if ((member.state == MemberState::Suspect) != suspected) return "suspicion and state disagree: " + name;
  }
  if (live != table.live_count) return std::string("live_count is off");
  if (addresses != table.address_counts) return std::string("address_counts are off");
  // The local node must never appear among its own members.
  if (table.members.contains(core.local.name)) return std::string("our own name is in the table");
  // This is the reverse check: every suspicion must name a tabled member. Together with the first
  // loop, the map and the Suspect states then match both ways.
  for (const auto& [name, suspicion] : core.suspicion_map) {
    if (!table.members.contains(name)) return "suspicion of an unknown member: " + name;
    if (suspicion.confirmers.size() > confirmers_cap(suspicion.k)) return "too many confirmers: " + name;
  }
  // The bound is exclusive, so a size equal to new_names_bound already fails.
  if (table.new_names.size() >= table.new_names_bound) return std::string("new_names outgrew its bound");
  if (core.awareness > core.core_config.awareness_max) return std::string("awareness above awareness_max");

  const MembershipQueue& queue = core.membership_queue;
  // Equal sizes, plus each index entry pointing at an entry with the same update name, make the
  // index a one-to-one map onto the entries.
  if (queue.name_index.size() != queue.entries.size()) return std::string("membership queue index is off");
  for (const auto& [name, key] : queue.name_index) {
    const auto entry = queue.entries.find(key);
    if (entry == queue.entries.end() || update_name(entry->second.update) != name) {
      return "membership queue index names a wrong entry: " + name;
    }
  }

  // queued_user_bytes must equal the data bytes of every waiting message. An in-flight batch adds
  // nothing to it.
  std::uint64_t waiting = 0;
  for (const auto& [member, batch] : core.user_batches) {
    for (const PendingUserMessage& message : batch.waiting) waiting += message.data.size();
    if (batch.in_flight && !core.user_requests.contains(*batch.in_flight)) return "batch in flight unknown: " + member;
  }
  if (waiting != core.queued_user_bytes) return std::string("queued_user_bytes is off");
  for (const auto& [id, request] : core.user_requests) {
    if (!core.stream_requests.contains(id)) return std::string("a user request without its stream");
  }
  // A stream request id must be one this core opened: not an accepted id, and below
  // next_stream_id.
  for (const auto& [id, request] : core.stream_requests) {
    if (accepted_stream(id) || id >= core.next_stream_id) return std::string("a stream request id is off");
  }
  return std::nullopt;
}

}  // namespace quorvel::core::testing
