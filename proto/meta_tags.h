// Metadata tags: the byte format of a member's metadata. Zero or more pairs
// run to the exact end of the bytes, each a varint-length-prefixed UTF-8 key
// (non-empty, unique within the bytes) and a varint-length-prefixed UTF-8
// value (possibly empty), in the order the writer put them.
//
// Below the binding metadata is carried as opaque bytes; these readers are
// for the places that show it to the application or merge changes into it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/bytes.h"
#include "proto/wire_error.h"

namespace quorvel::proto {

// The same bytes when they are valid tags, else `BadMetaTags` whatever the fault.
std::expected<Bytes, WireError> check_meta_tags(Bytes bytes);

// The next pair, borrowed from the bytes, and the cursor moved past it;
// std::nullopt (cursor untouched) at the end or when the next pair is not
// well formed. Empty or repeated keys are not its concern.
std::optional<std::pair<std::string_view, std::string_view>> next_meta_tag(ByteCursor& cursor);

// Every pair in byte order, or an empty list when the bytes are not valid
// tags: a member with malformed metadata is shown without any.
std::vector<std::pair<std::string, std::string>> decode_meta_pairs(Bytes bytes);

}  // namespace quorvel::proto
