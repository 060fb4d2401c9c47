#include "net/meta_writer.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "core/duration.h"
#include "proto/primitives.h"

namespace quorvel::net {

std::expected<proto::ByteBuffer, MetaFault> write_meta_tags(std::span<const MetaEntry> entries, std::uint64_t max) {
  proto::ByteBuffer encoded;
  // A set rather than a walk over the earlier keys: a limit of many
  // kilobytes of small pairs must not cost quadratic time.
  std::unordered_set<std::string_view> seen;
  for (const auto& [key, value] : entries) {
    if (key.empty() || !seen.insert(key).second) return std::unexpected(MetaFault::BadKey);
    // Lengths are written as u32 varints; a longer text is far above any
    // limit and fails the size check below.
    const auto key_len = static_cast<std::uint32_t>(key.size());
    const auto value_len = static_cast<std::uint32_t>(value.size());
    std::uint64_t grown = core::saturating_add(encoded.size(), proto::varint_len(key_len));
    grown = core::saturating_add(grown, key.size());
    grown = core::saturating_add(grown, proto::varint_len(value_len));
    grown = core::saturating_add(grown, value.size());
    if (grown > max) return std::unexpected(MetaFault::TooLarge);
    proto::write_varint(encoded, key_len);
    encoded.insert(encoded.end(), key.begin(), key.end());
    proto::write_varint(encoded, value_len);
    encoded.insert(encoded.end(), value.begin(), value.end());
  }
  return encoded;
}

OpResult<proto::ByteBuffer> encode_meta(std::uint64_t max, std::span<const MetaEntry> entries) {
  auto encoded = write_meta_tags(entries, max);
  if (encoded) return std::move(*encoded);
  if (encoded.error() == MetaFault::BadKey) {
    return std::unexpected(OpError::bad_argument("meta", "keys must be non-empty"));
  }
  return std::unexpected(OpError::from_net(NetError{NetError::Kind::MetaTooLarge}));
}

void apply_meta_changes(std::vector<MetaEntry>& entries, std::span<const MetaChange> changes) {
  for (const auto& [key, value] : changes) {
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&key](const MetaEntry& entry) { return entry.first == key; });
    if (found == entries.end()) {
      if (value) entries.emplace_back(key, *value);
    } else if (value) {
      found->second = *value;
    } else {
      entries.erase(found);
    }
  }
}

}  // namespace quorvel::net
