// Tasks of the runtime that can be aborted, and the set that keeps the
// stream tasks of one node.
//
// Each task runs on a new strand made on the executor it is given. On the
// event loop's own executor that lets tasks run side by side on the loop's
// worker threads; on a strand it does not, since a strand made on a strand
// runs its handlers through it, one at a time with everything else there.
// A node therefore spawns its tasks on the loop's executor, whoever starts
// it (node_start.h). Aborting is posted to the task's strand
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
//
// The owner of an event loop ends every task on it before the loop goes
// (`abort_all_tasks`): a task parked in one of our own primitives is
// reachable only from that primitive, so a loop that simply stopped would
// leave it, and all it holds, for good. A task lets go of its strand when
// it ends, and the loop's end takes it, and the joins waiting on the task,
// from any task still running then, so a handle released after the loop
// has gone touches nothing of it. An abort never touches a strand the
// loop's end has taken.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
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
// every handle neither aborts nor waits for the task. An empty handle
// (made by the default constructor) stands for no task: there is nothing
// to abort, no outcome, and nothing to wait for.
class TaskHandle {
 public:
  TaskHandle() = default;

  // From any thread; nothing when the task has ended or the handle is empty.
  void abort() const;
  // Empty while the task runs, and for an empty handle.
  std::optional<TaskOutcome> outcome() const;

  // Completion signature: void(std::error_code, TaskOutcome), once the
  // task has ended. A cancelled wait completes at once with
  // `operation_aborted` and an empty outcome; the task runs on, and a later
  // join still sees how it ended. On an empty handle the wait completes at
  // once with `invalid_argument` and an empty outcome. A wait still parked
  // when the task's loop goes is destroyed there, never completed, as the
  // loop destroys every other handler it holds.
  template <class Token>
  auto async_join(Token&& token) const {
    return asio::async_initiate<Token, void(std::error_code, TaskOutcome)>(
        [state = state_](auto handler) {
          if (!state) {
            Joiner(std::move(handler))(asio::error::invalid_argument, TaskOutcome{});
            return;
          }
          const std::uint64_t ticket = next_join_ticket(*state);
          detail::install_canceller(handler, [weak = std::weak_ptr<detail::TaskState>(state),
                                              ticket](asio::cancellation_type) { cancel_joiner(weak, ticket); });
          add_joiner(state, ticket, Joiner(std::move(handler)));
        },
        token);
  }

 private:
  using Joiner = detail::Completion<std::error_code, TaskOutcome>;

  friend TaskHandle spawn_task(asio::any_io_executor, asio::awaitable<void>,
                               std::move_only_function<void(const TaskOutcome&)>);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  static std::uint64_t next_join_ticket(detail::TaskState& state);
  static void add_joiner(const std::shared_ptr<detail::TaskState>& state, std::uint64_t ticket, Joiner done);
  static void cancel_joiner(const std::weak_ptr<detail::TaskState>& state, std::uint64_t ticket);

  std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` on a new strand of `executor` (see above for what that
// means when `executor` is itself a strand). `on_end` runs on that strand
// once the task has ended, before joiners are told.
TaskHandle spawn_task(asio::any_io_executor executor, asio::awaitable<void> body,
                      std::move_only_function<void(const TaskOutcome&)> on_end = {});

// Aborts every task running on `context`, and from now on every task
// spawned there as soon as it starts. From any thread; for the owner of an
// event loop that is about to go (io_runtime.h).
void abort_all_tasks(asio::execution_context& context);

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
