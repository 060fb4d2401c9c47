// The core's hot path: `on_datagram` for a sealed Ping that is answered
// with an Ack carrying piggybacked gossip, against the bare
// XChaCha20-Poly1305 calls opening the same Ping and sealing a datagram of
// the Ack's size in the same run. The argument is the number of Alive
// updates waiting in the gossip queue: 4, a node that has a little news to
// tell, and 64, more than one datagram holds, so the Ack leaves full. The
// ratios printed last are the cipher's share of the whole call (goal: at
// least 0.6); the rest is admission, the replay record, the message walk,
// packet assembly and the counting of every piggybacked entry.
#include <sodium.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/datagram_intake.h"
#include "core/packet_clock.h"
#include "core/testing/core_testing.h"
#include "proto/packet.h"

namespace quorvel::core {
namespace {

constexpr std::size_t MEMBERS = 64;
constexpr std::int64_t FEW_UPDATES = 4;
constexpr std::int64_t FULL_QUEUE = 64;
constexpr std::size_t BATCH = 4096;
constexpr std::uint64_t STEP = NANOS_PER_MILLI;  // between two datagrams
constexpr std::uint8_t KEY_FILL = 0x11;           // the test key of `lan_config`
const proto::SocketAddress PEER = proto::SocketAddress::v4({10, 0, 1, 2}, 7946);

proto::WireContext peer_context(const Core& core) {
  std::vector<proto::Key> keys;
  keys.push_back(testing::test_key(KEY_FILL));
  auto context = proto::new_wire_context(core.wire.label, core.wire.limits, std::move(proto::new_keyring(std::move(keys)).value()));
  if (!context) std::abort();
  return std::move(*context);
}

// A core with MEMBERS members, `updates` of whose Alive updates wait to be
// told; told entries never leave the queue, so every Ack carries the same
// load.
Core loaded_core(std::size_t updates) {
  CoreConfig config = testing::lan_config();
  config.retransmit_mult = 1'000'000'000;
  Core core = testing::test_core(std::move(config), 1'000 * NANOS_PER_SECOND);
  const proto::ByteBuffer meta{0x04, 'z', 'o', 'n', 'e', 0x0a, 'e', 'u', '-', 'w', 'e', 's', 't', '-', '1', 'b'};
  for (std::size_t i = 0; i < MEMBERS; ++i) {
    Member member;
    member.name = "member-" + std::to_string(i) + ".rack-7.example";
    member.meta = meta;
    member.address = proto::SocketAddress::v4({10, 0, 2, static_cast<std::uint8_t>(i)}, 7946);
    member.epoch = 1'700'000'000'000 + i;
    insert_member(core.table, std::move(member), core.clock);
  }
  core.table.new_names.clear();
  core.membership_queue = {};  // not even our own Alive: the argument says what waits
  for (auto it = core.table.members.begin(); updates > 0; ++it, --updates) {
    const Member& member = it->second;
    queue_membership_update(core,
                            MembershipUpdate{MembershipUpdate::Alive{
                                .name = member.name,
                                .meta = member.meta,
                                .address = member.address,
                                .epoch = member.epoch,
                                .incarnation = 3,
                                .version_min = 1,
                                .version_max = 1,
                            }},
                            false);
  }
  return core;
}

// Pings for the datagrams delivered at first_now, first_now + STEP, ...,
// each stamped at the receiver's packet clock of its moment.
std::vector<proto::ByteBuffer> seal_pings(const proto::WireContext& context, const Core& core,
                                          std::uint64_t first_now, std::uint64_t& random) {
  std::vector<proto::ByteBuffer> pings(BATCH);
  const proto::WireMessage ping = proto::Ping{.seq = 7, .target = core.local.name,
                                              .source = "member-5.rack-7.example", .source_address = PEER};
  for (std::size_t i = 0; i < BATCH; ++i) {
    proto::Nonce nonce{};
    std::uint64_t stamp = (first_now + i * STEP) / NANOS_PER_MILLI + core.replay.offset_ms;
    for (std::size_t b = 8; b-- > 0; stamp >>= 8) nonce[b] = static_cast<std::uint8_t>(stamp);
    std::uint64_t r = ++random;
    for (std::size_t b = 8; b < 16; ++b, r >>= 8) nonce[b] = static_cast<std::uint8_t>(r);
    if (!proto::seal_packet(context, proto::PacketKind::Datagram, {&ping, 1}, nonce, pings[i])) std::abort();
  }
  return pings;
}

struct Sizes {
  std::size_t ping = 0;
  std::size_t ack = 0;
};
std::map<std::int64_t, Sizes> sizes;  // by queued updates

void on_datagram_ping(benchmark::State& state) {
  Core core = loaded_core(static_cast<std::size_t>(state.range(0)));
  const proto::WireContext context = peer_context(core);
  std::uint64_t random = 0;
  std::uint64_t now = core.clock + STEP;
  std::vector<proto::ByteBuffer> pings = seal_pings(context, core, now, random);
  std::size_t next = 0;
  std::uint64_t acks = 0;
  for (auto _ : state) {
    if (next == pings.size()) {
      state.PauseTiming();
      pings = seal_pings(context, core, now, random);
      next = 0;
      state.ResumeTiming();
    }
    on_datagram(core, now, PEER, pings[next++]);
    now += STEP;
    if (!core.transmit_queue.empty()) ++acks;
    core.transmit_queue.clear();
  }
  if (acks != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a Ping went unanswered");
}

// The sizes of the Ping and of the Ack that answers it, for each load,
// measured before any benchmark runs (they may run in any order).
void measure_sizes() {
  for (const std::int64_t updates : {FEW_UPDATES, FULL_QUEUE}) {
    Core core = loaded_core(static_cast<std::size_t>(updates));
    const proto::WireContext context = peer_context(core);
    std::uint64_t random = 0;
    const std::uint64_t now = core.clock + STEP;
    const std::vector<proto::ByteBuffer> pings = seal_pings(context, core, now, random);
    on_datagram(core, now, PEER, pings.front());
    const auto* ack = core.transmit_queue.empty() ? nullptr
                                                  : std::get_if<Transmit::Datagram>(&core.transmit_queue.front().value);
    if (ack == nullptr) std::abort();
    sizes[updates] = Sizes{pings.front().size(), ack->bytes.size()};
  }
}

// The same cipher work with nothing around it: open a sealed packet of the
// Ping's size, seal one of the Ack's size.
void bare_cipher(benchmark::State& state) {
  const std::size_t ping_size = sizes[state.range(0)].ping;
  const std::size_t ack_size = sizes[state.range(0)].ack;
  std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key{};
  key.fill(KEY_FILL);
  std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
  const std::size_t header = proto::SEALED_HEADER_LEN;
  const std::vector<std::uint8_t> associated(header + 7, 0x5a);
  const std::size_t tag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  std::vector<std::uint8_t> ping_clear(ping_size - header - tag, 0x33);
  std::vector<std::uint8_t> ping_sealed(ping_clear.size() + tag);
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(ping_sealed.data(), &sealed_len, ping_clear.data(), ping_clear.size(),
                                             associated.data(), associated.size(), nullptr, nonce.data(), key.data());
  std::vector<std::uint8_t> work(ping_sealed.size());
  std::vector<std::uint8_t> ack_clear(ack_size - header - tag, 0x44);
  std::vector<std::uint8_t> ack_sealed(ack_clear.size() + tag);
  for (auto _ : state) {
    std::memcpy(work.data(), ping_sealed.data(), work.size());
    unsigned long long clear_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(work.data(), &clear_len, nullptr, work.data(), sealed_len,
                                                   associated.data(), associated.size(), nonce.data(),
                                                   key.data()) != 0) {
      state.SkipWithError("the bare cipher refused its own output");
      break;
    }
    unsigned long long ack_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(ack_sealed.data(), &ack_len, ack_clear.data(), ack_clear.size(),
                                               associated.data(), associated.size(), nullptr, nonce.data(),
                                               key.data());
    benchmark::DoNotOptimize(work.data());
    benchmark::DoNotOptimize(ack_sealed.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(on_datagram_ping)->Arg(FEW_UPDATES)->Arg(FULL_QUEUE);
BENCHMARK(bare_cipher)->Arg(FEW_UPDATES)->Arg(FULL_QUEUE);

// Keeps the median time per iteration of each benchmark (the mean without
// repetitions) for the ratio printed after the table.
class ShareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      ns_[run.run_name.function_name + "/" + run.run_name.args] =
          run.real_accumulated_time / static_cast<double>(run.iterations) * 1e9;
    }
  }
  std::optional<double> ns(const std::string& name) const {
    const auto found = ns_.find(name);
    return found == ns_.end() ? std::nullopt : std::optional<double>(found->second);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace
}  // namespace quorvel::core

int main(int argc, char** argv) {
  using namespace quorvel::core;
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  measure_sizes();
  ShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");
  for (const std::int64_t updates : {FEW_UPDATES, FULL_QUEUE}) {
    const std::string arg = std::to_string(updates);
    const auto total = reporter.ns("on_datagram_ping/" + arg);
    const auto cipher = reporter.ns("bare_cipher/" + arg);
    std::printf("%2lld updates queued: Ping of %zu bytes, Ack datagram of %zu bytes: ", static_cast<long long>(updates),
                sizes[updates].ping, sizes[updates].ack);
    if (total && cipher) {
      std::printf("on_datagram %.0f ns, bare cipher %.0f ns, cipher share %.2f (goal: at least 0.6)\n", *total,
                  *cipher, *cipher / *total);
    } else {
      std::printf("not measured\n");
    }
  }
  return 0;
}
