/*
 * Carries out one owner request against the core. on_command advances the clock, takes the next
 * request id and dispatches on the request's alternative. Each handler answers through a Reply
 * notice with Done, a Refused code or a Count. The exceptions are a join with targets and a leave,
 * which pass their id to start_join and check_leave_done. Once the local member is Left, join,
 * set-meta, send and broadcast are refused with Left, a repeated leave gets Done at once, and key
 * requests are not gated on that state.
 */
#include "core/core_request.h"

#include <algorithm>
#include <expected>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/broadcast_queue.h"
#include "core/core.h"
#include "core/probe_cycle.h"
#include "core/gossip_round.h"
#include "core/join.h"
#include "core/packet_clock.h"
#include "core/stream_request.h"
#include "core/user_broadcast_queue.h"
#include "core/user_messages.h"
#include "proto/keyring.h"

namespace quorvel::core {

namespace {

bool is_left(const Core& core) { return core.local.state == MemberState::Left; }

void reply(Core& core, std::uint64_t id, ReplyOutcome outcome) {
  emit(core, Notice::Reply{id, std::move(outcome)});
}

void refuse(Core& core, std::uint64_t id, Refusal code) { reply(core, id, ReplyOutcome{ReplyOutcome::Refused{code}}); }

void reply_done(Core& core, std::uint64_t id) { reply(core, id, ReplyOutcome{ReplyOutcome::Done{}}); }

// Keyring refusal k maps to NotEncrypted plus k. Inserting a value into either enum without the
// other shifts every keyring refusal.
Refusal refusal_of(proto::KeyringRefusal refusal) {
  // The keyring's refusals follow the request refusals in the same order.
  constexpr auto FIRST_KEYRING_REFUSAL = static_cast<std::uint8_t>(Refusal::NotEncrypted);
  return static_cast<Refusal>(static_cast<std::uint8_t>(refusal) + FIRST_KEYRING_REFUSAL);
}

void reply_keyring(Core& core, std::uint64_t id, const std::expected<void, proto::KeyringRefusal>& outcome) {
  if (outcome) {
    reply_done(core, id);
  } else {
    refuse(core, id, refusal_of(outcome.error()));
  }
}

// Drops our own address and any repeats, keeping first-seen order: [A, self, A, B] becomes [A, B].
// With nothing left, the reply is Count 0 at once. Otherwise start_join gets the id, and no reply
// is sent here.
void join(Core& core, std::uint64_t id, const CoreRequest::Join& request) {
  if (is_left(core)) return refuse(core, id, Refusal::Left);
  std::vector<proto::SocketAddress> targets;
  for (const proto::SocketAddress& address : request.addresses) {
    // Whole, scope included: seeds and our address both come from this host
    // (proto/socket_address.h says why that matters).
    if (address == core.local.address) continue;
    if (std::find(targets.begin(), targets.end(), address) != targets.end()) continue;
    targets.push_back(address);
  }
  if (targets.empty()) return reply(core, id, ReplyOutcome{ReplyOutcome::Count{0}});
  start_join(core, id, targets);
}

// The state turns Left first, so later requests are refused. Our own Dead record, naming ourselves
// as accuser, is queued, and gossip_round runs at once to start spreading it before probing stops.
void leave(Core& core, std::uint64_t now, std::uint64_t id) {
  if (is_left(core)) return reply_done(core, id);
  core.local.state = MemberState::Left;
  queue_membership_update(core,
                          MembershipUpdate{MembershipUpdate::Dead{
                              .member = core.local.name,
                              .accuser = core.local.name,
                              .epoch = core.local.epoch,
                              .incarnation = core.local.incarnation,
                          }},
                          true);
  gossip_round(core, now);
  stop_probe(core);
  // Pending joins are answered before the leave itself, in request order.
  while (!core.pending_joins.empty()) {
    const std::uint64_t join_id = core.pending_joins.begin()->first;
    core.pending_joins.erase(core.pending_joins.begin());
    refuse(core, join_id, Refusal::Left);
  }
  // Records the leave's id; check_leave_done decides whether its reply goes out now or later.
  core.pending_leave = id;
  check_leave_done(core);
}

void set_meta(Core& core, std::uint64_t id, CoreRequest::SetMeta& request) {
  if (is_left(core)) return refuse(core, id, Refusal::Left);
  if (request.meta.size() > core.core_config.max_meta_bytes) return refuse(core, id, Refusal::MetaTooLarge);
  // Copies into identity before moving into local; the reverse order would copy a moved-from
  // buffer.
  core.identity.meta = request.meta;
  core.local.meta = std::move(request.meta);
  // The new incarnation marks the Alive queued below as newer than the one sent before.
  core.local.incarnation += 1;
  queue_membership_update(core, local_alive_update(core), false);
  reply_done(core, id);
}

void send(Core& core, std::uint64_t id, CoreRequest::Send& request) {
  if (is_left(core)) return refuse(core, id, Refusal::Left);
  if (request.data.size() > core.core_config.max_user_message) {
    core.stats.user_messages_too_large += 1;
    return refuse(core, id, Refusal::MessageTooLarge);
  }
  // The addressee must be in the table, in a live state and of a compatible epoch; every other
  // case gets NotAMember.
  const auto found = core.table.members.find(request.to);
  if (found == core.table.members.end() || !proto::is_live(found->second.state) ||
      !epochs_compatible(found->second.epoch, request.epoch)) {
    return refuse(core, id, Refusal::NotAMember);
  }
  // The member's record may move once the table changes; the delivery
  // borrows nothing from it.
  const proto::SocketAddress address = found->second.address;
  const std::uint64_t known_epoch = found->second.epoch;
  deliver_user_message(core, request.to, address, known_epoch, std::move(request.data));
  // Done follows the hand-off to deliver_user_message at once.
  reply_done(core, id);
}

void broadcast(Core& core, std::uint64_t id, const CoreRequest::Broadcast& request) {
  if (is_left(core)) return refuse(core, id, Refusal::Left);
  if (request.data.size() > core.core_config.max_user_broadcast) {
    core.stats.user_messages_too_large += 1;
    return refuse(core, id, Refusal::MessageTooLarge);
  }
  // The sequence number is taken only after both checks pass, so refused broadcasts leave no gap.
  const std::uint64_t seq = core.next_broadcast_seq++;
  core.stats.user_messages_sent += 1;
  // The data is copied, since the request is held const.
  queue_user_broadcast(core, proto::UserBroadcast{
                                 .origin = core.local.name,
                                 .origin_epoch = core.local.epoch,
                                 .seq = seq,
                                 .data = request.data,
                             });
  reply_done(core, id);
}

}  // namespace

std::uint64_t on_command(Core& core, std::uint64_t now, CoreRequest request) {
  // Handlers use core.clock, the latest time seen, instead of the raw argument.
  advance_clock(core, now);
  now = core.clock;
  // Every command takes an id, refused ones too. The owner matches Reply notices to requests by
  // the returned id.
  const std::uint64_t id = core.request_id++;
  std::visit(
      [&](auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, CoreRequest::Join>) {
          join(core, id, body);
        } else if constexpr (std::is_same_v<Body, CoreRequest::Leave>) {
          leave(core, now, id);
        } else if constexpr (std::is_same_v<Body, CoreRequest::SetMeta>) {
          set_meta(core, id, body);
        } else if constexpr (std::is_same_v<Body, CoreRequest::KeyInstall>) {
          // The keyring takes the key over, or wipes it.
          reply_keyring(core, id, proto::keyring_install(core.wire, std::move(body.key)));
        } else if constexpr (std::is_same_v<Body, CoreRequest::KeyUse>) {
          reply_keyring(core, id, proto::keyring_use(core.wire, body.key));
          // Use and remove read the key by reference, so the request's copy is wiped here after
          // the keyring has answered.
          body.key.wipe();
        } else if constexpr (std::is_same_v<Body, CoreRequest::KeyRemove>) {
          reply_keyring(core, id, proto::keyring_remove(core.wire, body.key));
          body.key.wipe();
        } else if constexpr (std::is_same_v<Body, CoreRequest::Send>) {
          send(core, id, body);
        } else {
          // Fails to compile if a request alternative is added without a branch here.
          static_assert(std::is_same_v<Body, CoreRequest::Broadcast>);
          broadcast(core, id, body);
        }
      },
      request.value);
  return id;
}

}  // namespace quorvel::core
