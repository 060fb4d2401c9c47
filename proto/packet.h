// The packet: header, sealing and opening.
//
// Every datagram and every stream frame carries one packet. With a keyring
// it is sealed under the key in use and the cluster label is bound in as
// associated data; without one it carries the label hash in clear. Opening
// checks the header in a fixed order, finds the key by id, decrypts in place
// in the caller's buffer and checks the payload, so the resulting view
// borrows that buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "proto/aead.h"
#include "proto/bytes.h"
#include "proto/keyring.h"
#include "proto/message.h"
#include "proto/packet_limits.h"
#include "proto/payload.h"
#include "proto/wire_error.h"
#include "proto/wire_layout.h"

namespace quorvel::proto {

inline constexpr std::size_t MAX_LABEL_LEN = 255;
// A context must be able to carry the smallest packet: overhead, a count of
// one and a framed empty message.
inline constexpr std::size_t MIN_SEALED_LIMIT = SEALED_OVERHEAD + 3;
inline constexpr std::size_t MIN_PLAIN_LIMIT = PLAIN_OVERHEAD + 3;

enum class PacketKind : std::uint8_t { Datagram = 0, Stream = 1 };

struct WireContext {
  ByteBuffer label;
  std::optional<Keyring> keyring;  // absent: plaintext mode
  std::array<std::uint8_t, 8> label_hash{};
  PacketLimits limits;

  bool sealed() const { return keyring.has_value(); }
  std::size_t overhead() const { return sealed() ? SEALED_OVERHEAD : PLAIN_OVERHEAD; }
  std::size_t limit(PacketKind kind) const {
    return kind == PacketKind::Datagram ? limits.max_datagram : limits.max_frame;
  }
};

// A refused keyring is dropped, its keys wiped.
std::expected<WireContext, WireContextError> new_wire_context(Bytes label, const PacketLimits& limits,
                                                              std::optional<Keyring> keyring);

// Appends one whole packet to `out`; on refusal `out` is as it was.
std::expected<void, EncodeError> seal_packet(const WireContext& context, PacketKind kind,
                                             std::span<const WireMessage> messages, const Nonce& nonce,
                                             ByteBuffer& out);

std::expected<PayloadView, WireError> open_packet(const WireContext& context, PacketKind kind,
                                                  MutableBytes packet);

}  // namespace quorvel::proto
