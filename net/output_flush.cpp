/*
 * Drains the core's two output queues after each call into the core. First each transmission goes
 * out in queue order: datagrams to the UDP socket unless the drop hook claims the peer, new
 * streams to a spawned task, and frames and closes to a known stream's queue. Next each notice is
 * handled: a reply is matched by request id and its pending entry is taken out, and any other
 * notice becomes a member event. The member list is rebuilt and stored only when something a
 * reader sees has changed, and it is stored before the events are published. Pending replies are
 * completed last, after the list and the events are out.
 */
#include "net/output_flush.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/stream_frames.h"
#include "net/log.h"
#include "net/net_error.h"
#include "proto/key.h"

namespace quorvel::net {

namespace {

core::MemberView view_of(const core::Member& member) { return core::clone_member(member); }

// Compares each field of the local member that a reader of the published list sees, so a change
// that comes with no event, such as a raised incarnation, still forces a rebuild.
bool differs(const core::Member& local, const core::MemberView& published) {
  return local.incarnation != published.incarnation || local.epoch != published.epoch ||
         local.name != published.name || local.address != published.address || local.meta != published.meta ||
         local.state != published.state;
}

void send_datagram(Actor& actor, const proto::SocketAddress& to, const proto::ByteBuffer& bytes) {
  Transport& transport = *actor.transport;
  sockaddr_storage address{};
  const socklen_t length = to_sockaddr(to, address);
  // MSG_DONTWAIT keeps a full socket buffer from blocking the actor, and MSG_NOSIGNAL keeps a
  // failed send from raising SIGPIPE.
  const ssize_t sent = ::sendto(transport.udp.native_handle(), bytes.data(), bytes.size(),
                                MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  if (sent >= 0) return;
  const int error = errno;
  // Every other failure is transient or the peer's own; this one lasts as
  // long as the two nodes run, and a TRACE line alone would hide it. An IPv4
  // socket refuses an IPv6 peer as an unsupported family; an IPv6 socket
  // bound to an IPv6 address refuses an IPv4 peer as an unreachable network.
  const bool other_family = to.is_v6() != transport.local_addr.is_v6();
  // When first_time reports that this peer has been seen before, the failure falls through to the
  // TRACE line below, so only the first failure to each peer is logged as a warning.
  if (other_family && (error == EAFNOSUPPORT || error == ENETUNREACH) && actor.family_warnings.first_time(to)) {
    QUORVEL_LOG(Level::Warn, ACTOR_LOG_TARGET, "datagram not sent: a node reaches only peers of its own address family",
                {"to", to.to_string()}, {"family", family_name(transport.local_addr)},
                {"peer_family", family_name(to)});
    return;
  }
  QUORVEL_LOG(Level::Trace, ACTOR_LOG_TARGET, "datagram not sent", {"to", to.to_string()},
              {"error", std::error_code(error, std::system_category()).message()});
}

void open_stream(Actor& actor, const proto::SocketAddress& to, core::StreamId id) {
  // A dropped peer gets Failed and then Closed on the notice channel and no task. No stream entry
  // is made, so later frames for this id are discarded by queue_on_stream.
  if (actor.drop && actor.drop(to)) {
    (void)actor.notice_sender->try_send(ConnNotice{id, ConnNotice::Failed{}});
    (void)actor.notice_sender->try_send(ConnNotice{id, ConnNotice::Closed{}});
    return;
  }
  auto [frames, queue] = make_frame_queue();
  const TaskSet::TaskId task = actor.tasks->spawn(outbound_conn_task(
      id, to, std::move(queue), actor.transport, *actor.notice_sender, actor.limits));
  // The stream keeps the frames end, and the task owns the queue end. insert_or_assign replaces
  // any earlier entry under the same id.
  actor.streams.insert_or_assign(id, StreamEntry{task, std::move(frames)});
}

void queue_on_stream(Actor& actor, core::StreamId id, StreamItem item) {
  const auto entry = actor.streams.find(id);
  // An id with no entry, such as one whose peer was dropped, has its item discarded.
  if (entry == actor.streams.end()) return;
  // A task that has gone drops what is sent to it.
  (void)entry->second.frames.try_send(std::move(item));
}

template <class T>
void complete(PendingReply& pending, std::expected<T, NetError> result) {
  using Slot = CommandReply<T>;
  // Only a slot holding CommandReply<T> is completed; a slot of any other type is left untouched.
  if (auto* slot = std::get_if<Slot>(&pending.reply)) slot->complete(std::move(result));
}

void carry_out(Actor& actor, Completion& done) {
  const auto* refused = std::get_if<core::ReplyOutcome::Refused>(&done.outcome.value);
  // count stays 0 unless the outcome is Count. A Done join therefore reports 0, and Count{3}
  // reports 3.
  std::uint64_t count = 0;
  if (const auto* counted = std::get_if<core::ReplyOutcome::Count>(&done.outcome.value)) count = counted->count;
  PendingReply& pending = done.pending;
  switch (pending.kind) {
    case PendingReply::Kind::Join:
      if (refused) {
        complete<std::uint64_t>(pending, std::unexpected(refusal_error(refused->code)));
      } else {
        complete<std::uint64_t>(pending, count);
      }
      break;
    case PendingReply::Kind::Plain:
      if (refused) {
        complete<void>(pending, std::unexpected(refusal_error(refused->code)));
      } else {
        complete<void>(pending, {});
      }
      break;
    case PendingReply::Kind::Keyring: {
      const std::string key = proto::key_id_text(pending.key_id);
      if (refused) {
        QUORVEL_LOG(Level::Warn, ACTOR_LOG_TARGET, "keyring: change refused", {"key", key},
                    {"error", refusal_text(refused->code)});
        complete<void>(pending, std::unexpected(refusal_error(refused->code)));
      } else {
        // The message string is built only when Info lines will be logged.
        if (log_enabled(Level::Info)) {
          const std::string message = std::string("keyring: ") + std::string(pending.log_word) + " key";
          log_event(Level::Info, ACTOR_LOG_TARGET, message, {{"key", key}});
        }
        complete<void>(pending, {});
      }
      break;
    }
    case PendingReply::Kind::Rejoin:
      // The mark is cleared whatever the outcome, so the actor may start a later rejoin; a rejoin
      // has no caller and only logs.
      actor.rejoin.in_flight = false;
      if (refused) {
        QUORVEL_LOG(Level::Debug, ACTOR_LOG_TARGET, "rejoin failed; trying again later",
                    {"error", refusal_text(refused->code)});
      } else if (pending.alone) {
        QUORVEL_LOG(Level::Info, ACTOR_LOG_TARGET, "rejoined the cluster through the seeds");
      } else {
        QUORVEL_LOG(Level::Debug, ACTOR_LOG_TARGET, "push-pulled with seeds that were not live members");
      }
      break;
  }
}

}  // namespace

MemberList build_member_views(const core::Core& core) {
  MemberList list;
  // The extra place is for the local member, which always comes first.
  list.reserve(core.table.members.size() + 1);
  list.push_back(view_of(core.local));
  for (const auto& [name, member] : core.table.members) list.push_back(view_of(member));
  return list;
}

void republish_keys(const core::Core& core, NodeShared& shared, SharedFrameFilter& filter) {
  // Both are stored as new immutable snapshots; a reader that still holds the old ones keeps a
  // consistent copy.
  shared.key_ids.store(std::make_shared<const KeyIdList>(keyring_key_ids(core)));
  filter.store(std::make_shared<const proto::FrameFilter>(core::key_ids_snapshot(core)));
}

void flush_outputs(Actor& actor, bool after_tick) {
  core::Core& core = actor.core;
  while (!core.transmit_queue.empty()) {
    core::Transmit transmit = std::move(core.transmit_queue.front());
    core.transmit_queue.pop_front();
    std::visit(
        [&](auto& item) {
          using T = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<T, core::Transmit::Datagram>) {
            // The drop hook is optional: with no hook, every datagram is sent.
            if (!actor.drop || !actor.drop(item.to)) send_datagram(actor, item.to, item.bytes);
          } else if constexpr (std::is_same_v<T, core::Transmit::OpenStream>) {
            open_stream(actor, item.to, item.id);
          } else if constexpr (std::is_same_v<T, core::Transmit::StreamFrame>) {
            queue_on_stream(actor, item.id, StreamItem{std::move(item.bytes)});
          } else {
            // The one remaining alternative, a stream close, queues an empty StreamItem.
            queue_on_stream(actor, item.id, StreamItem{});
          }
        },
        transmit.value);
  }

  // Replies are collected here and carried out only after the list and the events are published.
  std::vector<Completion> completions;
  while (!core.notice_queue.empty()) {
    core::Notice notice = std::move(core.notice_queue.front());
    core.notice_queue.pop_front();
    if (auto* reply = std::get_if<core::Notice::Reply>(&notice.value)) {
      const auto pending = actor.pending.find(reply->request_id);
      // A reply whose request id is no longer pending is dropped.
      if (pending == actor.pending.end()) continue;
      // Built in place: g++ 12 warns, wrongly, that a moved variant of reply
      // slots in a temporary record may be uninitialised.
      Completion& done = completions.emplace_back();
      done.pending = std::move(pending->second);
      done.outcome = reply->outcome;
      // The entry is erased before carry_out runs, so each pending reply is completed once.
      actor.pending.erase(pending);
      continue;
    }
    // A notice with no event form is discarded.
    if (std::optional<NetEvent> event = event_of_notice(std::move(notice))) actor.events.push_back(std::move(*event));
  }

  // The published list is loaded from the shared state only once; after that the actor compares
  // against its own cached pointer.
  if (!actor.published) actor.published = actor.shared->members.load();
  const MemberList& published = *actor.published;
  // The member count is compared only after a tick, because members can enter or leave the table
  // without an event. For example, one peer inserted into an empty table gives 2 against a
  // published size of 1, so a flush after a tick rebuilds the list and a flush with after_tick
  // false does not.
  const bool republish = !actor.events.empty() || published.empty() || differs(core.local, published.front()) ||
                         (after_tick && published.size() != core.table.members.size() + 1);
  if (republish) {
    actor.published = std::make_shared<const MemberList>(build_member_views(core));
    // The list is stored before the events below are published, so a subscriber that reads the
    // list after an event already sees the change.
    actor.shared->members.store(actor.published);
  }

  if (!actor.events.empty()) {
    publish_events(actor.shared->events, actor.events);
    actor.events.clear();
  }

  for (Completion& done : completions) carry_out(actor, done);
}

}  // namespace quorvel::net
