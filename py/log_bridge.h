// The library's log subscriber and the process-wide buffer that carries log
// records to Python.
//
// Every event that passes the facade's threshold arrives at `LogSubscriber`
// on the emitting thread: a runtime worker or a Python thread calling into
// the library. Until Python asks for the records, each becomes one line on
// standard error; once routed to Python, each becomes a `LogRecord` in the
// bounded `LogBuffer`, from which Python drains them and on which it waits.
//
// The buffer's mutex guards the queue and the dropped count only. It is
// held to push, to take or to look, never while a thread sleeps or while
// Python objects are built, so a log site on a runtime worker never waits
// for the interpreter. The routing flag is one byte read by every event
// without the mutex: an event racing a switch goes either way.
//
// Nothing here touches Python; the module functions translate.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/log.h"
#include "net/wakeup.h"

namespace quorvel::py {

inline constexpr std::size_t LOG_BUFFER_CAPACITY = 4096;

// The Python logging number of each event level, by rank.
inline constexpr std::array<std::uint8_t, 5> PYTHON_LOG_LEVELS{5, 10, 20, 30, 40};

struct LogRecord {
  std::string target;
  std::string message;
  std::uint8_t level = 0;  // a Python logging number

  bool operator==(const LogRecord&) const = default;
};

struct DrainedLogs {
  std::vector<LogRecord> records;  // oldest first
  std::uint64_t dropped = 0;
};

class LogBuffer {
 public:
  LogBuffer();
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;
  ~LogBuffer();

  // Appends, dropping the oldest record when full; wakes every waiter.
  void push(LogRecord record);
  // Takes every record and the dropped count, which starts again at 0.
  DrainedLogs drain();
  // True when a record is queued or the dropped count is not 0.
  bool has_records() const;

  // Sleeps with no lock held until has_records() or `deadline`; the answer
  // is has_records() at the end.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

  // Completes once has_records(); never before. Records stay where they are.
  asio::awaitable<void> wait_for_record() const;

  bool routed_to_python() const { return routed_.load(std::memory_order_relaxed); }
  void set_routed_to_python(bool routed) { routed_.store(routed, std::memory_order_relaxed); }

  // The process-wide buffer, made on first use and never destroyed: runtime
  // threads may log into it while the process exits.
  static LogBuffer& instance();

 private:
  void lock_for_fork();
  void unlock_after_fork(bool child);

  mutable std::mutex mutex_;
  std::deque<LogRecord> queue_;
  std::uint64_t dropped_ = 0;
  std::atomic<bool> routed_{false};
  // Raised after every push; the word `wait_until` sleeps on.
  mutable std::atomic<std::uint32_t> sequence_{0};
  // Signalled after every push for the awaitable wait. Replaced in a forked
  // child, whose copy may have been locked by a thread it does not have.
  std::atomic<net::Notifier*> notifier_;
};

// The level's threshold for a Python logging number: below 6 trace, then
// up to 10 debug, 20 info, 30 warn, 50 error, and off above 50.
net::LogLevel log_level_from_python(std::int64_t level);

// The subscriber installed by the module: a line on standard error, or a
// record in LogBuffer::instance() while routed to Python.
class LogSubscriber final : public net::LogSubscriber {
 public:
  void log_event(const net::LogEvent& event) override;
};

// Sends records to the buffer at `level` (a threshold) and above.
void route_to_python(net::LogLevel level);
// Sends records back to standard error at the QUORVEL_LOG level. The
// buffered records stay for drain.
void route_to_stderr();

}  // namespace quorvel::py
