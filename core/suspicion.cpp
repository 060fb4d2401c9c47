#include "core/suspicion.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "core/alive_merge.h"
#include "core/broadcast_queue.h"
#include "core/core.h"

namespace quorvel::core {

namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t FIXED_ONE = std::uint64_t{1} << 32;
// log10(2) × 2^32, rounded up.
constexpr std::uint64_t LOG10_OF_2 = 1292913987;
constexpr Duration LARGEST_DURATION{U64_MAX, 999'999'999};

std::uint64_t saturate_u64(u128 value) { return value > U64_MAX ? U64_MAX : static_cast<std::uint64_t>(value); }

Duration duration_from_wide(u128 nanos) {
  if (nanos >= LARGEST_DURATION.total_nanos()) return LARGEST_DURATION;
  return Duration{static_cast<std::uint64_t>(nanos / NANOS_PER_SECOND),
                  static_cast<std::uint32_t>(nanos % NANOS_PER_SECOND)};
}

void regossip_suspect(Core& core, const proto::Suspect& suspect) {
  queue_membership_update(core, suspect_update_from_message(suspect), false);
}

void regossip_dead(Core& core, const proto::Dead& dead) {
  queue_membership_update(core,
                          MembershipUpdate{MembershipUpdate::Dead{
                              .member = std::string(dead.member),
                              .accuser = std::string(dead.accuser),
                              .epoch = dead.epoch,
                              .incarnation = dead.incarnation,
                          }},
                          false);
}

// Replaces any older suspicion of the member, with its confirmers. Called
// before the member turns Suspect: the suspicion is what allocates, and a
// failed allocation must not leave a Suspect member with no suspicion to
// expire. Turning Suspect leaves `live_count` as it is, so n is the same.
void suspect_anew(Core& core, std::uint64_t now, const std::string& name, std::string_view accuser) {
  core.suspicion_map.insert_or_assign(
      name, start_suspicion(core.core_config, core.table.live_count + 1, now, accuser));
}

}  // namespace

std::uint64_t fixed_log2(std::uint64_t x) {
  if (x == 0) return 0;
  const int e = std::bit_width(x) - 1;
  // The mantissa in [1, 2) with 62 fraction bits; squaring it doubles the
  // logarithm, so each square yields the next fraction bit.
  u128 mantissa = (u128{x} << 62) >> e;
  std::uint64_t fraction = 0;
  for (int bit = 0; bit < 32; ++bit) {
    const u128 square = mantissa * mantissa;
    fraction <<= 1;
    if (square >= (u128{1} << 125)) {
      fraction |= 1;
      mantissa = square >> 63;
    } else {
      mantissa = square >> 62;
    }
  }
  return (static_cast<std::uint64_t>(e) << 32) + fraction;
}

std::uint64_t fixed_log10(std::uint64_t x) {
  return static_cast<std::uint64_t>((u128{fixed_log2(x)} * LOG10_OF_2) >> 32);
}

Suspicion make_suspicion(const CoreConfig& settings, std::uint64_t n, std::uint64_t start) {
  // Fewer than 10 nodes count as 10.
  const std::uint64_t factor = std::max(fixed_log10(n), FIXED_ONE);
  const u128 base = u128{settings.probe_interval.as_nanos()} * settings.suspicion_mult;
  // factor is at least 1.0, so a base beyond u64 saturates anyway; below it
  // the product stays under 2^101.
  const std::uint64_t min_nanos = base > U64_MAX ? U64_MAX : saturate_u64((base * factor) >> 32);

  Suspicion suspicion;
  suspicion.min = Duration::from_nanos(min_nanos);
  suspicion.max = suspicion.min;
  if (settings.dynamic_suspicion) {
    const std::uint64_t others = n < 2 ? 0 : n - 2;
    suspicion.k = static_cast<std::uint32_t>(std::min<std::uint64_t>(others, settings.expected_confirmations));
    if (suspicion.k > 0) {
      suspicion.max = duration_from_wide(suspicion.min.total_nanos() * settings.suspicion_max_mult);
    }
  }
  suspicion.start = start;
  suspicion.deadline = saturating_add(start, suspicion.max.as_nanos());
  return suspicion;
}

Suspicion start_suspicion(const CoreConfig& settings, std::uint64_t n, std::uint64_t start, std::string_view accuser) {
  Suspicion suspicion = make_suspicion(settings, n, start);
  suspicion.confirmers.emplace_back(accuser);
  return suspicion;
}

bool confirm_suspicion(Suspicion& suspicion, std::string_view confirmer) {
  if (std::ranges::find(suspicion.confirmers, confirmer) != suspicion.confirmers.end()) return false;
  // A full list already holds k + 1 names, so the deadline sits at `min` and
  // no further name could move it. Refusing it also keeps the name from
  // being gossiped again, which a kept name would have prevented.
  if (suspicion.confirmers.size() >= confirmers_cap(suspicion.k)) return false;
  suspicion.confirmers.emplace_back(confirmer);

  const std::uint64_t m = suspicion.confirmers.size() - 1;
  std::uint64_t timeout = 0;
  if (m >= suspicion.k) {
    timeout = suspicion.min.as_nanos();
  } else {
    const u128 ratio = (u128{fixed_log2(m + 1)} << 32) / fixed_log2(std::uint64_t{suspicion.k} + 1);
    const std::uint64_t span = suspicion.max > suspicion.min
                                   ? saturate_u64(suspicion.max.total_nanos() - suspicion.min.total_nanos())
                                   : 0;
    const std::uint64_t reduction = saturate_u64((u128{span} * ratio) >> 32);
    const u128 max_nanos = suspicion.max.total_nanos();
    const u128 min_nanos = suspicion.min.total_nanos();
    const u128 reduced = reduction < max_nanos ? max_nanos - reduction : 0;
    timeout = saturate_u64(std::max(reduced, min_nanos));
  }
  suspicion.deadline = saturating_add(suspicion.start, timeout);
  return true;
}

void on_suspect(Core& core, std::uint64_t now, const proto::Suspect& suspect) {
  if (suspect.member == core.local.name) {
    refute(core, suspect.incarnation, suspect.epoch);
    return;
  }
  const auto found = core.table.members.find(suspect.member);
  if (found == core.table.members.end()) return;
  Member& member = found->second;
  if (!epochs_compatible(member.epoch, suspect.epoch)) return;

  switch (member.state) {
    case MemberState::Alive:
      if (!incarnation_not_older(suspect.incarnation, member.incarnation)) return;
      suspect_anew(core, now, member.name, suspect.accuser);
      set_member_state(core.table, member.name, MemberState::Suspect, suspect.incarnation, now);
      core.stats.suspicions += 1;
      emit(core, Notice::MemberSuspect{clone_member(member)});
      regossip_suspect(core, suspect);
      return;
    case MemberState::Suspect:
      if (incarnation_newer(suspect.incarnation, member.incarnation)) {
        suspect_anew(core, now, member.name, suspect.accuser);
        set_member_state(core.table, member.name, MemberState::Suspect, suspect.incarnation, now);
        regossip_suspect(core, suspect);
      } else if (suspect.incarnation == member.incarnation) {
        // Only news is told on: a confirmation we already hold is not.
        const auto suspicion = core.suspicion_map.find(member.name);
        if (suspicion != core.suspicion_map.end() && confirm_suspicion(suspicion->second, suspect.accuser)) {
          regossip_suspect(core, suspect);
        }
      }
      return;
    case MemberState::Dead:
    case MemberState::Left:
      return;
  }
}

void on_dead(Core& core, std::uint64_t now, const proto::Dead& dead) {
  if (dead.member == core.local.name) {
    refute(core, dead.incarnation, dead.epoch);
    return;
  }
  const auto found = core.table.members.find(dead.member);
  if (found == core.table.members.end()) return;
  Member& member = found->second;
  if (!proto::is_live(member.state) || !epochs_compatible(member.epoch, dead.epoch)) return;
  if (!incarnation_not_older(dead.incarnation, member.incarnation)) return;

  const bool left = dead.accuser == dead.member;
  set_member_state(core.table, member.name, left ? MemberState::Left : MemberState::Dead, dead.incarnation, now);
  core.suspicion_map.erase(member.name);
  if (left) {
    emit(core, Notice::MemberLeft{clone_member(member)});
  } else {
    emit(core, Notice::MemberDead{clone_member(member)});
  }
  regossip_dead(core, dead);
}

void expire_suspicions(Core& core, std::uint64_t now) {
  std::vector<std::string> expired;
  for (const auto& [name, suspicion] : core.suspicion_map) {
    if (suspicion.deadline <= now) expired.push_back(name);
  }
  for (const std::string& name : expired) {
    core.suspicion_map.erase(name);
    const auto found = core.table.members.find(name);
    // A member refuted, declared dead or reaped since has nothing left to expire.
    if (found == core.table.members.end() || found->second.state != MemberState::Suspect) continue;
    const Member& member = found->second;
    on_dead(core, now, proto::Dead{member.incarnation, member.name, core.local.name, member.epoch});
  }
}

}  // namespace quorvel::core
