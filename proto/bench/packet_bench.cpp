// Seals and opens one full 1,400-byte datagram of small messages under a key,
// and in the same run encrypts and decrypts a payload of the same length with
// the bare XChaCha20-Poly1305 calls. The ratio codec/bare is what the codec's
// framing, checks and key handling cost on top of the cipher.
//
// Two datagrams, both exactly 1,400 bytes:
//
// - "realistic": what a node's datagram really carries, a probe and the
//   membership updates piggybacked on it. A Ping, then Alive records (names
//   of 12 to 18 bytes, an IPv4 address, two metadata tags, an epoch),
//   Suspects and Deads in the proportion 2:1:1, 24 messages in all. This is
//   the figure the codec is held to.
// - "worst": Acks (6 bytes framed) alternating with short Suspects, 71
//   messages. No node sends this (an Ack travels alone or with updates of
//   the realistic kind), but it is the most messages a datagram can hold, so
//   it shows the cost per message at its heaviest.
//
// "open" is `open_packet` alone: the header checks, the decryption and the
// check of every message, which is what a receiver pays before it reads
// anything and all it pays for a packet it drops. "open_walk" adds walking
// the opened payload with `next_message` (each message decoded a second time),
// as the core does with every packet it accepts.
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "proto/key.h"
#include "proto/keyring.h"
#include "proto/message.h"
#include "proto/message_codec.h"
#include "proto/packet.h"
#include "proto/primitives.h"

namespace {

using namespace quorvel::proto;

constexpr std::size_t UDP_MAX_PAYLOAD = 1400;
constexpr std::size_t PAYLOAD_ROOM = UDP_MAX_PAYLOAD - SEALED_OVERHEAD;
constexpr std::string_view LABEL = "bench-cluster";
constexpr std::array<std::uint8_t, KEY_LEN> KEY_BYTES{
    0x3a, 0x91, 0x0c, 0xe5, 0x72, 0x1b, 0xd8, 0x46, 0xaf, 0x23, 0x6e, 0xc9, 0x05, 0xb4, 0x58, 0x17,
    0xf2, 0x8d, 0x30, 0x69, 0xcb, 0x14, 0xa7, 0x5e, 0x81, 0x3f, 0xd6, 0x0b, 0x9c, 0x62, 0xe8, 0x27};
constexpr const char* RATE = "packets_per_second";
constexpr std::uint64_t EPOCH = 1'718'000'000'000;

enum class Mix { Realistic, Worst };

// Long enough for the widest accuser the padding of the worst case may need.
constexpr std::string_view ACCUSER_TEXT = "node-0007-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

// Names as operators give them (role, region, number): 12 to 18 bytes.
constexpr std::string_view NAMES[] = {
    "web-eu-west-01", "db-primary-3",  "cache-us-east-17", "worker-ap-south-42",
    "api-gateway-2",  "queue-eu-cent-9", "search-idx-05",    "auth-svc-us-2",
};
constexpr std::size_t NAME_COUNT = std::size(NAMES);

// Acks and Suspects, alternating, as many as the datagram holds; the last
// Suspect's accuser is then widened by the few bytes too small for one more
// Ack, so the packet is exactly the datagram limit.
std::vector<WireMessage> fill_worst(std::size_t room) {
  std::vector<WireMessage> messages;
  for (std::uint32_t i = 0;; ++i) {
    WireMessage next = (i % 2 == 0)
                           ? WireMessage{Ack{.seq = 1000 + i}}
                           : WireMessage{Suspect{.incarnation = i, .member = "node-0042",
                                                 .accuser = ACCUSER_TEXT.substr(0, 9), .epoch = 1'700'000'000'000}};
    messages.push_back(next);
    if (encoded_payload_len(messages) > room) {
      messages.pop_back();
      if (!std::holds_alternative<Ack>(next)) continue;  // try one more Ack
      break;
    }
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (auto* suspect = std::get_if<Suspect>(&*it)) {
      const std::size_t gap = room - encoded_payload_len(messages);
      suspect->accuser = ACCUSER_TEXT.substr(0, suspect->accuser.size() + gap);
      break;
    }
  }
  return messages;
}

// Two metadata tags, "zone" and "role"; `padding` more bytes of zone name.
ByteBuffer meta_tags(std::size_t member, std::size_t padding) {
  static constexpr std::string_view ZONES[] = {"eu-west-1b", "us-east-2a", "ap-south-1c"};
  static constexpr std::string_view ROLES[] = {"web", "db", "cache", "worker"};
  const std::string zone = std::string(ZONES[member % 3]) + std::string(padding, 'z');
  ByteBuffer meta;
  write_bytes(meta, as_bytes("zone"));
  write_bytes(meta, as_bytes(zone));
  write_bytes(meta, as_bytes("role"));
  write_bytes(meta, as_bytes(ROLES[member % 4]));
  return meta;
}

// A Ping, then updates in the proportion Alive, Suspect, Alive, Dead, as many
// as the datagram holds; the last Alive's metadata then takes up the bytes
// left over, so the packet is exactly the datagram limit. `metas` keeps the
// metadata bytes the messages borrow.
std::vector<WireMessage> fill_realistic(std::size_t room, std::deque<ByteBuffer>& metas) {
  std::vector<WireMessage> messages;
  messages.push_back(Ping{.seq = 48'213, .target = NAMES[0], .source = NAMES[1],
                          .source_address = SocketAddress::v4({10, 1, 0, 12}, 7946)});
  for (std::uint32_t i = 0;; ++i) {
    const std::size_t member = (i + 2) % NAME_COUNT;
    const std::string_view name = NAMES[member];
    const std::string_view accuser = NAMES[(i + 5) % NAME_COUNT];
    WireMessage next;
    switch (i % 4) {
      case 0:
      case 2: {
        const ByteBuffer& meta = metas.emplace_back(meta_tags(member, 0));
        next = Alive{MemberRecord{.incarnation = 3 + i,
                                  .name = name,
                                  .address = SocketAddress::v4({10, 1, 0, static_cast<std::uint8_t>(20 + member)}, 7946),
                                  .meta = meta,
                                  .version_min = 1,
                                  .version_max = 1,
                                  .epoch = EPOCH + member}};
        break;
      }
      case 1: next = Suspect{.incarnation = 7 + i, .member = name, .accuser = accuser, .epoch = EPOCH + member}; break;
      default: next = Dead{.incarnation = 9 + i, .member = name, .accuser = accuser, .epoch = EPOCH + member}; break;
    }
    messages.push_back(next);
    if (encoded_payload_len(messages) > room) {
      messages.pop_back();
      break;
    }
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (auto* alive = std::get_if<Alive>(&*it)) {
      const std::size_t gap = room - encoded_payload_len(messages);
      const auto member = static_cast<std::size_t>(std::ranges::find(NAMES, alive->record.name) - std::begin(NAMES));
      alive->record.meta = metas.emplace_back(meta_tags(member, gap));
      break;
    }
  }
  return messages;
}

struct Datagram {
  std::vector<WireMessage> messages;
  ByteBuffer packet;  // sealed
};

struct Setup {
  WireContext context;
  Nonce nonce{};
  std::deque<ByteBuffer> metas;
  Datagram realistic;
  Datagram worst;
  ByteBuffer payload;  // a clear payload of the same length, for the bare cipher
  ByteBuffer associated;

  const Datagram& datagram(Mix mix) const { return mix == Mix::Realistic ? realistic : worst; }
};

Datagram seal_datagram(const Setup& setup, std::vector<WireMessage> messages) {
  Datagram datagram{.messages = std::move(messages), .packet = {}};
  if (!seal_packet(setup.context, PacketKind::Datagram, datagram.messages, setup.nonce, datagram.packet) ||
      datagram.packet.size() != UDP_MAX_PAYLOAD) {
    std::fprintf(stderr, "a bench datagram did not seal to %zu bytes\n", UDP_MAX_PAYLOAD);
    std::abort();
  }
  return datagram;
}

Setup make_setup() {
  std::vector<Key> keys;
  keys.push_back(Key::from_bytes(KEY_BYTES));
  auto context = new_wire_context(as_bytes(LABEL), {.max_datagram = UDP_MAX_PAYLOAD, .max_frame = 1 << 20, .max_meta = 512},
                                  new_keyring(std::move(keys)).value());
  if (!context) {
    std::fprintf(stderr, "new_wire_context refused the bench settings\n");
    std::abort();
  }
  Setup setup{.context = std::move(*context),
              .nonce = {},
              .metas = {},
              .realistic = {},
              .worst = {},
              .payload = {},
              .associated = {}};
  for (std::size_t i = 0; i < setup.nonce.size(); ++i) setup.nonce[i] = static_cast<std::uint8_t>(0x40 + i);
  setup.realistic = seal_datagram(setup, fill_realistic(PAYLOAD_ROOM, setup.metas));
  setup.worst = seal_datagram(setup, fill_worst(PAYLOAD_ROOM));
  write_payload(setup.realistic.messages, setup.payload);
  setup.associated.assign(setup.realistic.packet.begin(), setup.realistic.packet.begin() + SEALED_HEADER_LEN);
  setup.associated.insert(setup.associated.end(), LABEL.begin(), LABEL.end());
  return setup;
}

const Setup& setup() {
  static const Setup instance = make_setup();
  return instance;
}

void finish(benchmark::State& state) {
  state.counters[RATE] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * UDP_MAX_PAYLOAD));
}

void codec_seal(benchmark::State& state, Mix mix) {
  const Setup& s = setup();
  const Datagram& datagram = s.datagram(mix);
  ByteBuffer out;
  out.reserve(UDP_MAX_PAYLOAD);
  for (auto _ : state) {
    out.clear();
    auto sealed = seal_packet(s.context, PacketKind::Datagram, datagram.messages, s.nonce, out);
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  finish(state);
}

// `walk` also reads every message back, as the core does after opening.
void open_rounds(benchmark::State& state, Mix mix, bool walk) {
  const Setup& s = setup();
  const Datagram& datagram = s.datagram(mix);
  ByteBuffer work(datagram.packet.size());
  for (auto _ : state) {
    // Opening decrypts in place, so every round starts from the sealed bytes
    // (the bare cipher below pays the same copy).
    std::memcpy(work.data(), datagram.packet.data(), work.size());
    auto view = open_packet(s.context, PacketKind::Datagram, work);
    if (!view) {
      state.SkipWithError("open_packet refused the bench datagram");
      break;
    }
    if (walk) {
      while (auto message = next_message(*view)) benchmark::DoNotOptimize(*message);
    }
    benchmark::DoNotOptimize(view);
    benchmark::ClobberMemory();
  }
  finish(state);
}

void codec_open(benchmark::State& state, Mix mix) { open_rounds(state, mix, false); }
void codec_open_walk(benchmark::State& state, Mix mix) { open_rounds(state, mix, true); }

void raw_seal(benchmark::State& state) {
  const Setup& s = setup();
  ByteBuffer cipher(s.payload.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  for (auto _ : state) {
    unsigned long long cipher_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(cipher.data(), &cipher_len, s.payload.data(), s.payload.size(),
                                               s.associated.data(), s.associated.size(), nullptr,
                                               s.nonce.data(), KEY_BYTES.data());
    benchmark::DoNotOptimize(cipher.data());
    benchmark::ClobberMemory();
  }
  finish(state);
}

void raw_open(benchmark::State& state) {
  const Setup& s = setup();
  ByteBuffer cipher(s.payload.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long cipher_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(cipher.data(), &cipher_len, s.payload.data(), s.payload.size(),
                                             s.associated.data(), s.associated.size(), nullptr, s.nonce.data(),
                                             KEY_BYTES.data());
  ByteBuffer work(cipher.size());
  for (auto _ : state) {
    // In place from a fresh copy, as the codec's benchmark opens.
    std::memcpy(work.data(), cipher.data(), work.size());
    unsigned long long clear_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(work.data(), &clear_len, nullptr, work.data(), cipher_len,
                                                   s.associated.data(), s.associated.size(), s.nonce.data(),
                                                   KEY_BYTES.data()) != 0) {
      state.SkipWithError("the bare cipher refused its own output");
      break;
    }
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  finish(state);
}

BENCHMARK(raw_seal);
BENCHMARK(raw_open);
BENCHMARK_CAPTURE(codec_seal, realistic, Mix::Realistic);
BENCHMARK_CAPTURE(codec_open, realistic, Mix::Realistic);
BENCHMARK_CAPTURE(codec_open_walk, realistic, Mix::Realistic);
BENCHMARK_CAPTURE(codec_seal, worst, Mix::Worst);
BENCHMARK_CAPTURE(codec_open, worst, Mix::Worst);
BENCHMARK_CAPTURE(codec_open_walk, worst, Mix::Worst);

// Keeps each benchmark's packet rate so the ratios can be printed after the
// table. With repetitions it keeps the median: on a shared machine a few
// disturbed repetitions drag the mean far more. (Run the repetitions with
// --benchmark_enable_random_interleaving=true so that a disturbance does not
// fall on the codec's runs and spare the cipher's.)
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto counter = run.counters.find(RATE);
      if (counter == run.counters.end()) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      rates_[run.run_name.function_name] = counter->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::optional<double> rate(const std::string& name) const {
    const auto it = rates_.find(name);
    if (it == rates_.end() || it->second <= 0) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> rates_;
};

void print_ratio(const RateReporter& reporter, const char* what, const std::string& codec, const std::string& raw) {
  const auto codec_rate = reporter.rate(codec);
  const auto raw_rate = reporter.rate(raw);
  if (codec_rate && raw_rate) {
    std::printf("%s ratio: %.3f\n", what, *codec_rate / *raw_rate);
  } else {
    std::printf("%s ratio: not measured\n", what);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium could not be initialised\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("datagrams: %zu bytes; realistic %zu messages, worst %zu messages\n", UDP_MAX_PAYLOAD,
              setup().realistic.messages.size(), setup().worst.messages.size());
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_ratio(reporter, "seal", "codec_seal/realistic", "raw_seal");
  print_ratio(reporter, "open", "codec_open/realistic", "raw_open");
  print_ratio(reporter, "open+walk", "codec_open_walk/realistic", "raw_open");
  print_ratio(reporter, "seal worst", "codec_seal/worst", "raw_seal");
  print_ratio(reporter, "open worst", "codec_open/worst", "raw_open");
  print_ratio(reporter, "open+walk worst", "codec_open_walk/worst", "raw_open");
  return 0;
}
