#include "core/alive_merge.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/broadcast_queue.h"
#include "core/core.h"

namespace quorvel::core {

namespace {

bool is_left(const Core& core) { return core.local.state == MemberState::Left; }

void queue_local_alive(Core& core) { queue_membership_update(core, local_alive_update(core), false); }

void regossip_alive(Core& core, const proto::MemberRecord& record) {
  queue_membership_update(core, alive_update_from_message(proto::Alive{record}), false);
}

void name_conflict(Core& core, MemberView claimed, const SocketAddress& other_address) {
  emit(core, Notice::NameConflict{std::move(claimed), other_address});
  core.stats.name_conflicts += 1;
}

// An epoch one past `epoch`, skipping 0, which means "not known".
std::uint64_t epoch_after(std::uint64_t epoch) { return epoch + 1 == 0 ? epoch + 2 : epoch + 1; }

bool same_meta(const proto::ByteBuffer& meta, proto::Bytes other) { return std::ranges::equal(meta, other); }

void merge_about_us(Core& core, const proto::MemberRecord& record) {
  Member& local = core.local;
  // Records about us come off the wire, which drops the scope of a
  // link-local address; compared with our full address, our own Alive would
  // come back to us as a conflict with ourselves. Where our own address is
  // compared whole instead, and why: proto/socket_address.h.
  if (record.address != local.address.as_on_wire()) {
    // Another node claims our name; answering it would only make the two of
    // us outbid each other's incarnation.
    name_conflict(core, clone_member(local), record.address);
    return;
  }
  if (epochs_compatible(local.epoch, record.epoch)) {
    if (!incarnation_newer(record.incarnation, local.incarnation) || is_left(core)) return;
    local.incarnation = record.incarnation + 1;
  } else {
    if (!epoch_newer(record.epoch, local.epoch) || is_left(core)) return;
    local.epoch = epoch_after(record.epoch);
    if (!incarnation_newer(local.incarnation, record.incarnation)) local.incarnation = record.incarnation + 1;
  }
  core.stats.refutations += 1;
  queue_local_alive(core);
}

void merge_unknown(Core& core, std::uint64_t now, const proto::MemberRecord& record, std::size_t& budget) {
  // The local node takes one place of `max_members`.
  if (budget == 0 || core.table.members.size() + 1 >= core.core_config.max_members) {
    core.stats.members_refused += 1;
    return;
  }
  budget -= 1;
  Member member{
      .name = std::string(record.name),
      .meta = proto::ByteBuffer(record.meta.begin(), record.meta.end()),
      .address = record.address,
      .epoch = record.epoch,
      .incarnation = record.incarnation,
      .state = MemberState::Alive,
      .changed_at = now,
      .version_min = record.version_min,
      .version_max = record.version_max,
  };
  emit(core, Notice::MemberJoined{clone_member(member)});
  insert_member(core.table, std::move(member), now);
  regossip_alive(core, record);
}

void take_record(Member& member, const proto::MemberRecord& record) {
  member.meta.assign(record.meta.begin(), record.meta.end());
  member.version_min = record.version_min;
  member.version_max = record.version_max;
}

void merge_newer_incarnation(Core& core, std::uint64_t now, Member& member, const proto::MemberRecord& record) {
  const MemberState old_state = member.state;
  std::optional<proto::ByteBuffer> old_meta;
  if (!same_meta(member.meta, record.meta)) old_meta = member.meta;

  set_member_state(core.table, member.name, MemberState::Alive, record.incarnation, now);
  take_record(member, record);
  if (record.epoch != 0) member.epoch = record.epoch;
  core.suspicion_map.erase(member.name);

  switch (old_state) {
    case MemberState::Dead:
    case MemberState::Left:
      emit(core, Notice::MemberJoined{clone_member(member)});
      break;
    case MemberState::Suspect:
      emit(core, Notice::MemberRecovered{clone_member(member)});
      if (old_meta) emit(core, Notice::MemberUpdated{clone_member(member), std::move(*old_meta)});
      break;
    case MemberState::Alive:
      if (old_meta) emit(core, Notice::MemberUpdated{clone_member(member), std::move(*old_meta)});
      break;
  }
  regossip_alive(core, record);
}

void merge_restart(Core& core, std::uint64_t now, Member& member, const proto::MemberRecord& record) {
  MemberView old_life = clone_member(member);
  const bool was_live = proto::is_live(member.state);

  set_member_state(core.table, member.name, MemberState::Alive, record.incarnation, now);
  // A new life starts now even when the old one was Alive all along.
  member.changed_at = now;
  member.epoch = record.epoch;
  take_record(member, record);
  core.suspicion_map.erase(member.name);
  core.stats.restarts += 1;

  if (was_live) {
    old_life.state = MemberState::Left;
    emit(core, Notice::MemberLeft{std::move(old_life)});
  }
  emit(core, Notice::MemberJoined{clone_member(member)});
  regossip_alive(core, record);
}

void merge_known(Core& core, std::uint64_t now, Member& member, const proto::MemberRecord& record) {
  const bool compatible = epochs_compatible(record.epoch, member.epoch);
  const bool restart = !compatible && epoch_newer(record.epoch, member.epoch);
  const bool newer_incarnation = compatible && incarnation_newer(record.incarnation, member.incarnation);

  if (restart || newer_incarnation) {
    if (record.address != member.address) {
      name_conflict(core, clone_member(member), record.address);
      return;
    }
    if (restart) {
      merge_restart(core, now, member, record);
    } else {
      merge_newer_incarnation(core, now, member, record);
    }
    return;
  }

  // Nothing new, but a member first heard of without its epoch learns it
  // from the very record it already holds.
  if (record.epoch != 0 && member.epoch == 0 && record.incarnation == member.incarnation &&
      record.address == member.address && proto::is_live(member.state)) {
    member.epoch = record.epoch;
  }
}

}  // namespace

void merge_alive(Core& core, std::uint64_t now, const proto::MemberRecord& record, std::size_t& budget) {
  if (record.name == core.local.name) {
    merge_about_us(core, record);
    return;
  }
  const auto found = core.table.members.find(record.name);
  if (found == core.table.members.end()) {
    merge_unknown(core, now, record, budget);
    return;
  }
  merge_known(core, now, found->second, record);
}

void refute(Core& core, std::uint32_t accused_incarnation, std::uint64_t accusation_epoch) {
  Member& local = core.local;
  if (!epochs_compatible(local.epoch, accusation_epoch)) {
    if (!epoch_newer(accusation_epoch, local.epoch)) {
      // An accusation against an older life of ours: our current Alive
      // answers it.
      if (!is_left(core)) queue_local_alive(core);
      return;
    }
    if (is_left(core)) return;
    local.epoch = epoch_after(accusation_epoch);
    if (incarnation_not_older(accused_incarnation, local.incarnation)) local.incarnation = accused_incarnation + 1;
    core.stats.refutations += 1;
    queue_local_alive(core);
    return;
  }

  if (!incarnation_not_older(accused_incarnation, local.incarnation)) {
    if (!is_left(core)) queue_local_alive(core);
    return;
  }
  // Being accused of our current incarnation hints that we are the slow one,
  // whether or not we are still a member.
  if (core.core_config.local_health) {
    core.awareness = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{core.awareness} + 1, core.core_config.awareness_max));
  }
  if (is_left(core)) return;
  local.incarnation = accused_incarnation + 1;
  core.stats.refutations += 1;
  queue_local_alive(core);
}

}  // namespace quorvel::core
