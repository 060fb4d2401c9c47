// The core's output records. The core does no input or output: everything it
// wants done leaves it as a `Transmit` (datagrams, streams to open, frames to
// write, streams to close) or a `Notice` (replies to requests, member events)
// appended to one of its two first-in-first-out queues, which the actor
// empties after every call, transmissions first.
//
// The variant index of each record is its tag; the numbers are shared with
// the runtime and the binding, so the alternatives keep their order.
#pragma once

#include <cstdint>
#include <variant>

#include "core/member_table.h"
#include "proto/bytes.h"
#include "proto/socket_address.h"

namespace quorvel::core {

// Streams the core opens are numbered 0, 1, 2, ... with bit 63 clear;
// streams accepted from peers carry bit 63 and no request of the core.
using StreamId = std::uint64_t;
inline constexpr StreamId ACCEPTED_STREAM_BIT = StreamId{1} << 63;
// True for a stream a peer opened to us, false for one we opened.
inline constexpr bool accepted_stream(StreamId id) { return (id & ACCEPTED_STREAM_BIT) != 0; }

struct Transmit {
  struct Datagram {
    SocketAddress to;
    proto::ByteBuffer bytes;  // one sealed packet
  };
  struct OpenStream {
    SocketAddress to;
    StreamId id = 0;
  };
  struct StreamFrame {
    StreamId id = 0;
    proto::ByteBuffer bytes;  // one frame: length prefix and packet
  };
  struct CloseStream {
    StreamId id = 0;
  };

  std::variant<Datagram, OpenStream, StreamFrame, CloseStream> value;
};

enum class Refusal : std::uint8_t {
  MetaTooLarge = 0,
  JoinFailed = 1,
  Left = 2,
  NotEncrypted = 3,
  KeyNotInstalled = 4,
  KeyInUse = 5,
  LastKey = 6,
  MessageTooLarge = 7,
  NotAMember = 8,
};

struct ReplyOutcome {
  struct Done {};
  struct Count {
    std::uint64_t count = 0;  // join targets that answered
  };
  struct Refused {
    Refusal code = Refusal::MetaTooLarge;
  };

  std::variant<Done, Count, Refused> value;
};

struct Notice {
  struct Reply {
    std::uint64_t request_id = 0;
    ReplyOutcome outcome;
  };
  struct MemberJoined {
    MemberView member;
  };
  struct MemberSuspect {
    MemberView member;
  };
  struct MemberRecovered {
    MemberView member;
  };
  struct MemberDead {
    MemberView member;
  };
  struct MemberLeft {
    MemberView member;
  };
  struct MemberUpdated {
    MemberView member;  // with the new metadata
    proto::ByteBuffer previous_meta;
  };
  struct NameConflict {
    MemberView member;
    SocketAddress other_address;  // the other node that claims the name
  };
  struct UserMessage {
    MemberView from;
    proto::ByteBuffer data;
    bool broadcast = false;  // false: sent to this node alone
  };

  std::variant<Reply, MemberJoined, MemberSuspect, MemberRecovered, MemberDead, MemberLeft, MemberUpdated,
               NameConflict, UserMessage>
      value;

  // The one-byte tag; for events, tag - 1 is the subscriber's event kind.
  std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }
};

}  // namespace quorvel::core
