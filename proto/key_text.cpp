#include "proto/key_text.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "proto/white_space.h"

namespace quorvel::proto {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t MAX_PADDING = 2;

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

KeyText::KeyText(KeyText&& other) noexcept : chars_(other.chars_) { other.wipe(); }

KeyText& KeyText::operator=(KeyText&& other) noexcept {
  if (this != &other) {
    chars_ = other.chars_;
    other.wipe();
  }
  return *this;
}

KeyText::~KeyText() { wipe(); }

std::string_view KeyText::view() const { return {chars_.data(), chars_[0] == '\0' ? 0 : chars_.size()}; }

void KeyText::wipe() { sodium_memzero(chars_.data(), chars_.size()); }

KeyText key_to_base64(const Key& key) {
  KeyText result;
  std::array<char, KEY_TEXT_LEN>& text = result.chars_;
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
  return result;
}

}  // namespace quorvel::proto
