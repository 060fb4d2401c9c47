// Resolution of a seed list into socket addresses.
//
// Every host seed is looked up at once, each on a thread of the lookup pool,
// and all of them are raced against one deadline on the caller's executor:
// the caller gets its answer when the last lookup is in, the deadline has
// passed or the caller cancels, whichever comes first, and a lookup still
// running then is left to finish on its own and is counted as failed
// ("lookup timed out" at the deadline, silently on a cancel). Literal
// addresses need no lookup. The answer lists every address once, in seed
// order, the first occurrence winning.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_type.hpp>

#include "core/duration.h"
#include "net/completion.h"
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

namespace detail {
class Resolution;
}

// One resolution, made first and started after, so that its caller can
// install the canceller before anything runs.
class PendingResolution {
 public:
  PendingResolution(asio::any_io_executor executor, std::vector<Seed> seeds, bool rejoin);

  // Ends the resolution from any thread, at any time: it completes at once
  // with the addresses answered so far, every lookup still out counted as
  // failed without a log event; lookups not yet begun are never made, and
  // answers that come later are dropped.
  struct Canceller {
    std::weak_ptr<detail::Resolution> resolution;
    void operator()(asio::cancellation_type = asio::cancellation_type::terminal) const;
  };
  Canceller canceller() const { return Canceller{resolution_}; }

  // Calls `done` once, on a strand of the executor. `lookup` runs on pool
  // threads and may outlive the call.
  void start(core::Duration limit, LookupFn lookup, std::move_only_function<void(SeedResolution)> done) &&;

 private:
  std::shared_ptr<detail::Resolution> resolution_;
};

// resolve_seeds(executor, seeds, limit, rejoin, token) with any completion
// token: a callback, asio::use_awaitable, asio::use_future. `rejoin` lowers
// the log event of a failed seed to DEBUG. The variant with a LookupFn
// replaces the system's resolver. A cancelled resolution ends at once, as
// PendingResolution::Canceller says, so a race against a timer is never
// held up by a lookup that hangs.
template <typename CompletionToken>
auto resolve_seeds(asio::any_io_executor executor, std::vector<Seed> seeds, core::Duration limit, bool rejoin,
                   LookupFn lookup, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(SeedResolution)>(
      [executor](auto handler, std::vector<Seed> seeds, core::Duration limit, bool rejoin, LookupFn lookup) {
        PendingResolution resolution(executor, std::move(seeds), rejoin);
        detail::install_canceller(handler, resolution.canceller());
        // A handler without an executor of its own runs on the resolution's.
        auto bound = asio::bind_executor(asio::get_associated_executor(handler, executor), std::move(handler));
        std::move(resolution)
            .start(limit, std::move(lookup),
                   [done = detail::Completion<SeedResolution>(std::move(bound))](SeedResolution result) mutable {
                     done(std::move(result));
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
