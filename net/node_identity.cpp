/*
 * Builds the default node name from the first usable host-name source and four bytes of
 * operating-system randomness, and reads the wall clock for the start epoch. The name is built in
 * two steps that tests can drive with fixed input: host_name_from picks and trims a source, and
 * node_name_from cuts it and adds the suffix. default_node_name only gathers the real sources and
 * the randomness and passes them on.
 */
#include "net/node_identity.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>

#include "net/os_random.h"
#include "proto/bytes.h"
#include "proto/primitives.h"
#include "proto/white_space.h"

namespace quorvel::net {

namespace {

constexpr const char* HOSTNAME_FILE = "/etc/hostname";
constexpr std::uint32_t SUFFIX_MASK = 0xFF'FFFF;

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> file_text(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A read error returns nothing, so the file is passed over like an absent one and a partly read
  // text is never used.
  if (file.bad()) return std::nullopt;
  return text;
}

bool is_utf8_text(const std::optional<std::string>& text) {
  return text.has_value() && proto::is_utf8(proto::as_bytes(*text));
}

// A UTF-8 continuation byte: 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::uint64_t unix_millis_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis <= 0 ? 1 : static_cast<std::uint64_t>(millis);
}

std::string host_name_from(const HostNameSources& sources) {
  const std::optional<std::string>* chosen = nullptr;
  for (const auto* source : {&sources.hostname_env, &sources.computername_env, &sources.hostname_file}) {
    if (is_utf8_text(*source)) {
      chosen = source;
      break;
    }
  }
  // A source that trims to nothing does not pass to the next one. It gives the fallback, just as
  // having no valid source does.
  if (chosen == nullptr) return std::string(FALLBACK_HOST_NAME);
  const std::string_view trimmed = proto::trim_white_space(**chosen);
  return trimmed.empty() ? std::string(FALLBACK_HOST_NAME) : std::string(trimmed);
}

std::string node_name_from(std::string_view host, std::uint32_t random) {
  if (host.size() > HOST_PART_MAX) {
    // host[cut] exists because the host is longer than the cut. Stepping back past continuation
    // bytes puts the cut at the start of a character, so the kept bytes stay valid UTF-8. With
    // fifty two-byte characters, byte 57 is a continuation byte and the cut lands at 56.
    std::size_t cut = HOST_PART_MAX;
    while (cut > 0 && is_continuation(host[cut])) --cut;
    host = host.substr(0, cut);
  }
  std::array<char, 8> suffix{};
  // Six hex digits plus the terminating zero fit the 8-byte buffer.
  std::snprintf(suffix.data(), suffix.size(), "%06x", static_cast<unsigned>(random & SUFFIX_MASK));
  std::string name(host);
  name += '-';
  name += suffix.data();
  return name;
}

std::string default_node_name() {
  HostNameSources sources{
      .hostname_env = env_text("HOSTNAME"),
      .computername_env = env_text("COMPUTERNAME"),
      .hostname_file = std::nullopt,
  };
  // The file is read only when neither variable gives a name.
  if (!is_utf8_text(sources.hostname_env) && !is_utf8_text(sources.computername_env)) {
    sources.hostname_file = file_text(HOSTNAME_FILE);
  }
  std::array<std::byte, 4> bytes{};
  std::uint32_t random = 0;
  if (fill_os_random(bytes)) {
    // Bytes are joined little-endian: 12 EF CD AB give 0xABCDEF12 and the suffix cdef12. If no
    // randomness is obtained, random stays 0 and the suffix is 000000.
    for (std::size_t i = 0; i < bytes.size(); ++i) random |= std::to_integer<std::uint32_t>(bytes[i]) << (8 * i);
  }
  return node_name_from(host_name_from(sources), random);
}

}  // namespace quorvel::net
