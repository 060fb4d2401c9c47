// A console reporter for benchmarks that run one operation at a small and a
// large size (the benchmark's one argument): after the table it prints each
// operation's cost per iteration at both sizes and the ratio large/small.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace quorvel::bench {

class SizeRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      ns_by_size_[run.run_name.function_name][std::stoll(run.run_name.args)] = seconds * 1e9;
    }
  }

  // `heading` names what one iteration is and the goal, e.g. "per-packet
  // cost (goal: ratio <= 2.0)".
  void print_ratios(const char* heading) const {
    std::printf("\n%s\n", heading);
    for (const auto& [name, by_size] : ns_by_size_) {
      if (by_size.size() != 2) continue;
      const auto& [small_size, small_ns] = *by_size.begin();
      const auto& [large_size, large_ns] = *by_size.rbegin();
      std::printf("%-22s %8.1f ns at %7lld   %8.1f ns at %7lld   ratio %.2f\n", name.c_str(), small_ns, small_size,
                  large_ns, large_size, large_ns / small_ns);
    }
  }

 private:
  std::map<std::string, std::map<long long, double>> ns_by_size_;
};

// The whole main() of such a benchmark binary.
inline int run_with_size_ratios(int argc, char** argv, const char* heading) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SizeRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(heading);
  benchmark::Shutdown();
  return 0;
}

}  // namespace quorvel::bench
