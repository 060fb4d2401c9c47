// The core's side of stream frames: sealing a frame onto the transmit queue,
// and the snapshot of key ids that stream tasks check incoming frames
// against. Both run on the node actor's task, inside the core.
#pragma once

#include <span>

#include "core/output.h"
#include "proto/message.h"
#include "proto/stream_frame.h"

namespace quorvel::core {

struct Core;

// Seals `messages` into one frame for stream `id` and queues it; false when
// sealing was refused, with nothing queued. A nonce is drawn either way.
bool send_stream_frame(Core& core, StreamId id, std::span<const proto::WireMessage> messages);

// A fresh filter for the stream tasks; rebuilt after every keyring change.
proto::FrameFilter key_ids_snapshot(const Core& core);

}  // namespace quorvel::core
