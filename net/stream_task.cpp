/*
 * Runs one TCP stream per coroutine. drive_stream first writes any frames handed to it, then loops
 * racing four things: the frame queue, a socket read, an eviction signal and a deadline timer. The
 * loop reads at most one frame, passes it to the actor as a Frame notice, and then only writes
 * until the queue closes or the deadline passes. For accepted streams, every chunk is reserved in
 * the shared inbound budget before it is kept, and the first header bytes must pass the filter's
 * precheck before a header deadline. inbound_conn_task and outbound_conn_task wrap drive_stream;
 * the outbound one first makes a non-blocking connect, collecting frames queued meanwhile, and
 * maps the outcome to a notice. Each wrapper sends Closed last, unless the task was aborted.
 */
#include "net/stream_task.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <tuple>
#include <utility>

#include "net/deadline.h"
#include "net/log.h"
#include "net/sockets.h"
#include "proto/packet.h"

namespace quorvel::net {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = asio::steady_timer::clock_type;
// as_tuple makes each raced operation complete with its error_code as a value instead of throwing,
// so a failed read or write can be inspected like any other result.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Ends an aborted task where it stands, as its abort ends it anywhere
// else: nothing more may be reported then. A race that the abort cut short
// completes as usual, with its branches cancelled, so its result alone
// cannot tell an abort from a timeout or a closed peer; this asks the
// task's cancellation state, which a co_await of this_coro hands over
// without throwing (any other co_await in an aborted task throws before it
// starts).
void end_if_aborted(const asio::cancellation_state& state) {
  // Throwing ends the coroutine the same way an abort at any other co_await does, so no notice
  // follows.
  if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

void send_notice(NoticeSender& notices, core::StreamId id, decltype(ConnNotice::body) body) {
  // Unbounded: it fails only when the actor has gone, and then nobody cares.
  (void)notices.try_send(ConnNotice{id, std::move(body)});
}

void log_conn(std::string_view message, core::StreamId id) {
  QUORVEL_LOG(Level::Debug, CONN_LOG_TARGET, message, {"conn", conn_id_text(id)});
}

void log_conn_error(std::string_view message, core::StreamId id, const proto::WireError& error) {
  QUORVEL_LOG(Level::Debug, CONN_LOG_TARGET, message, {"conn", conn_id_text(id)}, {"error", error.text()});
}

// One whole frame, bounded by `limit`.
asio::awaitable<bool> write_frame(asio::ip::tcp::socket& socket, const proto::ByteBuffer& frame,
                                  core::Duration limit) {
  asio::steady_timer timer(socket.get_executor());
  timer.expires_at(deadline_after(limit));
  // In the race, index 0 is the write and index 1 the timer; whichever finishes first cancels the
  // other.
  auto result = co_await (asio::async_write(socket, asio::buffer(frame), use_tuple) || timer.async_wait(use_tuple));
  if (result.index() != 0) co_return false;
  // true only when the whole frame was written before the timer fired, with no error; callers
  // treat false as a failed stream.
  co_return !std::get<0>(std::get<0>(result));
}

// Reads and discards what the peer still sends, until it closes, the bytes
// run out or the time does; see the header comment for why.
asio::awaitable<void> drain_before_close(asio::ip::tcp::socket& socket, Clock::time_point limit) {
  std::array<std::uint8_t, 4096> sink{};
  asio::steady_timer timer(socket.get_executor());
  // The drain stops at whichever comes first: the stream deadline, or CLOSE_DRAIN_TIMEOUT from
  // now. For example, with 300 ms left on the stream, the drain gets 300 ms rather than a full
  // second.
  timer.expires_at(std::min(limit, Clock::now() + CLOSE_DRAIN_TIMEOUT));
  std::size_t drained = 0;
  // The limit is checked before each read, so the total drained can pass CLOSE_DRAIN_LIMIT by less
  // than one 4096-byte buffer.
  while (drained < CLOSE_DRAIN_LIMIT) {
    auto result = co_await (socket.async_read_some(asio::buffer(sink), use_tuple) || timer.async_wait(use_tuple));
    if (result.index() != 0) co_return;
    // Any read error ends the drain, including eof, which means the peer closed.
    if (std::get<0>(std::get<0>(result))) co_return;
    drained += std::get<1>(std::get<0>(result));
  }
}

// Reads the first four unread bytes as a big-endian length; for example, bytes 00 00 01 F4 give
// 500. Callers check that at least FRAME_LENGTH_LEN bytes are unread before calling.
std::uint32_t announced_length(proto::Bytes unread) {
  return (std::uint32_t{unread[0]} << 24) | (std::uint32_t{unread[1]} << 16) | (std::uint32_t{unread[2]} << 8) |
         std::uint32_t{unread[3]};
}

// NotYet means too few bytes have arrived to check the header. Passed means the precheck accepted
// it, and Refused means the precheck turned it down.
enum class HeaderCheck : std::uint8_t { NotYet, Passed, Refused };

}  // namespace

std::pair<NoticeSender, NoticeReceiver> make_notice_channel() { return make_channel<ConnNotice>(std::nullopt); }
std::pair<FrameSender, FrameReceiver> make_frame_queue() { return make_channel<StreamItem>(std::nullopt); }

std::string conn_id_text(core::StreamId id) {
  const bool inbound = core::accepted_stream(id);
  // The accepted bit is masked off, so the number shows the same way on both sides: IN | 3 prints
  // as "StreamId(in 3)".
  return std::string("StreamId(") + (inbound ? "in " : "out ") + std::to_string(id & ~core::ACCEPTED_STREAM_BIT) +
         ")";
}

asio::awaitable<StreamOutcome> drive_stream(asio::ip::tcp::socket socket, core::StreamId id,
                                            std::vector<proto::ByteBuffer> first_frames, FrameReceiver frames,
                                            NoticeSender notices, StreamLimits limits,
                                            std::optional<InboundSide> inbound) {
  for (const proto::ByteBuffer& frame : first_frames) {
    // Each first frame gets its own tcp_timeout bound. A failure here returns Failed with no
    // notice; reporting it is the wrapper's job.
    if (!co_await write_frame(socket, frame, limits.tcp_timeout)) co_return StreamOutcome::Failed;
  }
  first_frames.clear();

  // The stream deadline starts only after the first frames are out, so slow first writes do not
  // eat into the time allowed for the peer's answer.
  Clock::time_point stream_deadline = deadline_after(limits.tcp_timeout);
  std::optional<Clock::time_point> header_deadline;
  // Only accepted streams get a header deadline, and it is never later than the stream deadline.
  if (inbound) header_deadline = std::min(deadline_after(limits.tcp_header_timeout), stream_deadline);

  asio::steady_timer timer(socket.get_executor());
  // Outbound streams are never evicted: their eviction branch waits on a
  // signal nobody gives.
  Wakeup never_evicted;
  // evict is only awaited before the first frame arrives, in the read race and in the budget wait.
  // Both happen before the registration is moved out of inbound at the end of the loop, so the
  // reference stays valid while it is used.
  Wakeup& evict = inbound ? inbound->registration.evict_signal() : never_evicted;

  // The reader is heap-held so it can be freed once the frame is taken, along with the read
  // buffer.
  auto reader = std::make_unique<proto::FrameReader>(static_cast<std::size_t>(limits.max_stream_frame));
  std::vector<std::uint8_t> buffer(STREAM_READ_CHUNK);
  bool got_frame = false;
  // Once a frame has been delivered, a later write failure is reported as Quiet rather than
  // Failed, so the actor hears only Closed.
  const auto after_frame = [&] { return got_frame ? StreamOutcome::Quiet : StreamOutcome::Failed; };

  for (;;) {
    std::optional<std::tuple<std::error_code, std::size_t>> read;
    if (!got_frame) {
      // The timer is set to the earlier of the two deadlines, and is re-armed on every pass
      // because each race cancels the losing wait.
      timer.expires_at(header_deadline ? std::min(*header_deadline, stream_deadline) : stream_deadline);
      // Never read past this frame: the length and header first, then what
      // the length announced. Bytes a peer sends beyond its one frame are
      // never taken in, so they cost no budget.
      const proto::Bytes unread = reader->unread();
      std::uint64_t whole = proto::FRAME_LENGTH_LEN + proto::PRECHECK_LEN;
      if (unread.size() >= proto::FRAME_LENGTH_LEN) {
        whole = std::max(whole, std::uint64_t{announced_length(unread)} + proto::FRAME_LENGTH_LEN);
      }
      // Worked example: with nothing unread, want is 12 (length plus precheck bytes). Once 12
      // bytes show an announced length of 100, whole is 104, so the next read asks for 92. A large
      // frame is read in chunks of at most STREAM_READ_CHUNK. The fallback of 1 keeps want above
      // zero, because a zero-byte read completes at once with n == 0, which the code below takes
      // for a closed peer.
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(STREAM_READ_CHUNK, whole > unread.size() ? whole - unread.size() : 1));
      // Race branches, by index: 0 means the queue has an item, 1 the read finished, 2 this stream
      // was evicted, 3 the timer fired.
      auto ready = co_await (frames.async_wait_ready(asio::use_awaitable) ||
                             socket.async_read_some(asio::buffer(buffer.data(), want), use_tuple) ||
                             evict.async_wait(asio::use_awaitable) || timer.async_wait(use_tuple));
      end_if_aborted(co_await asio::this_coro::cancellation_state);
      switch (ready.index()) {
        case 0:
          break;  // the frame queue, below
        case 1:
          read = std::get<1>(ready);
          break;
        case 2:
          log_conn("evicted to make room for another address's frame", id);
          co_return StreamOutcome::Failed;
        default: {
          const Clock::time_point now = Clock::now();
          // The header deadline is checked first, so a silent stranger is logged as having sent no
          // header rather than as a stream timeout.
          if (header_deadline && now >= *header_deadline) {
            log_conn("no frame header in time; dropping connection", id);
            co_return StreamOutcome::Failed;
          }
          if (now >= stream_deadline) {
            log_conn("stream timed out", id);
            co_return StreamOutcome::Failed;
          }
          // The timer fired before either deadline had passed; the loop re-arms it and races
          // again.
          continue;  // woken early
        }
      }
    } else {
      timer.expires_at(stream_deadline);
      // After the frame, the socket is no longer read: only the queue and the stream deadline are
      // raced.
      auto ready = co_await (frames.async_wait_ready(asio::use_awaitable) || timer.async_wait(use_tuple));
      end_if_aborted(co_await asio::this_coro::cancellation_state);
      if (ready.index() == 1) {
        if (Clock::now() < stream_deadline) continue;
        log_conn("stream timed out", id);
        // The frame has already been reported, so a timeout here has nothing more to say to the
        // actor.
        co_return StreamOutcome::Quiet;
      }
    }

    if (!read) {
      RecvResult<StreamItem> item = frames.try_pop();
      // A wake that finds the queue empty simply loops. Any other receive error means every sender
      // is gone, and it falls through to the close path, the same as the close marker.
      if (!item && item.error() == RecvError::Empty) continue;
      if (item && item->frame) {
        // Queued frames are written in order. The stream deadline is not extended by a write; each
        // write is bounded by tcp_timeout on its own.
        if (!co_await write_frame(socket, *item->frame, limits.tcp_timeout)) co_return after_frame();
        continue;
      }
      // The close marker, or every sender gone.
      std::error_code ignored;
      // A shutdown error is ignored, because the stream ends Quiet either way.
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      if (inbound) co_await drain_before_close(socket, stream_deadline);
      co_return StreamOutcome::Quiet;
    }

    const std::error_code error = std::get<0>(*read);
    const std::size_t n = std::get<1>(*read);
    // Both eof and a zero-byte read mean the peer closed. Since reads stop after the first frame,
    // this path is only reached before any frame.
    if (error == asio::error::eof || (!error && n == 0)) {
      // Held bytes, or a reader error, mean the peer closed partway through a frame. That counts
      // as Failed, not as a clean PeerClosed.
      const bool partial = reader->error().has_value() || !reader->unread().empty();
      co_return partial ? StreamOutcome::Failed : StreamOutcome::PeerClosed;
    }
    if (error) co_return StreamOutcome::Failed;

    if (inbound) {
      for (;;) {
        // Every read byte must be reserved before it is appended. On Granted, the loop stops and
        // the bytes are kept.
        const Reservation answer = reserve_inbound(inbound->registration, n);
        if (answer.outcome == ReserveOutcome::Granted) break;
        if (answer.outcome == ReserveOutcome::Wait) {
          Notifier& released = inbound->registration.budget().released();
          // The generation is read before the version is compared. A release that lands after the
          // comparison still leaves a newer generation than the one waited on, so the wait below
          // cannot miss it.
          const std::uint64_t generation = released.generation();
          // The budget changed after the reservation answer was given, so the loop asks again at
          // once instead of waiting.
          if (inbound->registration.budget().version() != answer.version) continue;
          timer.expires_at(stream_deadline);
          auto woke = co_await (released.async_wait(generation, asio::use_awaitable) ||
                                evict.async_wait(asio::use_awaitable) || timer.async_wait(use_tuple));
          end_if_aborted(co_await asio::this_coro::cancellation_state);
          // A release wakes the loop to try again. Eviction, the deadline, or any outcome other
          // than Granted or Wait falls through to the drop below, logged as no room.
          if (woke.index() == 0) continue;
        }
        log_conn("no room in the inbound buffer for this address; dropping connection", id);
        co_return StreamOutcome::Failed;
      }
    }

    // Bytes reach the reader only after their reservation succeeded, so the reader never holds
    // more than the budget granted.
    reader->append(proto::Bytes(buffer.data(), n));

    if (inbound && header_deadline) {
      HeaderCheck check = HeaderCheck::NotYet;
      const proto::Bytes unread = reader->unread();
      std::optional<proto::WireError> refusal;
      // The precheck needs the full precheck bytes after the length, and an announced length that
      // can hold them. For example, a frame announcing L = 5 never meets this test; it completes
      // at 5 bytes and is refused as Truncated further down.
      if (unread.size() >= proto::FRAME_LENGTH_LEN && announced_length(unread) >= proto::PRECHECK_LEN &&
          unread.size() >= proto::FRAME_LENGTH_LEN + proto::PRECHECK_LEN) {
        // The current filter is loaded at the moment of each check, and the shared pointer keeps
        // it alive for the duration of the call.
        const std::shared_ptr<const proto::FrameFilter> filter = inbound->filter->load();
        auto verdict = proto::precheck_frame_header(*filter, proto::PacketKind::Stream,
                                                    unread.subspan(proto::FRAME_LENGTH_LEN, proto::PRECHECK_LEN));
        check = verdict ? HeaderCheck::Passed : HeaderCheck::Refused;
        if (!verdict) refusal = verdict.error();
      }
      if (check == HeaderCheck::Refused) {
        log_conn_error("not a frame for this node; dropping connection", id, *refusal);
        // Only a precheck refusal sends Rejected with a code. Framing errors, eviction and
        // timeouts only log, and leave the wrapper to send Closed.
        send_notice(notices, id, ConnNotice::Rejected{refusal->code});
        co_return StreamOutcome::Failed;
      }
      // Clearing the deadline also stops the precheck from running again on later chunks; from
      // here, only the stream deadline applies.
      if (check == HeaderCheck::Passed) header_deadline.reset();
    }

    auto next = reader->next_frame();
    if (!next) {
      // TooLarge is logged as such; every other framing error is logged as Truncated. A frame that
      // announces more than max_stream_frame fails here as soon as its length is read, without
      // waiting for the body.
      const proto::WireError shown{next.error() == proto::FrameError::TooLarge ? proto::WireErrorCode::TooLarge
                                                                               : proto::WireErrorCode::Truncated};
      log_conn_error("bad stream frame", id, shown);
      co_return StreamOutcome::Failed;
    }
    // The frame is not complete yet, so the loop goes back to read more.
    if (!next->has_value()) continue;

    // A whole frame arrived while the header deadline was still set, so it was too short ever to
    // pass the precheck (the L = 5 case).
    if (inbound && header_deadline) {
      log_conn("frame too short to hold a header; dropping connection", id);
      send_notice(notices, id, ConnNotice::Rejected{proto::WireErrorCode::Truncated});
      co_return StreamOutcome::Failed;
    }

    got_frame = true;
    stream_deadline = deadline_after(limits.tcp_timeout);
    // Nothing more is read from this stream, so the reader and the read buffer are freed while the
    // stream waits to write its reply.
    reader.reset();
    std::vector<std::uint8_t>().swap(buffer);
    proto::ByteBuffer packet = std::move(**next);
    std::optional<InboundGuard> registration;
    if (inbound) {
      // The reservation is cut down to the packet's size, then moved into the notice, so those
      // bytes stay counted until the actor drops the notice. For example, a 40-byte packet stays
      // 40 bytes in the budget.
      shrink_reservation(inbound->registration, packet.size());
      registration.emplace(std::move(inbound->registration));
    }
    send_notice(notices, id, ConnNotice::Frame{std::move(packet), std::move(registration)});
  }
}

asio::awaitable<void> inbound_conn_task(asio::ip::tcp::socket socket, core::StreamId id, StreamLimits limits,
                                        InboundGuard registration, std::shared_ptr<const SharedFrameFilter> filter,
                                        FrameReceiver frames, NoticeSender notices) {
  // Built before the await: g++ 12 mishandles aggregate temporaries that
  // live across a suspension.
  std::optional<InboundSide> side;
  side.emplace(InboundSide{std::move(registration), std::move(filter)});
  // Every outcome ends the same way, with Closed alone. Any Rejected notice was already sent
  // inside drive_stream.
  auto serving = drive_stream(std::move(socket), id, std::vector<proto::ByteBuffer>(), std::move(frames), notices,
                              limits, std::move(side));
  co_await std::move(serving);
  // An aborted task must not report, so the abort check comes before the Closed notice.
  end_if_aborted(co_await asio::this_coro::cancellation_state);
  send_notice(notices, id, ConnNotice::Closed{});
}

asio::awaitable<void> outbound_conn_task(core::StreamId id, SocketAddr to, FrameReceiver frames,
                                         std::shared_ptr<const void> transport, NoticeSender notices,
                                         StreamLimits limits) {
  const auto executor = co_await asio::this_coro::executor;
  // finish sends the optional report and then Closed, keeping Closed last on every path through
  // this task.
  const auto finish = [&](std::optional<decltype(ConnNotice::body)> report) {
    if (report) send_notice(notices, id, std::move(*report));
    send_notice(notices, id, ConnNotice::Closed{});
  };
  const auto connect_failed = [&](const std::error_code& error) {
    QUORVEL_LOG(Level::Debug, CONN_LOG_TARGET, "connect failed", {"to", to_string(to)}, {"error", error.message()});
    finish(ConnNotice::Failed{});
  };

  // The socket is opened toward `to`; if that fails, the actor gets Failed and then Closed.
  auto opened = open_tcp_socket(executor, to);
  if (!opened) {
    connect_failed(opened.error());
    co_return;
  }
  asio::ip::tcp::socket socket = std::move(*opened);

  // A non-blocking connect watched for writability: the wait can lose a
  // race to the frame queue and be made again, which a cancelled connect
  // operation could not.
  sockaddr_storage address{};
  const socklen_t length = to_sockaddr(to, address);
  // errno is read right after connect. An immediate success skips the wait loop; EINPROGRESS means
  // the connect is pending; any other errno is a failure.
  bool connected = ::connect(socket.native_handle(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
  if (!connected && errno != EINPROGRESS) {
    connect_failed(std::error_code(errno, asio::error::get_system_category()));
    co_return;
  }

  std::vector<proto::ByteBuffer> first_frames;
  asio::steady_timer timer(executor);
  // A single timer bounds the whole connect phase, however many queued frames interrupt the wait.
  timer.expires_at(deadline_after(limits.tcp_timeout));
  while (!connected) {
    auto ready = co_await (socket.async_wait(asio::ip::tcp::socket::wait_write, use_tuple) ||
                           frames.async_wait_ready(asio::use_awaitable) || timer.async_wait(use_tuple));
    end_if_aborted(co_await asio::this_coro::cancellation_state);
    if (ready.index() == 1) {
      RecvResult<StreamItem> item = frames.try_pop();
      if (!item && item.error() == RecvError::Empty) continue;
      if (item && item->frame) {
        // Frames queued before the connection exists are kept in order and written first by
        // drive_stream.
        first_frames.push_back(std::move(*item->frame));
        continue;
      }
      // A close before the connection exists is the actor's own choice, so Closed is sent with no
      // Failed.
      finish(std::nullopt);  // closed before the connection was made
      co_return;
    }
    if (ready.index() == 2) {
      QUORVEL_LOG(Level::Debug, CONN_LOG_TARGET, "connect timed out", {"to", to_string(to)});
      finish(ConnNotice::Failed{});
      co_return;
    }
    int pending = 0;
    socklen_t pending_length = sizeof pending;
    // The pending connect's result is read through SO_ERROR. A refused port reports its error here
    // as soon as the socket turns writable, not at tcp_timeout. If getsockopt itself fails, its
    // errno is reported instead.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &pending_length) != 0) pending = errno;
    if (pending != 0) {
      connect_failed(std::error_code(pending, asio::error::get_system_category()));
      co_return;
    }
    connected = true;
  }
  const int on = 1;
  // A failure to set TCP_NODELAY is reported the same way as a failed connect.
  if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    connect_failed(std::error_code(errno, asio::error::get_system_category()));
    co_return;
  }

  auto serving = drive_stream(std::move(socket), id, std::move(first_frames), std::move(frames), notices, limits,
                              std::optional<InboundSide>());
  const StreamOutcome outcome = co_await std::move(serving);
  end_if_aborted(co_await asio::this_coro::cancellation_state);
  // PeerClosed becomes Ended, Failed becomes Failed, and Quiet sends no report; Closed follows
  // each of them.
  switch (outcome) {
    case StreamOutcome::PeerClosed:
      finish(ConnNotice::Ended{});
      break;
    case StreamOutcome::Failed:
      finish(ConnNotice::Failed{});
      break;
    case StreamOutcome::Quiet:
      finish(std::nullopt);
      break;
  }
  // The transport is released only after the notices are sent.
  transport.reset();
}

}  // namespace quorvel::net
