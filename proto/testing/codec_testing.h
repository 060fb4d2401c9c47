// Test helpers for the message codec: a builder for hand-made wire bytes and
// field-by-field comparison of messages (their views have no equality of
// their own, and push-pull entries compare by walking them).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "proto/message.h"
#include "proto/message_codec.h"
#include "proto/primitives.h"

namespace quorvel::proto::testing {

// Appends wire fields in order: Wire().u32(7).id("a").v4(...).bytes
struct Wire {
  // The wire image built so far; read it after the last chained call.
  ByteBuffer bytes;

  Wire& u8(std::uint8_t value) { bytes.push_back(value); return *this; }
  // Appends bytes as they are, with no length prefix, so a test can lay out input by hand,
  // including malformed input.
  Wire& raw(std::initializer_list<std::uint8_t> values) {
    bytes.insert(bytes.end(), values);
    return *this;
  }
  Wire& raw(Bytes values) {
    bytes.insert(bytes.end(), values.begin(), values.end());
    return *this;
  }
  Wire& fill(std::size_t count, std::uint8_t value = 0xAB) {
    bytes.insert(bytes.end(), count, value);
    return *this;
  }
  // These delegate to the codec's own writers, so the expected bytes follow exactly the encoding
  // used in production.
  Wire& varint(std::uint32_t value) { write_varint(bytes, value); return *this; }
  Wire& u32(std::uint32_t value) { write_u32(bytes, value); return *this; }
  Wire& u64(std::uint64_t value) { write_u64(bytes, value); return *this; }
  // Text goes through the same write_bytes as data(), so an id and a byte field have the same
  // layout on the wire.
  Wire& id(std::string_view text) { write_bytes(bytes, as_bytes(text)); return *this; }
  Wire& data(Bytes value) { write_bytes(bytes, value); return *this; }
  Wire& address(const SocketAddress& value) { write_address(bytes, value); return *this; }
  Wire& record(const MemberRecord& value) { write_member_record(bytes, value); return *this; }
};

// Gives 10.0.0.`last`, so tests tell members apart by the last octet.
inline SocketAddress ipv4(std::uint8_t last, std::uint16_t port = 7946) {
  return SocketAddress::v4({10, 0, 0, last}, port);
}

// Keeps the prefix fixed and varies only the last byte, like ipv4.
inline SocketAddress ipv6(std::uint8_t last, std::uint16_t port = 7946) {
  return SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}, port);
}

// Two lowercase digits per byte, high nibble first: 0x3F gives "3f". An empty input gives an empty
// string.
inline std::string hex(Bytes bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 0xF];
  }
  return text;
}

// Compares lengths and contents, not addresses, so views into different buffers with the same
// bytes are equal.
inline bool same_bytes(Bytes a, Bytes b) { return std::ranges::equal(a, b); }

// Fields are checked in a fixed order and only the first one that differs is reported; the two
// version bounds are reported together.
inline ::testing::AssertionResult same_record(const MemberRecord& a, const MemberRecord& b) {
  if (a.incarnation != b.incarnation) return ::testing::AssertionFailure() << "incarnation differs";
  if (a.name != b.name) return ::testing::AssertionFailure() << "name differs";
  if (a.address != b.address) return ::testing::AssertionFailure() << "address differs";
  if (!same_bytes(a.meta, b.meta)) return ::testing::AssertionFailure() << "meta differs";
  if (a.version_min != b.version_min || a.version_max != b.version_max)
    return ::testing::AssertionFailure() << "version range differs";
  if (a.epoch != b.epoch) return ::testing::AssertionFailure() << "epoch differs";
  return ::testing::AssertionSuccess();
}

// Both lists are taken by value and these copies are advanced in step. Success needs both to run
// out on the same step. Lists of 3 and 4 entries fail with "entry counts differ at entry 3".
inline ::testing::AssertionResult same_entries(PushPullEntries a, PushPullEntries b) {
  for (std::size_t i = 0;; ++i) {
    const auto x = next_push_pull_entry(a);
    const auto y = next_push_pull_entry(b);
    if (!x && !y) return ::testing::AssertionSuccess();
    if (!x || !y) return ::testing::AssertionFailure() << "entry counts differ at entry " << i;
    if (x->state != y->state) return ::testing::AssertionFailure() << "state of entry " << i << " differs";
    if (auto same = same_record(x->record, y->record); !same)
      return ::testing::AssertionFailure() << "entry " << i << ": " << same.message();
  }
}

// Field-by-field equality of two messages; the failure names the first field
// that differs.
inline ::testing::AssertionResult same_message(const WireMessage& a, const WireMessage& b) {
  // Checking the alternative first means std::get<T>(b) below cannot throw.
  if (a.index() != b.index())
    return ::testing::AssertionFailure() << "kind " << a.index() + 1 << " vs " << b.index() + 1;
  auto field = [](bool same, const char* name) {
    return same ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << name << " differs";
  };
  // Returns the first failing result, so the message names the earliest differing field in list
  // order. All fields are still evaluated before the call.
  auto all = [](std::initializer_list<::testing::AssertionResult> results) {
    for (const auto& result : results)
      if (!result) return result;
    return ::testing::AssertionSuccess();
  };
  return std::visit(
      [&](const auto& x) -> ::testing::AssertionResult {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, Ping>) {
          return all({field(x.seq == y.seq, "seq"), field(x.target == y.target, "target"),
                      field(x.source == y.source, "source"),
                      field(x.source_address == y.source_address, "source_address")});
        } else if constexpr (std::is_same_v<T, IndirectPing>) {
          return all({field(x.seq == y.seq, "seq"), field(x.target == y.target, "target"),
                      field(x.target_address == y.target_address, "target_address"),
                      field(x.requester_address == y.requester_address, "requester_address"),
                      field(x.want_nack == y.want_nack, "want_nack")});
        } else if constexpr (std::is_same_v<T, Ack> || std::is_same_v<T, Nack>) {
          // Ack and Nack share this branch because the only field compared is seq.
          return field(x.seq == y.seq, "seq");
        } else if constexpr (std::is_same_v<T, Alive>) {
          return same_record(x.record, y.record);
        } else if constexpr (std::is_same_v<T, Suspect> || std::is_same_v<T, Dead>) {
          return all({field(x.incarnation == y.incarnation, "incarnation"), field(x.member == y.member, "member"),
                      field(x.accuser == y.accuser, "accuser"), field(x.epoch == y.epoch, "epoch")});
        } else if constexpr (std::is_same_v<T, PushPullState>) {
          // The join flag is checked first, then the entries are walked with same_entries.
          return all({field(x.join == y.join, "join"), same_entries(x.entries, y.entries)});
        } else if constexpr (std::is_same_v<T, UserSend>) {
          return all({field(x.to == y.to, "to"), field(x.to_epoch == y.to_epoch, "to_epoch"),
                      field(x.from == y.from, "from"), field(x.from_epoch == y.from_epoch, "from_epoch"),
                      field(same_bytes(x.data, y.data), "data")});
        } else {
          // Any alternative added to WireMessage that has no branch above becomes a compile error
          // here.
          static_assert(std::is_same_v<T, UserBroadcast>);
          return all({field(x.origin == y.origin, "origin"), field(x.origin_epoch == y.origin_epoch, "origin_epoch"),
                      field(x.seq == y.seq, "seq"), field(same_bytes(x.data, y.data), "data")});
        }
      },
      a);
}

// Owns the bytes that randomly made messages point into; deques keep every
// element in place as more are added.
struct Arena {
  // emplace_back on a deque never moves existing elements, so the views and spans handed out
  // earlier stay valid. The arena must outlive every message made from it.
  std::deque<std::string> texts;
  std::deque<ByteBuffer> buffers;
  std::deque<std::vector<PushPullEntry>> entry_lists;
};

// Random valid messages for property tests: names of 1 to 64 bytes mixing
// one- to four-byte characters, both address families, zero and non-zero
// epochs, and lengths on both sides of the one-byte varint boundary.
class MessageGenerator {
 public:
  // Within one build, the same seed gives the same sequence of messages, so a failing case can be
  // replayed.
  explicit MessageGenerator(std::uint64_t seed) : rng_(seed) {}

  WireMessage next(Arena& arena) {
    // Each of the ten kinds is drawn with probability 1/10.
    switch (below(10)) {
      case 0: return Ping{u32(), name(arena), name(arena), address()};
      case 1: return IndirectPing{u32(), name(arena), address(), address(), below(2) == 1};
      case 2: return Ack{u32()};
      case 3: return Nack{u32()};
      case 4: return Alive{record(arena)};
      case 5: return Suspect{u32(), name(arena), name(arena), epoch()};
      case 6: return Dead{u32(), name(arena), name(arena), epoch()};
      case 7: {
        // The list is stored in the arena first and the span is taken after it is filled, so the
        // span covers every entry.
        auto& list = arena.entry_lists.emplace_back();
        const std::size_t count = below(6);
        for (std::size_t i = 0; i < count; ++i)
          list.push_back({record(arena), static_cast<MemberState>(below(4))});
        return PushPullState{below(2) == 1, std::span<const PushPullEntry>(list)};
      }
      case 8: return UserSend{name(arena), epoch(), name(arena), epoch(), bytes(arena)};
      // Case 9; the broadcast seq is a full 64-bit draw.
      default: return UserBroadcast{name(arena), epoch(), rng_(), bytes(arena)};
    }
  }

  // Uniform over [0, bound-1]; bound must be at least 1. It is public so tests can draw their own
  // choices from the same stream.
  std::size_t below(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(rng_); }

 private:
  std::uint32_t u32() { return static_cast<std::uint32_t>(rng_() >> below(33)); }

  // One epoch in three is zero. Otherwise 1 + r % (2^64 - 2) falls in [1, 2^64 - 2].
  std::uint64_t epoch() { return below(3) == 0 ? 0 : 1 + rng_() % 0xFFFFFFFFFFFFFFFEull; }

  std::string_view name(Arena& arena) {
    // The pieces are one to four bytes long.
    static constexpr std::string_view PIECES[] = {"a", "Z", "-", "7", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    // The target length is 1 to 64 bytes. The loop stops at the first piece that would overshoot,
    // so a character is never split: with target 2, "a" and then a 4-byte piece drawn, the name
    // ends at 1 byte.
    const std::size_t target = 1 + below(64);
    std::string text;
    while (text.size() < target) {
      const std::string_view piece = PIECES[below(std::size(PIECES))];
      if (text.size() + piece.size() > target) break;
      text += piece;
    }
    // With target 1 and a multi-byte first piece, nothing fits; "n" keeps every name at least one
    // byte long.
    if (text.empty()) text = "n";
    return arena.texts.emplace_back(std::move(text));
  }

  SocketAddress address() {
    // The port takes the low 16 bits of a draw, and each family is chosen half the time.
    const auto port = static_cast<std::uint16_t>(rng_());
    if (below(2) == 0) {
      return SocketAddress::v4({octet(), octet(), octet(), octet()}, port);
    }
    std::array<std::uint8_t, 16> ip{};
    for (auto& o : ip) o = octet();
    return SocketAddress::v6(ip, port);
  }

  std::uint8_t octet() { return static_cast<std::uint8_t>(rng_()); }

  Bytes bytes(Arena& arena) {
    // Mostly small, sometimes long enough for a three-byte length.
    const std::size_t len = below(8) == 0 ? below(20000) : below(300);
    auto& buffer = arena.buffers.emplace_back(len);
    for (auto& b : buffer) b = octet();
    // The result is a view of the buffer the arena owns.
    return buffer;
  }

  MemberRecord record(Arena& arena) {
    // version_min is 1 to 255. For min 200, below(56) adds 0 to 55, so version_max is 200 to 255:
    // never below min and never past 255.
    const auto version_min = static_cast<std::uint8_t>(1 + below(255));
    const auto version_max = static_cast<std::uint8_t>(version_min + below(256 - version_min));
    auto& meta = arena.buffers.emplace_back(below(300));
    for (auto& b : meta) b = octet();
    return MemberRecord{u32(), name(arena), address(), meta, version_min, version_max, epoch()};
  }

  // Every helper draws from this one engine, so the order of calls decides the output.
  std::mt19937_64 rng_;
};

}  // namespace quorvel::proto::testing
