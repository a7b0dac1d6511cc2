// The outcome value of an order mutation and the reading of a send that failed.
#include "broker-core/src/orders/outcome.h"
#include "broker-core/src/orders/send.h"

#include <gtest/gtest.h>

#include <string>

namespace broker_core::orders {
namespace {

using Outcome = MutationOutcome<std::string>;
using foundation::net::HttpError;

// An acknowledged outcome may lack an order id, so callers must not take the id for granted. The
// wire text of Refused is "rejected", not the name of the state.
TEST(MutationOutcome, EachStateCarriesItsPartAndShowsItsWireText) {
  struct Case {
    const char* name;
    Outcome outcome;
    MutationState state;
    std::string_view text;
    std::optional<std::string> order_id;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"acknowledged with an id", Outcome::acknowledged("2601"), MutationState::Acknowledged,
       "acknowledged", "2601", std::nullopt},
      {"acknowledged without one", Outcome::acknowledged(std::nullopt), MutationState::Acknowledged,
       "acknowledged", std::nullopt, std::nullopt},
      {"refused", Outcome::refused("price out of band"), MutationState::Refused, "rejected",
       std::nullopt, "price out of band"},
      {"unknown", Outcome::unknown("connection reset"), MutationState::Unknown, "unknown",
       std::nullopt, "connection reset"},
  };
  // The three predicates are checked against the state in each case, so exactly one of them is
  // true for an outcome.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome.state(), c.state);
    EXPECT_EQ(mutation_state_text(c.outcome.state()), c.text);
    EXPECT_EQ(c.outcome.order_id(), c.order_id);
    EXPECT_EQ(c.outcome.is_acknowledged(), c.state == MutationState::Acknowledged);
    EXPECT_EQ(c.outcome.is_refused(), c.state == MutationState::Refused);
    EXPECT_EQ(c.outcome.is_unknown(), c.state == MutationState::Unknown);
    // The error is handed out as a pointer that is null for an acknowledged outcome. The assertion
    // stops the test before the next line would follow a null pointer.
    if (c.error) {
      ASSERT_NE(c.outcome.error(), nullptr);
      EXPECT_EQ(*c.outcome.error(), *c.error);
    } else {
      EXPECT_EQ(c.outcome.error(), nullptr);
    }
  }
  // A refusal and an unknown outcome of the same text are different outcomes.
  EXPECT_NE(Outcome::refused("x"), Outcome::unknown("x"));
}

// The answer follows the third member of the error and not its kind. A Timeout marked true was
// never sent, while a Connect marked false may have been. Code that infers from the kind alone
// that an order did not go out would break this rule.
TEST(MutationSend, OnlyAFailureThatWroteNothingProvesNothingWasSent) {
  for (const auto kind :
       {HttpError::Kind::InvalidRequest, HttpError::Kind::Connect, HttpError::Kind::Tls,
        HttpError::Kind::Timeout, HttpError::Kind::Cancelled, HttpError::Kind::Other}) {
    // Both values are tried for each listed kind, which shows that no kind overrides the flag in
    // either direction.
    EXPECT_TRUE(mutation_request_never_sent(HttpError{kind, "x", true})) << static_cast<int>(kind);
    EXPECT_FALSE(mutation_request_never_sent(HttpError{kind, "x", false}))
        << static_cast<int>(kind);
  }
  // An error that does not say is read as one that may have been sent.
  EXPECT_FALSE(mutation_request_never_sent(HttpError{HttpError::Kind::Connect, "x"}));
}

}  // namespace
}  // namespace broker_core::orders
