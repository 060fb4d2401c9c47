// Test-only: a second core to talk to over streams, and the frames a core
// queued, read back as short texts.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_testing.h"
#include "core/gossip_testing.h"
#include "core/stream_request.h"
#include "proto/message_codec.h"
#include "proto/packet.h"
#include "proto/stream_frame.h"

namespace quorvel::core::testing {

// "node-b" at 10.0.0.2, with the same settings (and key) as `test_core`.
inline Core peer_core(CoreConfig config = lan_config(), std::uint64_t now = 5'000'000'000) {
  CoreIdentity identity = test_identity("node-b");
  identity.address = SocketAddress::v4({10, 0, 0, 2}, 7946);
  identity.epoch += 1;
  std::array<std::uint8_t, CORE_RANDOM_LEN> random = TEST_RANDOM;
  random[0] = 0xb;
  auto core = new_core(std::move(config), std::move(identity), now, 7, random);
  if (!core) std::abort();
  return std::move(*core);
}

struct QueuedFrame {
  StreamId id = 0;
  proto::ByteBuffer packet;  // without the length field
};

// Takes every queued StreamFrame off the transmit queue; other transmits
// are dropped, their kinds (and ids) listed in `others` when given.
inline std::vector<QueuedFrame> take_frames(Core& core, std::vector<std::string>* others = nullptr) {
  std::vector<QueuedFrame> frames;
  for (Transmit& transmit : core.transmit_queue) {
    if (auto* frame = std::get_if<Transmit::StreamFrame>(&transmit.value)) {
      frames.push_back({frame->id, proto::ByteBuffer(frame->bytes.begin() + proto::FRAME_LENGTH_LEN, frame->bytes.end())});
    } else if (others) {
      if (const auto* open = std::get_if<Transmit::OpenStream>(&transmit.value)) {
        others->push_back("open " + std::to_string(open->id));
      } else if (const auto* close = std::get_if<Transmit::CloseStream>(&transmit.value)) {
        others->push_back("close " + std::to_string(close->id));
      } else {
        others->push_back("datagram");
      }
    }
  }
  core.transmit_queue.clear();
  return frames;
}

// The messages of a frame's packet opened under `core`'s wire context;
// a push-pull state shows its entry names, e.g. "PushPull:node-b,x".
inline std::vector<std::string> read_frame(const Core& core, proto::ByteBuffer packet) {
  std::vector<std::string> texts;
  auto view = proto::open_packet(core.wire, proto::PacketKind::Stream, packet);
  if (!view) {
    ADD_FAILURE() << "a queued frame does not open";
    return texts;
  }
  while (auto message = proto::next_message(*view)) {
    if (const auto* state = std::get_if<proto::PushPullState>(&*message)) {
      std::string text = state->join ? "JoinPushPull:" : "PushPull:";
      proto::PushPullEntries rest = state->entries;
      for (bool first = true; auto entry = proto::next_push_pull_entry(rest); first = false) {
        if (!first) text += ',';
        text += entry->record.name;
      }
      texts.push_back(text);
    } else {
      texts.push_back(describe(*message));
    }
  }
  return texts;
}

inline StreamResult frame_result(proto::ByteBuffer packet) { return StreamResult{StreamResult::Frame{std::move(packet)}}; }

}  // namespace quorvel::core::testing
