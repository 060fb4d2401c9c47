// Cost of assembling one piggybacked datagram (`send_packet`) as the
// membership queue grows from 64 to 8,192 pending updates, for three kinds
// of queue: updates of one size; a realistic mix of Alives with metadata,
// Suspects and Deads; and an adversarial mix in which, once a packet is
// nearly full, nearly every entry is too large for what is left. Each run
// reports the heap allocations per packet, and the binary prints the cost
// at both sizes with the ratio (goal: at most 2).
//
// `select_*` isolate the choice of entries on the adversarial queue: the
// first-fit index against the plain walk over the queue in key order.
#include <benchmark/benchmark.h>

#include "core/bench/size_ratio_reporter.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/broadcast_queue.h"
#include "core/core.h"
#include "core/member_table.h"
#include "core/packet_assembly.h"
#include "core/rng.h"
#include "core/testing/core_testing.h"
#include "proto/testing/heap_spy.h"

namespace quorvel::core {
namespace {

constexpr std::int64_t SMALL = 64;
constexpr std::int64_t LARGE = 8192;
// Large enough that no entry is pruned while a run lasts: the queue keeps
// its length.
constexpr std::uint32_t NO_LIMIT = UINT32_MAX;

enum class QueueKind { Uniform, Mixed, Adversarial };

std::string name_of(std::uint64_t n, std::size_t len) {
  char text[24];
  std::snprintf(text, sizeof text, "n%015llu", static_cast<unsigned long long>(n));
  std::string name(text);
  name.resize(len, 'x');
  return name;
}

MembershipUpdate alive(std::uint64_t n, std::size_t name_len, std::size_t meta_len) {
  MembershipUpdate::Alive update;
  update.name = name_of(n, name_len);
  update.meta.assign(meta_len, 0x61);
  update.address = SocketAddress::v4({10, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, 7946);
  update.epoch = 1'700'000'000'000 + n;
  update.incarnation = static_cast<std::uint32_t>(n);
  return MembershipUpdate{std::move(update)};
}

MembershipUpdate accusation(std::uint64_t n, std::size_t name_len, bool dead) {
  std::string member = name_of(n, name_len);
  if (dead) return MembershipUpdate{MembershipUpdate::Dead{member, "node-a", 1'700'000'000'000, 3}};
  return MembershipUpdate{MembershipUpdate::Suspect{member, "node-b", 1'700'000'000'000, 3}};
}

MembershipUpdate update_of(QueueKind kind, std::uint64_t n, Xoshiro256StarStar& rng) {
  const auto draw = [&](std::uint64_t bound) { return static_cast<std::size_t>(uniform_below(rng, bound)); };
  switch (kind) {
    case QueueKind::Uniform:
      return accusation(n, 16, false);
    case QueueKind::Mixed: {
      const std::size_t roll = draw(10);
      if (roll < 4) return alive(n, 8 + draw(24), draw(200));
      return accusation(n, 8 + draw(24), roll >= 7);
    }
    case QueueKind::Adversarial: {
      // Three of these fill a packet but for ~120 bytes; the 2% of about
      // 130 bytes then never fit, and the 1% of about 40 do.
      const std::size_t roll = draw(100);
      if (roll < 97) return alive(n, 16, 340 + draw(10));
      if (roll < 99) return accusation(n, 60, false);
      return accusation(n, 8, true);
    }
  }
  std::abort();
}

Core core_with_queue(QueueKind kind, std::int64_t length) {
  Core core = testing::test_core();
  Member peer;
  peer.name = "peer";
  peer.address = SocketAddress::v4({10, 0, 0, 2}, 7946);
  insert_member(core.table, std::move(peer), 0);
  Xoshiro256StarStar rng = seed_rng(5);
  for (std::int64_t i = 0; i < length; ++i) {
    queue_membership_update(core, update_of(kind, static_cast<std::uint64_t>(i), rng), false);
  }
  return core;
}

void assemble(benchmark::State& state, QueueKind kind) {
  Core core = core_with_queue(kind, state.range(0));
  const SocketAddress peer = core.table.members.at("peer").address;
  // Warm up: let the entries spread over transmit counts as they do in a
  // running node, and the working lists grow to their size.
  for (std::int64_t i = 0; i < 4 * state.range(0) / 3 + 64; ++i) {
    send_packet(core, peer, true, {}, true, NO_LIMIT);
    core.transmit_queue.clear();
  }
  const std::size_t length = core.membership_queue.entries.size();
  std::size_t bytes = 0;
  std::size_t allocations = 0;
  {
    proto::testing::HeapSpy spy;
    for (auto _ : state) {
      const bool sent = send_packet(core, peer, true, {}, true, NO_LIMIT);
      benchmark::DoNotOptimize(sent);
      bytes += std::get<Transmit::Datagram>(core.transmit_queue.back().value).bytes.size();
      core.transmit_queue.clear();  // keeps its block: the queue itself costs no allocation
    }
    allocations = spy.allocations();
  }
  if (core.membership_queue.entries.size() != length) {
    state.SkipWithError("the queue changed its length");
  }
  const auto packets = static_cast<double>(state.iterations());
  state.counters["allocs/packet"] = static_cast<double>(allocations) / packets;
  state.counters["bytes/packet"] = static_cast<double>(bytes) / packets;
}

void assemble_uniform(benchmark::State& state) { assemble(state, QueueKind::Uniform); }
void assemble_mixed(benchmark::State& state) { assemble(state, QueueKind::Mixed); }
void assemble_adversarial(benchmark::State& state) { assemble(state, QueueKind::Adversarial); }

void select_indexed(benchmark::State& state) {
  Core core = core_with_queue(QueueKind::Adversarial, state.range(0));
  const std::size_t room = datagram_room(core.wire);
  std::vector<MembershipQueue::Entries::iterator> taken;
  for (auto _ : state) {
    taken.clear();
    benchmark::DoNotOptimize(
        core.membership_queue.fit_index.take_first_fit(room, SMALLEST_MEMBERSHIP_MESSAGE, taken));
  }
  state.counters["taken"] = static_cast<double>(taken.size());
}

// The walk that the index replaces, for comparison only.
void select_plain_walk(benchmark::State& state) {
  Core core = core_with_queue(QueueKind::Adversarial, state.range(0));
  const std::size_t room = datagram_room(core.wire);
  std::vector<MembershipQueue::Entries::iterator> taken;
  for (auto _ : state) {
    taken.clear();
    std::size_t free = room;
    for (auto entry = core.membership_queue.entries.begin(); entry != core.membership_queue.entries.end(); ++entry) {
      if (free < SMALLEST_MEMBERSHIP_MESSAGE) break;
      if (entry->second.framed_size > free) continue;
      taken.push_back(entry);
      free -= entry->second.framed_size;
    }
    benchmark::DoNotOptimize(free);
  }
  state.counters["taken"] = static_cast<double>(taken.size());
}

BENCHMARK(assemble_uniform)->Arg(SMALL)->Arg(LARGE);
BENCHMARK(assemble_mixed)->Arg(SMALL)->Arg(LARGE);
BENCHMARK(assemble_adversarial)->Arg(SMALL)->Arg(LARGE);
BENCHMARK(select_indexed)->Arg(SMALL)->Arg(LARGE);
BENCHMARK(select_plain_walk)->Arg(SMALL)->Arg(LARGE);

}  // namespace
}  // namespace quorvel::core

int main(int argc, char** argv) {
  return quorvel::bench::run_with_size_ratios(
      argc, argv, "per-packet cost against the number of queued updates (goal for assemble_*: ratio <= 2.0)");
}
