/*
 * Checks the client-facing text of pairing errors through both to_string and fixed_text, and the
 * exception thrown by a failed PairResult. CapacityExceeded has its own test because its text
 * travels with the value.
 */
#include "core/pair/pair_error.h"

#include <gtest/gtest.h>

namespace tarnwick::core {
namespace {

TEST(PairError, DisplayTextsAreFixed) {
  const struct {
    PairError error;
    const char* text;
  } cases[] = {
      {PairError::not_found(), "pair session not found or expired"},
      {PairError::expired(), "pair session expired"},
      {PairError::already_consumed(), "pair session already consumed"},
      {PairError::rejected(), "pair session rejected"},
      {PairError::unauthorized(), "unauthorized"},
      {PairError::client_auth_already_submitted(),
       "pair client auth already submitted; create a new session to retry join"},
      {PairError::bundle_already_uploaded(), "pair bundle already uploaded"},
      {PairError::confirmation_pending(), "pair SAS confirmation pending"},
      {PairError::client_auth_not_submitted(), "pair client auth not submitted"},
  };
  for (const auto& c : cases) {
    // Labels a failure with the kind's name, so it can be traced to its row.
    SCOPED_TRACE(kind_name(c.error.kind));
    EXPECT_EQ(to_string(c.error), c.text);
    // For these kinds to_string only copies the fixed text, so both must agree.
    EXPECT_EQ(fixed_text(c.error.kind), c.text);
  }
}

TEST(PairError, CapacityExceededShowsItsCarriedText) {
  const auto e = PairError::capacity_exceeded("too many active pair sessions for vault (max=64)");
  EXPECT_EQ(e.kind, PairErrorKind::CapacityExceeded);
  EXPECT_EQ(to_string(e), "too many active pair sessions for vault (max=64)");
  // The empty fixed text means that the message must be taken from the error value.
  EXPECT_TRUE(fixed_text(PairErrorKind::CapacityExceeded).empty());
}

TEST(PairError, ValueOfAFailedResultThrowsWithTheDisplayText) {
  // The error converts implicitly into a failed result; no int is stored.
  PairResult<int> r = PairError::rejected();
  try {
    (void)r.value();
    FAIL() << "value() of an error did not throw";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "pair session rejected");
  }
}

}  // namespace
}  // namespace tarnwick::core
