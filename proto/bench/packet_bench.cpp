// Seals and opens one full 1,400-byte datagram of small messages under a key,
// and in the same run encrypts and decrypts a payload of the same length with
// the bare XChaCha20-Poly1305 calls. The ratio codec/bare is what the codec's
// framing, checks and key handling cost on top of the cipher.
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr std::string_view LABEL = "bench-cluster";
constexpr std::array<std::uint8_t, KEY_LEN> KEY_BYTES{
    0x3a, 0x91, 0x0c, 0xe5, 0x72, 0x1b, 0xd8, 0x46, 0xaf, 0x23, 0x6e, 0xc9, 0x05, 0xb4, 0x58, 0x17,
    0xf2, 0x8d, 0x30, 0x69, 0xcb, 0x14, 0xa7, 0x5e, 0x81, 0x3f, 0xd6, 0x0b, 0x9c, 0x62, 0xe8, 0x27};
constexpr const char* RATE = "packets_per_second";

// Long enough for the widest accuser the padding below may need.
constexpr std::string_view ACCUSER_TEXT = "node-0007-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

std::size_t payload_size(const std::vector<WireMessage>& messages) {
  std::size_t size = varint_len(messages.size());
  for (const auto& message : messages) size += framed_size(message);
  return size;
}

// Acks and Suspects, alternating, as many as the datagram holds; the last
// Suspect's accuser is then widened by the few bytes too small for one more
// Ack, so the packet is exactly the datagram limit.
std::vector<WireMessage> fill_datagram(std::size_t room) {
  std::vector<WireMessage> messages;
  for (std::uint32_t i = 0;; ++i) {
    WireMessage next = (i % 2 == 0)
                           ? WireMessage{Ack{.seq = 1000 + i}}
                           : WireMessage{Suspect{.incarnation = i, .member = "node-0042",
                                                 .accuser = ACCUSER_TEXT.substr(0, 9), .epoch = 1'700'000'000'000}};
    messages.push_back(next);
    if (payload_size(messages) > room) {
      messages.pop_back();
      if (!std::holds_alternative<Ack>(next)) continue;  // try one more Ack
      break;
    }
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (auto* suspect = std::get_if<Suspect>(&*it)) {
      const std::size_t gap = room - payload_size(messages);
      suspect->accuser = ACCUSER_TEXT.substr(0, suspect->accuser.size() + gap);
      break;
    }
  }
  return messages;
}

struct Setup {
  WireContext context;
  std::vector<WireMessage> messages;
  Nonce nonce{};
  ByteBuffer packet;   // the sealed datagram
  ByteBuffer payload;  // the clear payload, for the bare cipher
  ByteBuffer associated;
};

Setup make_setup() {
  std::vector<Key> keys;
  keys.push_back(Key::from_bytes(KEY_BYTES));
  auto context = new_wire_context(as_bytes(LABEL), {.max_datagram = UDP_MAX_PAYLOAD, .max_frame = 1 << 20, .max_meta = 512},
                                  new_keyring(std::move(keys)));
  if (!context) {
    std::fprintf(stderr, "new_wire_context refused the bench settings\n");
    std::abort();
  }
  Setup setup{.context = std::move(*context),
              .messages = fill_datagram(UDP_MAX_PAYLOAD - SEALED_OVERHEAD),
              .nonce = {},
              .packet = {},
              .payload = {},
              .associated = {}};
  for (std::size_t i = 0; i < setup.nonce.size(); ++i) setup.nonce[i] = static_cast<std::uint8_t>(0x40 + i);
  if (!seal_packet(setup.context, PacketKind::Datagram, setup.messages, setup.nonce, setup.packet) ||
      setup.packet.size() != UDP_MAX_PAYLOAD) {
    std::fprintf(stderr, "the bench datagram did not seal to %zu bytes\n", UDP_MAX_PAYLOAD);
    std::abort();
  }
  write_payload(setup.messages, setup.payload);
  setup.associated.assign(setup.packet.begin(), setup.packet.begin() + SEALED_HEADER_LEN);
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

void codec_seal(benchmark::State& state) {
  const Setup& s = setup();
  ByteBuffer out;
  out.reserve(UDP_MAX_PAYLOAD);
  for (auto _ : state) {
    out.clear();
    auto sealed = seal_packet(s.context, PacketKind::Datagram, s.messages, s.nonce, out);
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  finish(state);
}

void codec_open(benchmark::State& state) {
  const Setup& s = setup();
  ByteBuffer work(s.packet.size());
  for (auto _ : state) {
    // Opening decrypts in place, so every round starts from the sealed bytes.
    std::memcpy(work.data(), s.packet.data(), work.size());
    auto view = open_packet(s.context, PacketKind::Datagram, work);
    if (!view) {
      state.SkipWithError("open_packet refused the bench datagram");
      break;
    }
    benchmark::DoNotOptimize(view);
    benchmark::ClobberMemory();
  }
  finish(state);
}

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
  ByteBuffer clear(s.payload.size());
  for (auto _ : state) {
    unsigned long long clear_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(clear.data(), &clear_len, nullptr, cipher.data(), cipher_len,
                                                   s.associated.data(), s.associated.size(), s.nonce.data(),
                                                   KEY_BYTES.data()) != 0) {
      state.SkipWithError("the bare cipher refused its own output");
      break;
    }
    benchmark::DoNotOptimize(clear.data());
    benchmark::ClobberMemory();
  }
  finish(state);
}

BENCHMARK(codec_seal);
BENCHMARK(raw_seal);
BENCHMARK(codec_open);
BENCHMARK(raw_open);

// Keeps each benchmark's packet rate (the mean when repetitions are asked
// for) so the ratios can be printed after the table.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto counter = run.counters.find(RATE);
      if (counter == run.counters.end()) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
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
  std::printf("datagram: %zu bytes, %zu messages\n", setup().packet.size(), setup().messages.size());
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_ratio(reporter, "seal", "codec_seal", "raw_seal");
  print_ratio(reporter, "open", "codec_open", "raw_open");
  return 0;
}
