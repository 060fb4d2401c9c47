// What the core counts: 26 u64 counters that start at 0 and only grow.
// The actor copies them with the local-health score into the published
// snapshot after every pass, and the binding shows them as a dictionary
// whose first key is "local_health" followed by the counter names.
//
// The order of the fields, of COUNTER_NAMES and of counter_values is one and
// the same everywhere; readers rely on it, so append nothing in between.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::core {

struct CoreStats {
  std::uint64_t packets_received = 0;
  std::uint64_t decode_errors = 0;
  std::uint64_t decrypt_failures = 0;
  std::uint64_t replays_dropped = 0;
  std::uint64_t probes_sent = 0;
  std::uint64_t probes_failed = 0;
  std::uint64_t indirect_probes = 0;
  std::uint64_t missed_nacks = 0;
  std::uint64_t suspicions = 0;
  std::uint64_t refutations = 0;
  std::uint64_t misdirected = 0;
  std::uint64_t name_conflicts = 0;
  std::uint64_t restarts = 0;
  std::uint64_t members_refused = 0;
  std::uint64_t push_pulls = 0;
  std::uint64_t push_pull_failures = 0;
  std::uint64_t push_pulls_served = 0;
  std::uint64_t state_too_large = 0;
  std::uint64_t gossip_too_large = 0;
  std::uint64_t tcp_pings = 0;
  std::uint64_t tcp_ping_acks = 0;
  std::uint64_t user_messages_sent = 0;
  std::uint64_t user_messages_received = 0;
  std::uint64_t user_messages_dropped = 0;
  std::uint64_t user_messages_too_large = 0;
  std::uint64_t user_queue_overflow = 0;

  bool operator==(const CoreStats&) const = default;
};

inline constexpr std::size_t COUNTER_COUNT = 26;
static_assert(sizeof(CoreStats) == COUNTER_COUNT * sizeof(std::uint64_t));

// Shown before the counters, from the core's `awareness` score.
inline constexpr std::string_view LOCAL_HEALTH_NAME = "local_health";

inline constexpr std::array<std::string_view, COUNTER_COUNT> COUNTER_NAMES{
    "packets_received",       "decode_errors",         "decrypt_failures",        "replays_dropped",
    "probes_sent",            "probes_failed",         "indirect_probes",         "missed_nacks",
    "suspicions",             "refutations",           "misdirected",             "name_conflicts",
    "restarts",               "members_refused",       "push_pulls",              "push_pull_failures",
    "push_pulls_served",      "state_too_large",       "gossip_too_large",        "tcp_pings",
    "tcp_ping_acks",          "user_messages_sent",    "user_messages_received",  "user_messages_dropped",
    "user_messages_too_large", "user_queue_overflow",
};

// The counters in the order of COUNTER_NAMES.
constexpr std::array<std::uint64_t, COUNTER_COUNT> counter_values(const CoreStats& s) {
  return {
      s.packets_received,  s.decode_errors,       s.decrypt_failures,     s.replays_dropped,
      s.probes_sent,       s.probes_failed,       s.indirect_probes,      s.missed_nacks,
      s.suspicions,        s.refutations,         s.misdirected,          s.name_conflicts,
      s.restarts,          s.members_refused,     s.push_pulls,           s.push_pull_failures,
      s.push_pulls_served, s.state_too_large,     s.gossip_too_large,     s.tcp_pings,
      s.tcp_ping_acks,     s.user_messages_sent,  s.user_messages_received, s.user_messages_dropped,
      s.user_messages_too_large, s.user_queue_overflow,
  };
}

}  // namespace quorvel::core
