/*
 * Gives a NetError its text and debug forms from one table of names and messages indexed by the
 * variant number. Core refusal codes are mapped to NetError through REFUSAL_TO_ERROR, so the log
 * text of a refusal is the same message that the mapped error prints. The debug forms put texts
 * through append_quoted, so a quote inside a reason stays readable.
 */
#include "net/net_error.h"

#include <cassert>
#include <cstddef>

namespace quorvel::net {

namespace {

using Kind = NetError::Kind;

struct VariantText {
  std::string_view name;
  std::string_view message;  // the fixed text; a prefix for Config and Io
};

// Indexed by the variant number.
constexpr std::array<VariantText, 14> VARIANTS{{
    {"Config", "invalid config: "},
    {"Io", "I/O error: "},
    {"JoinFailed", "no seed answered"},
    {"Unresolved", "no seed resolved to an address"},
    {"MetaTooLarge", "metadata larger than max_meta_bytes"},
    {"MessageTooLarge", "message larger than max_user_message or max_user_broadcast"},
    {"NotAMember", "not a live member at that epoch"},
    {"Left", "this node has left the cluster"},
    {"Timeout", "timed out"},
    {"Closed", "the node is closed"},
    {"NotEncrypted", "this node runs without encryption and has no keys"},
    {"KeyNotInstalled", "key is not installed"},
    {"KeyInUse", "key is the one in use"},
    {"LastKey", "key is the last one installed"},
}};

// The table's order must follow the Kind numbers, Config at 0 through LastKey at 13. The assert
// checks only the range, not the order.
const VariantText& variant(Kind kind) {
  const auto index = static_cast<std::size_t>(kind);
  assert(index < VARIANTS.size());
  return VARIANTS[index];
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    // Only quotes and backslashes are escaped: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

std::string debug_string(const ConfigError& error) {
  std::string out = "ConfigError { field: ";
  append_quoted(out, error.field);
  out += ", reason: ";
  append_quoted(out, error.reason);
  out += " }";
  return out;
}

std::string to_string(const NetError& error) {
  std::string out(variant(error.kind).message);
  // For Config the text is the prefix, then the field, a space and the reason, for example
  // "invalid config: name must be 1 to 64 bytes".
  if (error.kind == Kind::Config) {
    out += error.config.field;
    out += ' ';
    out += error.config.reason;
  } else if (error.kind == Kind::Io) {
    out += error.io.message();
  }
  return out;
}

std::string debug_string(const NetError& error) {
  std::string out(variant(error.kind).name);
  if (error.kind == Kind::Config) {
    out += '(';
    out += debug_string(error.config);
    out += ')';
  } else if (error.kind == Kind::Io) {
    out += "(Os { code: ";
    out += std::to_string(error.io.value());
    out += ", category: ";
    append_quoted(out, error.io.category().name());
    out += ", message: ";
    append_quoted(out, error.io.message());
    out += " })";
  }
  return out;
}

NetError refusal_error(core::Refusal refusal) {
  const auto code = static_cast<std::size_t>(refusal);
  assert(code < REFUSAL_TO_ERROR.size());
  // The table holds neither 0 nor 1, so a refusal never yields Config or Io, and the payload
  // fields stay empty. Code 1, for example, maps to 2, which is JoinFailed.
  return NetError{static_cast<Kind>(REFUSAL_TO_ERROR[code]), {}, {}};
}

std::string_view refusal_text(core::Refusal refusal) { return variant(refusal_error(refusal).kind).message; }

}  // namespace quorvel::net
