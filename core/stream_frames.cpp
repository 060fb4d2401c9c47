/*
 * Seals messages into a stream frame queued as a StreamFrame transmit, and exposes the wire
 * state's current key-id filter for checking incoming frames.
 */
#include "core/stream_frames.h"

#include <utility>

#include "core/core.h"
#include "core/packet_clock.h"

namespace quorvel::core {

bool send_stream_frame(Core& core, StreamId id, std::span<const proto::WireMessage> messages) {
  const proto::Nonce nonce = new_nonce(core);
  proto::ByteBuffer frame;
  if (!proto::seal_stream_frame(core.wire, messages, nonce, frame)) return false;
  // The queued transmit takes ownership of the sealed bytes.
  core.transmit_queue.push_back(Transmit{Transmit::StreamFrame{id, std::move(frame)}});
  return true;
}

proto::FrameFilter key_ids_snapshot(const Core& core) { return proto::frame_filter_of(core.wire); }

}  // namespace quorvel::core
