#include "proto/meta_tags.h"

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

}  // namespace

std::expected<Bytes, WireError> check_meta_tags(Bytes bytes) {
  const auto fault = std::unexpected(WireError{WireErrorCode::BadMetaTags});
  ByteCursor cursor = bytes;
  while (!cursor.empty()) {
    const Bytes earlier_pairs = bytes.first(bytes.size() - cursor.size());
    const auto key = read_tag_field(cursor);
    if (!key || cursor.empty()) {
      return fault;
    }
    const auto value = read_tag_field(cursor);
    if (!value || key->empty() || !is_utf8(*key) || !is_utf8(*value)) {
      return fault;
    }
    // The pairs before this one were accepted already, so walking them again
    // needs no list of the keys seen so far.
    ByteCursor seen = earlier_pairs;
    while (const auto earlier = next_meta_tag(seen)) {
      if (earlier->first == as_text(*key)) {
        return fault;
      }
    }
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
