// Test-only: several cores running a cluster in memory under explicit time.
//
// Each core's datagrams are handed to the datagram intake of the core whose
// advertised address they name; links can be cut to make members miss each
// other's packets. Time moves only when a story says so, and only the duties
// it names run (no probes), so a story controls every packet. For clusters
// driven by their own deadlines, see testing/simulation.h.
//
// Streams work as the runtime carries them: an `OpenStream` connects to the
// core at that address, which sees the opener's frame on an accepted stream
// id (bit 63 set); an answer travels back as a frame; a `CloseStream` ends
// the other side. A stream to an address where no core listens, or across a
// cut link, fails.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/alive_merge.h"
#include "core/core.h"
#include "core/core_request.h"
#include "core/core_testing.h"
#include "core/datagram_intake.h"
#include "core/gossip_round.h"
#include "core/join.h"
#include "core/notice_testing.h"
#include "core/packet_clock.h"
#include "core/stream_request.h"
#include "core/suspicion.h"
#include "core/user_messages.h"
#include "proto/packet.h"
#include "proto/stream_frame.h"

namespace quorvel::core::testing {

// The duties of a tick that stream requests, joins and leaves need: stream
// timeouts, join retries, the gossip round and the leave check.
inline void step_duties(Core& core, std::uint64_t now) {
  advance_clock(core, now);
  expire_suspicions(core, now);
  expire_stream_requests(core, now);
  retry_joins(core, now);
  gossip_round(core, now);
  check_leave_done(core);
}

class Cluster {
 public:
  // Cores named `names`, at 10.0.0.1, 10.0.0.2, ... with the same settings.
  // `adjust`, when given, changes every core's settings.
  explicit Cluster(const std::vector<std::string>& names, bool keyed = true,
                   const std::function<void(CoreConfig&)>& adjust = {}) {
    std::uint8_t host = 1;
    for (const std::string& name : names) {
      CoreIdentity identity = test_identity(name);
      identity.address = SocketAddress::v4({10, 0, 0, host}, 7946);
      identity.epoch += host;
      // Each node draws its own nonce key: cores sharing one would stamp
      // identical nonces under the cluster key.
      std::array<std::uint8_t, CORE_RANDOM_LEN> random = TEST_RANDOM;
      random[0] = host;
      CoreConfig settings = lan_config(keyed);
      if (adjust) adjust(settings);
      auto core = new_core(std::move(settings), std::move(identity), now_, 1000 + host, random);
      if (!core) std::abort();
      cores_.emplace(name, std::make_unique<Core>(std::move(*core)));
      ++host;
    }
  }

  Core& operator[](const std::string& name) { return *cores_.at(name); }
  std::uint64_t now() const { return now_; }

  // `who` learns `whom` as if from its Alive: the membership a join would
  // have set up.
  void introduce(const std::string& who, const std::string& whom) {
    Core& other = (*this)[whom];
    const proto::MemberRecord record{
        .incarnation = other.local.incarnation,
        .name = other.local.name,
        .address = other.local.address,
        .meta = other.local.meta,
        .epoch = other.local.epoch,
    };
    std::size_t budget = 1;
    merge_alive((*this)[who], now_, record, budget);
  }

  void cut(const std::string& a, const std::string& b) { cut_.insert(std::minmax(a, b)); }
  void heal(const std::string& a, const std::string& b) { cut_.erase(std::minmax(a, b)); }

  // Advances time in gossip intervals; at each step every core runs the
  // duties of `step_duties`, and every transmission is carried out.
  void run_gossip(std::uint64_t duration_ns) {
    const std::uint64_t step = (*cores_.begin()->second).core_config.gossip_interval.as_nanos();
    for (std::uint64_t elapsed = 0; elapsed < duration_ns; elapsed += step) {
      now_ += step;
      for (auto& [name, core] : cores_) step_duties(*core, now_);
      flush();
    }
  }

  // Hands `name` a request at the current time; returns its id.
  std::uint64_t request(const std::string& name, CoreRequest request) {
    return on_command((*this)[name], now_, std::move(request));
  }

  // Carries out every queued transmission, and whatever the deliveries
  // queue, until all transmit queues are empty.
  void flush() {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& [name, core] : cores_) {
        while (!core->transmit_queue.empty()) {
          Transmit transmit = std::move(core->transmit_queue.front());
          core->transmit_queue.pop_front();
          moved = true;
          std::visit([&](auto& item) { carry(name, item); }, transmit.value);
        }
      }
    }
  }

  // Streams open between cores right now.
  std::size_t open_streams() const { return peer_of_.size() / 2; }
  // Streams asked for since the start, whether or not they connected.
  std::uint64_t streams_opened() const { return streams_opened_; }

  // The kinds of the notices `name` queued since the last call, and about
  // whom, e.g. {"Joined c", "Suspect c"}.
  std::vector<std::string> take_events(const std::string& name) {
    std::vector<std::string> events;
    Core& core = (*this)[name];
    for (const Notice& notice : core.notice_queue) {
      std::visit(
          [&](const auto& record) {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (requires { record.member.name; }) {
              events.push_back(notice_kind(notice) + " " + record.member.name);
            } else if constexpr (std::is_same_v<Record, Notice::UserMessage>) {
              events.push_back(std::string(record.broadcast ? "Broadcast " : "Message ") + record.from.name + " " +
                               data_text(record.data));
            } else if constexpr (std::is_same_v<Record, Notice::Reply>) {
              events.push_back("Reply " + std::to_string(record.request_id) + " " + outcome_text(record.outcome));
            } else {
              events.push_back(notice_kind(notice));
            }
          },
          notice.value);
    }
    core.notice_queue.clear();
    return events;
  }

 private:
  using End = std::pair<std::string, StreamId>;

  // Short data as text, longer data by its size.
  static std::string data_text(const proto::ByteBuffer& data) {
    constexpr std::size_t SHOWN = 32;
    if (data.size() <= SHOWN) return std::string(data.begin(), data.end());
    return std::to_string(data.size()) + " bytes";
  }

  bool linked(const std::string& a, const std::string& b) const { return !cut_.contains(std::minmax(a, b)); }

  void carry(const std::string& from, Transmit::Datagram& datagram) {
    const std::string* to = name_at(datagram.to);
    if (to && linked(from, *to)) on_datagram((*this)[*to], now_, (*this)[from].local.address, datagram.bytes);
  }

  void carry(const std::string& from, const Transmit::OpenStream& open) {
    ++streams_opened_;
    const std::string* to = name_at(open.to);
    if (!to || !linked(from, *to)) {
      on_stream_result((*this)[from], now_, open.id, StreamResult{StreamResult::Failed{}});
      return;
    }
    const End opener{from, open.id};
    const End acceptor{*to, next_accepted_++ | ACCEPTED_STREAM_BIT};
    peer_of_.insert_or_assign(opener, acceptor);
    peer_of_.insert_or_assign(acceptor, opener);
  }

  void carry(const std::string& from, Transmit::StreamFrame& frame) {
    const auto found = peer_of_.find(End{from, frame.id});
    if (found == peer_of_.end()) return;  // the other side is gone
    const End peer = found->second;
    if (!linked(from, peer.first)) {
      // The connection breaks: both sides see it fail.
      close_link(End{from, frame.id});
      on_stream_result((*this)[from], now_, frame.id, StreamResult{StreamResult::Failed{}});
      on_stream_result((*this)[peer.first], now_, peer.second, StreamResult{StreamResult::Failed{}});
      return;
    }
    proto::ByteBuffer packet(frame.bytes.begin() + proto::FRAME_LENGTH_LEN, frame.bytes.end());
    on_stream_result((*this)[peer.first], now_, peer.second, StreamResult{StreamResult::Frame{std::move(packet)}});
  }

  void carry(const std::string& from, const Transmit::CloseStream& close) {
    const auto found = peer_of_.find(End{from, close.id});
    if (found == peer_of_.end()) return;
    const End peer = found->second;
    close_link(End{from, close.id});
    on_stream_result((*this)[peer.first], now_, peer.second, StreamResult{StreamResult::Ended{}});
  }

  void close_link(const End& end) {
    const auto found = peer_of_.find(end);
    if (found == peer_of_.end()) return;
    peer_of_.erase(found->second);
    peer_of_.erase(found);
  }

  const std::string* name_at(const SocketAddress& address) const {
    for (const auto& [name, core] : cores_) {
      if (core->local.address == address) return &name;
    }
    return nullptr;
  }

  std::uint64_t now_ = 1'000'000'000;
  std::map<std::string, std::unique_ptr<Core>> cores_;
  std::set<std::pair<std::string, std::string>> cut_;
  std::map<End, End> peer_of_;  // each open stream, from both ends
  StreamId next_accepted_ = 0;
  std::uint64_t streams_opened_ = 0;
};

}  // namespace quorvel::core::testing
