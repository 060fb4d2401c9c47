// The resident memory of this process, for tests and benchmarks that check
// a node's footprint stays bounded.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace quorvel::net::testing {

// Resident memory in KiB, from /proc; 0 where that cannot be read.
inline std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

}  // namespace quorvel::net::testing
