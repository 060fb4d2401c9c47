// A resolver that hangs, for tests of what a caller does while a lookup
// does not answer: the host "slow" blocks its pool thread until the test
// opens the gate, then answers `late_answer`; every other host answers at
// once with one address on its port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/seed_resolution.h"

namespace quorvel::net::testing {

class HangingLookup {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;  // lookups of "slow" begun
    bool open = false;
    bool returned = false;  // a lookup of "slow" has returned
  };

  explicit HangingLookup(SocketAddr late_answer, SocketAddr other_answer)
      : late_answer_(late_answer), other_answer_(other_answer) {}

  // The pool's copy holds the gate until its thread is done with it.
  LookupFn fn() const {
    return [gate = gate, late = late_answer_, other = other_answer_](const std::string& host,
                                                                      std::uint16_t port) -> LookupResult {
      if (host != "slow") {
        SocketAddr answer = other;
        answer.port = port;
        return std::vector{answer};
      }
      std::unique_lock lock(gate->mutex);
      ++gate->entered;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->open; });
      gate->returned = true;
      return std::vector{late};
    };
  }

  // True once a lookup of "slow" hangs at the gate.
  bool wait_entered(std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(gate->mutex);
    return gate->changed.wait_for(lock, limit, [&] { return gate->entered > 0; });
  }
  int entered() const {
    const std::lock_guard lock(gate->mutex);
    return gate->entered;
  }
  bool returned() const {
    const std::lock_guard lock(gate->mutex);
    return gate->returned;
  }
  void open() const {
    {
      const std::lock_guard lock(gate->mutex);
      gate->open = true;
    }
    gate->changed.notify_all();
  }

  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

 private:
  SocketAddr late_answer_;
  SocketAddr other_answer_;
};

}  // namespace quorvel::net::testing
