// Errors of the codec. `WireError` is what opening and decoding a received
// packet can fail with; its text is what log lines and refused streams show,
// so the texts are part of the system's observable behaviour.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::proto {

enum class WireErrorCode : std::uint8_t {
  TooLarge = 0,
  Truncated = 1,
  BadMagic = 2,
  UnsupportedVersion = 3,
  ReservedFlags = 4,
  KindMismatch = 5,
  SealMismatch = 6,
  LabelMismatch = 7,
  UnknownKey = 8,
  AuthFailed = 9,
  BadVarint = 10,
  LengthOverrun = 11,
  EmptyPayload = 12,
  TrailingBytes = 13,
  BadNodeId = 14,
  BadAddress = 15,
  BadMemberState = 16,
  BadBool = 17,
  BadVersionRange = 18,
  MetadataTooLarge = 19,
  BadMetaTags = 20,
};

struct WireError {
  WireErrorCode code;
  // The received version byte for UnsupportedVersion, the received key id for
  // UnknownKey, 0 otherwise.
  std::uint32_t detail = 0;

  static WireError unsupported_version(std::uint8_t version) {
    return {WireErrorCode::UnsupportedVersion, version};
  }
  static WireError unknown_key(std::uint32_t key_id) {
    return {WireErrorCode::UnknownKey, key_id};
  }

  std::string text() const;
  bool operator==(const WireError&) const = default;
};

// Refusal of `seal_packet`; callers only tell success from failure.
enum class EncodeError : std::uint8_t {
  PayloadTooLarge,
  NoMessages,
  MetadataTooLarge,
  BadVersionRange,
};

// Refusal of `new_wire_context`.
enum class WireContextError : std::uint8_t {
  LabelTooLong,
  LimitsTooSmall,
};

}  // namespace quorvel::proto
