#include "proto/payload.h"

#include "proto/message_codec.h"
#include "proto/primitives.h"

namespace quorvel::proto {
namespace {

// Every message takes at least its kind byte and a one-byte body length.
constexpr std::size_t MIN_FRAMED_MESSAGE = 2;

struct Framed {
  std::uint8_t kind;
  Bytes body;
};

// Takes one message's kind byte, body length and body off the front of `rest`.
std::expected<Framed, WireError> read_framed(ByteCursor& rest) {
  if (rest.empty()) return std::unexpected(WireError{WireErrorCode::Truncated});
  // A kind byte with no length after it is a malformed length, not a short input.
  if (rest.size() == 1) return std::unexpected(WireError{WireErrorCode::BadVarint});
  const std::uint8_t kind = rest[0];
  ByteCursor after_kind = rest.subspan(1);
  auto len = read_varint(after_kind);
  if (!len) return std::unexpected(len.error());
  if (*len > after_kind.size()) return std::unexpected(WireError{WireErrorCode::LengthOverrun});
  rest = after_kind.subspan(*len);
  return Framed{kind, after_kind.first(*len)};
}

}  // namespace

std::expected<PayloadView, WireError> check_payload(Bytes payload, const PacketLimits& limits) {
  ByteCursor rest = payload;
  auto count = read_varint(rest);
  if (!count) return std::unexpected(count.error());
  if (*count == 0) return std::unexpected(WireError{WireErrorCode::EmptyPayload});
  // Refuses an absurd count before the loop below would spend time on it.
  if (rest.size() / MIN_FRAMED_MESSAGE < *count) return std::unexpected(WireError{WireErrorCode::LengthOverrun});

  const Bytes messages = rest;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto framed = read_framed(rest);
    if (!framed) return std::unexpected(framed.error());
    auto message = decode_message(framed->kind, framed->body, limits);
    if (!message) return std::unexpected(message.error());
  }
  if (!rest.empty()) return std::unexpected(WireError{WireErrorCode::TrailingBytes});
  return PayloadView{messages, limits, *count};
}

std::optional<WireMessage> next_message(PayloadView& view) {
  while (view.count > 0) {
    --view.count;
    auto framed = read_framed(view.messages);
    if (!framed) break;
    auto message = decode_message(framed->kind, framed->body, view.limits);
    if (!message) break;
    if (*message) return std::move(**message);
  }
  // Only a view that skipped `check_payload` can fault; it ends the walk.
  view.count = 0;
  view.messages = {};
  return std::nullopt;
}

}  // namespace quorvel::proto
