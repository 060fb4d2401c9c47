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

// Takes one message's kind byte, body length and body off the front of
// `rest`, in place like the field readers.
ReadResult read_framed(ByteCursor& rest, Framed& out) {
  if (rest.empty()) return std::unexpected(WireErrorCode::Truncated);
  // A kind byte with no length after it is a malformed length, not a short input.
  if (rest.size() == 1) return std::unexpected(WireErrorCode::BadVarint);
  out.kind = rest[0];
  ByteCursor after_kind = rest.subspan(1);
  std::uint32_t len = 0;
  if (auto read = read_varint(after_kind, len); !read) return read;
  if (len > after_kind.size()) return std::unexpected(WireErrorCode::LengthOverrun);
  out.body = after_kind.first(len);
  rest = after_kind.subspan(len);
  return {};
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
  Framed framed;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // Checked, not decoded: nothing decoded is kept between the two passes,
    // so building each message here would be wasted.
    ReadResult checked = read_framed(rest, framed);
    if (checked) checked = check_message_body(framed.kind, framed.body, limits);
    if (!checked) return std::unexpected(WireError{checked.error()});
  }
  if (!rest.empty()) return std::unexpected(WireError{WireErrorCode::TrailingBytes});
  return PayloadView{messages, limits, *count};
}

std::optional<WireMessage> next_message(PayloadView& view) {
  while (view.count > 0) {
    --view.count;
    Framed framed;
    if (!read_framed(view.messages, framed)) break;
    auto message = decode_message(framed.kind, framed.body, view.limits);
    if (!message) break;
    if (*message) return std::move(**message);
  }
  // Only a view that skipped `check_payload` can fault; it ends the walk.
  view.count = 0;
  view.messages = {};
  return std::nullopt;
}

}  // namespace quorvel::proto
