// Trimming of the characters with the Unicode White_Space property, shared by
// every text the system accepts from people: key texts, seed texts and the
// log level variable. Text is UTF-8; bytes that are not white space are kept.
#pragma once

#include <string_view>

namespace quorvel::proto {

std::string_view trim_white_space(std::string_view text);

}  // namespace quorvel::proto
