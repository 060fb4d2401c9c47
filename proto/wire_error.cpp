/*
 * Turns a WireError into the fixed text that logs and refused streams show, one text per code;
 * only UnsupportedVersion and UnknownKey put their detail into it.
 */
#include "proto/wire_error.h"

#include <cstdio>

namespace quorvel::proto {

// Each enumerator returns from its case, so the final return is reached only by a code value that
// matches no enumerator, such as a byte cast to WireErrorCode.
std::string WireError::text() const {
  switch (code) {
    case WireErrorCode::TooLarge: return "packet exceeds the size limit";
    case WireErrorCode::Truncated: return "input ended early";
    case WireErrorCode::BadMagic: return "bad magic";
    // For example, a detail of 0x102 is cut to 0x02 and reads "unsupported wire version 2".
    case WireErrorCode::UnsupportedVersion:
      // Only the version byte is meaningful; a wider detail is cut to it.
      return "unsupported wire version " + std::to_string(detail & 0xFFu);
    case WireErrorCode::ReservedFlags: return "reserved flag bits set";
    case WireErrorCode::KindMismatch: return "datagram/stream flag mismatch";
    case WireErrorCode::SealMismatch: return "encrypted/plaintext mismatch";
    case WireErrorCode::LabelMismatch: return "cluster label hash mismatch";
    case WireErrorCode::UnknownKey: {
      // Nine bytes hold eight hex digits plus the terminating NUL; %08x zero-pads the 32-bit id,
      // so 0x00ABC123 prints as 00abc123.
      char hex[9];
      std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(detail));
      return std::string("no key with id ") + hex;
    }
    case WireErrorCode::AuthFailed: return "authentication failed";
    case WireErrorCode::BadVarint: return "malformed varint";
    case WireErrorCode::LengthOverrun: return "length exceeds remaining input";
    case WireErrorCode::EmptyPayload: return "payload holds no messages";
    case WireErrorCode::TrailingBytes: return "trailing bytes after last message";
    case WireErrorCode::BadNodeId: return "invalid node id";
    case WireErrorCode::BadAddress: return "invalid address";
    case WireErrorCode::BadMemberState: return "invalid member state";
    case WireErrorCode::BadBool: return "invalid boolean";
    case WireErrorCode::BadVersionRange: return "invalid version range";
    case WireErrorCode::MetadataTooLarge: return "metadata too large";
    case WireErrorCode::BadMetaTags: return "malformed metadata tags";
  }
  return "unknown wire error";
}

}  // namespace quorvel::proto
