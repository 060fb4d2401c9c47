#include "core/broadcast_queue.h"

#include <utility>

#include "core/core.h"
#include "core/invariant.h"
#include "proto/message_codec.h"
#include "proto/primitives.h"

namespace quorvel::core {

namespace {

std::string_view checked_name(const std::string& name) {
  check_invariant(!name.empty() && name.size() <= proto::MAX_NODE_ID_LEN, "names in the core are 1 to 64 bytes");
  return name;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string_view update_name(const MembershipUpdate& update) {
  return std::visit(Overloaded{
                        [](const MembershipUpdate::Alive& alive) -> std::string_view { return alive.name; },
                        [](const auto& accusation) -> std::string_view { return accusation.member; },
                    },
                    update.value);
}

proto::WireMessage update_to_message(const MembershipUpdate& update) {
  return std::visit(Overloaded{
                        [](const MembershipUpdate::Alive& u) -> proto::WireMessage {
                          return proto::Alive{proto::MemberRecord{
                              .incarnation = u.incarnation,
                              .name = checked_name(u.name),
                              .address = u.address,
                              .meta = u.meta,
                              .version_min = u.version_min,
                              .version_max = u.version_max,
                              .epoch = u.epoch,
                          }};
                        },
                        [](const MembershipUpdate::Suspect& u) -> proto::WireMessage {
                          return proto::Suspect{u.incarnation, checked_name(u.member), checked_name(u.accuser),
                                                u.epoch};
                        },
                        [](const MembershipUpdate::Dead& u) -> proto::WireMessage {
                          return proto::Dead{u.incarnation, checked_name(u.member), checked_name(u.accuser),
                                             u.epoch};
                        },
                    },
                    update.value);
}

void membership_queue_insert(MembershipQueue& queue, MembershipUpdate update, bool live_only) {
  const std::size_t size = proto::framed_size(update_to_message(update));
  const BroadcastKey key{queue.next_id++, 0};
  const auto named = queue.name_index.find(update_name(update));
  if (named != queue.name_index.end()) {
    queue.entries.erase(named->second);
    named->second = key;
  } else {
    queue.name_index.emplace(std::string(update_name(update)), key);
  }
  queue.entries.emplace(key, MembershipQueue::Entry{std::move(update), size, live_only});
}

void queue_membership_update(Core& core, MembershipUpdate update, bool live_only) {
  const std::size_t size = proto::framed_size(update_to_message(update));
  if (size <= datagram_room(core.wire)) {
    membership_queue_insert(core.membership_queue, std::move(update), live_only);
    return;
  }
  // Too large for any datagram: telling the older update of the name would
  // spread news this one has overtaken, so it goes too.
  MembershipQueue& queue = core.membership_queue;
  const auto named = queue.name_index.find(update_name(update));
  if (named != queue.name_index.end()) {
    queue.entries.erase(named->second);
    queue.name_index.erase(named);
  }
  core.stats.gossip_too_large += 1;
}

MembershipUpdate local_alive_update(const Core& core) {
  return MembershipUpdate{MembershipUpdate::Alive{
      .name = core.local.name,
      .meta = core.local.meta,
      .address = core.local.address,
      .epoch = core.local.epoch,
      .incarnation = core.local.incarnation,
      .version_min = 1,
      .version_max = 1,
  }};
}

}  // namespace quorvel::core
