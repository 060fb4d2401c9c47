// Test-only: several cores running a cluster in memory under explicit time.
//
// Each core's datagrams are handed to the core whose advertised address they
// name. Until the core has its own datagram intake, `deliver` stands in for
// it with the same order of steps (clock, admission, opening, replay record)
// and hands the membership messages to the merge and suspicion rules; links
// can be cut to make members miss each other's packets.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/alive_merge.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/gossip_round.h"
#include "core/notice_testing.h"
#include "core/packet_clock.h"
#include "core/suspicion.h"
#include "proto/packet.h"

namespace quorvel::core::testing {

// Intake of one datagram, membership messages only.
inline void deliver(Core& core, std::uint64_t now, proto::ByteBuffer bytes) {
  advance_clock(core, now);
  const Admission admission = admit_packet(core, bytes);
  if (admission.kind == AdmissionKind::Stale || admission.kind == AdmissionKind::TooFarAhead) return;
  auto view = proto::open_packet(core.wire, proto::PacketKind::Datagram, bytes);
  if (!view || !record_nonce(core, admission)) return;
  std::size_t budget = core.core_config.max_new_members_per_packet;
  while (auto message = proto::next_message(*view)) {
    if (const auto* alive = std::get_if<proto::Alive>(&*message)) {
      merge_alive(core, now, alive->record, budget);
    } else if (const auto* suspect = std::get_if<proto::Suspect>(&*message)) {
      on_suspect(core, now, *suspect);
    } else if (const auto* dead = std::get_if<proto::Dead>(&*message)) {
      on_dead(core, now, *dead);
    }
  }
}

class Cluster {
 public:
  // Cores named `names`, at 10.0.0.1, 10.0.0.2, ... with the same settings.
  explicit Cluster(const std::vector<std::string>& names, bool keyed = true) {
    std::uint8_t host = 1;
    for (const std::string& name : names) {
      CoreIdentity identity = test_identity(name);
      identity.address = SocketAddress::v4({10, 0, 0, host}, 7946);
      identity.epoch += host;
      // Each node draws its own nonce key: cores sharing one would stamp
      // identical nonces under the cluster key.
      std::array<std::uint8_t, CORE_RANDOM_LEN> random = TEST_RANDOM;
      random[0] = host;
      auto core = new_core(lan_config(keyed), std::move(identity), now_, 1000 + host, random);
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

  // Advances time in gossip intervals; at each step every core expires its
  // suspicions and runs a gossip round, and every datagram is delivered.
  void run_gossip(std::uint64_t duration_ns) {
    const std::uint64_t step = (*cores_.begin()->second).core_config.gossip_interval.as_nanos();
    for (std::uint64_t elapsed = 0; elapsed < duration_ns; elapsed += step) {
      now_ += step;
      for (auto& [name, core] : cores_) {
        advance_clock(*core, now_);
        expire_suspicions(*core, now_);
        gossip_round(*core, now_);
      }
      flush();
    }
  }

  // Delivers every queued datagram, and whatever the deliveries queue, until
  // all transmit queues are empty.
  void flush() {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto& [name, core] : cores_) {
        while (!core->transmit_queue.empty()) {
          Transmit transmit = std::move(core->transmit_queue.front());
          core->transmit_queue.pop_front();
          auto* datagram = std::get_if<Transmit::Datagram>(&transmit.value);
          if (!datagram) continue;
          moved = true;
          const std::string* to = name_at(datagram->to);
          if (to && !cut_.contains(std::minmax(name, *to))) {
            deliver((*this)[*to], now_, std::move(datagram->bytes));
          }
        }
      }
    }
  }

  // The kinds of the notices `name` queued since the last call, and about
  // whom, e.g. {"Joined c", "Suspect c"}.
  std::vector<std::string> take_events(const std::string& name) {
    std::vector<std::string> events;
    Core& core = (*this)[name];
    for (const Notice& notice : core.notice_queue) {
      std::visit(
          [&](const auto& record) {
            if constexpr (requires { record.member.name; }) {
              events.push_back(notice_kind(notice) + " " + record.member.name);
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
  const std::string* name_at(const SocketAddress& address) const {
    for (const auto& [name, core] : cores_) {
      if (core->local.address == address) return &name;
    }
    return nullptr;
  }

  std::uint64_t now_ = 1'000'000'000;
  std::map<std::string, std::unique_ptr<Core>> cores_;
  std::set<std::pair<std::string, std::string>> cut_;
};

}  // namespace quorvel::core::testing
