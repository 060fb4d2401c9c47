// The operating system's secure random source. Node starts, default node
// names and generated keys draw from it directly rather than from a user
// space generator, so a forked child never repeats its parent's bytes.
#pragma once

#include <expected>
#include <span>
#include <system_error>

namespace quorvel::net {

// Fills all of `out`, or fails with the operating system's error; on
// failure `out` may hold some random bytes, which the caller discards.
std::expected<void, std::error_code> fill_os_random(std::span<std::byte> out);

// The I/O error reported when the random source fails: its text is
// "unexpected situation", whatever the operating system said.
std::error_code random_source_error();

}  // namespace quorvel::net
