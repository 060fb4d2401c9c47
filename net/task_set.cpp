#include "net/task_set.h"

#include <asio/cancellation_signal.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace quorvel::net {

namespace detail {

struct TaskState {
  explicit TaskState(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // fired on the strand only

  std::mutex mutex;
  bool abort_requested = false;
  std::optional<TaskOutcome> outcome;
  struct Joiner {
    std::uint64_t ticket = 0;
    Completion<std::error_code, TaskOutcome> done;
  };
  std::vector<Joiner> joiners;
  std::uint64_t last_ticket = 0;
};

}  // namespace detail

namespace {

TaskOutcome classify(std::exception_ptr error, bool abort_requested) {
  if (!error) return {TaskEnd::Finished, {}};
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (abort_requested && e.code() == asio::error::operation_aborted) return {TaskEnd::Aborted, {}};
    return {TaskEnd::Panicked, e.what()};
  } catch (const std::exception& e) {
    return {TaskEnd::Panicked, e.what()};
  } catch (...) {
    return {TaskEnd::Panicked, "unknown exception"};
  }
}

}  // namespace

void TaskHandle::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] {
    {
      const std::lock_guard lock(state->mutex);
      if (state->outcome) return;
      state->abort_requested = true;
    }
    state->signal.emit(asio::cancellation_type::terminal);
  });
}

std::optional<TaskOutcome> TaskHandle::outcome() const {
  if (!state_) return std::nullopt;
  const std::lock_guard lock(state_->mutex);
  return state_->outcome;
}

std::uint64_t TaskHandle::next_join_ticket(detail::TaskState& state) {
  const std::lock_guard lock(state.mutex);
  return ++state.last_ticket;
}

void TaskHandle::add_joiner(const std::shared_ptr<detail::TaskState>& state, std::uint64_t ticket, Joiner done) {
  std::unique_lock lock(state->mutex);
  if (state->outcome) {
    TaskOutcome outcome = *state->outcome;
    lock.unlock();
    done(std::error_code{}, std::move(outcome));
    return;
  }
  state->joiners.push_back({ticket, std::move(done)});
}

void TaskHandle::cancel_joiner(const std::weak_ptr<detail::TaskState>& weak, std::uint64_t ticket) {
  const std::shared_ptr<detail::TaskState> state = weak.lock();
  if (!state) return;
  Joiner done;
  {
    const std::lock_guard lock(state->mutex);
    const auto it = std::find_if(state->joiners.begin(), state->joiners.end(),
                                 [ticket](const detail::TaskState::Joiner& joiner) { return joiner.ticket == ticket; });
    if (it == state->joiners.end()) return;  // told of the end already
    done = std::move(it->done);
    state->joiners.erase(it);
  }
  done(asio::error::operation_aborted, TaskOutcome{});
}

TaskHandle spawn_task(asio::any_io_executor executor, asio::awaitable<void> body,
                      std::move_only_function<void(const TaskOutcome&)> on_end) {
  auto state = std::make_shared<detail::TaskState>(std::move(executor));
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(
                     state->signal.slot(), [state, on_end = std::move(on_end)](std::exception_ptr error) mutable {
                       TaskOutcome outcome;
                       {
                         const std::lock_guard lock(state->mutex);
                         outcome = classify(error, state->abort_requested);
                         state->outcome = outcome;
                       }
                       if (on_end) on_end(outcome);
                       std::vector<detail::TaskState::Joiner> joiners;
                       {
                         const std::lock_guard lock(state->mutex);
                         joiners = std::move(state->joiners);
                       }
                       for (auto& joiner : joiners) joiner.done(std::error_code{}, outcome);
                     }));
  return TaskHandle(std::move(state));
}

TaskSet::TaskSet(asio::any_io_executor executor)
    : executor_(std::move(executor)), shared_(std::make_shared<Shared>()) {}

TaskSet::~TaskSet() { abort_all(); }

TaskSet::TaskId TaskSet::spawn(asio::awaitable<void> body,
                               std::move_only_function<void(TaskId, const TaskOutcome&)> on_end) {
  // The entry goes in under the lock before the task can end, so the end
  // always finds it to remove.
  const std::lock_guard lock(shared_->mutex);
  const TaskId id = ++shared_->last_id;
  std::weak_ptr<Shared> weak = shared_;
  TaskHandle handle = spawn_task(executor_, std::move(body),
                                 [weak, id, on_end = std::move(on_end)](const TaskOutcome& outcome) mutable {
                                   if (const auto shared = weak.lock()) {
                                     TaskHandle forgotten;
                                     {
                                       const std::lock_guard lock(shared->mutex);
                                       auto it = shared->tasks.find(id);
                                       if (it != shared->tasks.end()) {
                                         forgotten = std::move(it->second);
                                         shared->tasks.erase(it);
                                       }
                                     }
                                   }
                                   if (on_end) on_end(id, outcome);
                                 });
  shared_->tasks.emplace(id, std::move(handle));
  return id;
}

bool TaskSet::abort(TaskId id) {
  TaskHandle handle;
  {
    const std::lock_guard lock(shared_->mutex);
    auto it = shared_->tasks.find(id);
    if (it == shared_->tasks.end()) return false;
    handle = it->second;
  }
  handle.abort();
  return true;
}

void TaskSet::abort_all() {
  std::vector<TaskHandle> running;
  {
    const std::lock_guard lock(shared_->mutex);
    running.reserve(shared_->tasks.size());
    for (const auto& [id, handle] : shared_->tasks) running.push_back(handle);
  }
  for (const TaskHandle& handle : running) handle.abort();
}

std::size_t TaskSet::size() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->tasks.size();
}

}  // namespace quorvel::net
