// What the fuzzers and their seed writer share: the contexts a packet is
// opened under, and the walk that every accepted payload goes through.
//
// The seed writer seals with the same label, keys and limits, so its sealed
// seeds really open and mutation starts from packets the codec accepts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/key.h"
#include "proto/keyring.h"
#include "proto/message.h"
#include "proto/message_codec.h"
#include "proto/packet.h"
#include "proto/payload.h"

namespace quorvel::fuzz {

using namespace quorvel::proto;

inline constexpr std::string_view FUZZ_LABEL = "fuzz-cluster";
inline constexpr PacketLimits FUZZ_LIMITS{.max_datagram = 1400, .max_frame = 1 << 16, .max_meta = 512};

// Two keys with distinct ids: the key in use and one more that may open.
inline constexpr std::array<std::uint8_t, KEY_LEN> KEY_A{
    0x6b, 0x2e, 0x91, 0x04, 0xd3, 0x5a, 0x7f, 0x18, 0xc0, 0x3b, 0xe6, 0x49, 0x82, 0x1d, 0xf5, 0x60,
    0x0a, 0x97, 0x3c, 0xb1, 0x58, 0xee, 0x26, 0x7d, 0x44, 0xfa, 0x13, 0x8c, 0x69, 0xd0, 0x35, 0xab};
inline constexpr std::array<std::uint8_t, KEY_LEN> KEY_B{
    0x1f, 0x84, 0x5d, 0xe2, 0x07, 0x9b, 0x30, 0xc6, 0x71, 0x2a, 0xbf, 0x48, 0x93, 0x0e, 0x65, 0xda,
    0x3d, 0xa0, 0x17, 0x7c, 0xe9, 0x52, 0x86, 0x2b, 0xf0, 0x09, 0xbe, 0x43, 0xd7, 0x6e, 0x11, 0x94};

inline WireContext make_context(bool sealed) {
  std::optional<Keyring> keyring;
  if (sealed) {
    std::vector<Key> keys;
    keys.push_back(Key::from_bytes(KEY_A));
    keys.push_back(Key::from_bytes(KEY_B));
    auto built = new_keyring(std::move(keys));
    if (!built) __builtin_trap();  // the harness itself is broken
    keyring = std::move(*built);
  }
  auto context = new_wire_context(as_bytes(FUZZ_LABEL), FUZZ_LIMITS, std::move(keyring));
  if (!context) __builtin_trap();  // the harness itself is broken
  return std::move(*context);
}

inline const WireContext& plain_context() {
  static const WireContext context = make_context(false);
  return context;
}

inline const WireContext& sealed_context() {
  static const WireContext context = make_context(true);
  return context;
}

// The first input byte of fuzz_open_packet: bit 0 picks the sealed context,
// bit 1 the stream kind.
inline constexpr std::uint8_t SELECT_SEALED = 0x01;
inline constexpr std::uint8_t SELECT_STREAM = 0x02;

// Writing a decoded message, reading it back and writing it again must give
// the same bytes, and exactly as many as `encoded_body_len` promised: the core
// sizes packets with that figure before anything is written.
inline void check_rewrite(const WireMessage& message, const PacketLimits& limits) {
  ByteBuffer first;
  write_message_body(first, message);
  if (first.size() != encoded_body_len(message)) __builtin_trap();
  auto again = decode_message(static_cast<std::uint8_t>(kind_of(message)), first, limits);
  if (!again || !*again) __builtin_trap();
  ByteBuffer second;
  write_message_body(second, **again);
  if (first != second) __builtin_trap();
}

// Walks every message of a checked payload, and every entry of a push-pull
// message, as the core would.
inline void walk_payload(PayloadView view) {
  const std::uint32_t count = view.count;
  std::uint32_t walked = 0;
  while (auto message = next_message(view)) {
    if (++walked > count) __builtin_trap();
    check_rewrite(*message, view.limits);
    if (const auto* state = std::get_if<PushPullState>(&*message)) {
      PushPullEntries rest = state->entries;
      while (auto entry = next_push_pull_entry(rest)) {
        if (entry->record.name.empty() || entry->record.meta.size() > view.limits.max_meta) __builtin_trap();
      }
    }
  }
}

}  // namespace quorvel::fuzz
