// validate_config: the whole-record check of a Config, run when a Config is
// built (the verdict alone is kept) and again when a node starts from it (the
// StartConfig is used). The checks run in a fixed order and the first fault
// is reported, as the core's own settings check does, whose verdict is
// passed on unchanged rather than checked a second time here.
#pragma once

#include <expected>

#include "net/config.h"
#include "net/net_error.h"
#include "net/start_config.h"

namespace quorvel::net {

inline constexpr const char* CONFIG_LOG_TARGET = "_quorvel::config";
inline constexpr std::size_t MAX_NODE_NAME_LEN = 64;

// `warn`: log the WARN about running without encryption when the record has
// no keys and insecure_plaintext is set. Only the node start asks for it.
std::expected<StartConfig, ConfigError> validate_config(const Config& config, bool warn);

// Loopback for the keyless `local` preset: 127.0.0.0/8, or exactly ::1.
bool is_loopback_bind(const SocketAddr& bind);

}  // namespace quorvel::net
