// Resolution of a seed list into socket addresses.
//
// Every host seed is looked up at once, each on a thread of the lookup pool,
// and all of them are raced against one deadline on the caller's executor:
// the caller gets its answer when the last lookup is in or the deadline has
// passed, whichever comes first, and a lookup still running then is left to
// finish on its own and is counted as failed ("lookup timed out"). Literal
// addresses need no lookup. The answer lists every address once, in seed
// order, the first occurrence winning.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>

#include "core/duration.h"
#include "net/deadline.h"
#include "net/seed.h"
#include "net/socket_addr.h"

namespace quorvel::net {

inline constexpr const char* SEED_LOG_TARGET = "quorvel_net::seed";

struct SeedResolution {
  std::vector<SocketAddr> addrs;  // each at most once, in seed order
  std::uint64_t failed = 0;       // host seeds whose lookup failed

  bool operator==(const SeedResolution&) const = default;
};

// Every address of a host, in the resolver's order, with the seed's port;
// or the resolver's error text. A host that is an IP literal is its own
// answer, without a query.
using LookupResult = std::expected<std::vector<SocketAddr>, std::string>;
using LookupFn = std::function<LookupResult(const std::string& host, std::uint16_t port)>;

// The operating system's resolver. Blocks.
LookupResult system_lookup(const std::string& host, std::uint16_t port);

// Starts a resolution and calls `done` once, on a strand of `executor`.
// `lookup` runs on pool threads and may outlive the call.
void start_seed_resolution(asio::any_io_executor executor, std::vector<Seed> seeds, core::Duration limit,
                           bool rejoin, LookupFn lookup, std::move_only_function<void(SeedResolution)> done);

// resolve_seeds(executor, seeds, limit, rejoin, token) with any completion
// token: a callback, asio::use_awaitable, asio::use_future. `rejoin` lowers
// the log event of a failed seed to DEBUG. The variant with a LookupFn
// replaces the system's resolver.
template <typename CompletionToken>
auto resolve_seeds(asio::any_io_executor executor, std::vector<Seed> seeds, core::Duration limit, bool rejoin,
                   LookupFn lookup, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(SeedResolution)>(
      [executor](auto handler, std::vector<Seed> seeds, core::Duration limit, bool rejoin, LookupFn lookup) {
        // The handler's own executor is kept busy until it has run.
        auto work = asio::prefer(asio::get_associated_executor(handler, executor),
                                 asio::execution::outstanding_work.tracked);
        start_seed_resolution(
            executor, std::move(seeds), limit, rejoin, std::move(lookup),
            [handler = std::move(handler), work = std::move(work)](SeedResolution resolution) mutable {
              asio::dispatch(work, [handler = std::move(handler), resolution = std::move(resolution)]() mutable {
                std::move(handler)(std::move(resolution));
              });
            });
      },
      token, std::move(seeds), limit, rejoin, std::move(lookup));
}

template <typename CompletionToken>
auto resolve_seeds(asio::any_io_executor executor, std::vector<Seed> seeds, core::Duration limit, bool rejoin,
                   CompletionToken&& token) {
  return resolve_seeds(std::move(executor), std::move(seeds), limit, rejoin, LookupFn(system_lookup),
                       std::forward<CompletionToken>(token));
}

}  // namespace quorvel::net
