/*
 * Turns network errors into operation errors and prints operation errors for debugging: Timeout
 * and Closed map to their own kinds, and any other network error is kept through from_net.
 */
#include "net/op_error.h"

namespace quorvel::net {

OpError op_error(NetError error) {
  switch (error.kind) {
    case NetError::Kind::Timeout:
      return OpError::of(OpError::Kind::Timeout);
    case NetError::Kind::Closed:
      return OpError::of(OpError::Kind::Closed);
    default:
      return OpError::from_net(error);
  }
}

std::string debug_string(const OpError& error) {
  switch (error.kind) {
    case OpError::Kind::Net:
      return "Net(" + debug_string(error.net) + ")";
    case OpError::Kind::Timeout:
      return "Timeout";
    case OpError::Kind::Failed:
      return "Failed";
    case OpError::Kind::Closed:
      return "Closed";
    case OpError::Kind::BadArgument:
      return "BadArgument(" + std::string(error.argument) + ", " + std::string(error.reason) + ")";
  }
  // A kind value outside the listed cases also prints as "Closed".
  return "Closed";
}

}  // namespace quorvel::net
