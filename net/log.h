// The structured logging facade: every log event of the runtime and the
// binding has a level, a target naming the emitting module, a message and
// named fields, and goes to one process-wide subscriber.
//
// The threshold is one process-wide byte. A log site written with
// QUORVEL_LOG tests it with a single relaxed atomic load before anything
// else, so a record below the threshold evaluates none of its fields and
// builds nothing; that is what lets the actor's hot paths keep TRACE and
// DEBUG sites. Field values are borrowed for the duration of one call: a
// subscriber that keeps a record copies what it needs.
//
// The subscriber is replaceable at any time (the binding swaps in its own
// buffer); until one is installed, records go to standard error as one line
// each. A subscriber is kept alive by the facade while it handles a record,
// so replacing it never pulls it from under a running call.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::net {

// The level of one event, ranked from the most verbose.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The process-wide threshold: 0 off, 1 error, 2 warn, 3 info, 4 debug,
// 5 trace. An event passes when the threshold is at least 5 - its rank.
using LogLevel = std::uint8_t;
inline constexpr LogLevel LOG_OFF = 0;
inline constexpr LogLevel LOG_ERROR = 1;
inline constexpr LogLevel LOG_WARN = 2;
inline constexpr LogLevel LOG_INFO = 3;
inline constexpr LogLevel LOG_DEBUG = 4;
inline constexpr LogLevel LOG_TRACE = 5;
inline constexpr LogLevel LOG_LEVEL_DEFAULT = LOG_WARN;

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// A field value: text, a signed or unsigned integer, a floating-point
// number or a boolean. Addresses, key ids and errors are passed as their
// text: `to_string` of a SocketAddr (ip:port, IPv6 in brackets),
// `proto::key_id_text` (8 lower-case hex digits), an error's display text.
class LogValue {
 public:
  using Variant = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  LogValue(std::string_view text) : value_(text) {}
  LogValue(const char* text) : value_(std::string_view(text)) {}
  LogValue(const std::string& text) : value_(std::string_view(text)) {}
  LogValue(bool flag) : value_(flag) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  LogValue(T number) : value_(static_cast<std::int64_t>(number)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  LogValue(T number) : value_(static_cast<std::uint64_t>(number)) {}
  template <std::floating_point T>
  LogValue(T number) : value_(static_cast<double>(number)) {}

  const Variant& get() const { return value_; }

 private:
  Variant value_;
};

struct LogField {
  std::string_view name;
  LogValue value;
};

struct LogEvent {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const LogField> fields;
};

class LogSubscriber {
 public:
  virtual ~LogSubscriber() = default;
  // Called on the emitting thread, from any thread, after the threshold
  // test has passed.
  virtual void log_event(const LogEvent& event) = 0;
};

namespace detail {
inline std::atomic<LogLevel> log_threshold{LOG_LEVEL_DEFAULT};
}

inline bool log_enabled(Level level) {
  return detail::log_threshold.load(std::memory_order_relaxed) + static_cast<LogLevel>(level) >= LOG_TRACE;
}

LogLevel log_level();
void set_log_level(LogLevel level);

// QUORVEL_LOG's value: trimmed of Unicode white space, ASCII letters lowered;
// "off", "error", "info", "debug" and "trace" name their level, anything
// else (unset, empty, "warn", text that is not UTF-8) means warn.
LogLevel parse_log_level(std::string_view text);
LogLevel level_from_env();

// Installs `subscriber` as the process-wide one and returns the one it
// replaces (null when records were going to standard error). A null
// `subscriber` sends records to standard error again.
std::shared_ptr<LogSubscriber> set_log_subscriber(std::shared_ptr<LogSubscriber> subscriber);
// Installs `subscriber` only when none is installed; false (and nothing
// changed) when one already is.
bool install_log_subscriber_if_none(std::shared_ptr<LogSubscriber> subscriber);

// Hands an event to the subscriber without testing the threshold; log sites
// go through QUORVEL_LOG, which tests it first.
void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// The message followed by " name=value" per field: text unchanged, numbers in
// decimal, booleans as true or false.
std::string format_record_text(std::string_view message, std::span<const LogField> fields);
// "quorvel ", the level right-aligned in 5 columns, a blank, the target,
// ": ", the record text and a newline.
std::string format_log_line(const LogEvent& event);

}  // namespace quorvel::net

// QUORVEL_LOG(Level::Warn, "quorvel_net::seed", "message", {"seed", text}, ...)
// Fields are evaluated only when the level passes the threshold.
#define QUORVEL_LOG(level, target, message, ...)                                       \
  do {                                                                                 \
    if (::quorvel::net::log_enabled(level)) {                                          \
      ::quorvel::net::log_event(level, target, message, {__VA_ARGS__});                \
    }                                                                                  \
  } while (false)
