#include "py/log_bridge.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include <climits>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

namespace quorvel::py {

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Sleeps while `word` holds `seen`, for at most `remaining` rounded up to
// whole milliseconds. Spurious returns are fine: the caller looks again.
void sleep_on(std::atomic<std::uint32_t>& word, std::uint32_t seen, Clock::duration remaining) {
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  timespec limit{};
  limit.tv_sec = static_cast<time_t>(millis / 1000);
  limit.tv_nsec = static_cast<long>((millis % 1000) * 1'000'000);
  (void)::syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, seen, &limit, nullptr, 0);
}

void wake_all_on(std::atomic<std::uint32_t>& word) {
  (void)::syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

LogBuffer::LogBuffer() : notifier_(new net::Notifier()) {}

LogBuffer::~LogBuffer() { delete notifier_.load(std::memory_order_acquire); }

void LogBuffer::push(LogRecord record) {
  {
    const std::lock_guard lock(mutex_);
    if (queue_.size() >= LOG_BUFFER_CAPACITY) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(record));
  }
  sequence_.fetch_add(1, std::memory_order_release);
  wake_all_on(sequence_);
  notifier_.load(std::memory_order_acquire)->notify_all();
}

DrainedLogs LogBuffer::drain() {
  DrainedLogs drained;
  std::deque<LogRecord> taken;
  {
    const std::lock_guard lock(mutex_);
    taken.swap(queue_);
    drained.dropped = std::exchange(dropped_, 0);
  }
  drained.records.reserve(taken.size());
  for (LogRecord& record : taken) drained.records.push_back(std::move(record));
  return drained;
}

bool LogBuffer::has_records() const {
  const std::lock_guard lock(mutex_);
  return !queue_.empty() || dropped_ != 0;
}

bool LogBuffer::wait_until(Clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  while (queue_.empty() && dropped_ == 0) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    // Read under the mutex: a push after this look raises the word after
    // it has appended, so the sleep below cannot miss it.
    const std::uint32_t seen = sequence_.load(std::memory_order_acquire);
    lock.unlock();
    sleep_on(sequence_, seen, deadline - now);
    lock.lock();
  }
  return !queue_.empty() || dropped_ != 0;
}

asio::awaitable<void> LogBuffer::wait_for_record() const {
  while (true) {
    net::Notifier& notifier = *notifier_.load(std::memory_order_acquire);
    // The generation is read before the look, so a push in between makes
    // the wait below return at once.
    const std::uint64_t generation = notifier.generation();
    if (has_records()) co_return;
    const net::WaitOutcome outcome = co_await notifier.async_wait(generation, asio::use_awaitable);
    if (outcome == net::WaitOutcome::Cancelled) {
      throw std::system_error(asio::error::operation_aborted);
    }
  }
}

void LogBuffer::lock_for_fork() { mutex_.lock(); }

void LogBuffer::unlock_after_fork(bool child) {
  mutex_.unlock();
  // The parent's notifier may have been held by one of its runtime threads
  // at the fork, and its waiters are the parent's; the child starts afresh.
  // The old one is left as it is, since it cannot be safely destroyed.
  if (child) notifier_.store(new net::Notifier(), std::memory_order_release);
}

LogBuffer& LogBuffer::instance() {
  static LogBuffer* const buffer = [] {
    auto* made = new LogBuffer();
    // A fork waits for the mutex rather than copy it held by a thread the
    // child will not have: the child then finds the queue whole and the
    // mutex free. It is only ever held for a push, a drain or a look.
    (void)::pthread_atfork([] { instance().lock_for_fork(); }, [] { instance().unlock_after_fork(false); },
                           [] { instance().unlock_after_fork(true); });
    return made;
  }();
  return *buffer;
}

net::LogLevel log_level_from_python(std::int64_t level) {
  if (level < 6) return net::LOG_TRACE;
  if (level <= 10) return net::LOG_DEBUG;
  if (level <= 20) return net::LOG_INFO;
  if (level <= 30) return net::LOG_WARN;
  if (level <= 50) return net::LOG_ERROR;
  return net::LOG_OFF;
}

void LogSubscriber::log_event(const net::LogEvent& event) {
  LogBuffer& buffer = LogBuffer::instance();
  if (buffer.routed_to_python()) {
    buffer.push(LogRecord{
        .target = std::string(event.target),
        .message = net::format_record_text(event.message, event.fields),
        .level = PYTHON_LOG_LEVELS[static_cast<std::size_t>(event.level)],
    });
    return;
  }
  const std::string line = net::format_log_line(event);
  // One call per line: the stream's lock keeps lines from different threads
  // whole. A failed write has nowhere to be reported.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

void route_to_python(net::LogLevel level) {
  LogBuffer::instance().set_routed_to_python(true);
  net::set_log_level(level);
}

void route_to_stderr() {
  LogBuffer::instance().set_routed_to_python(false);
  net::set_log_level(net::level_from_env());
}

}  // namespace quorvel::py
