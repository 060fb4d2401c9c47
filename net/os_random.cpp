/*
 * Fills a buffer from the kernel's getrandom call, retrying until every byte has come, and
 * supplies an error category for failures of the random source whose message is the same fixed
 * text for every code.
 */
#include "net/os_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace quorvel::net {

std::expected<void, std::error_code> fill_os_random(std::span<std::byte> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // A call may return fewer bytes than asked, so each pass asks only for the rest and starts
    // writing after what is already filled.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      // A signal that interrupts the call is retried, not reported.
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

namespace {

class RandomSourceCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "random source"; }
  std::string message(int) const override { return "unexpected situation"; }
};

}  // namespace

std::error_code random_source_error() {
  // Error categories are compared by address, so a single static instance makes every returned
  // code compare equal to the others.
  static const RandomSourceCategory category;
  return std::error_code(1, category);
}

}  // namespace quorvel::net
