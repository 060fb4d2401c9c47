// A received payload: checked once as a whole, then walked message by
// message. Nothing decoded is kept between the two passes, and neither
// allocates.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "proto/bytes.h"
#include "proto/message.h"
#include "proto/packet_limits.h"
#include "proto/wire_error.h"

namespace quorvel::proto {

// The messages of a checked payload. `next_message` consumes it from the
// front, so a copy restarts the walk.
struct PayloadView {
  Bytes messages;  // the bytes after the message count
  PacketLimits limits;
  std::uint32_t count = 0;  // messages not yet walked, unknown kinds included
};

std::expected<PayloadView, WireError> check_payload(Bytes payload, const PacketLimits& limits);

// The next message of a known kind, or std::nullopt once all have been given.
std::optional<WireMessage> next_message(PayloadView& view);

}  // namespace quorvel::proto
