// Whole-cluster stories on the deterministic simulation: real cores, ticked
// at their own deadlines, over a network with latency and faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/core_testing.h"
#include "core/notice_testing.h"
#include "core/testing/core_invariants.h"
#include "core/testing/simulation.h"

namespace quorvel::core::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;

constexpr std::uint64_t MS = NANOS_PER_MILLI;
constexpr std::uint64_t S = NANOS_PER_SECOND;

// Every member event the cluster reported, as "observer: Kind member".
class EventLog {
 public:
  explicit EventLog(Simulation& sim) : sim_(sim) {
    sim.on_notice([this](std::uint64_t, std::size_t node, const Notice& notice) {
      std::visit(
          [&](const auto& record) {
            if constexpr (requires { record.member.name; }) {
              lines_.push_back(sim_.name(node) + ": " + notice_kind(notice) + " " + record.member.name);
              epochs_.push_back(record.member.epoch);
            } else if constexpr (requires { record.from.name; }) {
              lines_.push_back(sim_.name(node) + ": " + notice_kind(notice) + " " + record.from.name);
              epochs_.push_back(record.from.epoch);
            } else {
              lines_.push_back(sim_.name(node) + ": " + notice_kind(notice) + " " + reply_text(record));
              epochs_.push_back(0);
            }
          },
          notice.value);
    });
  }

  const std::vector<std::string>& lines() const { return lines_; }
  std::size_t count(const std::string& line) const { return std::ranges::count(lines_, line); }
  // How many members reported `what` about `member`, e.g. ("Dead", "e").
  std::size_t observers(const std::string& what, const std::string& member) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < sim_.size(); ++i) {
      if (count(sim_.name(i) + ": " + what + " " + member) > 0) ++n;
    }
    return n;
  }
  void clear() {
    lines_.clear();
    epochs_.clear();
  }

 private:
  static std::string reply_text(const Notice::Reply& reply) {
    if (const auto* refused = std::get_if<ReplyOutcome::Refused>(&reply.outcome.value)) {
      return "refused " + std::to_string(static_cast<int>(refused->code));
    }
    if (const auto* count = std::get_if<ReplyOutcome::Count>(&reply.outcome.value)) {
      return "count " + std::to_string(count->count);
    }
    return "done";
  }

  Simulation& sim_;
  std::vector<std::string> lines_;
  std::vector<std::uint64_t> epochs_;
};

// Whether every running node sees every other running node Alive.
bool converged(const Simulation& sim) {
  for (std::size_t i = 0; i < sim.size(); ++i) {
    if (!sim.running(i)) continue;
    for (std::size_t j = 0; j < sim.size(); ++j) {
      if (i == j || !sim.running(j)) continue;
      const auto& members = sim.core(i).table.members;
      const auto found = members.find(sim.name(j));
      if (found == members.end() || found->second.state != MemberState::Alive ||
          found->second.epoch != sim.core(j).local.epoch) {
        return false;
      }
    }
  }
  return true;
}

// Nodes a, b, c, ... of which all but the first join the first.
Simulation formed_cluster(std::size_t n, SimulationOptions options = {}) {
  Simulation sim(std::move(options));
  for (std::size_t i = 0; i < n; ++i) sim.add_node(std::string(1, static_cast<char>('a' + i)));
  for (std::size_t i = 1; i < n; ++i) {
    sim.join(i, {0});
    sim.run_for(10 * MS);
  }
  sim.run_for(10 * S);
  return sim;
}

class SimulationStory : public ::testing::TestWithParam<bool> {
 protected:
  SimulationOptions options() const {
    SimulationOptions o;
    o.keyed = GetParam();
    return o;
  }
};

TEST_P(SimulationStory, MembersJoinThroughOneSeed) {
  Simulation sim = formed_cluster(5, options());
  EXPECT_TRUE(converged(sim));
  for (std::size_t i = 0; i < sim.size(); ++i) {
    EXPECT_EQ(core_invariant_fault(sim.core(i)), std::nullopt) << sim.name(i);
    EXPECT_GT(sim.core(i).stats.probes_sent, 0u) << sim.name(i);
  }
}

TEST_P(SimulationStory, ACrashedMemberIsSuspectedThenDeclaredDeadEverywhere) {
  Simulation sim = formed_cluster(5, options());
  EventLog log(sim);
  sim.crash(sim.index_of("e"));
  sim.run_for(40 * S);
  for (const char* name : {"a", "b", "c", "d"}) {
    EXPECT_EQ(log.count(std::string(name) + ": Dead e"), 1u) << name;
  }
  EXPECT_GE(log.observers("Suspect", "e"), 1u);
  for (const char* healthy : {"a", "b", "c", "d"}) EXPECT_EQ(log.observers("Dead", healthy), 0u) << healthy;
}

TEST_P(SimulationStory, ASuspectedMemberThatIsAliveRefutes) {
  Simulation sim = formed_cluster(5, options());
  EventLog log(sim);
  const std::size_t e = sim.index_of("e");
  sim.partition({e});
  sim.run_for(2500 * MS);
  sim.heal();
  sim.run_for(30 * S);
  EXPECT_GE(log.observers("Suspect", "e"), 1u);
  EXPECT_EQ(log.observers("Dead", "e"), 0u);
  EXPECT_GT(sim.core(e).local.incarnation, 0u);
  EXPECT_GT(sim.core(e).stats.refutations, 0u);
  EXPECT_TRUE(converged(sim));
}

// Its probes fail because of its own delay: the slow member's score rises
// and stretches its probing, while no healthy member is declared dead.
TEST_P(SimulationStory, ASlowMemberRaisesItsOwnLocalHealthScore) {
  Simulation sim = formed_cluster(5, options());
  EventLog log(sim);
  const std::size_t e = sim.index_of("e");
  sim.set_slow(e, 700 * MS);
  std::uint32_t peak = 0;
  for (int second = 0; second < 60; ++second) {
    sim.run_for(S);
    peak = std::max(peak, sim.core(e).awareness);
  }
  EXPECT_GE(peak, 2u);
  for (const char* healthy : {"a", "b", "c", "d"}) {
    EXPECT_EQ(log.observers("Dead", healthy), 0u) << healthy;
    EXPECT_LE(sim.core(sim.index_of(healthy)).awareness, 1u) << healthy;
  }
}

// Each side declares the other dead; once the network heals, push-pull and
// reconnect bring them together again.
TEST_P(SimulationStory, APartitionOfThreeFromFiveHeals) {
  Simulation sim = formed_cluster(5, options());
  EventLog log(sim);
  sim.partition({sim.index_of("a"), sim.index_of("b"), sim.index_of("c")});
  // Long enough for the deaths, shorter than the keep time after them.
  sim.run_for(30 * S);
  EXPECT_EQ(log.count("a: Dead d"), 1u);
  EXPECT_EQ(log.count("d: Dead a"), 1u);
  sim.heal();
  sim.run_for(90 * S);
  EXPECT_TRUE(converged(sim));
  std::uint64_t push_pulls = 0;
  for (std::size_t i = 0; i < sim.size(); ++i) push_pulls += sim.core(i).stats.push_pulls;
  EXPECT_GT(push_pulls, 0u);
}

TEST_P(SimulationStory, ARestartedMemberIsSeenWithItsNewEpoch) {
  Simulation sim = formed_cluster(5, options());
  const std::size_t a = sim.index_of("a");
  const std::size_t e = sim.index_of("e");
  const std::uint64_t old_epoch = sim.core(e).local.epoch;
  sim.crash(e);
  sim.run_for(5 * S);
  sim.restart(e);
  const std::uint64_t new_epoch = sim.core(e).local.epoch;
  ASSERT_GT(new_epoch, old_epoch);
  sim.join(e, {a});
  sim.run_for(20 * S);
  EXPECT_TRUE(converged(sim));
  EXPECT_EQ(sim.core(a).table.members.at("e").epoch, new_epoch);

  EventLog log(sim);
  const proto::ByteBuffer data{'h', 'i'};
  sim.command(a, CoreRequest{CoreRequest::Send{.to = "e", .epoch = old_epoch, .data = data}});
  sim.command(a, CoreRequest{CoreRequest::Send{.to = "e", .epoch = new_epoch, .data = data}});
  sim.run_for(S);
  EXPECT_EQ(log.count("a: Reply refused 8"), 1u);
  EXPECT_EQ(log.count("a: Reply done"), 1u);
  EXPECT_EQ(log.count("e: UserMessage a"), 1u);
}

TEST_P(SimulationStory, ALeaveReachesEveryoneAsLeft) {
  Simulation sim = formed_cluster(5, options());
  EventLog log(sim);
  sim.command(sim.index_of("e"), CoreRequest{CoreRequest::Leave{}});
  sim.run_for(10 * S);
  for (const char* name : {"a", "b", "c", "d"}) {
    EXPECT_EQ(log.count(std::string(name) + ": Left e"), 1u) << name;
  }
  EXPECT_EQ(log.count("e: Reply done"), 1u);
  EXPECT_EQ(log.observers("Dead", "e"), 0u);
}

// A member is crashed while a has a lossy link to everyone. The relays of
// the healthy members' probes answer with Nacks, which shows those members
// that their own links work: their scores stay low, where without Nacks
// every failed probe counts against them. a, whose Nacks go missing, is the
// one whose score rises.
TEST_P(SimulationStory, NacksKeepTheScoreHonestOnALossyLink) {
  // Score-steps: the scores summed over 50 ms steps, for a and for the
  // members with good links.
  struct Scores {
    std::uint64_t lossy = 0;
    std::uint64_t healthy = 0;
  };
  std::map<bool, Scores> scores;
  for (const bool nacks : {false, true}) {
    SimulationOptions o = options();
    o.settings = [nacks](bool keyed) {
      CoreConfig config = lan_config(keyed);
      config.nacks = nacks;
      config.tcp_fallback_ping = false;
      return config;
    };
    Simulation sim = formed_cluster(6, std::move(o));
    const std::size_t a = sim.index_of("a");
    for (std::size_t other = 1; other < sim.size(); ++other) sim.set_link(a, other, LinkModel{.loss = 0.3});
    sim.crash(sim.index_of("f"));
    Scores& score = scores[nacks];
    for (int step = 0; step < 600; ++step) {
      sim.run_for(50 * MS);
      score.lossy += sim.core(a).awareness;
      for (const char* healthy : {"b", "c", "d", "e"}) score.healthy += sim.core(sim.index_of(healthy)).awareness;
    }
  }
  EXPECT_LT(scores[true].healthy * 2, scores[false].healthy);
  // a alone above the four others together.
  EXPECT_GT(scores[true].lossy, scores[true].healthy);
}

INSTANTIATE_TEST_SUITE_P(KeyedAndPlaintext, SimulationStory, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Keyed" : "Plaintext"; });

TEST(Simulation, TheSameSeedReplaysTheSameRun) {
  const auto run = [](std::uint64_t seed) {
    SimulationOptions o;
    o.seed = seed;
    o.link = LinkModel{.loss = 0.05, .duplicate = 0.02, .reorder = 0.05};
    Simulation sim = formed_cluster(4, std::move(o));
    std::vector<std::string> trace;
    sim.on_notice([&](std::uint64_t now, std::size_t node, const Notice& notice) {
      trace.push_back(std::to_string(now) + " " + sim.name(node) + " " + notice_kind(notice));
    });
    sim.crash(3);
    sim.run_for(30 * S);
    trace.push_back(std::to_string(sim.events_run()) + " events, " + std::to_string(sim.traffic().datagrams));
    return trace;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

}  // namespace
}  // namespace quorvel::core::testing
