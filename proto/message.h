// The ten protocol messages as the core builds and reads them.
//
// A `WireMessage` never owns its bytes: names, metadata and data are views,
// either into an opened packet buffer (decoded messages) or into whatever the
// sender built the message from. Whoever keeps a message beyond the buffer's
// life copies what it keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "proto/bytes.h"
#include "proto/member_state.h"
#include "proto/socket_address.h"

namespace quorvel::proto {

enum class MessageKind : std::uint8_t {
  Ping = 1,
  IndirectPing = 2,
  Ack = 3,
  Nack = 4,
  Alive = 5,
  Suspect = 6,
  Dead = 7,
  PushPullState = 8,
  UserSend = 9,
  UserBroadcast = 10,
};

struct MemberRecord {
  std::uint32_t incarnation = 0;
  std::string_view name;
  SocketAddress address;
  Bytes meta;
  std::uint8_t version_min = 1;
  std::uint8_t version_max = 1;
  std::uint64_t epoch = 0;  // 0: unknown
};

struct PushPullEntry {
  MemberRecord record;
  MemberState state = MemberState::Alive;
};

// Entries of a received PushPullState, left undecoded until walked.
struct EncodedPushPullEntries {
  Bytes bytes;
  std::uint32_t count = 0;
  std::size_t max_meta = 0;
};

// Built entries (sending) or encoded ones (received). Also the cursor of
// `next_push_pull_entry`: copy it and walk the copy.
using PushPullEntries = std::variant<std::span<const PushPullEntry>, EncodedPushPullEntries>;

struct Ping {
  std::uint32_t seq = 0;
  std::string_view target;  // the name the sender believes the receiver has
  std::string_view source;
  SocketAddress source_address;
};

struct IndirectPing {
  std::uint32_t seq = 0;
  std::string_view target;
  SocketAddress target_address;
  SocketAddress requester_address;
  bool want_nack = false;
};

struct Ack {
  std::uint32_t seq = 0;
};

struct Nack {
  std::uint32_t seq = 0;
};

struct Alive {
  MemberRecord record;
};

struct Suspect {
  std::uint32_t incarnation = 0;
  std::string_view member;
  std::string_view accuser;
  std::uint64_t epoch = 0;
};

// An accuser equal to the member means the member left.
struct Dead {
  std::uint32_t incarnation = 0;
  std::string_view member;
  std::string_view accuser;
  std::uint64_t epoch = 0;
};

struct PushPullState {
  bool join = false;
  PushPullEntries entries = std::span<const PushPullEntry>{};
};

struct UserSend {
  std::string_view to;
  std::uint64_t to_epoch = 0;  // 0: whichever life of that name is current
  std::string_view from;
  std::uint64_t from_epoch = 0;
  Bytes data;
};

struct UserBroadcast {
  std::string_view origin;
  std::uint64_t origin_epoch = 0;
  std::uint64_t seq = 0;
  Bytes data;
};

// Alternative index + 1 is the kind byte.
using WireMessage = std::variant<Ping, IndirectPing, Ack, Nack, Alive, Suspect, Dead, PushPullState,
                                 UserSend, UserBroadcast>;

inline MessageKind kind_of(const WireMessage& message) {
  return static_cast<MessageKind>(message.index() + 1);
}

}  // namespace quorvel::proto
