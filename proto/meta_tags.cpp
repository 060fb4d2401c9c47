#include "proto/meta_tags.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "proto/primitives.h"

namespace quorvel::proto {

namespace {

// A varint length, then that many bytes; std::nullopt when either is missing.
std::optional<Bytes> read_tag_field(ByteCursor& cursor) {
  const auto len = read_varint(cursor);
  if (!len || cursor.size() < *len) {
    return std::nullopt;
  }
  const Bytes field = cursor.first(*len);
  cursor = cursor.subspan(*len);
  return field;
}

// A pair takes at least a key length, one key byte and a value length.
constexpr std::size_t MIN_META_PAIR_LEN = 3;

// A key as the repeat check sorts it: its first 8 bytes as one number
// settle nearly every comparison of short keys without a call to compare
// bytes. Any strict order serves to bring equal keys together.
struct SortedKey {
  std::uint64_t head = 0;  // the first 8 bytes, big-endian, zero-padded
  std::string_view key;

  explicit SortedKey(std::string_view text) : key(text) {
    for (std::size_t i = 0; i < 8; ++i) {
      head = (head << 8) | (i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
    }
  }
  bool operator<(const SortedKey& other) const {
    if (head != other.head) return head < other.head;
    if (key.size() != other.key.size()) return key.size() < other.key.size();
    return key < other.key;
  }
  bool operator==(const SortedKey& other) const { return head == other.head && key == other.key; }
};

}  // namespace

std::expected<Bytes, WireError> check_meta_tags(Bytes bytes) {
  const auto fault = std::unexpected(WireError{WireErrorCode::BadMetaTags});
  // Repeated keys are looked for once every pair has been read: sorted, equal
  // keys sit side by side. Comparing each key with every earlier one would
  // cost the square of the pair count, and `max_meta_bytes` may allow tens
  // of thousands of pairs. Every fault gives the same error, so finding a
  // repeat after a later fault changes no outcome.
  std::vector<SortedKey> keys;
  keys.reserve(bytes.size() / MIN_META_PAIR_LEN);
  ByteCursor cursor = bytes;
  while (!cursor.empty()) {
    const auto key = read_tag_field(cursor);
    if (!key || cursor.empty()) {
      return fault;
    }
    const auto value = read_tag_field(cursor);
    if (!value || key->empty() || !is_utf8(*key) || !is_utf8(*value)) {
      return fault;
    }
    keys.emplace_back(as_text(*key));
  }
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
    return fault;
  }
  return bytes;
}

std::optional<std::pair<std::string_view, std::string_view>> next_meta_tag(ByteCursor& cursor) {
  ByteCursor rest = cursor;
  if (rest.empty()) {
    return std::nullopt;
  }
  const auto key = read_tag_field(rest);
  if (!key || !is_utf8(*key)) {
    return std::nullopt;
  }
  const auto value = read_tag_field(rest);
  if (!value || !is_utf8(*value)) {
    return std::nullopt;
  }
  cursor = rest;
  return std::pair{as_text(*key), as_text(*value)};
}

std::vector<std::pair<std::string, std::string>> decode_meta_pairs(Bytes bytes) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!check_meta_tags(bytes)) {
    return pairs;
  }
  ByteCursor cursor = bytes;
  while (const auto pair = next_meta_tag(cursor)) {
    pairs.emplace_back(pair->first, pair->second);
  }
  return pairs;
}

}  // namespace quorvel::proto
