// What a running node shares between its actor and the outside world.
//
// `NodeHandle` is what the embedding program holds: the sending end of the
// command channel and what the handle's operations need. `NodeShared` is
// what the actor publishes for readers that must not wait for it: the
// counters, the event hub, the member list and the installed key ids.
// Both are reference-counted; `NodeShared` outlives the actor as long as a
// handle holds it, and keeps the last published values once the actor has
// ended. `Transport` holds the node's sockets; the actor owns it and lends
// it to outbound stream tasks.
//
// Readers take the member list and key ids as immutable snapshots: the
// actor builds a new list and swaps it in whole, so a reader never sees a
// half-built list and never holds the actor up.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/core.h"
#include "core/counters.h"
#include "core/duration.h"
#include "core/member_table.h"
#include "net/async_mutex.h"
#include "net/channel.h"
#include "net/event_hub.h"
#include "net/net_error.h"
#include "net/reply_slot.h"
#include "net/seed.h"
#include "net/socket_addr.h"
#include "net/task_set.h"
#include "proto/bytes.h"
#include "proto/key.h"

namespace quorvel::net {

// Commands that may wait in the channel before a sender has to wait.
inline constexpr std::size_t COMMAND_CAPACITY = 256;

enum class KeyChange : std::uint8_t { Install = 0, Use = 1, Remove = 2 };

template <class T>
using CommandReply = ReplySlot<std::expected<T, NetError>>;

// One request from a handle to the actor, with the slot the actor answers
// through. The variant index is the command number.
struct Command {
  struct Join {
    std::vector<SocketAddr> addrs;
    CommandReply<std::uint64_t> reply;  // the count of addresses that answered
  };
  struct Leave {
    CommandReply<void> reply;
  };
  struct SetMeta {
    proto::ByteBuffer meta;  // encoded metadata
    CommandReply<void> reply;
  };
  struct Send {
    std::string to;
    std::uint64_t epoch = 0;  // 0: whichever life of that name is current
    proto::ByteBuffer data;
    CommandReply<void> reply;
  };
  struct Broadcast {
    proto::ByteBuffer data;
    CommandReply<void> reply;
  };
  struct Keyring {
    KeyChange op = KeyChange::Install;
    proto::Key key;
    CommandReply<void> reply;
  };
  struct Shutdown {
    ReplySlot<std::monostate> reply;  // completion only
  };

  std::variant<Join, Leave, SetMeta, Send, Broadcast, Keyring, Shutdown> value;
};

// Bounded to COMMAND_CAPACITY; the actor holds the receiver.
std::pair<Sender<Command>, Receiver<Command>> make_command_channel();
// Address lists of a rejoin resolution; unbounded.
std::pair<Sender<std::vector<SocketAddr>>, Receiver<std::vector<SocketAddr>>> make_rejoin_channel();

// The counters of the last pass, in the stats keys' order, and the
// local-health score.
struct StatsSnapshot {
  core::CoreStats counters;
  std::uint32_t local_health = 0;

  bool operator==(const StatsSnapshot&) const = default;
};

using MemberList = std::vector<core::MemberView>;  // local member first
using KeyIdList = std::vector<proto::KeyId>;       // key in use first

// A shared pointer to an immutable value, swapped whole by one writer and
// read by anyone. The lock is held only to copy the pointer; the value a
// swap replaces is released outside it.
template <class T>
class SwapSlot {
 public:
  explicit SwapSlot(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}

  std::shared_ptr<const T> load() const {
    const std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<const T> next) {
    {
      const std::lock_guard lock(mutex_);
      value_.swap(next);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

class NodeShared {
 public:
  // `event_capacity` bounds every subscription's queue; at least 1.
  explicit NodeShared(std::uint64_t event_capacity)
      : events(event_capacity),
        members(std::make_shared<const MemberList>()),
        key_ids(std::make_shared<const KeyIdList>()) {}
  NodeShared(const NodeShared&) = delete;
  NodeShared& operator=(const NodeShared&) = delete;

  StatsSnapshot stats() const {
    const std::lock_guard lock(stats_mutex_);
    return stats_;
  }
  void set_stats(const StatsSnapshot& snapshot) {
    const std::lock_guard lock(stats_mutex_);
    stats_ = snapshot;
  }

  EventHub events;
  SwapSlot<MemberList> members;
  SwapSlot<KeyIdList> key_ids;

 private:
  mutable std::mutex stats_mutex_;
  StatsSnapshot stats_;  // all zero at start
};

// The node's sockets and the address both are bound to.
struct Transport {
  asio::ip::udp::socket udp;
  asio::ip::tcp::acceptor listener;
  SocketAddr local_addr;
};

struct NodeHandle {
  NodeHandle(std::vector<Seed> default_seeds, SocketAddr local_addr, TaskHandle actor, Sender<Command> commands,
             std::shared_ptr<NodeShared> shared, core::Duration join_timeout,
             std::uint64_t max_meta_bytes)
      : default_seeds(std::move(default_seeds)),
        local_addr(local_addr),
        actor_slot(actor),
        commands(std::move(commands)),
        shared(std::move(shared)),
        actor_abort(std::move(actor)),
        join_timeout(join_timeout),
        max_meta_bytes(max_meta_bytes) {}
  NodeHandle(const NodeHandle&) = delete;
  NodeHandle& operator=(const NodeHandle&) = delete;
  // The last holder let go: a node nobody closed is aborted (drop_node).
  ~NodeHandle();

  const std::vector<Seed> default_seeds;  // the configured seeds, in order
  const SocketAddr local_addr;
  // The actor task until a close takes it to wait for the actor's end.
  std::mutex actor_mutex;
  std::optional<TaskHandle> actor_slot;
  Sender<Command> commands;
  const std::shared_ptr<NodeShared> shared;
  const TaskHandle actor_abort;
  const core::Duration join_timeout;  // resolve_timeout
  const std::uint64_t max_meta_bytes;
  // Held by one metadata operation at a time.
  AsyncMutex meta_lock;
};

// The installed key ids in keyring order, key in use first; empty without
// encryption.
KeyIdList keyring_key_ids(const core::Core& core);

}  // namespace quorvel::net
