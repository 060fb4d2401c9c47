// Unicode white space at the ends of a text the user typed: key texts, seed
// texts, addresses and host names are all trimmed the same way, so a value
// pasted with a no-break space or a line separator around it still parses.
#pragma once

#include <string_view>

namespace quorvel::proto {

// Removes every leading and trailing character with the Unicode White_Space
// property (25 code points, UTF-8 encoded). Bytes that are not white space,
// including invalid UTF-8, stop the trimming.
std::string_view trim_white_space(std::string_view text);

}  // namespace quorvel::proto
