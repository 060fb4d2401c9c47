// Cost of one push-pull exchange between two keyed cores, per entry of the
// state, for clusters of 64, 1,024 and 8,192 members: the opener builds and
// seals its whole member list; the other core opens it, merges it and
// answers with its own whole list, which the opener opens and merges. Each
// side's list holds every member, so n entries travel each way.
//
// `steady_state` runs it between cores that already know every member, as a
// periodic push-pull does; `first_join` gives the answering side an empty
// table each time, as when a new node is joined. The binary prints the cost
// per entry at each size, the ratio 8,192 against 64 (goal: at most 2.0,
// nothing that grows faster than n log n) and the heap allocations per
// entry.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_testing.h"
#include "core/member_table.h"
#include "core/packet_clock.h"
#include "core/stream_request.h"
#include "proto/stream_frame.h"

namespace {

std::size_t allocations = 0;
bool counting = false;

}  // namespace

// Kept out of line: inlined into their callers, g++ pairs the malloc and
// free across them and warns of a mismatch that is none.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace quorvel::core {
namespace {

constexpr std::uint64_t START = 5'000'000'000;
constexpr std::uint64_t STEP = 1'000'000;  // 1 ms between exchanges
constexpr std::size_t CAPACITY = 16'384;
constexpr std::int64_t SIZES[] = {64, 1024, 8192};

SocketAddress address_of(std::uint64_t n) {
  return SocketAddress::v4({10, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, 7946);
}

Member member_of(std::uint64_t n) {
  char name[24];
  std::snprintf(name, sizeof name, "node-%06llu", static_cast<unsigned long long>(n));
  return Member{
      .name = name,
      .meta = proto::ByteBuffer{0x02, 'd', 'c', 0x03, 'e', 'u', '1'},
      .address = address_of(n),
      .epoch = 1'700'000'000'000 + n,
      .incarnation = static_cast<std::uint32_t>(n % 7),
  };
}

// Node `self` of a cluster of nodes 0 to n - 1, knowing the others listed.
Core make_node(std::uint64_t self, std::uint64_t n, bool knows_others) {
  CoreConfig config = testing::lan_config();
  config.max_members = CAPACITY;
  config.max_new_members_per_packet = CAPACITY;
  const Member me = member_of(self);
  CoreIdentity identity{.name = me.name, .meta = me.meta, .address = me.address, .epoch = me.epoch};
  std::array<std::uint8_t, CORE_RANDOM_LEN> random = testing::TEST_RANDOM;
  random[0] = static_cast<std::uint8_t>(self);
  auto core = new_core(std::move(config), std::move(identity), START, 9 + self, random);
  if (!core) std::abort();
  core->local.incarnation = me.incarnation;
  if (knows_others) {
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i != self) insert_member(core->table, member_of(i), START);
    }
  }
  core->membership_queue = {};
  return std::move(*core);
}

proto::ByteBuffer take_frame(Core& core) {
  proto::ByteBuffer packet;
  for (const Transmit& transmit : core.transmit_queue) {
    if (const auto* frame = std::get_if<Transmit::StreamFrame>(&transmit.value)) {
      packet.assign(frame->bytes.begin() + proto::FRAME_LENGTH_LEN, frame->bytes.end());
    }
  }
  core.transmit_queue.clear();
  return packet;
}

// One exchange; false when it did not go through.
bool exchange(Core& opener, Core& server, std::uint64_t now) {
  advance_clock(opener, now);
  open_push_pull(opener, server.local.address);
  const StreamId id = opener.next_stream_id - 1;
  proto::ByteBuffer state = take_frame(opener);
  on_stream_result(server, now, ACCEPTED_STREAM_BIT | id, StreamResult{StreamResult::Frame{std::move(state)}});
  proto::ByteBuffer answer = take_frame(server);
  server.notice_queue.clear();
  on_stream_result(opener, now, id, StreamResult{StreamResult::Frame{std::move(answer)}});
  opener.transmit_queue.clear();
  opener.notice_queue.clear();
  return opener.stream_requests.empty() && opener.stats.push_pull_failures == 0;
}

void report(benchmark::State& state, std::uint64_t n) {
  const double entries = static_cast<double>(state.iterations()) * static_cast<double>(n);
  state.counters["allocs/entry"] = static_cast<double>(allocations) / entries;
}

void steady_state(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  Core opener = make_node(0, n, true);
  Core server = make_node(1, n, true);
  std::uint64_t now = START;
  exchange(opener, server, now += STEP);  // warm up: buffers at their size
  const std::size_t known = server.table.members.size();
  allocations = 0;
  counting = true;
  for (auto _ : state) {
    if (!exchange(opener, server, now += STEP)) state.SkipWithError("the exchange failed");
  }
  counting = false;
  if (server.table.members.size() != known || opener.stats.push_pulls == 0) state.SkipWithError("not a steady state");
  report(state, n);
}

void first_join(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  Core opener = make_node(0, n, true);
  std::uint64_t now = START;
  allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Core server = make_node(1, n, false);
    advance_clock(server, now + STEP);
    counting = true;
    state.ResumeTiming();
    if (!exchange(opener, server, now += STEP)) state.SkipWithError("the exchange failed");
    if (server.table.members.size() != n - 1) state.SkipWithError("the state was not merged whole");
    state.PauseTiming();
    counting = false;
    // The server's departure is not part of the exchange.
    { Core gone = std::move(server); }
    state.ResumeTiming();
  }
  report(state, n);
}

BENCHMARK(steady_state)->Arg(SIZES[0])->Arg(SIZES[1])->Arg(SIZES[2])->Unit(benchmark::kMicrosecond);
BENCHMARK(first_join)->Arg(SIZES[0])->Arg(SIZES[1])->Arg(SIZES[2])->Unit(benchmark::kMicrosecond);

// After the table: per-entry cost and allocations at each size, and the
// ratio of the largest size to the smallest.
class PerEntryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      const long long n = std::stoll(run.run_name.args);
      const double ns = run.real_accumulated_time / static_cast<double>(run.iterations) * 1e9;
      const auto allocs = run.counters.find("allocs/entry");
      figures_[run.run_name.function_name][n] = {ns / static_cast<double>(n),
                                                 allocs == run.counters.end() ? 0.0 : allocs->second.value};
    }
  }

  void print() const {
    std::printf("\nper-entry cost of one push-pull exchange (goal: ratio 8192/64 <= 2.0)\n");
    for (const auto& [name, by_size] : figures_) {
      std::printf("%-14s", name.c_str());
      for (const auto& [n, figure] : by_size) {
        std::printf("  %7.1f ns/entry %5.2f allocs/entry at %5lld", figure.ns_per_entry, figure.allocs_per_entry, n);
      }
      if (by_size.size() >= 2) {
        std::printf("   ratio %.2f", by_size.rbegin()->second.ns_per_entry / by_size.begin()->second.ns_per_entry);
      }
      std::printf("\n");
    }
  }

 private:
  struct Figure {
    double ns_per_entry = 0;
    double allocs_per_entry = 0;
  };
  std::map<std::string, std::map<long long, Figure>> figures_;
};

}  // namespace
}  // namespace quorvel::core

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quorvel::core::PerEntryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print();
  benchmark::Shutdown();
  return 0;
}
