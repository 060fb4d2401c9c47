// OpError: what an operation on a running node reports to the binding.
//
// The binding's own error type also carries Python exceptions, so it cannot
// live below the binding; the node's operations report the variants of it
// that can arise here, and the binding turns each into its namesake. Texts
// of a bad argument are static, like those of a configuration fault.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "net/net_error.h"

namespace quorvel::net {

struct OpError {
  enum class Kind : std::uint8_t { Net, Timeout, Failed, Closed, BadArgument };

  Kind kind = Kind::Closed;
  NetError net{};               // Kind::Net
  std::string_view argument{};  // Kind::BadArgument: the argument's name
  std::string_view reason{};    // Kind::BadArgument

  static OpError from_net(NetError error) { return {Kind::Net, error, {}, {}}; }
  static OpError of(Kind kind) { return {kind, {}, {}, {}}; }
  static OpError bad_argument(std::string_view argument, std::string_view reason) {
    return {Kind::BadArgument, {}, argument, reason};
  }

  bool operator==(const OpError&) const = default;
};

template <class T>
using OpResult = std::expected<T, OpError>;

// The mapping of the command operations: Timeout and Closed become their
// own kinds, every other error travels as Net.
OpError op_error(NetError error);

// "Net(" + the NetError's debug form + ")", "Timeout", "Failed", "Closed",
// or "BadArgument(argument, reason)".
std::string debug_string(const OpError& error);

}  // namespace quorvel::net
