// User messages to one member. A message that fits one datagram goes at
// once; a larger one goes in a batch over a stream request, one stream per
// member at a time, while later large messages for that member wait in its
// `UserBatch` and leave in the next batch when the stream is done.
//
// Invariants: `queued_user_bytes` is the sum of the data lengths of every
// waiting message and never exceeds `max_stream_frame`; every id of
// `user_requests` names a live stream request of kind UserSend; a batch's
// `in_flight`, when set, is a key of `user_requests`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/output.h"
#include "proto/bytes.h"
#include "proto/message.h"
#include "proto/socket_address.h"

namespace quorvel::core {

struct Core;

inline constexpr std::size_t USER_BATCH_MAX_MESSAGES = 16'000;

struct PendingUserMessage {
  proto::ByteBuffer data;
  std::uint64_t to_epoch = 0;  // the addressee's epoch when accepted; 0: unknown
};

struct UserBatch {
  std::optional<StreamId> in_flight;  // the stream carrying this member's current batch
  std::deque<PendingUserMessage> waiting;
};

// A batch in flight.
struct UserRequest {
  std::string member;
  std::uint64_t count = 0;  // messages in the batch
};

// Sends an accepted `Send`: by datagram when it fits, else by stream.
void deliver_user_message(Core& core, std::string_view name, const proto::SocketAddress& address,
                          std::uint64_t known_epoch, proto::ByteBuffer data);

// Opens a stream to the member and writes the batch on it, our Alive in
// front when it fits.
void send_user_messages(Core& core, std::string_view name, const proto::SocketAddress& address,
                        std::vector<PendingUserMessage> batch);

// The batch of stream `id` is over; the member's next batch, if any, starts.
void finish_user_message_request(Core& core, StreamId id, bool delivered);

// A user message or broadcast received in a datagram or on a stream.
void on_user_data(Core& core, const proto::UserSend& message);
void on_user_data(Core& core, const proto::UserBroadcast& message);

}  // namespace quorvel::core
