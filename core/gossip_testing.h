// Test-only: the datagrams a core queued, opened and read back as short
// texts ("Alive:node-b", "UserBroadcast:origin#3"), so that an expectation
// on a packet's contents reads like the packet.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/core.h"
#include "proto/packet.h"
#include "proto/payload.h"

namespace quorvel::core::testing {

struct Describe {
  std::string operator()(const proto::Alive& m) const { return "Alive:" + std::string(m.record.name); }
  std::string operator()(const proto::Suspect& m) const { return "Suspect:" + std::string(m.member); }
  std::string operator()(const proto::Dead& m) const { return "Dead:" + std::string(m.member); }
  std::string operator()(const proto::UserBroadcast& m) const {
    return "UserBroadcast:" + std::string(m.origin) + "#" + std::to_string(m.seq);
  }
  std::string operator()(const proto::UserSend& m) const { return "UserSend:" + std::string(m.to); }
  std::string operator()(const proto::Ack& m) const { return "Ack:" + std::to_string(m.seq); }
  std::string operator()(const proto::Nack& m) const { return "Nack:" + std::to_string(m.seq); }
  std::string operator()(const proto::Ping& m) const { return "Ping:" + std::string(m.target); }
  std::string operator()(const proto::IndirectPing& m) const { return "IndirectPing:" + std::string(m.target); }
  std::string operator()(const auto&) const { return "other"; }
};

inline std::string describe(const proto::WireMessage& message) { return std::visit(Describe{}, message); }

struct SentDatagram {
  SocketAddress to;
  std::vector<std::string> messages;
  std::size_t bytes = 0;
};

// Takes every queued Datagram off the transmit queue and opens it with the
// core's own wire context. Any other transmit, or a packet that does not
// open, fails the test.
inline std::vector<SentDatagram> take_datagrams(Core& core) {
  std::vector<SentDatagram> sent;
  for (Transmit& transmit : core.transmit_queue) {
    auto* datagram = std::get_if<Transmit::Datagram>(&transmit.value);
    if (datagram == nullptr) {
      ADD_FAILURE() << "a transmit other than a datagram";
      continue;
    }
    SentDatagram read{datagram->to, {}, datagram->bytes.size()};
    proto::ByteBuffer bytes = datagram->bytes;
    auto payload = proto::open_packet(core.wire, proto::PacketKind::Datagram, bytes);
    if (!payload) {
      ADD_FAILURE() << "a queued datagram does not open";
      continue;
    }
    while (auto message = proto::next_message(*payload)) read.messages.push_back(describe(*message));
    sent.push_back(std::move(read));
  }
  core.transmit_queue.clear();
  return sent;
}

// How often the update queued for `name` has been told; -1 when none is.
inline long transmits_of(const Core& core, std::string_view name) {
  const auto key = core.membership_queue.name_index.find(name);
  return key == core.membership_queue.name_index.end() ? -1 : static_cast<long>(key->second.transmits);
}

inline MembershipUpdate suspect_update(std::string member, std::string accuser = "y", std::uint64_t epoch = 0) {
  return MembershipUpdate{MembershipUpdate::Suspect{std::move(member), std::move(accuser), epoch, 1}};
}

// A member of the table at 10.0.1.<host>:7946 in `state` since `changed_at`.
inline const Member& add_member(Core& core, std::string name, std::uint8_t host,
                                MemberState state = MemberState::Alive, std::uint64_t changed_at = 0) {
  Member member;
  member.name = name;
  member.address = SocketAddress::v4({10, 0, 1, host}, 7946);
  member.epoch = 1'700'000'000'000;
  insert_member(core.table, std::move(member), changed_at);
  if (state != MemberState::Alive) set_member_state(core.table, name, state, 0, changed_at);
  return core.table.members.at(name);
}

}  // namespace quorvel::core::testing
