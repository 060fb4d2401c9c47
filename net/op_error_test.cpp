/*
 * Checks how op_error sorts each NetError kind into an OpError and what debug_string prints for
 * each kind of OpError. The first test walks every NetError kind by number and expects Timeout and
 * Closed to keep their own kinds while every other kind travels wrapped as Net. The second test
 * checks one debug form for each OpError kind.
 */
#include "net/op_error.h"

#include <gtest/gtest.h>

namespace quorvel::net {
namespace {

TEST(OpError, CommandErrorsKeepTimeoutAndClosedApart) {
  using Kind = NetError::Kind;
  // The loop counts up to LastKey inclusive, so a NetError kind numbered after LastKey would not
  // be checked here.
  for (std::uint8_t number = 0; number <= static_cast<std::uint8_t>(Kind::LastKey); ++number) {
    const NetError error{static_cast<Kind>(number)};
    const OpError mapped = op_error(error);
    switch (error.kind) {
      case Kind::Timeout:
        EXPECT_EQ(mapped, OpError::of(OpError::Kind::Timeout));
        break;
      case Kind::Closed:
        EXPECT_EQ(mapped, OpError::of(OpError::Kind::Closed));
        break;
      default:
        // The streamed debug form names the NetError kind whose mapping failed.
        EXPECT_EQ(mapped, OpError::from_net(error)) << debug_string(error);
    }
  }
}

TEST(OpError, DebugForms) {
  struct Case {
    OpError error;
    const char* expected;
  };
  // One case for each OpError kind; the Net case shows the NetError's debug form inside
  // "Net(...)".
  const Case cases[] = {
      {OpError::from_net(NetError{NetError::Kind::MetaTooLarge}), "Net(MetaTooLarge)"},
      {OpError::of(OpError::Kind::Timeout), "Timeout"},
      {OpError::of(OpError::Kind::Failed), "Failed"},
      {OpError::of(OpError::Kind::Closed), "Closed"},
      {OpError::bad_argument("meta", "keys must be non-empty"), "BadArgument(meta, keys must be non-empty)"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.error), c.expected);
}

}  // namespace
}  // namespace quorvel::net
