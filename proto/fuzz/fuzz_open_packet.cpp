// Opens arbitrary bytes as a received packet under a plaintext or a sealed
// context, as a datagram or a stream packet, and walks what opens.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::fuzz;
  if (size == 0) return 0;
  const std::uint8_t select = data[0];
  const WireContext& context = (select & SELECT_SEALED) ? sealed_context() : plain_context();
  const PacketKind kind = (select & SELECT_STREAM) ? PacketKind::Stream : PacketKind::Datagram;

  // Opening decrypts in place, so it gets a copy of its own.
  std::vector<std::uint8_t> packet(data + 1, data + size);
  if (auto view = open_packet(context, kind, packet)) walk_payload(*view);
  return 0;
}
