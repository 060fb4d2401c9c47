// Per-operation cost of the core's structures that grow with the cluster:
// the member table (insert, look-up) and the replay window (admission and
// nonce record with the set full). Each runs at a small size and at its full
// size; after the runs the binary prints the cost at both sizes and the
// ratio, whose goal is at most 2.
#include <benchmark/benchmark.h>

#include "core/bench/size_ratio_reporter.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/member_table.h"
#include "core/packet_clock.h"
#include "core/rng.h"
#include "core/testing/core_testing.h"

namespace quorvel::core {
namespace {

constexpr std::int64_t SMALL = 1024;
constexpr std::int64_t FULL_TABLE = 8192;
constexpr std::int64_t FULL_REPLAY = static_cast<std::int64_t>(REPLAY_SET_CAP);

std::string member_name(std::uint64_t n) {
  // Spread over the name space the way real names are, not in insertion order.
  SplitMix64 mix{n};
  char text[32];
  std::snprintf(text, sizeof text, "node-%012llx", static_cast<unsigned long long>(mix.next() >> 16));
  return text;
}

Member member_at(std::uint64_t n) {
  Member m;
  m.name = member_name(n);
  m.address = SocketAddress::v4({10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n)},
                                7946);
  m.epoch = 1'700'000'000'000;
  return m;
}

MemberTable table_of(std::int64_t size) {
  MemberTable table;
  for (std::int64_t i = 0; i < size; ++i) insert_member(table, member_at(static_cast<std::uint64_t>(i)), 0);
  table.new_names.clear();
  return table;
}

void member_table_insert(benchmark::State& state) {
  constexpr std::uint64_t BATCH = 64;
  MemberTable table = table_of(state.range(0));
  std::uint64_t next = static_cast<std::uint64_t>(state.range(0));
  std::vector<Member> ready;
  std::vector<std::string> added;
  auto prepare = [&] {
    for (std::uint64_t i = 0; i < BATCH; ++i) ready.push_back(member_at(next + BATCH - 1 - i));
  };
  prepare();
  for (auto _ : state) {
    Member& member = insert_member(table, std::move(ready.back()), next++);
    benchmark::DoNotOptimize(member);
    ready.pop_back();
    added.push_back(member.name);
    if (ready.empty()) {
      // Take the batch out again, untimed, so the table keeps its size.
      state.PauseTiming();
      for (const auto& name : added) {
        set_member_state(table, name, MemberState::Dead, 0, next);
        reap_member(table, name);
      }
      added.clear();
      table.new_names.clear();
      prepare();
      state.ResumeTiming();
    }
  }
}

void member_table_find(benchmark::State& state) {
  const MemberTable table = table_of(state.range(0));
  std::vector<std::string> names;
  for (std::int64_t i = 0; i < state.range(0); ++i) names.push_back(member_name(static_cast<std::uint64_t>(i)));
  Xoshiro256StarStar rng = seed_rng(3);
  std::vector<std::size_t> order(4096);
  for (auto& index : order) index = uniform_below(rng, names.size());
  std::size_t i = 0;
  for (auto _ : state) {
    auto found = find_member(table.members, names[order[i++ % order.size()]], 0);
    benchmark::DoNotOptimize(found);
  }
}

// Sealed headers with rising stamps (four packets per millisecond) and
// fresh random bytes, built in batches outside the timed section.
struct PacketSource {
  static constexpr std::size_t BATCH = 4096;

  std::vector<proto::ByteBuffer> packets;
  std::size_t used = 0;
  Xoshiro256StarStar rng = seed_rng(11);
  std::uint64_t stamp;
  std::uint64_t made = 0;

  explicit PacketSource(std::uint64_t first_stamp) : stamp(first_stamp) {
    packets.assign(BATCH, proto::ByteBuffer(proto::SEALED_OVERHEAD + 16, 0));
    refill();
  }

  bool exhausted() const { return used == packets.size(); }

  void refill() {
    for (auto& packet : packets) {
      if (++made % 4 == 0) ++stamp;
      packet[0] = proto::PACKET_MAGIC[0];
      packet[1] = proto::PACKET_MAGIC[1];
      packet[2] = proto::WIRE_VERSION;
      packet[3] = proto::FLAG_SEALED;
      std::uint64_t s = stamp;
      for (std::size_t i = 16; i-- > 8; s >>= 8) packet[i] = static_cast<std::uint8_t>(s);
      for (std::size_t word = 0; word < 2; ++word) {
        std::uint64_t r = rng.next();
        for (std::size_t i = 0; i < 8; ++i, r >>= 8) packet[16 + 8 * word + i] = static_cast<std::uint8_t>(r);
      }
    }
    used = 0;
  }

  const proto::ByteBuffer& next() {
    if (exhausted()) refill();
    return packets[used++];
  }
};

void replay_admit_record(benchmark::State& state) {
  Core core = testing::test_core(testing::lan_config(), 100'000'000'000);
  core.joined = true;
  const auto bound = static_cast<std::size_t>(state.range(0));
  if (bound != REPLAY_SET_CAP) core.replay.nonces = ReplaySet({1, 2, 3}, bound);
  PacketSource source(99'000);
  // Fill the set, then run until eviction is the steady state.
  while (core.replay.nonces.size() < bound) record_nonce(core, admit_packet(core, source.next()));
  for (std::size_t i = 0; i < bound; ++i) record_nonce(core, admit_packet(core, source.next()));
  std::int64_t refused = 0;
  for (auto _ : state) {
    if (source.exhausted()) {
      state.PauseTiming();
      source.refill();
      state.ResumeTiming();
    }
    const Admission admission = admit_packet(core, source.next());
    refused += record_nonce(core, admission) ? 0 : 1;
  }
  if (refused != 0) state.SkipWithError("a fresh nonce was refused");
}

BENCHMARK(member_table_insert)->Arg(SMALL)->Arg(FULL_TABLE);
BENCHMARK(member_table_find)->Arg(SMALL)->Arg(FULL_TABLE);
BENCHMARK(replay_admit_record)->Arg(SMALL)->Arg(FULL_REPLAY);

}  // namespace
}  // namespace quorvel::core

int main(int argc, char** argv) {
  return quorvel::bench::run_with_size_ratios(
      argc, argv, "per-operation cost, small size against full size (goal: ratio <= 2.0)");
}
