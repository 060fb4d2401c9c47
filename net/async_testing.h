// Helpers for tests of the waiting primitives: a completion handler that
// records its result, bound to a test's event loop and, when asked, to a
// cancellation signal the test fires.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <optional>

namespace quorvel::net::testing {

template <class Result>
class Outcome {
 public:
  // Runs on `io`; the result lands in value().
  auto handler(asio::io_context& io) {
    return asio::bind_executor(io, [result = result_](Result r) { *result = std::move(r); });
  }
  auto cancellable_handler(asio::io_context& io, asio::cancellation_signal& signal) {
    return asio::bind_cancellation_slot(signal.slot(), handler(io));
  }
  bool ready() const { return result_->has_value(); }
  Result& value() { return **result_; }
  void reset() { result_->reset(); }

 private:
  std::shared_ptr<std::optional<Result>> result_ = std::make_shared<std::optional<Result>>();
};

}  // namespace quorvel::net::testing
