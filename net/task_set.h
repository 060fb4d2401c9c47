// Tasks of the runtime that can be aborted, and the set that keeps the
// stream tasks of one node.
//
// Each task runs on a strand of its own. Aborting is posted to that strand
// and fires the task's cancellation signal there, because a cancellation
// signal may only be fired where the task runs: an abort from any thread
// (the handle being dropped on a Python thread) is therefore safe. The task
// stops at its next wait; the operation it was waiting on completes as
// cancelled, and the coroutine then throws out at its next co_await.
//
// How a task ended, told apart from its completion alone:
// `Finished` (its body returned), `Aborted` (it was asked to stop and ended
// by the cancellation) or `Panicked` (it ended by any other exception: a
// broken invariant; the text of the exception is kept for the log).
//
// `TaskSet` forgets a task the moment it ends, before its end is reported,
// so a node that runs streams for months holds entries only for the
// streams in flight.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/completion.h"

namespace quorvel::net {

enum class TaskEnd : std::uint8_t { Finished, Aborted, Panicked };

struct TaskOutcome {
  TaskEnd end = TaskEnd::Finished;
  std::string panic;  // the exception's text when Panicked

  bool operator==(const TaskOutcome&) const = default;
};

namespace detail {
struct TaskState;
}

// Abort and join of one task; copies refer to the same task. Dropping
// every handle neither aborts nor waits for the task.
class TaskHandle {
 public:
  TaskHandle() = default;

  // From any thread; nothing when the task has ended.
  void abort() const;
  std::optional<TaskOutcome> outcome() const;

  // Completion signature: void(TaskOutcome), once the task has ended.
  template <class Token>
  auto async_join(Token&& token) const {
    return asio::async_initiate<Token, void(TaskOutcome)>(
        [state = state_](auto handler) { add_joiner(state, detail::Completion<TaskOutcome>(std::move(handler))); },
        token);
  }

 private:
  friend TaskHandle spawn_task(asio::any_io_executor, asio::awaitable<void>,
                               std::move_only_function<void(const TaskOutcome&)>);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  static void add_joiner(const std::shared_ptr<detail::TaskState>& state, detail::Completion<TaskOutcome> done);

  std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` on a new strand of `executor`. `on_end` runs on that strand
// once the task has ended, before joiners are told.
TaskHandle spawn_task(asio::any_io_executor executor, asio::awaitable<void> body,
                      std::move_only_function<void(const TaskOutcome&)> on_end = {});

class TaskSet {
 public:
  using TaskId = std::uint64_t;

  explicit TaskSet(asio::any_io_executor executor);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Aborts every task still running.
  ~TaskSet();

  // `on_end` gets the task's id and how it ended, after the set has
  // forgotten it.
  TaskId spawn(asio::awaitable<void> body,
               std::move_only_function<void(TaskId, const TaskOutcome&)> on_end = {});
  // False when no such task is running.
  bool abort(TaskId id);
  void abort_all();
  std::size_t size() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::unordered_map<TaskId, TaskHandle> tasks;
    TaskId last_id = 0;
  };
  asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quorvel::net
