// What the application asks of the core. Every request arrives as one
// `CoreRequest` through `on_command`, which numbers it, carries it out and
// answers it with exactly one `Reply` notice under that number: in the same
// call, or later for a join (once its targets are settled) and a leave (once
// our departure has been told enough).
//
// Key bytes travel only inside the move-only, self-wiping `Key`, so a request
// that is refused or consumed leaves no copy of them behind.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "proto/bytes.h"
#include "proto/key.h"
#include "proto/socket_address.h"

namespace quorvel::core {

struct Core;

struct CoreRequest {
  struct Join {
    std::vector<proto::SocketAddress> addresses;  // to push-pull with
  };
  struct Leave {};
  struct SetMeta {
    proto::ByteBuffer meta;  // already in the tag format
  };
  struct KeyInstall {
    proto::Key key;
  };
  struct KeyUse {
    proto::Key key;
  };
  struct KeyRemove {
    proto::Key key;
  };
  struct Send {
    std::string to;
    std::uint64_t epoch = 0;  // 0: whichever life of that name is current
    proto::ByteBuffer data;
  };
  struct Broadcast {
    proto::ByteBuffer data;
  };

  std::variant<Join, Leave, SetMeta, KeyInstall, KeyUse, KeyRemove, Send, Broadcast> value;
};

// Returns the request's id; the reply carries it. Never fails: refusals are
// replies.
std::uint64_t on_command(Core& core, std::uint64_t now, CoreRequest request);

}  // namespace quorvel::core
