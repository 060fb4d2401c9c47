// Events for tests of the event hub and its readers.
#pragma once

#include <cstdint>
#include <string>

#include "net/event_hub.h"

namespace quorvel::net::testing {

// A member event numbered by the member's incarnation, so a test can tell
// events apart and check their order.
inline NetEvent joined(std::uint32_t number) {
  core::MemberView member;
  member.name = "node-" + std::to_string(number);
  member.incarnation = number;
  return NetEvent{core::Notice::MemberJoined{member}};
}

}  // namespace quorvel::net::testing
