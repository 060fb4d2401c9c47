/*
 * Tests the stream tasks end to end, on an IoRuntime with a real loopback listener. The fixture
 * does four things: it accepts connections and starts inbound_conn_task with a budget
 * registration; it starts outbound_conn_task toward an address; it reads the single shared notice
 * channel; and it parks notices meant for other streams in pending_, so each test can collect one
 * stream's notices in order up to its Closed. Budget figures follow from MAX_FRAME: the pool's
 * free total is 2 * (MAX_FRAME + 4), and the per-address cap is 1,004. The destructor aborts every
 * task and waits for each one before the channels, the listener and the runtime are destroyed.
 */
#include "net/stream_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "net/io_runtime.h"
#include "net/net_testing.h"
#include "net/sockets.h"
#include "net/task_set.h"

namespace quorvel::net {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::eventually;
using testing::loopback;
using testing::plain_frame;

// The same limit bounds each stream's frame size and sizes the inbound budget below.
constexpr std::uint64_t MAX_FRAME = 1000;

// The body kinds of a task's notices, in order, as short names.
std::string kinds(const std::vector<ConnNotice>& notices) {
  // The order matches ConnNotice's variant, so body.index() picks the name.
  static constexpr const char* NAMES[] = {"Frame", "Rejected", "Ended", "Failed", "Closed"};
  std::string text;
  for (const ConnNotice& notice : notices) {
    if (!text.empty()) text += ",";
    text += NAMES[notice.body.index()];
  }
  return text;
}

class StreamTaskTest : public ::testing::Test {
 protected:
  StreamTaskTest() {
    runtime_ = std::move(*IoRuntime::start(2));
    // The large backlog lets many test clients queue before the fixture accepts them.
    auto listener = open_tcp_listener(runtime_->executor(), loopback(0), 1024);
    listener_.emplace(std::move(*listener));
    listen_addr_ = loopback(listener_->local_endpoint().port());
    auto [sender, receiver] = make_notice_channel();
    notice_sender_.emplace(std::move(sender));
    notices_.emplace(std::move(receiver));
    proto::FrameFilter filter;
    filter.label_tag = testing::TEST_LABEL_TAG;
    // Frames must carry TEST_LABEL_TAG to pass the precheck; the wrong-label case below is refused
    // with LabelMismatch.
    filter_ = std::make_shared<SharedFrameFilter>(std::make_shared<const proto::FrameFilter>(filter));
    // The per-address cap is derived from MAX_FRAME with no extra byte limit; the tests below rely
    // on it being 1,004.
    budget_ = new_node_inbound_budget(MAX_FRAME, inbound_per_ip_cap(MAX_FRAME, std::nullopt));
  }
  ~StreamTaskTest() override {
    // Every task is aborted first, then awaited until it has an outcome, so that no task is still
    // running when the members it uses are destroyed.
    for (const TaskHandle& task : tasks_) task.abort();
    for (const TaskHandle& task : tasks_) {
      eventually([&] { return task.outcome().has_value(); });
    }
    // Everything that holds a strand of the runtime goes before it.
    tasks_.clear();
    pending_.clear();
    notices_.reset();
    notice_sender_.reset();
    listener_.reset();
    runtime_.reset();
  }

  StreamLimits limits(std::chrono::milliseconds tcp_timeout, std::chrono::milliseconds header_timeout = 5000ms) {
    return StreamLimits{MAX_FRAME, core::Duration::from_millis(static_cast<std::uint64_t>(tcp_timeout.count())),
                        core::Duration::from_millis(static_cast<std::uint64_t>(header_timeout.count()))};
  }

  // Accepts the next connection and starts its task; returns the sender of
  // its frame queue.
  FrameSender accept_one(core::StreamId id, StreamLimits stream_limits) {
    std::optional<Accepted> accepted;
    // The listener is non-blocking, so accepting is retried until a connection is there.
    EXPECT_TRUE(eventually([&] {
      auto next = try_accept(*listener_);
      if (next && *next) accepted.emplace(std::move(**next));
      return accepted.has_value();
    }));
    auto [frames, queue] = make_frame_queue();
    // The registration is keyed by the peer's IP address, so budget figures can be read per
    // address, such as 127.0.0.7.
    InboundGuard registration = register_inbound_conn(budget_, id, to_ip_address(accepted->peer));
    tasks_.push_back(spawn_task(runtime_->executor(),
                                inbound_conn_task(std::move(accepted->socket), id, stream_limits,
                                                  std::move(registration), filter_, std::move(queue),
                                                  *notice_sender_)));
    return std::move(frames);
  }

  FrameSender open_to(core::StreamId id, const SocketAddr& to, StreamLimits stream_limits) {
    auto [frames, queue] = make_frame_queue();
    // nullptr transport: the task holds nothing alive.
    tasks_.push_back(spawn_task(runtime_->executor(), outbound_conn_task(id, to, std::move(queue), nullptr,
                                                                        *notice_sender_, stream_limits)));
    return std::move(frames);
  }

  // Every notice of stream `id` up to its Closed; others are kept for later.
  std::vector<ConnNotice> notices_of(core::StreamId id, std::chrono::milliseconds limit = 5000ms) {
    std::vector<ConnNotice> mine;
    const bool closed = eventually(
        [&] {
          // Notices parked earlier for this stream are taken first, so the order in which they
          // arrived is kept.
          auto taken = std::find_if(pending_.begin(), pending_.end(), [&](const ConnNotice& n) { return n.id == id; });
          while (taken != pending_.end()) {
            mine.push_back(std::move(*taken));
            pending_.erase(taken);
            taken = std::find_if(pending_.begin(), pending_.end(), [&](const ConnNotice& n) { return n.id == id; });
          }
          for (auto next = notices_->try_pop(); next; next = notices_->try_pop()) {
            if (next->id == id) {
              mine.push_back(std::move(*next));
            } else {
              pending_.push_back(std::move(*next));
            }
          }
          // Collection stops at Closed, which relies on Closed always being a stream's last
          // notice.
          return !mine.empty() && std::holds_alternative<ConnNotice::Closed>(mine.back().body);
        },
        limit);
    EXPECT_TRUE(closed) << "stream " << id << " never closed; saw " << kinds(mine);
    return mine;
  }

  // The notices that have arrived for `id` so far, without waiting.
  std::vector<ConnNotice> arrived_for(core::StreamId id) {
    // Everything in the channel is moved to pending_ first, then this stream's notices are split
    // out; nothing is waited for.
    for (auto next = notices_->try_pop(); next; next = notices_->try_pop()) pending_.push_back(std::move(*next));
    std::vector<ConnNotice> mine;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->id == id) {
        mine.push_back(std::move(*it));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    return mine;
  }

  std::unique_ptr<IoRuntime> runtime_;
  std::optional<asio::ip::tcp::acceptor> listener_;
  SocketAddr listen_addr_;
  std::optional<NoticeSender> notice_sender_;
  std::optional<NoticeReceiver> notices_;
  std::shared_ptr<SharedFrameFilter> filter_;
  std::shared_ptr<InboundBudget> budget_;
  std::vector<TaskHandle> tasks_;
  std::vector<ConnNotice> pending_;
};

// Stream ids with the accepted bit set, matching what inbound tasks see.
constexpr core::StreamId IN = core::ACCEPTED_STREAM_BIT;

TEST(StreamIdText, SaysWhichSideOpenedTheStream) {
  EXPECT_EQ(conn_id_text(IN | 3), "StreamId(in 3)");
  EXPECT_EQ(conn_id_text(7), "StreamId(out 7)");
}

// Streams we open: each peer behaviour and what the core is told.
TEST_F(StreamTaskTest, OutboundStreamsReportHowThePeerBehaved) {
  // A port nobody listens on: bind a listener, note its port, close it.
  SocketAddr closed_port;
  {
    auto gone = open_tcp_listener(runtime_->executor(), loopback(0), 1);
    // The listener is destroyed at the end of this block, which leaves a port that nobody is
    // listening on.
    closed_port = loopback(gone->local_endpoint().port());
  }

  // Silent: the listener's backlog completes the connection, nobody reads.
  FrameSender silent = open_to(1, listen_addr_, limits(300ms));
  ASSERT_TRUE(silent.try_send(StreamItem{plain_frame(20)}));
  const auto started = std::chrono::steady_clock::now();
  // The connect limit is far above the bound so that a busy machine cannot
  // blur the two.
  FrameSender refused = open_to(2, closed_port, limits(30000ms));
  EXPECT_EQ(kinds(notices_of(2, 10000ms)), "Failed,Closed") << "closed port";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "a refused connect must not wait for tcp_timeout";
  EXPECT_EQ(kinds(notices_of(1)), "Failed,Closed") << "silent listener times out";

  // A peer that reads our frame and closes without answering.
  auto other = open_tcp_listener(runtime_->executor(), loopback(0), 16);
  ASSERT_TRUE(other.has_value());
  FrameSender hung_up = open_to(3, loopback(other->local_endpoint().port()), limits(5000ms));
  ASSERT_TRUE(hung_up.try_send(StreamItem{plain_frame(20)}));
  {
    std::optional<Accepted> peer;
    ASSERT_TRUE(eventually([&] {
      auto next = try_accept(*other);
      if (next && *next) peer.emplace(std::move(**next));
      // 24 bytes is the whole frame: a 20-byte packet plus the 4-byte length.
      return peer.has_value() && peer->socket.available() >= 24;
    }));
    std::uint8_t sink[24];
    peer->socket.read_some(asio::buffer(sink));
    std::error_code ignored;
    // The peer closes with nothing sent back. The task sees eof with an empty reader, so the
    // outcome is PeerClosed and the notice is Ended.
    peer->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  EXPECT_EQ(kinds(notices_of(3)), "Ended,Closed") << "peer closed before its frame";

  // A close marker before any frame: no report but Closed.
  FrameSender closed_early = open_to(4, listen_addr_, limits(5000ms));
  // An empty item is the close marker. It yields only Closed, whether it arrives during the
  // connect or after it.
  ASSERT_TRUE(closed_early.try_send(StreamItem{}));
  EXPECT_EQ(kinds(notices_of(4)), "Closed") << "closed by our side";
}

TEST_F(StreamTaskTest, AcceptedStreamDeliversItsFrameAndTheReplyArrivesWhole) {
  // The peer writes its frame and, against the rules, a second one right
  // behind it. The second must stay unread, and our reply must still reach
  // the peer whole, ended by an orderly close rather than a reset.
  Client client(listen_addr_);
  ASSERT_TRUE(client.connected());
  // Both frames go out in one send. The task reads only the 44 bytes of the first frame, so the
  // 3000-byte frame stays in the kernel until the drain.
  proto::ByteBuffer both = plain_frame(40, 0x11);
  const proto::ByteBuffer second = plain_frame(3000, 0x22);
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(client.send(both));

  FrameSender frames = accept_one(IN | 0, limits(5000ms));
  std::vector<ConnNotice> first;
  ASSERT_TRUE(eventually([&] {
    for (ConnNotice& n : arrived_for(IN | 0)) first.push_back(std::move(n));
    return !first.empty();
  }));
  ASSERT_EQ(kinds(first), "Frame");
  auto& frame = std::get<ConnNotice::Frame>(first[0].body);
  EXPECT_EQ(frame.bytes.size(), 40u);
  EXPECT_TRUE(frame.registration.has_value());
  // 40, not 44: the reservation was cut to the packet's size when the frame was delivered.
  EXPECT_EQ(budget_->ip_bytes(asio::ip::make_address("127.0.0.1")), 40u) << "the frame stays counted";
  first.clear();
  EXPECT_EQ(budget_->ip_bytes(asio::ip::make_address("127.0.0.1")), 0u) << "dropping the notice gives it back";

  const proto::ByteBuffer reply = plain_frame(200000, 0x33);
  ASSERT_TRUE(frames.try_send(StreamItem{reply}));
  // The close marker makes the task shut down its send side and drain what remains, which includes
  // the unread second frame.
  ASSERT_TRUE(frames.try_send(StreamItem{}));
  const Client::Received received = client.read_to_end();
  EXPECT_FALSE(received.reset);
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.bytes, reply);
  ::shutdown(client.fd(), SHUT_WR);
  EXPECT_EQ(kinds(notices_of(IN | 0)), "Closed");
}

// Accepted connections that are turned away, and how.
TEST_F(StreamTaskTest, AcceptedStreamsThatAreTurnedAway) {
  struct Case {
    const char* name;
    proto::ByteBuffer bytes;
    std::string notices;
    std::optional<proto::WireErrorCode> code;
  };
  proto::ByteBuffer bad_magic = plain_frame(100);
  // Bytes 4 to 11 are the header bytes the precheck reads; each of the tampered cases changes one
  // of them.
  bad_magic[4] = 0x00;
  proto::ByteBuffer wrong_label = plain_frame(100);
  wrong_label[11] ^= 0xFF;
  const proto::ByteBuffer half = plain_frame(100);
  proto::ByteBuffer sealed = plain_frame(100);
  sealed[7] |= proto::FLAG_SEALED;
  const Case cases[] = {
      {"bad magic, refused after 12 bytes", proto::ByteBuffer(bad_magic.begin(), bad_magic.begin() + 12),
       "Rejected,Closed", proto::WireErrorCode::BadMagic},
      {"another cluster's label", wrong_label, "Rejected,Closed", proto::WireErrorCode::LabelMismatch},
      {"sealed frame for a plaintext node", sealed, "Rejected,Closed", proto::WireErrorCode::SealMismatch},
      {"L = 5 is too short for a header", plain_frame(5), "Rejected,Closed", proto::WireErrorCode::Truncated},
      {"L = 3 is a framing error", plain_frame(3), "Closed", std::nullopt},
      {"closed halfway through a frame", proto::ByteBuffer(half.begin(), half.begin() + 30),
       "Closed", std::nullopt},
  };
  core::StreamId id = IN | 100;
  for (const Case& c : cases) {
    Client client(listen_addr_);
    ASSERT_TRUE(client.connected()) << c.name;
    ASSERT_TRUE(client.send(c.bytes)) << c.name;
    if (std::string(c.name).starts_with("closed halfway")) ::shutdown(client.fd(), SHUT_WR);
    FrameSender frames = accept_one(id, limits(5000ms));
    const std::vector<ConnNotice> seen = notices_of(id);
    EXPECT_EQ(kinds(seen), c.notices) << c.name;
    if (c.code && !seen.empty()) {
      const auto* rejected = std::get_if<ConnNotice::Rejected>(&seen.front().body);
      ASSERT_NE(rejected, nullptr) << c.name;
      EXPECT_EQ(rejected->code, *c.code) << c.name;
    }
    EXPECT_TRUE(client.read_to_end().closed) << c.name << ": the connection is closed";
    ++id;
  }
  // Every reservation went back, including those of the turned-away connections, leaving the whole
  // pool free.
  EXPECT_EQ(budget_->free(), 2 * (MAX_FRAME + 4)) << "every reservation went back";
}

TEST_F(StreamTaskTest, SilentConnectionIsDroppedAtTheHeaderDeadline) {
  Client client(listen_addr_);
  const auto started = std::chrono::steady_clock::now();
  // The header deadline is 200 ms and the stream deadline 30 s, so the drop time shows which one
  // fired.
  FrameSender frames = accept_one(IN | 1, limits(30000ms, 200ms));
  EXPECT_EQ(kinds(notices_of(IN | 1, 15000ms)), "Closed");
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound is a little under 200 ms to leave room for timer and clock slack.
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 15s) << "the header deadline, not the stream deadline";
  EXPECT_TRUE(client.read_to_end().closed);
}

TEST_F(StreamTaskTest, OversizedFrameIsRefusedFromItsLengthAlone) {
  // Only the length and the header are sent: the task must not wait for
  // the MAX_FRAME + 1 bytes it announced.
  Client client(listen_addr_);
  const proto::ByteBuffer announced = plain_frame(MAX_FRAME + 1);
  // The header passes the precheck, and the reader then refuses the length as TooLarge because it
  // exceeds MAX_FRAME, without waiting for the announced body.
  ASSERT_TRUE(client.send(proto::Bytes(announced).first(12)));
  FrameSender frames = accept_one(IN | 2, limits(10000ms));
  EXPECT_EQ(kinds(notices_of(IN | 2, 3000ms)), "Closed");
  EXPECT_TRUE(client.read_to_end().closed);
  EXPECT_EQ(budget_->free(), 2 * (MAX_FRAME + 4));
}

TEST_F(StreamTaskTest, OneAddressCannotHoldMoreThanItsCap) {
  // Four connections from one address, each sending 400 bytes of a
  // 1,000-byte frame: the address's cap (1,004) admits two of them.
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<FrameSender> queues;
  const proto::ByteBuffer frame = plain_frame(MAX_FRAME);
  for (core::StreamId i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(listen_addr_, 7));
    ASSERT_TRUE(clients.back()->send(proto::Bytes(frame).first(400)));
    queues.push_back(accept_one(IN | (10 + i), limits(5000ms)));
    // One at a time, so the order of reservations is known.
    ASSERT_TRUE(eventually([&] { return budget_->ip_bytes(asio::ip::make_address("127.0.0.7")) >= 400 * std::min<std::uint64_t>(i + 1, 2); }));
    if (i >= 2) {
      EXPECT_EQ(kinds(notices_of(IN | (10 + i))), "Closed") << "connection " << i << " is refused";
    }
  }
  EXPECT_EQ(budget_->ip_bytes(asio::ip::make_address("127.0.0.7")), 800u);
  // The two admitted connections still hold partial frames, so neither has a notice yet.
  EXPECT_TRUE(arrived_for(IN | 10).empty());
  EXPECT_TRUE(arrived_for(IN | 11).empty());
}

TEST_F(StreamTaskTest, TwoFullSizeFramesFromTwoAddressesBothComplete) {
  // Both frames are half in before either completes, so the pool must
  // hold two whole frames with their length prefixes at once.
  const proto::ByteBuffer frame = plain_frame(MAX_FRAME);
  Client b(listen_addr_, 2);
  ASSERT_TRUE(b.send(proto::Bytes(frame).first(600)));
  FrameSender qb = accept_one(IN | 20, limits(5000ms));
  // Each address holds 600 of a 1,004-byte frame. Both frames fit under the pool's 2,008 only with
  // their length prefixes counted.
  ASSERT_TRUE(eventually([&] { return budget_->ip_bytes(asio::ip::make_address("127.0.0.2")) == 600; }));
  Client c(listen_addr_, 3);
  ASSERT_TRUE(c.send(proto::Bytes(frame).first(600)));
  FrameSender qc = accept_one(IN | 21, limits(5000ms));
  ASSERT_TRUE(eventually([&] { return budget_->ip_bytes(asio::ip::make_address("127.0.0.3")) == 600; }));
  ASSERT_TRUE(b.send(proto::Bytes(frame).subspan(600)));
  ASSERT_TRUE(c.send(proto::Bytes(frame).subspan(600)));

  std::vector<ConnNotice> got;
  ASSERT_TRUE(eventually([&] {
    for (ConnNotice& n : arrived_for(IN | 20)) got.push_back(std::move(n));
    for (ConnNotice& n : arrived_for(IN | 21)) got.push_back(std::move(n));
    return got.size() >= 2;
  }));
  EXPECT_EQ(kinds(got), "Frame,Frame");
}

TEST_F(StreamTaskTest, AFullPoolEvictsTheHeavierAddress) {
  // B holds 900 bytes, C 700: the pool (2,008) has 408 left. A's 600 bytes
  // do not fit; B, the heaviest other address, is evicted and A goes on.
  const proto::ByteBuffer frame = plain_frame(MAX_FRAME);
  Client b(listen_addr_, 2);
  ASSERT_TRUE(b.send(proto::Bytes(frame).first(900)));
  FrameSender qb = accept_one(IN | 30, limits(5000ms));
  ASSERT_TRUE(eventually([&] { return budget_->ip_bytes(asio::ip::make_address("127.0.0.2")) == 900; }));
  Client c(listen_addr_, 3);
  ASSERT_TRUE(c.send(proto::Bytes(frame).first(700)));
  FrameSender qc = accept_one(IN | 31, limits(5000ms));
  ASSERT_TRUE(eventually([&] { return budget_->ip_bytes(asio::ip::make_address("127.0.0.3")) == 700; }));

  Client a(listen_addr_, 4);
  ASSERT_TRUE(a.send(proto::Bytes(frame).first(600)));
  FrameSender qa = accept_one(IN | 32, limits(5000ms));
  // Eviction ends B's stream as Failed before any frame, which the inbound task reports as Closed
  // alone.
  EXPECT_EQ(kinds(notices_of(IN | 30)), "Closed") << "B evicted";
  EXPECT_TRUE(b.read_to_end().closed);
  ASSERT_TRUE(eventually([&] { return budget_->ip_bytes(asio::ip::make_address("127.0.0.4")) == 600; }));
  ASSERT_TRUE(a.send(proto::Bytes(frame).subspan(600)));
  std::vector<ConnNotice> got;
  ASSERT_TRUE(eventually([&] {
    for (ConnNotice& n : arrived_for(IN | 32)) got.push_back(std::move(n));
    return !got.empty();
  }));
  EXPECT_EQ(kinds(got), "Frame") << "A's frame completes";
  EXPECT_TRUE(arrived_for(IN | 31).empty()) << "C, lighter than B, was left alone";
}

}  // namespace
}  // namespace quorvel::net
