// The cluster's properties over many seeded runs with loss, duplication,
// reordering and short partitions: the tables keep their invariants after
// every event, no running member is ever declared dead, and all members
// agree on the view once the faults stop.
//
// A handful of seeds run by default; QUORVEL_SIM_SEEDS=<count> runs more,
// and QUORVEL_SIM_SEED=<seed> replays one run exactly (add
// QUORVEL_SIM_TRACE=<member> to print the partitions and the notices about
// that member).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/notice_testing.h"
#include "core/testing/core_invariants.h"
#include "core/testing/simulation.h"

namespace quorvel::core::testing {
namespace {

constexpr std::uint64_t MS = NANOS_PER_MILLI;
constexpr std::uint64_t S = NANOS_PER_SECOND;
constexpr std::uint64_t DEFAULT_SEEDS = 6;
// Partitions heal well within the shortest suspicion timeout (4 s with these
// settings), so a refutation can always arrive in time.
constexpr std::uint64_t LONGEST_PARTITION = 1200 * MS;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : std::strtoull(text, nullptr, 10);
}

// Prints the notices about `member` as "time observer: tag member incarnation".
void trace_notice(std::uint64_t now, const std::string& observer, const Notice& notice, std::string_view member) {
  std::visit(
      [&](const auto& record) {
        if constexpr (requires { record.member.name; }) {
          if (record.member.name != member) return;
          std::printf("%" PRIu64 " %s: %s %s incarnation %u\n", now, observer.c_str(), notice_kind(notice).c_str(),
                      record.member.name.c_str(), record.member.incarnation);
        }
      },
      notice.value);
}

double draw_unit(Xoshiro256StarStar& rng) { return static_cast<double>(rng.next() >> 11) * 0x1.0p-53; }

// The first broken property of the run, or nothing.
std::optional<std::string> run_seed(std::uint64_t seed, bool keyed) {
  // The faults draw from a generator of their own, so the schedule does not
  // shift with what the network draws.
  Xoshiro256StarStar faults = seed_rng(seed ^ 0x5eed5eed);
  SimulationOptions options;
  options.seed = seed;
  options.keyed = keyed;
  options.link = LinkModel{
      .loss = 0.05 * draw_unit(faults),
      .duplicate = 0.03 * draw_unit(faults),
      .reorder = 0.05 * draw_unit(faults),
  };
  Simulation sim(std::move(options));
  const std::size_t n = 5 + static_cast<std::size_t>(uniform_below(faults, 5));

  std::optional<std::string> broken;
  const auto fail = [&](std::string what) {
    if (!broken) broken = "at " + std::to_string(sim.now()) + " ns: " + std::move(what);
  };
  const char* traced = std::getenv("QUORVEL_SIM_TRACE");
  sim.on_notice([&](std::uint64_t now, std::size_t node, const Notice& notice) {
    if (traced != nullptr) trace_notice(now, sim.name(node), notice, traced);
    if (const auto* dead = std::get_if<Notice::MemberDead>(&notice.value)) {
      fail(sim.name(node) + " declared running member " + dead->member.name + " dead");
    }
  });
  sim.after_event([&] {
    for (std::size_t i = 0; i < sim.size(); ++i) {
      if (auto fault = core_invariant_fault(sim.core(i))) fail(sim.name(i) + ": " + *fault);
    }
  });

  for (std::size_t i = 0; i < n; ++i) sim.add_node("node-" + std::to_string(i));
  for (std::size_t i = 1; i < n; ++i) {
    sim.join(i, {uniform_below(faults, i)});
    sim.run_for(20 * MS);
  }
  sim.run_for(5 * S);

  // A minute of faults: now and then a random group is cut off for a while.
  const std::uint64_t faults_end = sim.now() + 60 * S;
  while (sim.now() < faults_end) {
    sim.run_for(MS * (3000 + uniform_below(faults, 12000)));
    std::vector<std::size_t> side;
    for (std::size_t i = 0; i < n; ++i) {
      if (uniform_below(faults, 3) == 0) side.push_back(i);
    }
    if (traced != nullptr) {
      std::printf("%" PRIu64 " partition:", sim.now());
      for (const std::size_t i : side) std::printf(" node-%zu", i);
      std::printf("\n");
    }
    sim.partition(side);
    sim.run_for(MS * 100 + uniform_below(faults, LONGEST_PARTITION - MS * 100));
    sim.heal();
  }
  sim.set_link(LinkModel{});
  sim.run_for(40 * S);
  if (broken) return broken;

  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      const auto& members = sim.core(i).table.members;
      const auto found = members.find(sim.name(j));
      const Member& truth = sim.core(j).local;
      if (found == members.end() || found->second.state != MemberState::Alive ||
          found->second.incarnation != truth.incarnation || found->second.epoch != truth.epoch) {
        return sim.name(i) + " does not see " + sim.name(j) + " as it is once the faults stopped";
      }
    }
  }
  return std::nullopt;
}

TEST(ClusterProperties, HoldOverSeededFaultyRuns) {
  std::vector<std::uint64_t> seeds;
  if (const char* one = std::getenv("QUORVEL_SIM_SEED")) {
    seeds.push_back(std::strtoull(one, nullptr, 10));
  } else {
    for (std::uint64_t seed = 1; seed <= env_number("QUORVEL_SIM_SEEDS", DEFAULT_SEEDS); ++seed) seeds.push_back(seed);
  }
  for (const std::uint64_t seed : seeds) {
    for (const bool keyed : {true, false}) {
      const auto broken = run_seed(seed, keyed);
      EXPECT_EQ(broken, std::nullopt) << "seed " << seed << (keyed ? " keyed" : " plaintext")
                                      << "; replay with QUORVEL_SIM_SEED=" << seed;
    }
  }
}

}  // namespace
}  // namespace quorvel::core::testing
