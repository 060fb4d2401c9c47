#include "net/duration_text.h"

#include <cstdint>

namespace quorvel::net {

namespace {

// `whole`, then the fraction `part` / `scale` in decimal without trailing
// zeros, then the unit.
std::string decimal(std::uint64_t whole, std::uint64_t part, std::uint64_t scale, const char* unit) {
  std::string text = std::to_string(whole);
  if (part != 0) {
    text += '.';
    for (std::uint64_t digit = scale / 10; digit > 0 && part != 0; digit /= 10) {
      text += static_cast<char>('0' + part / digit);
      part %= digit;
    }
  }
  return text + unit;
}

}  // namespace

std::string duration_text(core::Duration duration) {
  // Whole seconds may hold nanoseconds beyond one second; fold them in.
  const std::uint64_t secs = core::saturating_add(duration.secs, duration.nanos / core::NANOS_PER_SECOND);
  const std::uint64_t nanos = duration.nanos % core::NANOS_PER_SECOND;
  if (secs > 0) return decimal(secs, nanos, core::NANOS_PER_SECOND, "s");
  if (nanos >= core::NANOS_PER_MILLI) {
    return decimal(nanos / core::NANOS_PER_MILLI, nanos % core::NANOS_PER_MILLI, core::NANOS_PER_MILLI, "ms");
  }
  if (nanos >= 1000) return decimal(nanos / 1000, nanos % 1000, 1000, "\u00b5s");
  return std::to_string(nanos) + "ns";
}

}  // namespace quorvel::net
