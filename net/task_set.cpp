#include "net/task_set.h"

#include <asio/cancellation_signal.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace quorvel::net {

namespace detail {

// The tasks running on one event loop. Shared with the tasks themselves,
// whose ends may come after the loop and its services have gone.
struct TaskRegistry {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::weak_ptr<TaskState>> running;
  std::uint64_t last_id = 0;
  bool closing = false;  // every task spawned from now on is aborted
};

struct TaskState {
  TaskState(asio::any_io_executor executor, std::shared_ptr<TaskRegistry> registry)
      : strand(asio::make_strand(std::move(executor))), registry(std::move(registry)) {}

  // Under the mutex: let go when the task ends or its loop goes, since a
  // strand must not outlive its loop.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  asio::cancellation_signal signal;  // fired on the strand only
  const std::shared_ptr<TaskRegistry> registry;
  std::uint64_t registry_id = 0;  // under the registry's mutex; 0 until entered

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

namespace {

// Marks the loop closing and hands out the tasks running on it; `forget`
// empties the registry as well.
std::vector<std::shared_ptr<TaskState>> close_registry(TaskRegistry& registry, bool forget) {
  std::vector<std::shared_ptr<TaskState>> running;
  const std::lock_guard lock(registry.mutex);
  registry.closing = true;
  for (const auto& [id, weak] : registry.running) {
    if (auto state = weak.lock()) running.push_back(std::move(state));
  }
  if (forget) registry.running.clear();
  return running;
}

// The strand is released outside the task's mutex.
void let_go_of_strand(TaskState& state) {
  std::optional<asio::strand<asio::any_io_executor>> strand;
  const std::lock_guard lock(state.mutex);
  strand.swap(state.strand);
}

// For a task that its loop's end cut short. Joiners hold work on their
// executors and may be bound to strands of the loop, so they go now, while
// the loop's services are still there, untold: the task never ends. They
// are destroyed outside the mutex, since a handler's frame may hold
// handles of this very task.
void leave_at_loop_end(TaskState& state) {
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::vector<TaskState::Joiner> joiners;
  const std::lock_guard lock(state.mutex);
  strand.swap(state.strand);
  joiners.swap(state.joiners);
}

// Finds the registry of a loop. When the loop goes, the strands and joiners
// of tasks still running are let go while the loop's services are still
// there; the tasks' frames go with the loop's queues.
class TaskRegistryService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit TaskRegistryService(asio::execution_context& context) : service(context) {}

  const std::shared_ptr<TaskRegistry> registry = std::make_shared<TaskRegistry>();

 private:
  void shutdown() override {
    for (const std::shared_ptr<TaskState>& state : close_registry(*registry, true)) leave_at_loop_end(*state);
  }
};

std::shared_ptr<TaskRegistry> registry_of(const asio::any_io_executor& executor) {
  return asio::use_service<TaskRegistryService>(asio::query(executor, asio::execution::context)).registry;
}

// Enters a task that has been launched (an abort before that could meet
// its start half set up), unless it has ended already; true when its loop
// is closing.
bool enrol(const std::shared_ptr<TaskState>& state) {
  TaskRegistry& registry = *state->registry;
  const std::lock_guard lock(registry.mutex);
  {
    const std::lock_guard ended(state->mutex);
    if (state->outcome) return false;
  }
  state->registry_id = ++registry.last_id;
  registry.running.emplace(state->registry_id, state);
  return registry.closing;
}

void withdraw(const TaskState& state) {
  const std::lock_guard lock(state.registry->mutex);
  state.registry->running.erase(state.registry_id);
}

// Posts under the task's mutex: the loop's end lets go of the strand under
// the same mutex, so the strand is never touched once the loop has gone.
void abort_task(const std::shared_ptr<TaskState>& state) {
  const std::lock_guard lock(state->mutex);
  if (state->outcome || !state->strand) return;
  asio::post(*state->strand, [state] {
    {
      const std::lock_guard lock(state->mutex);
      if (state->outcome) return;
      state->abort_requested = true;
    }
    state->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace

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
  if (state_) detail::abort_task(state_);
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
  std::shared_ptr<detail::TaskRegistry> registry = detail::registry_of(executor);
  auto state = std::make_shared<detail::TaskState>(std::move(executor), std::move(registry));
  // A copy: the task's end lets go of the state's strand, perhaps before
  // co_spawn has returned.
  const asio::strand<asio::any_io_executor> strand = *state->strand;
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(
                     state->signal.slot(), [state, on_end = std::move(on_end)](std::exception_ptr error) mutable {
                       TaskOutcome outcome;
                       {
                         const std::lock_guard lock(state->mutex);
                         outcome = classify(error, state->abort_requested);
                         state->outcome = outcome;
                       }
                       detail::let_go_of_strand(*state);
                       detail::withdraw(*state);
                       if (on_end) on_end(outcome);
                       std::vector<detail::TaskState::Joiner> joiners;
                       {
                         const std::lock_guard lock(state->mutex);
                         joiners = std::move(state->joiners);
                       }
                       for (auto& joiner : joiners) joiner.done(std::error_code{}, outcome);
                     }));
  if (detail::enrol(state)) detail::abort_task(state);
  return TaskHandle(std::move(state));
}

void abort_all_tasks(asio::execution_context& context) {
  detail::TaskRegistry& registry = *asio::use_service<detail::TaskRegistryService>(context).registry;
  for (const std::shared_ptr<detail::TaskState>& state : detail::close_registry(registry, false)) {
    detail::abort_task(state);
  }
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
