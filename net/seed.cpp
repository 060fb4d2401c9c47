/*
 * Turns seed text into either a literal socket address or a host with a port, checks host names
 * one dot-separated label at a time, and decides which parsed seeds are still refused. parse_seed
 * tries parse_socket_addr first, so any text it accepts never reaches the host path. every_label
 * is shared: with is_valid_label it checks parsed host names, and with is_number_label it finds
 * the all-number hosts that seed_refusal turns away. collect_seeds and to_string give the list and
 * text forms of seeds.
 */
#include "net/seed.h"

#include <algorithm>

#include "net/start_config.h"
#include "proto/white_space.h"

namespace quorvel::net {

namespace {

// Digits with one optional leading "+"; leading zeros are fine.
std::optional<std::uint16_t> parse_seed_port(std::string_view text) {
  // Only one "+" is stripped, so "++1" still carries a "+" into parse_port.
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_port(text);
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Underscores may stand anywhere, so "_srv" passes, while "-a" and "a-" fail on their hyphens.
bool is_valid_label(std::string_view label) {
  return !label.empty() && label.size() <= MAX_LABEL_LEN && std::all_of(label.begin(), label.end(), is_label_char) &&
         label.front() != '-' && label.back() != '-';
}

// True when every "."-separated label of the host passes `check`.
bool every_label(std::string_view host, bool (*check)(std::string_view)) {
  // substr(0, npos) takes the whole rest as the last label; "a..b" hands check an empty middle
  // label, which both checks refuse.
  while (true) {
    const auto dot = host.find('.');
    if (!check(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool is_valid_host(std::string_view host) {
  // The 253-character limit applies after parse_seed has removed one trailing dot.
  return !host.empty() && host.size() <= MAX_HOST_LEN && every_label(host, is_valid_label);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A number as the resolver's numeric forms read one: decimal (octal with a
// leading 0, which is still all digits) or hexadecimal after "0x".
bool is_number_label(std::string_view label) {
  // Requiring more than two characters sends a bare "0x" to the decimal check, where the 'x' fails
  // it.
  if (label.size() > 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return std::all_of(label.begin() + 2, label.end(), is_hex_digit);
  }
  return !label.empty() && std::all_of(label.begin(), label.end(), is_digit);
}

}  // namespace

bool is_numeric_host(std::string_view host) {
  // An empty host fails, because its one label is empty.
  return !parse_ip_literal(host, 0) && every_label(host, is_number_label);
}

std::optional<std::string_view> seed_refusal(const Seed& seed) {
  const auto* host = std::get_if<HostSeed>(&seed);
  if (host && is_numeric_host(host->host)) {
    return "must not hold a host of numbers only, such as 010.0.0.1 or 1.2.3, unless it is a plain IP address: the "
           "resolver would read it as another address";
  }
  if ((host ? host->port : std::get<SocketAddr>(seed).port) == 0) return PORT_NOT_ZERO;
  return std::nullopt;
}

std::expected<Seed, SeedError> parse_seed(std::string_view text) {
  text = proto::trim_white_space(text);
  if (auto address = parse_socket_addr(text)) return Seed{*address};

  const auto fail = [&] { return std::unexpected(SeedError{std::string(text)}); };
  // rfind splits at the last colon, so "a:b:7946" yields the host "a:b", which the label check
  // then refuses.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail();
  std::string_view host = text.substr(0, colon);
  const auto port = parse_seed_port(text.substr(colon + 1));
  if (host.empty() || !port) return fail();
  // Only one dot goes: "db..:1" leaves "db.", whose empty last label fails.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (!is_valid_host(host)) return fail();
  return Seed{HostSeed{std::string(host), *port}};
}

std::string to_string(const Seed& seed) {
  if (const auto* host = std::get_if<HostSeed>(&seed)) return host->host + ":" + std::to_string(host->port);
  return to_string(std::get<SocketAddr>(seed));
}

std::vector<Seed> collect_seeds(const StartConfig& start) {
  std::vector<Seed> seeds;
  seeds.reserve(start.literal_seeds.size() + start.host_seeds.size());
  for (const SocketAddr& address : start.literal_seeds) seeds.emplace_back(address);
  for (const HostSeed& host : start.host_seeds) seeds.emplace_back(host);
  return seeds;
}

}  // namespace quorvel::net
