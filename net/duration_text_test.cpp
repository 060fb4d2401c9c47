/*
 * Checks duration_text against a table: each case gives a duration and the exact text it must
 * produce, covering every unit, fractions without trailing zeros, and nanoseconds past a second
 * folding into seconds.
 */
#include "net/duration_text.h"

#include <gtest/gtest.h>

namespace quorvel::net {
namespace {

TEST(DurationText, LargestUnitWithoutTrailingZeros) {
  struct Case {
    core::Duration duration;
    const char* expected;
  };
  const Case cases[] = {
      {core::Duration{}, "0ns"},
      {core::Duration::from_nanos(999), "999ns"},
      {core::Duration::from_nanos(1'500), "1.5\u00b5s"},
      {core::Duration::from_millis(250), "250ms"},
      {core::Duration::from_nanos(249'999'001), "249.999001ms"},
      {core::Duration::from_secs(5), "5s"},
      {core::Duration::from_millis(1'250), "1.25s"},
      {core::Duration{1, 1}, "1.000000001s"},
      {core::Duration{0, 2'500'000'000}, "2.5s"},
  };
  for (const Case& c : cases) {
    // The expected text is streamed so that a failing case names itself.
    EXPECT_EQ(duration_text(c.duration), c.expected) << c.expected;
  }
}

}  // namespace
}  // namespace quorvel::net
