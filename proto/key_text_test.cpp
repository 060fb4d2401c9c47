/*
 * Tests the base64 key text. A table of inputs checks what parse_key_text accepts and refuses:
 * padding counts, Unicode white space around the text, stray characters inside, and wrong lengths.
 * On random keys, key_to_base64 is checked against libsodium's original-variant encoder and then
 * parsed back. Further tests check that a moved-from KeyText is zeroed in place and that a failed
 * parse wipes the key block it had partly filled.
 */
#include "proto/key_text.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "proto/testing/heap_spy.h"

namespace quorvel::proto {
namespace {

// Key bytes 0, 1, ..., 31 in text. The last character, '8', holds the low
// four bits of 31 and two leftover zero bits.
const std::string COUNTING = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // 43 characters

Key counting_key() {
  std::array<std::uint8_t, KEY_LEN> bytes;
  for (std::size_t i = 0; i < KEY_LEN; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return Key::from_bytes(bytes);
}

TEST(KeyText, Parse) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // Lengths follow from 6 bits per character. 44 characters are 264 bits, so a 33rd byte is
  // refused. 42 are 252 bits, only 31 bytes. 43 are 258 bits, 32 bytes plus 2 leftover bits that
  // must be zero: '8' (value 60) leaves 00, while '9' (61) leaves 01 and is refused.
  const Case cases[] = {
      {"canonical", COUNTING + "=", true},
      {"no padding", COUNTING, true},
      {"two '='", COUNTING + "==", true},
      {"three '='", COUNTING + "===", false},
      {"blanks, tabs and line breaks around", " \t\r\n" + COUNTING + "=\n\x0b\x0c ", true},
      {"no-break space and next line around", "\xc2\xa0" + COUNTING + "=\xc2\x85", true},
      {"ideographic, ogham and line separator around",
       "\xe3\x80\x80\xe1\x9a\x80" + COUNTING + "=\xe2\x80\xa8\xe2\x80\xa9", true},
      {"en quad to hair space, narrow no-break, math space",
       "\xe2\x80\x80\xe2\x80\x8a" + COUNTING + "=\xe2\x80\xaf\xe2\x81\x9f", true},
      {"zero-width space is not white space", "\xe2\x80\x8b" + COUNTING + "=", false},
      {"byte order mark is not white space", "\xef\xbb\xbf" + COUNTING + "=", false},
      {"white space between text and padding", COUNTING + " =", false},
      {"white space inside", COUNTING.substr(0, 20) + " " + COUNTING.substr(20) + "=", false},
      {"'=' inside", COUNTING.substr(0, 20) + "=" + COUNTING.substr(20), false},
      {"url-safe alphabet", std::string(42, '-') + "A=", false},
      {"44 characters are 33 bytes", COUNTING + "A", false},
      {"42 characters are 31 bytes", COUNTING.substr(0, 42) + "==", false},
      {"leftover bits set", COUNTING.substr(0, 42) + "9=", false},
      {"lone lead byte at the end", COUNTING + "=\xc2", false},
      {"empty", "", false},
      {"white space only", " \t\xc2\xa0", false},
  };
  const Key expected = counting_key();
  for (const Case& c : cases) {
    const std::optional<Key> key = parse_key_text(c.text);
    // ASSERT stops at the first case whose outcome differs, so a failure names one case.
    ASSERT_EQ(key.has_value(), c.parses) << c.name;
    if (key) {
      EXPECT_TRUE(same_key(*key, expected)) << c.name;
    }
  }
}

TEST(KeyText, ToBase64) {
  EXPECT_EQ(key_to_base64(Key::zeroed()).view(), std::string(43, 'A') + "=");
  EXPECT_EQ(key_to_base64(counting_key()).view(), COUNTING + "=");

  ASSERT_GE(sodium_init(), 0);
  // Random keys after sodium_init. The reference buffer sized by the libsodium macro holds the
  // padded text plus a terminating NUL, which is why it is compared as a C string.
  for (int round = 0; round < 64; ++round) {
    Key key = Key::zeroed();
    randombytes_buf(key.writable().data(), KEY_LEN);
    const KeyText text_form = key_to_base64(key);
    const std::string_view text = text_form.view();
    char reference[sodium_base64_ENCODED_LEN(KEY_LEN, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(reference, sizeof reference, key.bytes().data(), KEY_LEN, sodium_base64_VARIANT_ORIGINAL);
    EXPECT_EQ(text, std::string_view(reference));
    const std::optional<Key> back = parse_key_text(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_TRUE(same_key(*back, key)) << text;
  }
}

TEST(KeyText, AMovedFromTextIsWipedAndEmpty) {
  KeyText text = key_to_base64(counting_key());
  // The pointer into the source's own array lets the test check that the moved-from characters
  // were zeroed in place, not just that view() became empty.
  const char* const chars = text.view().data();
  KeyText taken(std::move(text));
  EXPECT_EQ(taken.view(), COUNTING + "=");
  EXPECT_TRUE(text.view().empty());
  EXPECT_TRUE(std::all_of(chars, chars + KEY_TEXT_LEN, [](char c) { return c == '\0'; }));

  KeyText assigned = key_to_base64(Key::zeroed());
  assigned = std::move(taken);
  EXPECT_EQ(assigned.view(), COUNTING + "=");
  EXPECT_TRUE(taken.view().empty());
}

TEST(KeyText, FailedParseWipesThePartialKey) {
  testing::HeapSpy spy;
  spy.watch_new_blocks(KEY_LEN);
  // 44 characters of all ones: 32 bytes of 0xff are decoded before the 33rd fails.
  EXPECT_FALSE(parse_key_text(std::string(44, '/')).has_value());
  // Exactly one watched block is freed, the one the parse allocated for its key, and it must be
  // zeroed before it is freed.
  EXPECT_EQ(spy.watched_freed(), 1u);
  EXPECT_EQ(spy.freed_unwiped(), 0u);
}

}  // namespace
}  // namespace quorvel::proto
