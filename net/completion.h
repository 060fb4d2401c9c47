// The one piece every waiting primitive of the runtime shares: a stored
// completion handler that may be completed from any thread.
//
// A primitive (wake-up, channel, reply slot) parks the handler of an
// operation that cannot finish yet and completes it later from whichever
// thread makes progress: a producer, a sender, the actor. Completing means
// posting the handler to its own associated executor, never calling it
// inline, so a handler always runs where its owner expects it (a
// coroutine's strand) and never under the primitive's mutex. While parked,
// the handler keeps outstanding work on that executor, so the event loop
// does not run dry under a waiting coroutine.
//
// The rule for every hand-written operation of the runtime: it reacts to
// cancellation from its first step. Cancellation is built on races of
// operations (`a || b` ends the loser by emitting on its slot), and an
// emit reaches only the canceller that is in the slot at that moment; one
// that comes before the canceller is installed is lost, and the race then
// lasts as long as its slowest loser. So the initiation installs the
// canceller itself, before the operation can park or hand work to another
// thread or to a posted step, and a cancelled operation completes promptly
// without taking anything (no value consumed, no lock or permit kept).
//
// The canceller is installed in the handler's slot before the operation is
// published to other threads, because a slot may only be touched from its
// owner's context. The posted completion clears the slot before calling
// the handler for the same reason. A completion and a cancellation may
// race; whichever takes the parked entry out of the primitive (under its
// mutex) completes it, the other finds nothing.
//
// A cancel only takes back what is still parked. An operation that
// completes at its first step (a permit that was there, a free mutex, a
// reply already in) has taken it, and if it then loses a race its
// completion still carries it: the permit, the lock or the reply is the
// caller's. So the caller of a race whose losers may take something reads
// the results of both sides, not only the winner's (a parallel group with
// `wait_for_one` hands over both), and keeps or gives back what the loser
// took: `leave_op` takes a reply that came with its deadline, and
// `read_locked` an event that came with its deadline.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <functional>
#include <tuple>
#include <utility>

namespace quorvel::net::detail {

template <class... Results>
class Completion {
 public:
  Completion() = default;

  template <class Handler>
  explicit Completion(Handler handler) {
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    complete_ = [handler = std::move(handler), work = std::move(work)](Results... results) mutable {
      asio::post(work, [handler = std::move(handler), results = std::tuple<Results...>(std::move(results)...)]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::apply([&handler](Results&... values) { std::move(handler)(std::move(values)...); }, results);
      });
    };
  }

  explicit operator bool() const { return static_cast<bool>(complete_); }

  // At most once; the handler runs later on its own executor.
  void operator()(Results... results) {
    auto complete = std::move(complete_);
    complete_ = nullptr;
    complete(std::move(results)...);
  }

 private:
  std::move_only_function<void(Results...)> complete_;
};

// Installs `canceller` (called with the cancellation type) when the handler
// has a connected slot; the caller does this before publishing the parked
// operation.
template <class Handler, class Canceller>
void install_canceller(Handler& handler, Canceller canceller) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.template emplace<Canceller>(std::move(canceller));
  }
}

}  // namespace quorvel::net::detail
