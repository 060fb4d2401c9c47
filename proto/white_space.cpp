#include "proto/white_space.h"

#include <array>

namespace quorvel::proto {

namespace {

// The characters with the Unicode White_Space property, UTF-8 encoded.
constexpr std::array<std::string_view, 25> WHITE_SPACE{
    "\x09",         "\x0a",         "\x0b",         "\x0c",         "\x0d",
    "\x20",         "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80",
    "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
    "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
    "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

enum class End : bool { Front, Back };

// Removes one white-space character at that end; false when there is none.
bool strip_one(std::string_view& text, End end) {
  for (std::string_view space : WHITE_SPACE) {
    if (end == End::Front && text.starts_with(space)) {
      text.remove_prefix(space.size());
      return true;
    }
    if (end == End::Back && text.ends_with(space)) {
      text.remove_suffix(space.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (strip_one(text, End::Front)) {
  }
  while (strip_one(text, End::Back)) {
  }
  return text;
}

}  // namespace quorvel::proto
