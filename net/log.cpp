/*
 * Keeps the process-wide threshold and subscriber, and turns events into text. log_event copies
 * the current subscriber pointer under a mutex and hands the event to it outside the lock; when
 * none is installed, it formats the event with format_log_line and writes it to standard error.
 * format_log_line builds on format_record_text, which renders each field through append_value.
 * parse_log_level and level_from_env turn the environment's text into a threshold, rejecting text
 * that is not well-formed UTF-8 before trimming it.
 */
#include "net/log.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>

#include "proto/white_space.h"

namespace quorvel::net {

namespace {

// Guards only the pointer: a record copies it and calls without the lock,
// so a slow subscriber never holds up a replacement or another thread.
std::mutex subscriber_mutex;
// Null until a subscriber is installed, and again after a null replacement; while null, records go
// to standard error.
std::shared_ptr<LogSubscriber> subscriber;

// Walks the text one encoded point at a time. The lead byte gives the length (1 to 4), its payload
// bits and the smallest point that length may carry. Each following byte must be a continuation
// (10xxxxxx) and adds six bits. For C0 A0, the lead gives length 2 and point 0, and the
// continuation makes it 0x20, which is below the least of 0x80, so the overlong form is rejected.
// Empty text is valid.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t point = 0;
    char32_t least = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1F;
      least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0F;
      least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07;
      least = 0x10000;
    } else {
      // Lone continuation bytes and leads of F8 and above start no sequence.
      return false;
    }
    // A sequence cut off by the end of the text fails here, before any byte past the end is read.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and points past the last plane are not
    // Unicode text.
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Renders one field value: text as it is, booleans as true or false, integers in decimal, and
// doubles in the shortest round-trip form that to_chars gives, with NaN and the infinities spelled
// out first.
void append_value(std::string& out, const LogValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          out += v;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (v != v) {
            out += "NaN";
            return;
          }
          if (v == std::numeric_limits<double>::infinity() || v == -std::numeric_limits<double>::infinity()) {
            out += v > 0 ? "inf" : "-inf";
            return;
          }
          std::array<char, 32> buffer{};
          const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v);
          const std::string_view digits(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
          // For 2.0, to_chars writes 2, which has neither a point nor an exponent, so .0 follows;
          // 0.5 is left alone.
          out += digits;
          // A whole number still reads as a floating-point one.
          if (ec == std::errc{} && digits.find_first_of(".e") == std::string_view::npos) out += ".0";
        } else {
          // 24 bytes hold any 64-bit integer in decimal: the 20 digits of the unsigned maximum, or
          // a minus sign and 19 digits for the signed minimum.
          std::array<char, 24> buffer{};
          const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v);
          out.append(buffer.data(), result.ptr);
        }
      },
      value.get());
}

void write_to_stderr(const LogEvent& event) {
  const std::string line = format_log_line(event);
  // One call per line: the stream's lock keeps lines from different threads
  // whole. A failed write has nowhere to be reported.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// Every name is at most five letters, which the padding in format_log_line depends on; a value
// outside the enumerators falls through to ERROR.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

LogLevel log_level() { return detail::log_threshold.load(std::memory_order_relaxed); }

void set_log_level(LogLevel level) {
  // A value above LOG_TRACE is stored as LOG_TRACE; any threshold from LOG_TRACE up already lets
  // every level pass.
  detail::log_threshold.store(level > LOG_TRACE ? LOG_TRACE : level, std::memory_order_relaxed);
}

LogLevel parse_log_level(std::string_view text) {
  // Validation comes before trimming, so the trim only ever sees well-formed UTF-8; invalid text
  // means the default, warn.
  if (!valid_utf8(text)) return LOG_WARN;
  text = proto::trim_white_space(text);
  std::string lowered(text);
  for (char& c : lowered) {
    // Only ASCII letters are lowered, so a non-ASCII letter keeps the name from matching.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "off") return LOG_OFF;
  if (lowered == "error") return LOG_ERROR;
  if (lowered == "info") return LOG_INFO;
  if (lowered == "debug") return LOG_DEBUG;
  if (lowered == "trace") return LOG_TRACE;
  // "warn", empty text and every unknown name end here.
  return LOG_WARN;
}

// An unset variable is parsed as empty text, which gives warn.
LogLevel level_from_env() {
  const char* value = std::getenv("QUORVEL_LOG");
  return parse_log_level(value == nullptr ? std::string_view{} : std::string_view(value));
}

std::shared_ptr<LogSubscriber> set_log_subscriber(std::shared_ptr<LogSubscriber> replacement) {
  const std::lock_guard lock(subscriber_mutex);
  // std::exchange installs the replacement and yields the previous pointer in one step under the
  // lock.
  return std::exchange(subscriber, std::move(replacement));
}

bool install_log_subscriber_if_none(std::shared_ptr<LogSubscriber> replacement) {
  const std::lock_guard lock(subscriber_mutex);
  // The test and the store share one lock, so of two racing installs only one succeeds.
  if (subscriber) return false;
  subscriber = std::move(replacement);
  return true;
}

void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  // The event borrows the initializer list's elements, which live until this call returns, so a
  // subscriber must copy whatever it keeps.
  const LogEvent event{
      .level = level,
      .target = target,
      .message = message,
      .fields = std::span<const LogField>(fields.begin(), fields.size()),
  };
  std::shared_ptr<LogSubscriber> current;
  {
    const std::lock_guard lock(subscriber_mutex);
    // The copy keeps the subscriber alive through its call, even if another thread replaces it
    // meanwhile.
    current = subscriber;
  }
  if (current) {
    current->log_event(event);
  } else {
    write_to_stderr(event);
  }
}

std::string format_record_text(std::string_view message, std::span<const LogField> fields) {
  // An empty message leaves each field's leading blank in place, so the line reads ":
  // requested=3".
  std::string text(message);
  for (const LogField& field : fields) {
    text += ' ';
    text += field.name;
    text += '=';
    append_value(text, field.value);
  }
  return text;
}

std::string format_log_line(const LogEvent& event) {
  const std::string_view name = level_name(event.level);
  std::string line = "quorvel ";
  // Pads to five columns: WARN and INFO get one blank and the five-letter names none, giving
  // "quorvel  WARN".
  line.append(5 - name.size(), ' ');
  line += name;
  line += ' ';
  line += event.target;
  line += ": ";
  line += format_record_text(event.message, event.fields);
  line += '\n';
  return line;
}

}  // namespace quorvel::net
