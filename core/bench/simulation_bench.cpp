// Figures of the whole protocol, measured on the deterministic cluster
// simulation with the LAN settings: how fast a new member's Alive spreads,
// how fast a crash is detected, how many members are wrongly declared dead
// under loss, what each member sends in steady state, and how fast the
// simulation itself runs. Each figure is printed beside its baseline from
// the same run (an idealised push-gossip model, the expected detection time
// of the probe cycle, or the smaller cluster) with the ratio and the goal.
//
//   simulation_bench            the figures at 200 and 2,000 members
//   simulation_bench --quick    the 200-member figures only
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/core_testing.h"
#include "core/rng.h"
#include "core/suspicion.h"
#include "core/testing/simulation.h"

namespace quorvel::core {
namespace {

using testing::LinkModel;
using testing::Simulation;
using testing::SimulationOptions;

constexpr std::uint64_t MS = NANOS_PER_MILLI;
constexpr std::uint64_t S = NANOS_PER_SECOND;

double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (const double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

void print_figure(const char* what, double figure, const char* unit, double baseline, const char* baseline_name,
                  const char* goal) {
  std::printf("  %-44s %9.3f %-3s  baseline %9.3f (%s)  ratio %5.2f  goal: %s\n", what, figure, unit, baseline,
              baseline_name, baseline > 0 ? figure / baseline : 0.0, goal);
}

// A cluster of n members that already know each other, settled for a while.
Simulation settled_cluster(std::size_t n, std::uint64_t seed, double loss) {
  SimulationOptions options;
  options.seed = seed;
  options.link = LinkModel{.loss = loss};
  Simulation sim(std::move(options));
  for (std::size_t i = 0; i < n; ++i) sim.add_node("member-" + std::to_string(i));
  sim.introduce_all();
  sim.run_for(5 * S);
  return sim;
}

struct Spread {
  double half = 0;
  double most = 0;
  double all = 0;
};

// The times at which 50%, 99% and 100% of n members knew, from the sorted
// times of those that did.
Spread shares(std::vector<std::uint64_t> known_at, std::size_t n) {
  std::sort(known_at.begin(), known_at.end());
  const auto at = [&](double share) {
    const auto needed = static_cast<std::size_t>(std::ceil(share * static_cast<double>(n)));
    return needed <= known_at.size() ? seconds(known_at[needed - 1]) : INFINITY;
  };
  return Spread{at(0.5), at(0.99), at(1.0)};
}

// Push gossip as the settings describe it, nothing else: every informed
// member tells 3 random others every gossip interval, from a random phase,
// until it told 4 x ceil(log10(n + 1)) times; each message is lost with the
// link's loss.
Spread ideal_gossip(std::size_t n, double loss, std::uint64_t seed) {
  Xoshiro256StarStar rng = seed_rng(seed);
  const std::uint64_t interval = 200 * MS;
  const auto transmissions = static_cast<std::uint64_t>(4 * std::ceil(std::log10(static_cast<double>(n) + 1)));
  std::vector<std::optional<std::uint64_t>> informed(n);
  std::vector<std::uint64_t> phase(n);
  for (auto& p : phase) p = uniform_below(rng, interval);
  std::vector<std::uint64_t> told(n, 0);
  informed[0] = 0;
  std::size_t known = 1;
  for (std::uint64_t round = 0; known < n && round < 1000; ++round) {
    // Members act in order of their phase within the round.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return phase[a] < phase[b]; });
    for (const std::size_t i : order) {
      const std::uint64_t at = round * interval + phase[i];
      if (!informed[i] || *informed[i] > at || told[i] >= transmissions) continue;
      for (int k = 0; k < 3 && told[i] < transmissions; ++k, ++told[i]) {
        const auto j = static_cast<std::size_t>(uniform_below(rng, n));
        const double u = static_cast<double>(rng.next() >> 11) * 0x1.0p-53;
        if (j == i || u < loss) continue;
        if (!informed[j]) {
          informed[j] = at + 500'000;  // one trip
          ++known;
        }
      }
    }
  }
  std::vector<std::uint64_t> known_at;
  for (const auto& t : informed) {
    if (t) known_at.push_back(*t);
  }
  return shares(std::move(known_at), n);
}

// A new member joins through one seed; the times until 50%, 99% and 100% of
// the members have reported it joined.
Spread dissemination_run(std::size_t n, std::uint64_t seed) {
  Simulation sim = settled_cluster(n, seed, 0.01);
  const std::size_t newcomer = sim.add_node("newcomer");
  std::vector<std::uint64_t> seen;
  const std::uint64_t start = sim.now();
  sim.on_notice([&](std::uint64_t now, std::size_t node, const Notice& notice) {
    if (node == newcomer) return;
    if (const auto* joined = std::get_if<Notice::MemberJoined>(&notice.value)) {
      if (joined->member.name == "newcomer") seen.push_back(now - start);
    }
  });
  sim.join(newcomer, {seed % n});
  for (int step = 0; step < 100 && seen.size() < n; ++step) sim.run_for(100 * MS);
  return shares(std::move(seen), n);
}

void dissemination(std::size_t n, int runs, double goal_s) {
  std::vector<double> half, most, all, ideal_half, ideal_most, ideal_all;
  for (int run = 0; run < runs; ++run) {
    const Spread s = dissemination_run(n, 100 + static_cast<std::uint64_t>(run));
    half.push_back(s.half);
    most.push_back(s.most);
    all.push_back(s.all);
    // The model's median over many more runs: it costs next to nothing.
    for (int m = 0; m < 5; ++m) {
      const Spread ideal = ideal_gossip(n, 0.01, 500 + static_cast<std::uint64_t>(run * 5 + m));
      ideal_half.push_back(ideal.half);
      ideal_most.push_back(ideal.most);
      ideal_all.push_back(ideal.all);
    }
  }
  char goal[96];
  std::snprintf(goal, sizeof goal, "100%% within %.1f s, within 25%% of the model", goal_s);
  std::printf("dissemination, %zu members, 1%% loss, median of %d runs\n", n, runs);
  print_figure("a new member's Alive at 50% of members", median(half), "s", median(ideal_half), "push model", "-");
  print_figure("at 99% of members", median(most), "s", median(ideal_most), "push model", "-");
  print_figure("at 100% of members", median(all), "s", median(ideal_all), "push model", goal);
}

void detection(std::size_t n, int crashes) {
  Simulation sim = settled_cluster(n, 7, 0.0);
  const CoreConfig config = testing::lan_config();
  const double interval = seconds(config.probe_interval.as_nanos());
  const double min_timeout = seconds(make_suspicion(config, n, 0).min.as_nanos());
  std::vector<double> first_suspect, all_dead;
  std::size_t victim = 0;
  std::optional<std::uint64_t> suspected_at;
  std::size_t dead_reports = 0;
  std::uint64_t last_dead = 0;
  std::string victim_name;
  sim.on_notice([&](std::uint64_t now, std::size_t, const Notice& notice) {
    if (const auto* suspect = std::get_if<Notice::MemberSuspect>(&notice.value)) {
      if (suspect->member.name == victim_name && !suspected_at) suspected_at = now;
    } else if (const auto* dead = std::get_if<Notice::MemberDead>(&notice.value)) {
      if (dead->member.name == victim_name) {
        ++dead_reports;
        last_dead = now;
      }
    }
  });
  std::size_t running = n;
  for (int c = 0; c < crashes; ++c) {
    victim = (static_cast<std::size_t>(c) * 37 + 11) % n;
    victim_name = sim.name(victim);
    suspected_at.reset();
    dead_reports = 0;
    const std::uint64_t start = sim.now();
    sim.crash(victim);
    --running;
    sim.run_for(60 * S);
    if (suspected_at) first_suspect.push_back(seconds(*suspected_at - start) / interval);
    if (suspected_at && dead_reports >= running) all_dead.push_back(seconds(last_dead - *suspected_at));
  }
  std::printf("detection, %zu members, no loss, %d crashes\n", n, crashes);
  print_figure("crash to first Suspect, in probe intervals", mean(first_suspect), "", 1 / (1 - std::exp(-1.0)) + 1,
               "e/(e-1) + 1", "at most 2.5");
  char goal[96];
  std::snprintf(goal, sizeof goal, "at most %.1f s", min_timeout + 3);
  print_figure("first Suspect to Dead everywhere (mean)", mean(all_dead), "s", min_timeout, "min suspicion", goal);
  std::printf("  crashes declared dead everywhere: %zu of %d\n", all_dead.size(), crashes);
}

void false_positives(std::size_t n, std::uint64_t duration) {
  Simulation sim = settled_cluster(n, 11, 0.05);
  std::size_t wrongly_dead = 0;
  sim.on_notice([&](std::uint64_t, std::size_t, const Notice& notice) {
    if (std::holds_alternative<Notice::MemberDead>(notice.value)) ++wrongly_dead;
  });
  sim.run_for(duration);
  std::printf("false positives, %zu members, 5%% loss, %.0f simulated minutes\n", n, seconds(duration) / 60);
  std::printf("  members wrongly declared dead               %9zu      goal: 0\n", wrongly_dead);
}

struct Load {
  double packets = 0;
  double bytes = 0;
  double frames = 0;
  double frame_bytes = 0;
};

Load steady_load(std::size_t n) {
  Simulation sim = settled_cluster(n, 13, 0.01);
  sim.run_for(20 * S);
  const testing::Traffic before = sim.traffic();
  const std::uint64_t window = 60 * S;
  sim.run_for(window);
  const testing::Traffic& after = sim.traffic();
  const double member_seconds = static_cast<double>(n) * seconds(window);
  return Load{static_cast<double>(after.datagrams - before.datagrams) / member_seconds,
              static_cast<double>(after.datagram_bytes - before.datagram_bytes) / member_seconds,
              static_cast<double>(after.frames - before.frames) / member_seconds,
              static_cast<double>(after.frame_bytes - before.frame_bytes) / member_seconds};
}

void load(const std::vector<std::size_t>& sizes) {
  std::vector<Load> loads;
  for (const std::size_t n : sizes) loads.push_back(steady_load(n));
  std::printf("steady-state load per member per second, 1%% loss\n");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::printf("  %5zu members: %6.2f datagrams %8.1f bytes; push-pull %5.3f frames %8.1f bytes\n", sizes[i],
                loads[i].packets, loads[i].bytes, loads[i].frames, loads[i].frame_bytes);
  }
  if (sizes.size() > 1) {
    print_figure("datagrams per member per second", loads.back().packets, "", loads.front().packets,
                 "at the smallest size", "flat in n (ratio near 1)");
    print_figure("datagram bytes per member per second", loads.back().bytes, "B", loads.front().bytes,
                 "at the smallest size", "flat in n (ratio near 1)");
  }
}

void speed(std::size_t n, std::uint64_t duration) {
  const auto start = std::chrono::steady_clock::now();
  Simulation sim = settled_cluster(n, 17, 0.01);
  sim.run_for(duration);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double member_seconds = static_cast<double>(n) * (seconds(duration) + 5);
  std::printf("simulation speed, %zu members for %.0f simulated s: %.1f s wall, %" PRIu64 " events\n", n,
              seconds(duration) + 5, wall, sim.events_run());
  print_figure("simulated member-seconds per wall second", member_seconds / wall, "", 5000, "goal", "at least 5000");
}

}  // namespace
}  // namespace quorvel::core

int main(int argc, char** argv) {
  using namespace quorvel::core;
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  dissemination(200, 9, 1.0);
  if (!quick) dissemination(2000, 3, 1.5);
  detection(200, 10);
  if (!quick) detection(2000, 3);
  false_positives(200, 30 * 60 * S);
  load(quick ? std::vector<std::size_t>{200} : std::vector<std::size_t>{200, 2000});
  speed(1000, quick ? 60 * S : 295 * S);
  return 0;
}
