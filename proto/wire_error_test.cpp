/*
 * Pins the text of every WireErrorCode against a table, including how the detail is shown:
 * versions 0, 2 and 255, and key ids with leading zeros or all zero.
 */
#include "proto/wire_error.h"

#include <gtest/gtest.h>

namespace quorvel::proto {
namespace {

// The texts appear in logs and refused streams, so they are pinned here.
TEST(WireError, Texts) {
  // Brace-initialised errors in the table leave detail at its default of 0.
  struct Case {
    WireError error;
    const char* text;
  };
  // The table covers each of the 21 codes, so a code added to the enum needs a row here; no row
  // reaches the fallback text.
  const Case cases[] = {
      {{WireErrorCode::TooLarge}, "packet exceeds the size limit"},
      {{WireErrorCode::Truncated}, "input ended early"},
      {{WireErrorCode::BadMagic}, "bad magic"},
      {WireError::unsupported_version(2), "unsupported wire version 2"},
      {WireError::unsupported_version(0), "unsupported wire version 0"},
      {WireError::unsupported_version(255), "unsupported wire version 255"},
      {{WireErrorCode::ReservedFlags}, "reserved flag bits set"},
      {{WireErrorCode::KindMismatch}, "datagram/stream flag mismatch"},
      {{WireErrorCode::SealMismatch}, "encrypted/plaintext mismatch"},
      {{WireErrorCode::LabelMismatch}, "cluster label hash mismatch"},
      {WireError::unknown_key(0xDEADBEEF), "no key with id deadbeef"},
      {WireError::unknown_key(0x00ABC123), "no key with id 00abc123"},
      {WireError::unknown_key(0), "no key with id 00000000"},
      {{WireErrorCode::AuthFailed}, "authentication failed"},
      {{WireErrorCode::BadVarint}, "malformed varint"},
      {{WireErrorCode::LengthOverrun}, "length exceeds remaining input"},
      {{WireErrorCode::EmptyPayload}, "payload holds no messages"},
      {{WireErrorCode::TrailingBytes}, "trailing bytes after last message"},
      {{WireErrorCode::BadNodeId}, "invalid node id"},
      {{WireErrorCode::BadAddress}, "invalid address"},
      {{WireErrorCode::BadMemberState}, "invalid member state"},
      {{WireErrorCode::BadBool}, "invalid boolean"},
      {{WireErrorCode::BadVersionRange}, "invalid version range"},
      {{WireErrorCode::MetadataTooLarge}, "metadata too large"},
      {{WireErrorCode::BadMetaTags}, "malformed metadata tags"},
  };
  // EXPECT_EQ rather than ASSERT_EQ lets one run report every mismatching case, not just the
  // first.
  for (const Case& c : cases) {
    // The streamed numeric code tells which row failed, though rows sharing a code still need
    // their expected text to be told apart.
    EXPECT_EQ(c.error.text(), c.text) << "code " << static_cast<int>(c.error.code);
  }
}

}  // namespace
}  // namespace quorvel::proto
