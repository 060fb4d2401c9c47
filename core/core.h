// The protocol core: the whole protocol state of one node in one record.
//
// It does no input or output of its own and reads no clock: every entry
// point takes `now` (u64 ns since the node started) and leaves its effects in
// `transmit_queue` and `notice_queue`, which the owner drains after every
// call. That is what lets several cores run a whole cluster in memory under
// explicit time. The node actor is the only owner once the core is built;
// nothing in it is shared or locked.
//
// Key material lives only in `wire` (the keyring) and `nonce_stream`; the
// settings kept in `core_config` hold an empty key list.
//
// Peers' faults and refused requests come back as values; the one thing that
// escapes an entry point is an exception from a failed allocation. The steps
// that are cheap to order allocate before they change anything, but an entry
// point as a whole is not undone: after any exception out of one, the core
// may hold half an update and must not be used again. The node actor ends on
// it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/broadcast_queue.h"
#include "core/broadcast_window.h"
#include "core/core_config.h"
#include "core/counters.h"
#include "core/member_table.h"
#include "core/nack_relay.h"
#include "core/nonce_stream.h"
#include "core/output.h"
#include "core/packet_assembly.h"
#include "core/pending_join.h"
#include "core/probe.h"
#include "core/replay_window.h"
#include "core/rng.h"
#include "core/stream_request.h"
#include "core/suspicion.h"
#include "core/user_broadcast_queue.h"
#include "core/user_messages.h"
#include "proto/packet.h"

namespace quorvel::core {

// The node's identity as handed to `new_core`. `new_core` refuses a name
// that is not 1 to 64 bytes of UTF-8; the metadata format is checked by the
// caller.
struct CoreIdentity {
  std::string name;
  proto::ByteBuffer meta;
  SocketAddress address;  // the advertised address
  std::uint64_t epoch = 0;  // Unix ms of this start, never 0
};

struct Core {
  std::optional<std::uint64_t> push_pull_due;  // absent: periodic push-pull off
  std::optional<std::uint64_t> reconnect_due;  // absent: push-pull with the dead off
  std::optional<std::uint64_t> pending_leave;  // request id of a Leave waiting for its reply
  std::map<StreamId, StreamRequest> stream_requests;  // the streams we opened that are not over
  std::uint64_t next_stream_id = 0;
  std::map<std::uint64_t, PendingJoin> pending_joins;  // by join request id
  ReplayWindow replay;
  Probe probe;  // idle at construction
  CoreConfig core_config;
  CoreIdentity identity;  // `epoch` stays the starting epoch
  Member local;  // never in `table`
  MemberTable table;
  proto::WireContext wire;
  std::deque<Transmit> transmit_queue;
  MembershipQueue membership_queue;
  UserBroadcastQueue user_queue;
  NonceStream nonce_stream;
  std::uint64_t packet_clock_ms = 0;
  std::deque<Notice> notice_queue;
  proto::ByteBuffer recv_buffer;  // holds the packet being opened
  std::vector<SocketAddress> alive_addresses;  // of the plaintext datagram being handled
  Xoshiro256StarStar rng;
  std::uint64_t clock = 0;  // the latest `now` seen
  std::uint64_t request_id = 0;
  CoreStats stats;
  std::uint64_t probe_due = 0;
  std::uint64_t gossip_due = 0;
  std::map<std::uint32_t, NackRelay> nack_relays;  // by our own sequence number
  std::map<std::string, Suspicion, std::less<>> suspicion_map;  // by suspected member
  std::uint64_t next_broadcast_seq = 1;
  std::map<std::string, BroadcastWindow, std::less<>> broadcast_windows;  // by origin
  std::map<std::string, UserBatch, std::less<>> user_batches;  // by addressee
  std::uint64_t queued_user_bytes = 0;  // data bytes waiting in `user_batches`
  std::map<StreamId, UserRequest> user_requests;  // the batches in flight
  std::uint32_t probe_seq = 0;
  std::uint32_t awareness = 0;  // the local-health score
  bool joined = false;
  SendScratch send_scratch;  // reused by every send_packet; no state
  std::vector<const Member*> gossip_candidates;  // reused by every gossip_round; empty between calls
};

inline constexpr std::size_t CORE_RANDOM_LEN = NONCE_STREAM_KEY_LEN;

// Takes ownership of the settings and the identity. `random` keys the nonce
// stream; the caller wipes its copy.
std::expected<Core, CoreConfigError> new_core(CoreConfig config, CoreIdentity identity, std::uint64_t now,
                                              std::uint64_t seed, std::span<const std::uint8_t, CORE_RANDOM_LEN> random);

// Queues a member event or a reply for the owner.
template <class Event>
void emit(Core& core, Event event) {
  core.notice_queue.push_back(Notice{std::move(event)});
}

// The score published beside the counters as "local_health".
inline std::uint32_t local_health(const Core& core) { return core.awareness; }

}  // namespace quorvel::core
