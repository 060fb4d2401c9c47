// Stream requests: whatever the core exchanges over TCP. The core opens a
// stream (an `OpenStream` transmit), writes one frame on it and expects at
// most one frame back; the actor reports what came back, or how the stream
// ended, through `on_stream_result`. The same entry point takes the single
// frame a peer writes on a stream it opened to us (ids with bit 63 set), for
// which the core keeps no request and writes at most one answer.
//
// Invariant: every request in `stream_requests` has an id with bit 63 clear,
// below `next_stream_id`, and leaves the map exactly once: by `end_request`,
// by an `Ended` or `Failed` result, or by the tick at its deadline.
#pragma once

#include <cstdint>
#include <variant>

#include "core/output.h"
#include "proto/bytes.h"
#include "proto/socket_address.h"

namespace quorvel::core {

struct Core;

struct RequestKind {
  struct Join {
    std::uint64_t request_id = 0;  // of the join request
    std::uint64_t target = 0;      // index into its targets
  };
  struct PushPull {};
  struct TcpPing {
    std::uint32_t seq = 0;
  };
  struct UserSend {};

  std::variant<Join, PushPull, TcpPing, UserSend> value;
};

struct StreamRequest {
  RequestKind kind;
  proto::SocketAddress address;
  std::uint64_t deadline = 0;  // core ns: opening plus `tcp_timeout`, saturating
  std::uint64_t opened_clock_ms = 0;  // the packet clock at opening
  bool retried = false;  // the single repeat of a push-pull whose reply came from far ahead
};

// What a stream reports to the core.
struct StreamResult {
  struct Frame {
    proto::ByteBuffer bytes;  // the frame's packet, length field removed
  };
  // The peer closed the stream without a frame.
  struct Ended {};
  // No connection, or the stream failed or timed out before a frame came.
  struct Failed {};

  std::variant<Frame, Ended, Failed> value;
};

// Queues the `OpenStream` and records the request; returns its id.
StreamId open_request(Core& core, const proto::SocketAddress& address, RequestKind kind, bool retried);

// Ends a stream from our side: removes its request, if any, with the
// request's own consequences when not `ok`, and always queues `CloseStream`.
void end_request(Core& core, StreamId id, bool ok);

// Asks the owner to close stream `id`; the request record, if any, is the
// caller's to settle.
void queue_close_stream(Core& core, StreamId id);

// Our push-pull state on stream `id`: our own entry, then with `all` every
// member of the table. False (and `state_too_large` counted) when it does
// not fit one frame; the caller then ends the request as failed.
bool send_push_pull_state(Core& core, StreamId id, bool join, bool all);

// A push-pull with `address` (join flag clear, every member included); the
// request ends as failed at once when our state does not fit one frame.
void open_push_pull(Core& core, const proto::SocketAddress& address);

void on_stream_result(Core& core, std::uint64_t now, StreamId id, StreamResult result);

// The tick's timeout step: every request whose deadline is at or before
// `now` ends as failed, in id order.
void expire_stream_requests(Core& core, std::uint64_t now);

// Answers a pending leave once nobody is left to tell, or once our departure
// has left the membership queue.
void check_leave_done(Core& core);

}  // namespace quorvel::core
