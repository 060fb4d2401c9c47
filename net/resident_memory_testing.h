// The resident memory of this process, for tests and benchmarks that check
// a node's footprint stays bounded.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace quorvel::net::testing {

// A sanitizer's shadow memory and quarantine grow with every allocation and
// free, so under one the process's resident memory says little about what
// the node itself holds; only an uninstrumented build measures the node.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool MEMORY_IS_THE_NODES = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool MEMORY_IS_THE_NODES = false;
#else
inline constexpr bool MEMORY_IS_THE_NODES = true;
#endif
#else
inline constexpr bool MEMORY_IS_THE_NODES = true;
#endif

// Resident memory in KiB, from /proc; 0 where that cannot be read.
inline std::uint64_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The resident memory where it measures the node (see above), else nothing:
// a bound on it is checked only where it means what it says.
inline std::optional<std::uint64_t> node_resident_kib() {
  if (!MEMORY_IS_THE_NODES) return std::nullopt;
  return resident_kib();
}

}  // namespace quorvel::net::testing
