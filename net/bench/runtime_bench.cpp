// The runtime's hot paths beside the plain structures they replace,
// measured in the same run:
//
// - channel: 100,000 small commands from 1 and 4 producer threads to one
//   consumer, unbounded (as stream notices travel) and bounded to 256 (as
//   commands travel, producers waiting for room). The consumer waits for
//   readiness on an event loop and takes with try_pop. The baseline is a
//   std::mutex + std::deque + std::condition_variable queue (bounded with a
//   second condition variable) whose consumer blocks in wait().
//   Goal: the channel at least as fast as the baseline (ratio >= 1).
// - hub: 100,000 member events published in batches of 10 to 1 and 16
//   subscriptions of the default capacity (1,024), nobody reading, so every
//   queue is full and each event also drops the oldest, as with a reader
//   that has fallen behind. The baseline pushes the same copies into a
//   mutex + deque + condition variable queue per subscriber. Goal: the
//   per-subscriber cost flat from 1 to 16 (ratio 16/1 near 1).
// - log: a DEBUG log site with two fields while the threshold is WARN,
//   beside a bare relaxed atomic load. Goal: under 2 ns per call.
//
// Ratios are printed after the table; with repetitions, medians are used
// (run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// on a shared machine).
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "net/channel.h"
#include "net/event_hub.h"
#include "net/log.h"

namespace {

using namespace quorvel;
using namespace quorvel::net;

constexpr std::size_t COMMANDS = 100'000;
constexpr std::size_t BOUND = 256;
constexpr std::size_t EVENTS = 100'000;
constexpr std::size_t EVENT_BATCH = 10;
constexpr std::uint64_t EVENT_CAPACITY = 1024;

// A small command: what a handle operation sends, without its payload.
struct SmallCommand {
  std::uint64_t kind = 0;
  std::uint64_t epoch = 0;
  std::uint64_t request = 0;
  std::uint64_t producer = 0;
};

// The plain queue: one mutex, a deque, a condition variable for the
// consumer and, when bounded, one for the producers.
class PlainQueue {
 public:
  explicit PlainQueue(std::optional<std::size_t> bound) : bound_(bound) {}

  void push(SmallCommand command) {
    std::unique_lock lock(mutex_);
    if (bound_) not_full_.wait(lock, [&] { return queue_.size() < *bound_; });
    queue_.push_back(command);
    lock.unlock();
    not_empty_.notify_one();
  }

  SmallCommand pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty(); });
    const SmallCommand command = queue_.front();
    queue_.pop_front();
    lock.unlock();
    if (bound_) not_full_.notify_one();
    return command;
  }

 private:
  const std::optional<std::size_t> bound_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<SmallCommand> queue_;
};

void BM_PlainQueue(benchmark::State& state) {
  const auto producers = static_cast<std::size_t>(state.range(0));
  const std::optional<std::size_t> bound = state.range(1) != 0 ? std::optional(BOUND) : std::nullopt;
  for (auto _ : state) {
    PlainQueue queue(bound);
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < producers; ++p) {
      threads.emplace_back([&queue, p, producers] {
        for (std::size_t i = 0; i < COMMANDS / producers; ++i) queue.push({1, i, i, p});
      });
    }
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < COMMANDS / producers * producers; ++i) sum += queue.pop().epoch;
    for (auto& thread : threads) thread.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COMMANDS));
}

void BM_Channel(benchmark::State& state) {
  const auto producers = static_cast<std::size_t>(state.range(0));
  const bool bounded = state.range(1) != 0;
  for (auto _ : state) {
    auto [sender, receiver] = make_channel<SmallCommand>(bounded ? std::optional(BOUND) : std::nullopt);
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < producers; ++p) {
      threads.emplace_back([sender = sender, p, producers, bounded]() mutable {
        const std::size_t count = COMMANDS / producers;
        if (!bounded) {
          for (std::size_t i = 0; i < count; ++i) (void)sender.try_send({1, i, i, p});
          return;
        }
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              for (std::size_t i = 0; i < count; ++i) {
                if (!sender.try_send({1, i, i, p})) (void)co_await sender.async_send({1, i, i, p}, asio::use_awaitable);
              }
            },
            asio::detached);
        io.run();
      });
    }
    { auto ours = std::move(sender); }

    asio::io_context io;
    std::uint64_t sum = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            RecvResult<SmallCommand> popped = receiver.try_pop();
            if (popped) {
              sum += popped->epoch;
            } else if (popped.error() == RecvError::Closed) {
              co_return;
            } else {
              co_await receiver.async_wait_ready(asio::use_awaitable);
            }
          }
        },
        asio::detached);
    io.run();
    for (auto& thread : threads) thread.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * COMMANDS));
}

NetEvent member_event(std::size_t i) {
  core::MemberView member;
  member.name = "worker-eu-west-" + std::to_string(i % 1000);
  member.meta = proto::ByteBuffer(24, static_cast<std::uint8_t>(i));
  member.address = proto::SocketAddress::v4({10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                                            7946);
  member.incarnation = static_cast<std::uint32_t>(i);
  return NetEvent{core::Notice::MemberJoined{member}};
}

std::vector<std::vector<NetEvent>> event_batches() {
  std::vector<std::vector<NetEvent>> batches(EVENTS / EVENT_BATCH);
  for (std::size_t i = 0; i < EVENTS; ++i) batches[i / EVENT_BATCH].push_back(member_event(i));
  return batches;
}

void BM_Hub(benchmark::State& state) {
  const auto subscribers = static_cast<std::size_t>(state.range(0));
  const auto batches = event_batches();
  EventHub hub(EVENT_CAPACITY);
  std::vector<std::shared_ptr<EventQueue>> queues;
  for (std::size_t s = 0; s < subscribers; ++s) queues.push_back(hub.subscribe());
  for (auto _ : state) {
    for (const auto& batch : batches) hub.publish(batch);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * EVENTS * subscribers));
}

// One plain queue per subscriber, the same bound and the same copies.
void BM_PlainHub(benchmark::State& state) {
  struct PlainSubscriber {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<NetEvent> queue;
    std::uint64_t lost = 0;
  };
  const auto subscribers = static_cast<std::size_t>(state.range(0));
  const auto batches = event_batches();
  std::vector<std::unique_ptr<PlainSubscriber>> queues;
  for (std::size_t s = 0; s < subscribers; ++s) queues.push_back(std::make_unique<PlainSubscriber>());
  for (auto _ : state) {
    for (const auto& batch : batches) {
      for (auto& subscriber : queues) {
        {
          const std::lock_guard lock(subscriber->mutex);
          for (const NetEvent& event : batch) {
            if (subscriber->queue.size() >= EVENT_CAPACITY) {
              subscriber->queue.pop_front();
              ++subscriber->lost;
            }
            subscriber->queue.push_back(event);
          }
        }
        subscriber->ready.notify_one();
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * EVENTS * subscribers));
}

void BM_LogDisabled(benchmark::State& state) {
  set_log_level(LOG_WARN);
  const std::string from = "10.0.0.7:7946";
  std::uint64_t n = 0;
  for (auto _ : state) {
    QUORVEL_LOG(Level::Debug, "quorvel_net::actor", "too many inbound connections; dropped one", {"from", from},
                {"count", n});
    ++n;
    benchmark::DoNotOptimize(n);
  }
}

std::atomic<std::uint8_t> bare_flag{0};

void BM_AtomicLoad(benchmark::State& state) {
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (bare_flag.load(std::memory_order_relaxed) > 3) ++n;
    ++n;
    benchmark::DoNotOptimize(n);
  }
}

BENCHMARK(BM_Channel)->ArgsProduct({{1, 4}, {0, 1}})->ArgNames({"producers", "bounded"})->UseRealTime();
BENCHMARK(BM_PlainQueue)->ArgsProduct({{1, 4}, {0, 1}})->ArgNames({"producers", "bounded"})->UseRealTime();
BENCHMARK(BM_Hub)->Arg(1)->Arg(16)->ArgName("subscribers");
BENCHMARK(BM_PlainHub)->Arg(1)->Arg(16)->ArgName("subscribers");
BENCHMARK(BM_LogDisabled);
BENCHMARK(BM_AtomicLoad);

// Keeps each run's time per iteration (the median with repetitions) so the
// ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      if (run.run_type == Run::RT_Iteration && run.repetitions > 1) continue;
      ns_[run.run_name.function_name + "/" + run.run_name.args] =
          run.real_accumulated_time / static_cast<double>(run.iterations) * 1e9;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::optional<double> ns(const std::string& name) const {
    const auto it = ns_.find(name);
    if (it == ns_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

void print_channel_ratio(const RatioReporter& reporter, const char* what, const std::string& args) {
  const auto ours = reporter.ns("BM_Channel/" + args);
  const auto plain = reporter.ns("BM_PlainQueue/" + args);
  if (!ours || !plain) return;
  std::printf("channel %-22s %7.1f ns/command   baseline %7.1f ns/command   speed ratio %.2f (goal >= 1)\n", what,
              *ours / COMMANDS, *plain / COMMANDS, *plain / *ours);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n");
  print_channel_ratio(reporter, "1 producer, unbounded", "producers:1/bounded:0");
  print_channel_ratio(reporter, "4 producers, unbounded", "producers:4/bounded:0");
  print_channel_ratio(reporter, "1 producer, bound 256", "producers:1/bounded:1");
  print_channel_ratio(reporter, "4 producers, bound 256", "producers:4/bounded:1");

  const auto hub1 = reporter.ns("BM_Hub/subscribers:1");
  const auto hub16 = reporter.ns("BM_Hub/subscribers:16");
  const auto plain1 = reporter.ns("BM_PlainHub/subscribers:1");
  const auto plain16 = reporter.ns("BM_PlainHub/subscribers:16");
  if (hub1 && hub16 && plain1 && plain16) {
    const double per1 = *hub1 / EVENTS;
    const double per16 = *hub16 / (EVENTS * 16.0);
    std::printf("hub per event per subscriber: %.1f ns at 1, %.1f ns at 16, ratio 16/1 %.2f (goal: flat, near 1)\n",
                per1, per16, per16 / per1);
    std::printf("hub against baseline: %.2f at 1, %.2f at 16 (baseline time / hub time)\n", *plain1 / *hub1,
                *plain16 / *hub16);
  }
  const auto log = reporter.ns("BM_LogDisabled/");
  const auto load = reporter.ns("BM_AtomicLoad/");
  if (log && load) {
    std::printf("disabled log call: %.2f ns (goal < 2 ns); bare atomic load %.2f ns; ratio %.2f\n", *log, *load,
                *log / *load);
  }
  benchmark::Shutdown();
  return 0;
}
