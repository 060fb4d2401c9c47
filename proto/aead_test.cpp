/*
 * Checks that the in-place seal and open agree byte for byte with libsodium's combined and
 * detached XChaCha20-Poly1305 forms, in both directions and across lengths around the 16-byte
 * padding boundaries. It also checks that a failed open leaves the text as it was. Each check
 * starts from a fresh random sample from make_sample.
 */
#include "proto/aead.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

namespace quorvel::proto {
namespace {

struct Sample {
  Key key = Key::zeroed();
  Nonce nonce{};
  ByteBuffer text;
  ByteBuffer associated;
};

// sodium_init runs here because randombytes_buf is used before any aead call has set the library
// up. The guards keep an empty buffer's data pointer away from randombytes_buf.
Sample make_sample(std::size_t text_len, std::size_t associated_len) {
  EXPECT_GE(sodium_init(), 0);
  Sample sample;
  randombytes_buf(sample.key.writable().data(), KEY_LEN);
  randombytes_buf(sample.nonce.data(), sample.nonce.size());
  sample.text.resize(text_len);
  if (text_len > 0) randombytes_buf(sample.text.data(), text_len);
  sample.associated.resize(associated_len);
  if (associated_len > 0) randombytes_buf(sample.associated.data(), associated_len);
  return sample;
}

// Lengths on both sides of the 16-byte padding boundaries, and the largest
// associated data a packet carries.
struct Lengths {
  std::size_t text;
  std::size_t associated;
};
// Each pair pads differently under Poly1305. For example, {15, 33} adds 1 zero byte after the text
// and 15 after the associated data, while {16, 47} adds none after the text and 1 after the
// associated data.
constexpr Lengths LENGTHS[] = {{0, 32}, {1, 0}, {15, 33}, {16, 47}, {17, 48}, {64, 287}, {1000, 31}};

TEST(Aead, InteroperatesWithTheLibraryBothWays) {
  for (const Lengths& lengths : LENGTHS) {
    SCOPED_TRACE(testing::Message() << "text " << lengths.text << ", associated " << lengths.associated);
    Sample s = make_sample(lengths.text, lengths.associated);

    // Ours seals, the library's combined form opens.
    ByteBuffer sealed = s.text;
    std::array<std::uint8_t, TAG_LEN> tag{};
    aead_seal_in_place(sealed, tag, s.associated, s.nonce, s.key);
    ByteBuffer combined = sealed;
    // Putting the tag right after the sealed text gives the library's combined layout, so its
    // one-call decrypt can check our output.
    combined.insert(combined.end(), tag.begin(), tag.end());
    ByteBuffer clear(s.text.size());
    unsigned long long clear_len = 0;
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(clear.data(), &clear_len, nullptr, combined.data(),
                                                         combined.size(), s.associated.data(),
                                                         s.associated.size(), s.nonce.data(), s.key.bytes().data()),
              0);
    EXPECT_EQ(clear, s.text);

    // The library's detached form seals, ours opens.
    ByteBuffer theirs(s.text.size());
    theirs.reserve(1);  // the library wants a non-null pointer even for no text
    std::array<std::uint8_t, TAG_LEN> their_tag{};
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(theirs.data(), their_tag.data(), nullptr, s.text.data(),
                                                        s.text.size(), s.associated.data(), s.associated.size(),
                                                        nullptr, s.nonce.data(), s.key.bytes().data());
    // With the same key and nonce, our sealing and the library's detached sealing must give
    // identical text and tag bytes.
    EXPECT_EQ(theirs, sealed);
    EXPECT_EQ(their_tag, tag);
    ASSERT_TRUE(aead_open_in_place(theirs, their_tag, s.associated, s.nonce, s.key));
    EXPECT_EQ(theirs, s.text);

    // And the library's combined form seals, ours opens.
    ByteBuffer their_combined(s.text.size() + TAG_LEN);
    crypto_aead_xchacha20poly1305_ietf_encrypt(their_combined.data(), nullptr, s.text.data(), s.text.size(),
                                               s.associated.data(), s.associated.size(), nullptr,
                                               s.nonce.data(), s.key.bytes().data());
    // In the library's combined output, the first text-size bytes are the sealed text and the last
    // TAG_LEN bytes are the tag. Both are opened in place as views into that one buffer.
    MutableBytes text(their_combined.data(), s.text.size());
    std::span<const std::uint8_t, TAG_LEN> combined_tag(their_combined.data() + s.text.size(), TAG_LEN);
    ASSERT_TRUE(aead_open_in_place(text, combined_tag, s.associated, s.nonce, s.key));
    EXPECT_TRUE(std::equal(text.begin(), text.end(), s.text.begin()));
  }
}

TEST(Aead, FailedOpenLeavesTheBufferUntouched) {
  enum class Tamper { Key, Nonce, Associated, Text, Tag };
  struct Case {
    const char* name;
    Tamper tamper;
  };
  const Case cases[] = {
      {"other key", Tamper::Key},         {"other nonce", Tamper::Nonce}, {"other associated data", Tamper::Associated},
      {"flipped text bit", Tamper::Text}, {"flipped tag bit", Tamper::Tag},
  };
  for (const Case& c : cases) {
    // Each tampering starts from a freshly sealed 100-byte text with 40 bytes of associated data.
    // The changed indices 31, 23, 50 and 15 lie within the key, nonce, text and tag.
    Sample s = make_sample(100, 40);
    ByteBuffer sealed = s.text;
    std::array<std::uint8_t, TAG_LEN> tag{};
    aead_seal_in_place(sealed, tag, s.associated, s.nonce, s.key);
    switch (c.tamper) {
      case Tamper::Key: s.key.writable()[31] ^= 1; break;
      case Tamper::Nonce: s.nonce[23] ^= 1; break;
      case Tamper::Associated: s.associated[0] ^= 1; break;
      case Tamper::Text: sealed[50] ^= 0x10; break;
      case Tamper::Tag: tag[15] ^= 0x80; break;
    }
    // Comparing against this copy shows that a rejected open neither decrypted nor zeroed the
    // buffer.
    const ByteBuffer before = sealed;
    EXPECT_FALSE(aead_open_in_place(sealed, tag, s.associated, s.nonce, s.key)) << c.name;
    EXPECT_EQ(sealed, before) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::proto
