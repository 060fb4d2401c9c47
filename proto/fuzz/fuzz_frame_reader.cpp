// Feeds a byte stream to a FrameReader in chunks of fuzzer-chosen sizes and
// drains it after every chunk, as a stream task does. However the stream is
// cut, the reader must give exactly the frames and the error that one pass
// over the whole stream finds. Every frame also goes through the header
// pre-check of a plaintext and a sealed node, and a frame that a node opens
// must never be one that its pre-check turns away.
//
// Input: one byte for max_frame, then chunks, each a length byte followed by
// up to that many stream bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "proto/fuzz/fuzz_common.h"
#include "proto/stream_frame.h"

namespace {

using namespace quorvel::fuzz;

struct WholeStream {
  std::vector<ByteBuffer> frames;
  std::optional<FrameError> error;
  std::size_t consumed = 0;
};

WholeStream read_whole(Bytes stream, std::size_t max_frame) {
  WholeStream out;
  while (stream.size() - out.consumed >= FRAME_LENGTH_LEN) {
    const std::uint8_t* at = stream.data() + out.consumed;
    const std::size_t len = load_be<std::uint32_t>(at);
    if (len > max_frame) {
      out.error = FrameError::TooLarge;
      return out;
    }
    if (len < MIN_FRAME_LEN) {
      out.error = FrameError::TooShort;
      return out;
    }
    if (stream.size() - out.consumed - FRAME_LENGTH_LEN < len) return out;
    out.frames.emplace_back(at + FRAME_LENGTH_LEN, at + FRAME_LENGTH_LEN + len);
    out.consumed += FRAME_LENGTH_LEN + len;
  }
  return out;
}

void check_precheck(const WireContext& context, const FrameFilter& filter, const ByteBuffer& frame) {
  const bool passed = precheck_frame_header(filter, PacketKind::Stream, frame).has_value();
  ByteBuffer packet = frame;  // opening decrypts in place
  if (open_packet(context, PacketKind::Stream, packet) && !passed) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const FrameFilter plain_filter = frame_filter_of(plain_context());
  static const FrameFilter sealed_filter = frame_filter_of(sealed_context());

  const std::size_t max_frame = data[0];
  FrameReader reader(max_frame);
  ByteBuffer stream;
  std::vector<ByteBuffer> frames;
  std::optional<FrameError> error;

  std::size_t at = 1;
  while (at < size) {
    const std::size_t chunk = std::min<std::size_t>(data[at], size - at - 1);
    const Bytes bytes(data + at + 1, chunk);
    at += 1 + chunk;
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    reader.append(bytes);
    while (true) {
      auto next = reader.next_frame();
      if (!next) {
        if (error && *error != next.error()) __builtin_trap();
        error = next.error();
        break;
      }
      if (!*next) break;
      check_precheck(plain_context(), plain_filter, **next);
      check_precheck(sealed_context(), sealed_filter, **next);
      frames.push_back(std::move(**next));
    }
  }

  const WholeStream whole = read_whole(stream, max_frame);
  if (frames != whole.frames || error != whole.error || reader.error() != whole.error) __builtin_trap();
  if (error) {
    if (!reader.unread().empty() || reader.capacity() != 0) __builtin_trap();
  } else {
    const Bytes rest = Bytes(stream).subspan(whole.consumed);
    if (!std::equal(rest.begin(), rest.end(), reader.unread().begin(), reader.unread().end())) __builtin_trap();
  }
  return 0;
}
