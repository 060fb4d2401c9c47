// The node actor: one task per node, the only owner of its protocol core and
// its sockets. Nothing else touches the core, so the core needs no lock.
//
// The loop is a readiness state machine rather than a race of waits. Each
// pass tries every input without blocking, in a fixed order of priority:
// datagrams (received in a bounded batch and drained with the stream
// notices), an accepted connection, a command, a rejoin result, then the
// core's timers. Only a pass that found nothing sleeps: it arms readiness
// waits on the UDP socket, the listener and the three channels, each of
// which only ends the sleep, and sleeps until one does or the next
// deadline comes. A readiness wait consumes nothing, so nothing is ever
// lost between a look and a sleep.
//
// Datagrams come first, but every pass also takes one accepted connection
// and one command when they are there, so a datagram flood can delay a
// `close` by at most one drain and never hold it off for good. A pass that
// found work hands the worker back to the runtime before the next one, and
// a long drain does so every DRAIN_SLICE steps, so a flood cannot hold off
// the rest of the runtime either: stream tasks, other nodes and everything
// else ready run between two slices.
//
// After every call into the core its two output queues are carried out by
// `flush_outputs` (output_flush.h). An exception out of the core (a failed
// allocation included) may leave the core half updated: the actor then ends
// as an internal failure, and readers of events are told so; the core is
// never used again.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/core.h"
#include "net/channel.h"
#include "net/event_hub.h"
#include "net/family_warnings.h"
#include "net/inbound_budget.h"
#include "net/node_shared.h"
#include "net/seed.h"
#include "net/seed_join.h"
#include "net/stream_task.h"
#include "net/task_set.h"

namespace quorvel::net {

inline constexpr std::size_t RECV_BUFFER_SIZE = 65'536;
inline constexpr std::chrono::milliseconds RECV_PAUSE{10};
inline constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
inline constexpr std::size_t DRAIN_LIMIT = 16'384;
// Drain steps between two yields of the worker inside one drain.
inline constexpr std::size_t DRAIN_SLICE = 256;
inline constexpr std::chrono::seconds IDLE_DEADLINE{31'536'000};

inline constexpr const char* ACTOR_LOG_TARGET = "quorvel_net::actor";

// What a pending core request answers to.
struct PendingReply {
  enum class Kind : std::uint8_t { Join = 0, Plain = 1, Keyring = 2, Rejoin = 3 };

  Kind kind = Kind::Plain;
  bool alone = false;         // a rejoin begun while only this node was live
  proto::KeyId key_id = 0;    // a keyring change's key
  std::string_view log_word;  // a keyring change's verb
  // Absent for a rejoin, which has no caller.
  std::variant<std::monostate, CommandReply<std::uint64_t>, CommandReply<void>> reply;
};

struct StreamEntry {
  TaskSet::TaskId task = 0;
  FrameSender frames;
};

struct InboundLimits {
  std::uint64_t max_inbound_streams = 1;
  std::uint64_t max_inbound_streams_per_ip = 1;
  std::uint64_t per_ip_bytes = 0;
};

using Clock = std::chrono::steady_clock;

// For tests that cut a node off: true drops every datagram to or from that
// peer and every stream with it. Runs on the actor; empty in production.
using DropFilter = std::function<bool(const proto::SocketAddress& peer)>;

struct Actor {
  Actor(core::Core core, std::optional<std::uint64_t> rejoin_deadline, std::vector<Seed> seeds,
        core::Duration rejoin_interval, StreamLimits limits, InboundLimits inbound, Clock::time_point start,
        std::shared_ptr<Transport> transport, std::shared_ptr<NodeShared> shared, Receiver<Command> commands,
        std::shared_ptr<InboundBudget> budget, std::shared_ptr<SharedFrameFilter> filter,
        asio::any_io_executor executor);
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // The shared state the actor writes; released in the order the node's
  // end needs, see release_actor.
  std::shared_ptr<NodeShared> shared;
  core::Core core;
  std::shared_ptr<Transport> transport;
  std::optional<Receiver<Command>> commands;
  std::optional<NoticeSender> notice_sender;
  std::optional<NoticeReceiver> notices;
  std::unordered_map<core::StreamId, StreamEntry> streams;
  std::vector<OpenInbound> open_inbound;  // oldest first
  std::shared_ptr<InboundBudget> budget;
  std::shared_ptr<SharedFrameFilter> filter;
  std::unique_ptr<TaskSet> tasks;
  std::unordered_map<std::uint64_t, PendingReply> pending;
  std::vector<Seed> seeds;
  std::optional<Sender<std::vector<SocketAddr>>> rejoin_sender;
  std::optional<Receiver<std::vector<SocketAddr>>> rejoin_receiver;
  std::vector<NetEvent> events;  // scratch of flush_outputs; keeps its storage
  FamilyWarnings family_warnings;  // of flush_outputs
  // The member list last published; only the actor publishes, so it needs
  // no look through the shared slot.
  std::shared_ptr<const MemberList> published;

  std::optional<std::uint64_t> rejoin_deadline;
  core::Duration rejoin_interval;
  RejoinState rejoin;
  StreamLimits limits;
  InboundLimits inbound;
  Clock::time_point start;
  std::optional<Clock::time_point> accept_pause;
  std::optional<Clock::time_point> recv_pause;
  std::uint64_t inbound_counter = 0;
  core::CoreStats published_stats;  // what the snapshot last got
  std::optional<std::uint32_t> published_health;
  std::vector<std::uint8_t> recv_buffer;  // RECV_BUFFER_SIZE, allocated when the task first runs
  DropFilter drop;
};

// Core time: nanoseconds since the node started, 0 if the clock reads
// earlier, saturating.
std::uint64_t core_time_since(Clock::time_point start);
std::uint64_t core_now(const Actor& actor);

// The body of the actor task. Ends on a Shutdown command (whose reply is
// sent once the state is released) or when every handle is gone.
asio::awaitable<void> actor_run(std::unique_ptr<Actor> actor);

// One stream notice: counted, handed to the core, or the stream forgotten.
void on_stream_done(Actor& actor, ConnNotice notice);

}  // namespace quorvel::net
