// Checks metadata of 8 KB and 60 KB made of small pairs (three-character
// keys, empty or one-character values, about 5 bytes a pair), the shape
// that has the most keys to compare for repeats. `max_meta_bytes` may be set
// that high, and every member's metadata shown to the application is checked.
//
// The baseline is a walk over the same pairs with `next_meta_tag`, which
// reads and checks every field but looks for no repeated key: the ratio
// check/walk is what finding repeats costs on top of reading the pairs.
// Goal: the check of 60 KB under 2 ms.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "proto/bytes.h"
#include "proto/meta_tags.h"
#include "proto/primitives.h"

namespace {

using namespace quorvel::proto;

constexpr std::int64_t SMALL = 8 * 1024;
constexpr std::int64_t LARGE = 60 * 1024;
constexpr double GOAL_NS = 2e6;

// Distinct pairs up to `size` bytes, in an order that is not sorted.
ByteBuffer small_pairs(std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr std::uint32_t BASE = sizeof DIGITS - 1;
  ByteBuffer bytes;
  for (std::uint32_t n = 0;; ++n) {
    // A multiplier coprime to BASE^3 walks every key once, out of order.
    const std::uint32_t k = (n * 7919u) % (BASE * BASE * BASE);
    const std::string key{DIGITS[k % BASE], DIGITS[k / BASE % BASE], DIGITS[k / BASE / BASE]};
    const std::string value = n % 2 == 0 ? "" : "v";
    if (bytes.size() + 2 + key.size() + value.size() > size) break;
    write_bytes(bytes, as_bytes(key));
    write_bytes(bytes, as_bytes(value));
  }
  return bytes;
}

void check(benchmark::State& state) {
  const ByteBuffer bytes = small_pairs(static_cast<std::size_t>(state.range(0)));
  if (!check_meta_tags(bytes)) state.SkipWithError("the pairs were refused");
  for (auto _ : state) {
    auto checked = check_meta_tags(bytes);
    benchmark::DoNotOptimize(checked);
  }
}

void walk(benchmark::State& state) {
  const ByteBuffer bytes = small_pairs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    ByteCursor cursor = bytes;
    std::size_t pairs = 0;
    while (const auto pair = next_meta_tag(cursor)) {
      benchmark::DoNotOptimize(pair);
      ++pairs;
    }
    benchmark::DoNotOptimize(pairs);
  }
}

BENCHMARK(check)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMicrosecond);
BENCHMARK(walk)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMicrosecond);

// Keeps the time per iteration of each run (the median with repetitions),
// so the check can be printed beside its baseline after the table.
class BaselineReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      ns_[run.run_name.function_name][std::stoll(run.run_name.args)] =
          run.real_accumulated_time / static_cast<double>(run.iterations) * 1e9;
    }
  }

  void print() const {
    std::printf("\ncheck_meta_tags beside the walk over the same pairs (goal: under %.1f ms at %lld bytes)\n",
                GOAL_NS / 1e6, static_cast<long long>(LARGE));
    for (const std::int64_t size : {SMALL, LARGE}) {
      const double check_ns = find("check", size);
      const double walk_ns = find("walk", size);
      if (check_ns <= 0 || walk_ns <= 0) {
        std::printf("%6lld bytes: not measured\n", static_cast<long long>(size));
        continue;
      }
      std::printf("%6lld bytes: check %9.1f us   walk %9.1f us   ratio %.2f\n", static_cast<long long>(size),
                  check_ns / 1e3, walk_ns / 1e3, check_ns / walk_ns);
    }
    const double large = find("check", LARGE);
    if (large > 0) std::printf("goal %s\n", large < GOAL_NS ? "met" : "missed");
  }

 private:
  double find(const std::string& name, std::int64_t size) const {
    const auto by_name = ns_.find(name);
    if (by_name == ns_.end()) return 0;
    const auto by_size = by_name->second.find(size);
    return by_size == by_name->second.end() ? 0 : by_size->second;
  }

  std::map<std::string, std::map<long long, double>> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  BaselineReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.print();
  return 0;
}
