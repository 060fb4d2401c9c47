/*
 * Remembers each warned peer once in a vector capped at FAMILY_WARNINGS_CAP, and names an
 * address's family for the warning.
 */
#include "net/family_warnings.h"

#include <algorithm>

namespace quorvel::net {

bool FamilyWarnings::first_time(const SocketAddr& peer) {
  if (warned_.size() >= FAMILY_WARNINGS_CAP || std::ranges::find(warned_, peer) != warned_.end()) return false;
  warned_.push_back(peer);
  return true;
}

const char* family_name(const SocketAddr& address) { return address.is_v6() ? "IPv6" : "IPv4"; }

}  // namespace quorvel::net
