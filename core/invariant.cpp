/*
 * Prints the broken invariant's description to stderr, then aborts the process.
 */
#include "core/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace quorvel::core {

void invariant_failed(const char* what) {
  std::fprintf(stderr, "quorvel core: broken invariant: %s\n", what);
  std::abort();
}

}  // namespace quorvel::core
