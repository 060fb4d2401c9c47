/*
 * Pins the public text of every error. It checks the kind, table entry and message of each
 * refusal, and the text and debug forms of each payload shape, including a quote inside a
 * configuration reason and a wrapped system error.
 */
#include "net/net_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace quorvel::net {
namespace {

using Kind = NetError::Kind;
using core::Refusal;

TEST(NetError, EveryRefusalMapsToItsErrorAndSharesItsText) {
  struct Case {
    Refusal refusal;
    Kind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {Refusal::MetaTooLarge, Kind::MetaTooLarge, "metadata larger than max_meta_bytes"},
      {Refusal::JoinFailed, Kind::JoinFailed, "no seed answered"},
      {Refusal::Left, Kind::Left, "this node has left the cluster"},
      {Refusal::NotEncrypted, Kind::NotEncrypted, "this node runs without encryption and has no keys"},
      {Refusal::KeyNotInstalled, Kind::KeyNotInstalled, "key is not installed"},
      {Refusal::KeyInUse, Kind::KeyInUse, "key is the one in use"},
      {Refusal::LastKey, Kind::LastKey, "key is the last one installed"},
      {Refusal::MessageTooLarge, Kind::MessageTooLarge, "message larger than max_user_message or max_user_broadcast"},
      {Refusal::NotAMember, Kind::NotAMember, "not a live member at that epoch"},
  };
  // There is one case per table entry, so a refusal code added to the table without a case here
  // fails this assertion.
  ASSERT_EQ(std::size(cases), REFUSAL_TO_ERROR.size());
  for (const Case& c : cases) {
    const NetError error = refusal_error(c.refusal);
    EXPECT_EQ(error.kind, c.kind) << c.text;
    // The table entry and the mapped kind are checked separately. The text is checked through both
    // refusal_text and to_string, which reach the message by different paths.
    EXPECT_EQ(REFUSAL_TO_ERROR[static_cast<std::size_t>(c.refusal)], static_cast<std::uint8_t>(c.kind)) << c.text;
    EXPECT_EQ(refusal_text(c.refusal), c.text);
    EXPECT_EQ(to_string(error), c.text);
  }
}

TEST(NetError, TextAndDebugForms) {
  // The expected I/O text comes from strerror rather than a fixed string, so the case does not
  // depend on the platform's wording or on the value of ECONNREFUSED.
  const std::string refused = std::strerror(ECONNREFUSED);
  struct Case {
    NetError error;
    std::string text;
    std::string debug;
  };
  // In the second case, to_string prints the quotes inside the reason as they are, while the debug
  // form escapes them with backslashes.
  const Case cases[] = {
      {NetError::from_config({"name", "must be 1 to 64 bytes"}), "invalid config: name must be 1 to 64 bytes",
       R"(Config(ConfigError { field: "name", reason: "must be 1 to 64 bytes" }))"},
      {NetError::from_config({"seeds", R"(must be a list of "host:port" strings)"}),
       R"(invalid config: seeds must be a list of "host:port" strings)",
       R"(Config(ConfigError { field: "seeds", reason: "must be a list of \"host:port\" strings" }))"},
      {NetError::from_io(std::error_code(ECONNREFUSED, std::system_category())), "I/O error: " + refused,
       R"(Io(Os { code: )" + std::to_string(ECONNREFUSED) + R"(, category: "system", message: ")" + refused +
           R"(" }))"},
      {NetError{Kind::Unresolved}, "no seed resolved to an address", "Unresolved"},
      {NetError{Kind::Timeout}, "timed out", "Timeout"},
      {NetError{Kind::Closed}, "the node is closed", "Closed"},
      {NetError{Kind::JoinFailed}, "no seed answered", "JoinFailed"},
      {NetError{Kind::LastKey}, "key is the last one installed", "LastKey"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.error), c.text);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

}  // namespace
}  // namespace quorvel::net
