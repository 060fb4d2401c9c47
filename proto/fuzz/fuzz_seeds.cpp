// Writes a small starting corpus for each fuzzer under the directory given:
// open_packet/ (selector byte + packet), check_payload/ (clear payloads) and
// parse_key_text/ (key texts). The output is the same on every run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "proto/fuzz/fuzz_common.h"
#include "proto/key_text.h"

namespace {

using namespace quorvel::fuzz;
namespace fs = std::filesystem;

// Files are named seed-000, seed-001 and so on within each directory; index 7 gives "seed-007". An
// existing file is truncated, so a rerun overwrites it. Any failed write ends the process with
// status 1, so the run fails rather than leaving a short corpus behind.
void write_file(const fs::path& dir, int index, std::span<const std::uint8_t> bytes) {
  char name[32];
  std::snprintf(name, sizeof name, "seed-%03d", index);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

// One message of every kind, with both address families, metadata, an
// epoch present and absent, and a push-pull message with entries.
std::vector<WireMessage> sample_messages(std::span<const PushPullEntry> entries) {
  // Fixed addresses, names, counters and epochs keep every generated byte the same from run to
  // run.
  const auto v4 = SocketAddress::v4({10, 0, 0, 7}, 7946);
  const auto v6 = SocketAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 7946);
  // Static storage keeps META and DATA alive after this function returns, while the returned
  // messages are still in use.
  static constexpr std::uint8_t META[] = {2, 'd', 'c', 3, 'f', 'r', 'a'};
  MemberRecord record{.incarnation = 3, .name = "alpha", .address = v4, .meta = META,
                      .version_min = 1, .version_max = 1, .epoch = 1'700'000'000'000};
  static constexpr std::uint8_t DATA[] = {'h', 'e', 'l', 'l', 'o'};
  return {
      Ping{.seq = 1, .target = "beta", .source = "alpha", .source_address = v4},
      IndirectPing{.seq = 2, .target = "gamma", .target_address = v6, .requester_address = v4, .want_nack = true},
      Ack{.seq = 1},
      Nack{.seq = 2},
      Alive{.record = record},
      Suspect{.incarnation = 4, .member = "gamma", .accuser = "alpha", .epoch = 1'700'000'000'001},
      Dead{.incarnation = 5, .member = "delta", .accuser = "delta", .epoch = 0},
      PushPullState{.join = true, .entries = entries},
      UserSend{.to = "beta", .to_epoch = 0, .from = "alpha", .from_epoch = 1'700'000'000'000, .data = DATA},
      UserBroadcast{.origin = "alpha", .origin_epoch = 1'700'000'000'000, .seq = 9, .data = DATA},
  };
}

}  // namespace

// Exits with 2 on wrong usage, 1 when a write or a seal fails, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path open_dir = root / "open_packet";
  const fs::path payload_dir = root / "check_payload";
  const fs::path key_dir = root / "parse_key_text";
  // create_directories also succeeds when a directory already exists, so a rerun writes over the
  // previous seeds.
  for (const auto& dir : {open_dir, payload_dir, key_dir}) fs::create_directories(dir);

  const auto v6 = SocketAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 7946);
  // `entries` lives in main and is passed to sample_messages as a span, so it outlives `all` and
  // every batch built from it.
  const std::vector<PushPullEntry> entries{
      {.record = {.incarnation = 1, .name = "beta", .address = v6, .epoch = 1'700'000'000'002},
       .state = MemberState::Suspect},
      {.record = {.incarnation = 7, .name = "gamma", .address = SocketAddress::v4({192, 168, 1, 4}, 7000)},
       .state = MemberState::Left},
  };
  const std::vector<WireMessage> all = sample_messages(entries);

  // Each message alone, then all of them in one payload.
  std::vector<std::vector<WireMessage>> batches;
  // Ten single-message batches plus one holding all ten: 11 payload seeds, and 4 packet seeds for
  // each batch, 44 in all.
  for (const auto& message : all) batches.push_back({message});
  batches.push_back(all);

  int payload_index = 0;
  int open_index = 0;
  Nonce nonce{};
  // Byte i of the nonce is i*7+1 (1, 8, 15, ...), and the cast wraps it past 255. A fixed nonce
  // makes the sealed seeds repeat byte for byte.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (const auto& batch : batches) {
    ByteBuffer payload;
    write_payload(batch, payload);
    write_file(payload_dir, payload_index++, payload);

    // Selector values 0 to 3 are decoded exactly as the open_packet fuzzer decodes its first byte,
    // so each seed opens under the context and kind it was sealed with.
    for (std::uint8_t select = 0; select < 4; ++select) {
      const WireContext& context = (select & SELECT_SEALED) ? sealed_context() : plain_context();
      const PacketKind kind = (select & SELECT_STREAM) ? PacketKind::Stream : PacketKind::Datagram;
      // The selector byte comes first because the fuzzer reads data[0] and opens only the bytes
      // after it.
      ByteBuffer packet{select};
      if (!seal_packet(context, kind, batch, nonce, packet)) {
        std::fprintf(stderr, "a seed batch was refused by seal_packet\n");
        return 1;
      }
      write_file(open_dir, open_index++, packet);
    }
  }

  int key_index = 0;
  // Each key gives three seeds: the exact 44-character text, the text wrapped in white space, and
  // the text without its final '='. Two keys make 6 seeds.
  for (const auto& bytes : {KEY_A, KEY_B}) {
    // Seed files are no secret: these are the harness's own test keys.
    const std::string text(key_to_base64(Key::from_bytes(bytes)).view());
    for (const std::string& variant : {text, " \t" + text + "\n", text.substr(0, text.size() - 1)}) {
      write_file(key_dir, key_index++, as_bytes(variant));
    }
  }
  return 0;
}
