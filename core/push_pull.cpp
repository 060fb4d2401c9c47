/*
 * Merges a peer's push-pull member list into the local table one entry at a time, choosing the
 * path by the state each entry carries. Every Alive entry draws on one new-member budget, passed
 * by reference from the packet that carried the state. A Left entry is recast as a Dead whose
 * accuser is the member itself. Suspect and Dead entries go through merge_accusation, which
 * refutes or makes a member suspect.
 */
#include "core/push_pull.h"

#include <string>
#include <utility>

#include "core/alive_merge.h"
#include "core/core.h"
#include "core/gossip_round.h"
#include "core/packet_assembly.h"
#include "core/suspicion.h"
#include "proto/message_codec.h"

namespace quorvel::core {

namespace {

// An entry that says the member is suspect or dead. A peer's list is a
// second-hand view, so it only starts our own suspicion: the member gets
// its full timeout to refute, and we tell it so directly.
void merge_accusation(Core& core, std::uint64_t now, const proto::PushPullEntry& entry) {
  const proto::MemberRecord& record = entry.record;
  // A list that accuses us is answered by our own refutation at its incarnation and epoch.
  if (record.name == core.local.name) {
    refute(core, record.incarnation, record.epoch);
    return;
  }
  const auto found = core.table.members.find(record.name);
  if (found == core.table.members.end()) return;
  Member& member = found->second;
  if (!epochs_compatible(member.epoch, record.epoch)) return;
  // An alive member is taken at the same or a newer incarnation, a suspect one only at a strictly
  // newer one: alive at 4 with an entry at 4 becomes suspect, while suspect at 4 stays as it is,
  // its timer untouched.
  const bool taken = (member.state == MemberState::Alive && incarnation_not_older(record.incarnation, member.incarnation)) ||
                     (member.state == MemberState::Suspect && incarnation_newer(record.incarnation, member.incarnation));
  if (!taken) return;

  const bool was_alive = member.state == MemberState::Alive;
  set_member_state(core.table, member.name, MemberState::Suspect, record.incarnation, now);
  core.suspicion_map.insert_or_assign(member.name,
                                      make_suspicion(core.core_config, core.table.live_count + 1, now));
  if (was_alive) {
    core.stats.suspicions += 1;
    emit(core, Notice::MemberSuspect{clone_member(member)});
  }
  const proto::WireMessage suspect = proto::Suspect{
      .incarnation = record.incarnation,
      .member = member.name,
      .accuser = core.local.name,
      .epoch = record.epoch,
  };
  send_packet(core, member.address, true, {&suspect, 1}, true, retransmit_limit(core));
}

}  // namespace

void merge_remote_state(Core& core, std::uint64_t now, const proto::PushPullState& state, std::size_t& budget) {
  proto::PushPullEntries rest = state.entries;
  while (auto entry = proto::next_push_pull_entry(rest)) {
    switch (entry->state) {
      case MemberState::Alive:
        merge_alive(core, now, entry->record, budget);
        break;
      case MemberState::Left:
        on_dead(core, now,
                proto::Dead{
                    .incarnation = entry->record.incarnation,
                    .member = entry->record.name,
                    .accuser = entry->record.name,
                    .epoch = entry->record.epoch,
                });
        break;
      case MemberState::Suspect:
      case MemberState::Dead:
        merge_accusation(core, now, *entry);
        break;
    }
  }
}

}  // namespace quorvel::core
