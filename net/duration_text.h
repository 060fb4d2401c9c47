// The text of a duration in log fields: the largest unit among s, ms, µs and
// ns in which it is at least 1, with the fraction written out without
// trailing zeros: "250ms", "1.25s", "5s", "0ns".
#pragma once

#include <string>

#include "core/duration.h"

namespace quorvel::net {

std::string duration_text(core::Duration duration);

}  // namespace quorvel::net
