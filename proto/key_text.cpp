#include "proto/key_text.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "proto/white_space.h"

namespace quorvel::proto {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t MAX_PADDING = 2;
constexpr std::size_t KEY_TEXT_LEN = 4 * ((KEY_LEN + 2) / 3);  // 44

// The 6-bit value of a base64 character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<Key> parse_key_text(std::string_view text) {
  text = trim_white_space(text);
  std::size_t padding = 0;
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++padding;
  }
  if (padding > MAX_PADDING) {
    return std::nullopt;
  }

  // On failure `key` wipes what was decoded so far as it goes out of scope;
  // the bit accumulator is wiped by hand.
  Key key = Key::zeroed();
  std::size_t filled = 0;
  std::uint32_t bits = 0;
  std::uint32_t bit_count = 0;
  bool ok = true;
  for (char c : text) {
    const int value = sextet(c);
    if (value < 0) {
      ok = false;
      break;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      if (filled == KEY_LEN) {
        ok = false;
        break;
      }
      key.writable()[filled++] = static_cast<std::uint8_t>(bits >> bit_count);
      bits &= (1u << bit_count) - 1;
    }
  }
  ok = ok && filled == KEY_LEN && bits == 0;
  sodium_memzero(&bits, sizeof bits);
  if (!ok) {
    return std::nullopt;
  }
  return key;
}

std::string key_to_base64(const Key& key) {
  // Sized once, so no reallocation leaves a stray copy of the text behind.
  std::string text(KEY_TEXT_LEN, '\0');
  const auto bytes = key.bytes();
  std::size_t out = 0;
  std::size_t in = 0;
  for (; in + 3 <= KEY_LEN; in += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[in]} << 16) | (std::uint32_t{bytes[in + 1]} << 8) | bytes[in + 2];
    text[out++] = ALPHABET[(group >> 18) & 63];
    text[out++] = ALPHABET[(group >> 12) & 63];
    text[out++] = ALPHABET[(group >> 6) & 63];
    text[out++] = ALPHABET[group & 63];
  }
  // 32 bytes leave a final group of two: three characters and one '='.
  static_assert(KEY_LEN % 3 == 2);
  const std::uint32_t group = (std::uint32_t{bytes[in]} << 16) | (std::uint32_t{bytes[in + 1]} << 8);
  text[out++] = ALPHABET[(group >> 18) & 63];
  text[out++] = ALPHABET[(group >> 12) & 63];
  text[out++] = ALPHABET[(group >> 6) & 63];
  text[out++] = '=';
  return text;
}

}  // namespace quorvel::proto
