// The writer of the metadata tag format, and the merge of metadata changes.
//
// Metadata is refused on this side before it reaches the node: the core
// takes the bytes as they are, and peers refuse a member whose tags are
// malformed. So the writer is the one place that guarantees non-empty,
// unique keys and the size limit. It checks the size before it appends a
// pair, so a huge value is refused without being copied.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/op_error.h"
#include "proto/bytes.h"

namespace quorvel::net {

using MetaEntry = std::pair<std::string, std::string>;
// A key and its new value; no value removes the key.
using MetaChange = std::pair<std::string, std::optional<std::string>>;

enum class MetaFault : std::uint8_t {
  BadKey,    // an empty key, or one that came before
  TooLarge,  // more than the byte limit
};

// The tags of `entries` in their order, at most `max` bytes; the first
// fault found. Shared by the configuration check and the metadata writer.
std::expected<proto::ByteBuffer, MetaFault> write_meta_tags(std::span<const MetaEntry> entries, std::uint64_t max);

// As the handle reports it: BadArgument("meta", "keys must be non-empty")
// for an empty or repeated key, Net(MetaTooLarge) above `max`.
OpResult<proto::ByteBuffer> encode_meta(std::uint64_t max, std::span<const MetaEntry> entries);

// Applies the changes in order: a present key with a value is replaced in
// place, a present key without one is removed, an absent key with a value
// is appended, an absent key without one changes nothing.
void apply_meta_changes(std::vector<MetaEntry>& entries, std::span<const MetaChange> changes);

}  // namespace quorvel::net
