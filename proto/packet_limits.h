// The size limits the codec enforces, copied from the core's settings.
#pragma once

#include <cstddef>

namespace quorvel::proto {

struct PacketLimits {
  std::size_t max_datagram = 0;  // largest whole datagram packet
  std::size_t max_frame = 0;     // largest packet inside a stream frame
  std::size_t max_meta = 0;      // largest member metadata
};

}  // namespace quorvel::proto
