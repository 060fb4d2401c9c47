// A log subscriber for tests: keeps every record while installed, with the
// threshold lowered to DEBUG, and puts the previous subscriber and level
// back when it goes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "net/log.h"

namespace quorvel::net::testing {

// One captured record, owned. Fields are keyed by name, so when an event repeats a field, only its
// first value is kept.
struct LogRecord {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;  // every value as text
};

class LogCapture : public LogSubscriber {
 public:
  LogCapture() : saved_level_(log_level()) {
    // The no-op deleter makes the facade's reference non-owning: the capture lives where the test
    // declares it, and the facade never deletes it.
    saved_ = set_log_subscriber(std::shared_ptr<LogSubscriber>(this, [](LogSubscriber*) {}));
    set_log_level(LOG_DEBUG);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Restores the subscriber saved at construction, null included, and then the threshold.
  ~LogCapture() override {
    set_log_subscriber(std::move(saved_));
    set_log_level(saved_level_);
  }

  void log_event(const LogEvent& event) override {
    LogRecord record{event.level, std::string(event.target), std::string(event.message), {}};
    for (const LogField& field : event.fields) {
      // Fields are rendered before the lock is taken, so the lock covers only the append. Numbers
      // go through std::to_string, which writes doubles with six decimals, unlike the log line.
      record.fields.emplace(field.name, std::visit(
                                            [](const auto& value) -> std::string {
                                              using V = std::decay_t<decltype(value)>;
                                              if constexpr (std::is_same_v<V, std::string_view>) {
                                                return std::string(value);
                                              } else if constexpr (std::is_same_v<V, bool>) {
                                                return value ? "true" : "false";
                                              } else {
                                                return std::to_string(value);
                                              }
                                            },
                                            field.value.get()));
    }
    // log_event may run on any emitting thread, while records and with_message read from the test
    // thread.
    const std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }

  // Returns a copy, so callers read without holding the lock.
  std::vector<LogRecord> records() const {
    const std::lock_guard lock(mutex_);
    return records_;
  }
  // The records with this message.
  std::vector<LogRecord> with_message(std::string_view message) const {
    std::vector<LogRecord> found;
    // Iterates over the copy that records() returned, which lives through the loop, so moving its
    // records out leaves the stored ones intact.
    for (LogRecord& record : records()) {
      if (record.message == message) found.push_back(std::move(record));
    }
    return found;
  }

 private:
  LogLevel saved_level_;
  std::shared_ptr<LogSubscriber> saved_;
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace quorvel::net::testing
