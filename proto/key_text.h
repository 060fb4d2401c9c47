// The text form of a key: standard base64 with padding, 44 characters.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "proto/key.h"

namespace quorvel::proto {

// Accepts surrounding Unicode white space and zero to two '='; std::nullopt
// for anything that is not exactly 32 bytes.
std::optional<Key> parse_key_text(std::string_view text);

inline constexpr std::size_t KEY_TEXT_LEN = 4 * ((KEY_LEN + 2) / 3);  // 44

// A key's text form. It is as secret as the key, so it is wiped when
// destroyed and when moved from, and never copied; a moved-from text is
// empty. Whoever needs the characters elsewhere reads them through `view()`
// and keeps no copy.
class KeyText;
KeyText key_to_base64(const Key& key);

class KeyText {
 public:
  KeyText() = default;
  KeyText(KeyText&& other) noexcept;
  KeyText& operator=(KeyText&& other) noexcept;
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;
  ~KeyText();

  // The 44 characters, or nothing once wiped.
  std::string_view view() const;

 private:
  friend KeyText key_to_base64(const Key& key);

  void wipe();

  // No base64 character is NUL: a NUL in front marks a wiped text.
  std::array<char, KEY_TEXT_LEN> chars_{};
};

}  // namespace quorvel::proto
