// Stream frames: a 4-byte big-endian length L, then one packet of kind
// Stream of L bytes; frames follow each other with nothing in between.
//
// `FrameReader` is owned by one stream task and cuts frames out of the bytes
// it receives. It copies each frame out once, reuses its buffer, and moves
// unread bytes to the front only once the consumed part reaches half of
// what is buffered. A framing error is final: the buffer is released and
// every later call reports the same error.
//
// `FrameFilter` is what the header pre-check of an accepted connection knows
// about the local node. It is immutable once built; a keyring change
// replaces it as a whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "proto/aead.h"
#include "proto/bytes.h"
#include "proto/key.h"
#include "proto/message.h"
#include "proto/packet.h"
#include "proto/wire_error.h"

namespace quorvel::proto {

inline constexpr std::size_t FRAME_LENGTH_LEN = 4;
// The shortest packet a frame may announce: the fixed header (magic,
// version, flags). A frame that short is cut out and then refused when its
// packet is opened.
inline constexpr std::size_t MIN_FRAME_LEN = FIXED_HEADER_LEN;
inline constexpr std::size_t LABEL_TAG_LEN = 4;
// The packet bytes the pre-check reads: the fixed header, then the label
// tag or the key id, which both start right after it.
inline constexpr std::size_t PRECHECK_LEN = FIXED_HEADER_LEN + KEY_ID_LEN;
static_assert(LABEL_HASH_OFFSET == KEY_ID_OFFSET && LABEL_TAG_LEN == KEY_ID_LEN);

enum class FrameError : std::uint8_t { TooLarge, TooShort };

class FrameReader {
 public:
  explicit FrameReader(std::size_t max_frame) : max_frame_(max_frame) {}

  // The owner appends only while healthy; bytes appended after an error are
  // dropped so that a failed stream never holds memory again.
  void append(Bytes bytes);

  // A complete frame's packet (length field removed), std::nullopt while
  // the frame is incomplete, or the stream's framing error.
  std::expected<std::optional<ByteBuffer>, FrameError> next_frame();

  // Bytes received and not yet taken, starting with the next length field.
  Bytes unread() const { return Bytes(buffer_).subspan(offset_); }
  std::optional<FrameError> error() const { return error_; }
  std::size_t max_frame() const { return max_frame_; }
  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  std::expected<std::optional<ByteBuffer>, FrameError> fail(FrameError error);

  ByteBuffer buffer_;
  std::optional<FrameError> error_;
  std::size_t max_frame_;
  std::size_t offset_ = 0;
};

struct FrameFilter {
  // Installed key ids in keyring order; absent when the node runs without keys.
  std::optional<std::vector<KeyId>> key_ids;
  // The first 4 bytes of the cluster label hash.
  std::array<std::uint8_t, LABEL_TAG_LEN> label_tag{};
};

FrameFilter frame_filter_of(const WireContext& context);

// Checks the first 8 bytes of a frame's packet before the frame is buffered.
// It authenticates nothing: it only turns away, cheaply, connections that
// cannot carry a packet this node would open.
std::expected<void, WireError> precheck_frame_header(const FrameFilter& filter, PacketKind kind,
                                                     Bytes first_bytes);

// Appends one whole frame (length and Stream packet) to `out`. On refusal
// `out` is as it was and the result is false.
bool seal_stream_frame(const WireContext& context, std::span<const WireMessage> messages,
                       const Nonce& nonce, ByteBuffer& out);

}  // namespace quorvel::proto
