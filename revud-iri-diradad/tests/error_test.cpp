/*
 * Checks how a KotakError becomes display text, debug text, an HTTP status and a JSON reply, and
 * how long text is shortened. Errors are built with the factory functions and handed to the free
 * functions under test, so a table row pairs one error with its expected results. The reply tests
 * read status, headers and body straight from the returned response; no server runs.
 */
#include "revud-iri-diradad/src/error/error.h"

#include "foundation/src/json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using revud_iri_diradad::KotakError;
using namespace revud_iri_diradad::error;

// One error with what it must turn into. The display text is expected twice, from
// kotak_error_display and in the reply's "error" field, so a row states it once.
struct Row {
  KotakError error;
  int status;
  std::string display;
  std::string debug;
};

TEST(KotakErrorTest, EveryKindHasItsStatusBodyAndDebugForm) {
  const Row rows[] = {
      {KotakError::input("Invalid quantity"), 400, "Invalid quantity",
       R"(Input("Invalid quantity"))"},
      {KotakError::rate_limited(std::string("30")), 429,
       "Kotak API rate limit reached. Wait before retrying.", R"(RateLimited("30"))"},
      {KotakError::rate_limited(), 429, "Kotak API rate limit reached. Wait before retrying.",
       "RateLimited"},
      {KotakError::no_data(), 404, "No Kotak records found", "NoData"},
      {KotakError::rejected("order is completed"), 400, "order is completed",
       R"(Rejected("order is completed"))"},
      {KotakError::config("no key"), 500, "configuration error: no key", R"(Config("no key"))"},
      {KotakError::auth("x"), 401, "authentication error: x", R"(Auth("x"))"},
      {KotakError::kotak("timed out"), 500, "kotak api error: timed out", R"(Kotak("timed out"))"},
      {KotakError::feed("closed"), 500, "feed error: closed", R"(Feed("closed"))"},
      {KotakError::storage("locked"), 500, "storage error: locked", R"(Storage("locked"))"},
      {KotakError::not_found(), 404, "not found", "NotFound"},
      {KotakError::payoff("no legs"), 500, "payoff error: no legs", R"(Payoff("no legs"))"},
      {KotakError::unknown_outcome("connection reset"), 500,
       "kotak api error: connection reset. Kotak order outcome unknown after a network or reply "
       "failure; reconcile before retrying.",
       R"(UnknownOutcome("connection reset"))"},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message by its debug form, which tells apart rows that share a
    // status and display text, such as rate_limited with and without "30".
    SCOPED_TRACE(row.debug);
    EXPECT_EQ(kotak_error_display(row.error), row.display);
    EXPECT_EQ(kotak_error_debug(row.error), row.debug);
    EXPECT_EQ(kotak_error_status(row.error), row.status);
    auto response = kotak_error_response(row.error);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.headers.get("content-type").value_or(""), "application/json");
    auto body = foundation::json::parse(response.body);
    // Stops the test when the body is not valid JSON, since the next line dereferences the result.
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, (nlohmann::json{{"success", false}, {"error", row.display}}));
  }
}

TEST(KotakErrorTest, RetryAfterIsSentOnlyForAValidCarriedText) {
  struct Case {
    // Empty when the error carries no text. A present but empty string is a separate case and
    // still yields a header.
    std::optional<std::string> carried;
    std::optional<std::string> header;
  };
  // Control characters decide the outcome: a newline or DEL inside the text drops the header but
  // leaves the 429 and its body as they are, while a tab passes.
  const Case cases[] = {
      {std::string("30"), std::string("30")},
      {std::nullopt, std::nullopt},
      {std::string("3\n0"), std::nullopt},
      {std::string("x\x7f"), std::nullopt},
      {std::string(""), std::string("")},
      {std::string("Wed, 21 Oct\t2026"), std::string("Wed, 21 Oct\t2026")},
  };
  for (const auto& c : cases) {
    auto response = kotak_error_response(KotakError::rate_limited(c.carried));
    EXPECT_EQ(response.status, 429);
    auto h = response.headers.get("Retry-After");
    // Copies the header text into an optional, so that a missing header and an empty one compare
    // as different.
    EXPECT_EQ(h ? std::optional<std::string>(std::string(*h)) : std::nullopt, c.header);
    EXPECT_EQ(response.body,
              R"({"error":"Kotak API rate limit reached. Wait before retrying.","success":false})");
  }
}

TEST(KotakErrorTest, TruncationCountsCharactersNotBytes) {
  // The limit is a maximum: six characters are cut to three, while two characters under a limit of
  // three come back unpadded.
  EXPECT_EQ(truncate_chars("abcdef", 3), "abc");
  EXPECT_EQ(truncate_chars("ab", 3), "ab");
  // "é" is two bytes, "₹" three: neither is cut in half.
  EXPECT_EQ(truncate_chars("\xc3\xa9\xe2\x82\xb9z", 2), "\xc3\xa9\xe2\x82\xb9");
  EXPECT_EQ(truncate_chars(std::string(500, 'm'), 300), std::string(300, 'm'));
}

}  // namespace
