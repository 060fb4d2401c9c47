#include "proto/stream_frame.h"

#include <algorithm>
#include <limits>

namespace quorvel::proto {

namespace {

// Ids compared per block; a fixed trip count lets the compiler turn the
// block into a few vector compares.
constexpr std::size_t KEY_ID_BLOCK = 16;

bool contains_key_id(std::span<const KeyId> ids, KeyId wanted) {
  std::size_t i = 0;
  for (; i + KEY_ID_BLOCK <= ids.size(); i += KEY_ID_BLOCK) {
    // No early exit inside the block: a branch-free OR keeps it vectorisable.
    // Left rolled, since a fully unrolled block reaches the vectoriser as
    // sixteen scalar compares.
    std::uint32_t hit = 0;
#pragma GCC unroll 1
    for (std::size_t j = 0; j < KEY_ID_BLOCK; ++j) {
      hit |= static_cast<std::uint32_t>(ids[i + j] == wanted);
    }
    if (hit != 0) {
      return true;
    }
  }
  for (; i < ids.size(); ++i) {
    if (ids[i] == wanted) {
      return true;
    }
  }
  return false;
}

}  // namespace

void FrameReader::append(Bytes bytes) {
  if (error_) {
    return;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<ByteBuffer>, FrameError> FrameReader::fail(FrameError error) {
  error_ = error;
  ByteBuffer().swap(buffer_);
  offset_ = 0;
  return std::unexpected(error);
}

std::expected<std::optional<ByteBuffer>, FrameError> FrameReader::next_frame() {
  if (error_) {
    return std::unexpected(*error_);
  }
  const std::size_t available = buffer_.size() - offset_;
  if (available < FRAME_LENGTH_LEN) {
    return std::nullopt;
  }
  const std::size_t len = load_be<std::uint32_t>(buffer_.data() + offset_);
  // Judged on the length field alone, so an oversized frame is refused
  // before any of it has to be buffered.
  if (len > max_frame_) {
    return fail(FrameError::TooLarge);
  }
  if (len < MIN_FRAME_LEN) {
    return fail(FrameError::TooShort);
  }
  if (available - FRAME_LENGTH_LEN < len) {
    return std::nullopt;
  }
  const auto start = buffer_.begin() + static_cast<std::ptrdiff_t>(offset_ + FRAME_LENGTH_LEN);
  ByteBuffer packet(start, start + static_cast<std::ptrdiff_t>(len));
  offset_ += FRAME_LENGTH_LEN + len;

  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ >= buffer_.size() - offset_) {
    // The consumed part is at least half of the buffer: moving the rest now
    // costs no more than what was already taken.
    const auto rest = buffer_.begin() + static_cast<std::ptrdiff_t>(offset_);
    std::copy(rest, buffer_.end(), buffer_.begin());
    buffer_.resize(buffer_.size() - offset_);
    offset_ = 0;
  }
  return packet;
}

FrameFilter frame_filter_of(const WireContext& context) {
  FrameFilter filter;
  if (context.keyring) {
    filter.key_ids = context.keyring->key_ids;
  }
  std::copy_n(context.label_hash.begin(), LABEL_TAG_LEN, filter.label_tag.begin());
  return filter;
}

std::expected<void, WireError> precheck_frame_header(const FrameFilter& filter, PacketKind kind,
                                                     Bytes first_bytes) {
  if (first_bytes.size() < PRECHECK_LEN) {
    return std::unexpected(WireError{WireErrorCode::Truncated});
  }
  if (!std::equal(PACKET_MAGIC.begin(), PACKET_MAGIC.end(), first_bytes.begin() + MAGIC_OFFSET)) {
    return std::unexpected(WireError{WireErrorCode::BadMagic});
  }
  if (first_bytes[VERSION_OFFSET] != WIRE_VERSION) {
    return std::unexpected(WireError::unsupported_version(first_bytes[VERSION_OFFSET]));
  }
  const std::uint8_t flags = first_bytes[FLAGS_OFFSET];
  if ((flags & ~(FLAG_SEALED | FLAG_STREAM)) != 0) {
    return std::unexpected(WireError{WireErrorCode::ReservedFlags});
  }
  if (((flags & FLAG_STREAM) != 0) != (kind == PacketKind::Stream)) {
    return std::unexpected(WireError{WireErrorCode::KindMismatch});
  }
  const bool sealed = (flags & FLAG_SEALED) != 0;
  if (!filter.key_ids) {
    if (sealed) {
      return std::unexpected(WireError{WireErrorCode::SealMismatch});
    }
    if (!std::equal(filter.label_tag.begin(), filter.label_tag.end(), first_bytes.begin() + LABEL_HASH_OFFSET)) {
      return std::unexpected(WireError{WireErrorCode::LabelMismatch});
    }
    return {};
  }
  if (!sealed) {
    return std::unexpected(WireError{WireErrorCode::SealMismatch});
  }
  const KeyId id = load_be<KeyId>(first_bytes.data() + KEY_ID_OFFSET);
  if (!contains_key_id(*filter.key_ids, id)) {
    return std::unexpected(WireError::unknown_key(id));
  }
  return {};
}

bool seal_stream_frame(const WireContext& context, std::span<const WireMessage> messages,
                       const Nonce& nonce, ByteBuffer& out) {
  const std::size_t start = out.size();
  out.resize(start + FRAME_LENGTH_LEN, 0);
  if (!seal_packet(context, PacketKind::Stream, messages, nonce, out)) {
    out.resize(start);
    return false;
  }
  const std::size_t len = out.size() - start - FRAME_LENGTH_LEN;
  // A frame limit above 4 GiB lets a packet outgrow its length field; such a
  // frame could not be read back, so it is refused like any oversized batch.
  if (len > std::numeric_limits<std::uint32_t>::max()) {
    out.resize(start);
    return false;
  }
  store_be(out.data() + start, static_cast<std::uint32_t>(len));
  return true;
}

}  // namespace quorvel::proto
