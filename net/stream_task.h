// Stream tasks: one task per TCP stream of a node, for the streams the core
// opens (`outbound_conn_task`) and for the connections the node accepts
// (`inbound_conn_task`). A stream carries one frame each way: the task
// writes the frames the actor hands it, reads at most one frame back, and
// reports to the actor only through `ConnNotice` values on the notice
// channel, `Closed` always last.
//
// Accepted connections are strangers until their first 8 packet bytes pass
// the header pre-check, and every byte they send is reserved in the node's
// inbound budget before it is kept, so a flood of half-sent frames holds at
// most the budget. A stream we opened is not limited that way.
//
// Closing an accepted connection while the peer's bytes sit unread makes
// the kernel answer with a reset, and a reset can destroy the reply we just
// queued before the peer has read it. So an accepted connection that ends
// normally shuts down its write side and drains what the peer still sends,
// bounded in time and bytes, before the socket closes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/duration.h"
#include "core/output.h"
#include "net/channel.h"
#include "net/inbound_budget.h"
#include "net/node_shared.h"
#include "net/socket_addr.h"
#include "proto/bytes.h"
#include "proto/stream_frame.h"
#include "proto/wire_error.h"

namespace quorvel::net {

inline constexpr std::size_t STREAM_READ_CHUNK = 16'384;
// How long, and how much, an accepted connection that is done reads and
// discards before its socket closes.
inline constexpr std::chrono::milliseconds CLOSE_DRAIN_TIMEOUT{1'000};
inline constexpr std::size_t CLOSE_DRAIN_LIMIT = 65'536;

inline constexpr const char* CONN_LOG_TARGET = "quorvel_net::conn";

// What a stream task reports to the actor. The body's variant index is its
// number: the frame, then Rejected 0 ... Closed 3 shifted by one.
struct ConnNotice {
  struct Frame {
    proto::ByteBuffer bytes;  // the packet, length field removed
    // An accepted stream's budget registration: the frame's bytes stay
    // counted until the actor drops the notice.
    std::optional<InboundGuard> registration;
  };
  struct Rejected {
    proto::WireErrorCode code = proto::WireErrorCode::Truncated;
  };
  struct Ended {};
  struct Failed {};
  struct Closed {};

  core::StreamId id = 0;
  std::variant<Frame, Rejected, Ended, Failed, Closed> body;
};

// One item of a stream's frame queue: a whole frame (length and packet) to
// write, or the close marker. The end of the queue counts as the marker.
struct StreamItem {
  std::optional<proto::ByteBuffer> frame;  // absent: close
};

using NoticeSender = Sender<ConnNotice>;
using NoticeReceiver = Receiver<ConnNotice>;
using FrameSender = Sender<StreamItem>;
using FrameReceiver = Receiver<StreamItem>;

std::pair<NoticeSender, NoticeReceiver> make_notice_channel();
std::pair<FrameSender, FrameReceiver> make_frame_queue();

struct StreamLimits {
  std::uint64_t max_stream_frame = 0;
  core::Duration tcp_timeout;
  core::Duration tcp_header_timeout;
};

using SharedFrameFilter = SwapSlot<proto::FrameFilter>;

// What only an accepted connection has.
struct InboundSide {
  InboundGuard registration;
  std::shared_ptr<const SharedFrameFilter> filter;
};

// The outcome of drive_stream.
enum class StreamOutcome : std::uint8_t {
  PeerClosed = 0,  // cleanly, before any frame
  Failed = 1,      // before any frame, or any refusal, eviction or header failure
  Quiet = 2,       // nothing to report
};

// "StreamId(in 3)" or "StreamId(out 3)".
std::string conn_id_text(core::StreamId id);

// Serves one connected stream; see the header comment.
asio::awaitable<StreamOutcome> drive_stream(asio::ip::tcp::socket socket, core::StreamId id,
                                            std::vector<proto::ByteBuffer> first_frames, FrameReceiver frames,
                                            NoticeSender notices, StreamLimits limits,
                                            std::optional<InboundSide> inbound);

asio::awaitable<void> inbound_conn_task(asio::ip::tcp::socket socket, core::StreamId id, StreamLimits limits,
                                        InboundGuard registration, std::shared_ptr<const SharedFrameFilter> filter,
                                        FrameReceiver frames, NoticeSender notices);

// `transport` is only held, so that the node's sockets outlive the task.
asio::awaitable<void> outbound_conn_task(core::StreamId id, SocketAddr to, FrameReceiver frames,
                                         std::shared_ptr<const void> transport, NoticeSender notices,
                                         StreamLimits limits);

}  // namespace quorvel::net
