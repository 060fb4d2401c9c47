// NetError: the one error of every node operation (start, commands and
// their replies, the join through seeds). Each variant has a fixed message;
// only a configuration fault and a wrapped operating-system error carry
// anything of their own. The variant numbers are stable: REFUSAL_TO_ERROR
// holds them, and the binding maps them to Python exceptions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/output.h"

namespace quorvel::net {

// A configuration fault: the field at fault and the reason, both static texts.
struct ConfigError {
  std::string_view field;
  std::string_view reason;

  bool operator==(const ConfigError&) const = default;
};

// `ConfigError { field: "name", reason: "must be 1 to 64 bytes" }`.
std::string debug_string(const ConfigError& error);

// Appends `text` in double quotes, with quotes and backslashes escaped, as
// the debug forms show texts.
void append_quoted(std::string& out, std::string_view text);

struct NetError {
  enum class Kind : std::uint8_t {
    Config = 0,
    Io = 1,
    JoinFailed = 2,
    Unresolved = 3,
    MetaTooLarge = 4,
    MessageTooLarge = 5,
    NotAMember = 6,
    Left = 7,
    Timeout = 8,
    Closed = 9,
    NotEncrypted = 10,
    KeyNotInstalled = 11,
    KeyInUse = 12,
    LastKey = 13,
  };

  Kind kind = Kind::Closed;
  ConfigError config{};  // Kind::Config only
  std::error_code io{};  // Kind::Io only

  static NetError from_config(ConfigError error) { return {Kind::Config, error, {}}; }
  static NetError from_io(std::error_code error) { return {Kind::Io, {}, error}; }

  bool operator==(const NetError&) const = default;
};

// The text form: the variant's fixed message, with the field and reason of
// a configuration fault and the operating system's text of an I/O error.
std::string to_string(const NetError& error);

// The variant name; `Config` and `Io` add their payload in parentheses.
std::string debug_string(const NetError& error);

// The NetError variant number of each core refusal code.
inline constexpr std::array<std::uint8_t, 9> REFUSAL_TO_ERROR{4, 2, 7, 10, 11, 12, 13, 5, 6};

NetError refusal_error(core::Refusal refusal);

// The text of a refusal in log fields: the message of the NetError it maps to.
std::string_view refusal_text(core::Refusal refusal);

}  // namespace quorvel::net
