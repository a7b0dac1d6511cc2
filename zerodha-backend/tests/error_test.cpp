/*
 * Checks how an ApiError becomes an HTTP reply, a log record and a debug string. A table of errors
 * drives one parameterized test, which converts an error with api_error_response while logs are
 * being captured, compares status, body and content type, and then looks at the captured warning.
 * Bodies are compared as whole strings, so key order and spacing count, as does the difference
 * between a null and an empty error type. Two plain tests cover the debug text, the kinds and
 * equality.
 */
#include "zerodha-backend/src/error/error.h"

#include "zerodha-backend/tests/test_support.h"

#include <gtest/gtest.h>

namespace zerodha_backend::error {
namespace {

// A row of the table below. gtest builds the test name from `name`, which therefore has to be
// unique in the suite and made of letters, digits or underscores.
struct ReplyCase {
  const char* name;
  ApiError error;
  int status;
  const char* body;
};

// Test names come from `name`; print that instead of the raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class ErrorReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ErrorReplyTest, StatusAndExactBody) {
  const auto& c = GetParam();
  // Capture starts before the conversion, because the warning is written during
  // api_error_response.
  testing::CaptureLogs logs;
  auto reply = api_error_response(c.error);
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body, c.body);
  EXPECT_EQ(reply.headers.get("content-type").value_or(""), "application/json");

  // One WARN per conversion, its error field the reply's error text.
  auto warned = logs.with_message("Local API operation failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, foundation::log::Level::Warn);
  EXPECT_EQ(warned[0].target, "zerodha_backend::error");
  EXPECT_EQ(warned[0].field("operation"), "api_error");
  EXPECT_EQ(warned[0].field("error"), api_error_text(c.error));
  // Looks the field up by position, so adding or moving a field ahead of it in the record can fail
  // here.
  EXPECT_EQ(warned[0].fields.at(1).kind, foundation::log::FieldKind::Bare);
}

// A broker status goes through when it has three digits: 100 and 999 are kept, while 0, 99 and
// 1000 become 502. An empty broker type stays an empty string and does not turn into null, which
// is what Input, Network or Storage give.
INSTANTIATE_TEST_SUITE_P(
    Variants, ErrorReplyTest,
    ::testing::Values(
        ReplyCase{
            "Input", ApiError::input("Invalid subscription selection"), 400,
            R"({"error":"Invalid subscription selection","error_type":null,"success":false})"},
        ReplyCase{"EmptyInput", ApiError::input(""), 400,
                  R"({"error":"","error_type":null,"success":false})"},
        ReplyCase{"Unauthorized", ApiError::unauthorized(), 401,
                  R"({"error":"Kite login required","error_type":null,"success":false})"},
        ReplyCase{"BrokerToken", ApiError::broker(403, "TokenException", "Token expired"), 403,
                  R"({"error":"Token expired","error_type":"TokenException","success":false})"},
        ReplyCase{"BrokerEmptyType", ApiError::broker(429, "", "Too many requests"), 429,
                  R"({"error":"Too many requests","error_type":"","success":false})"},
        ReplyCase{"BrokerStatus0", ApiError::broker(0, "InputException", "bad"), 502,
                  R"({"error":"bad","error_type":"InputException","success":false})"},
        ReplyCase{"BrokerStatus99", ApiError::broker(99, "X", "m"), 502,
                  R"({"error":"m","error_type":"X","success":false})"},
        ReplyCase{"BrokerStatus100", ApiError::broker(100, "X", "m"), 100,
                  R"({"error":"m","error_type":"X","success":false})"},
        ReplyCase{"BrokerStatus999", ApiError::broker(999, "X", "m"), 999,
                  R"({"error":"m","error_type":"X","success":false})"},
        ReplyCase{"BrokerStatus1000", ApiError::broker(1000, "X", "m"), 502,
                  R"({"error":"m","error_type":"X","success":false})"},
        // The client's own text never reaches the caller.
        ReplyCase{"Network", ApiError::network("tls: certificate verify failed"), 502,
                  R"({"error":"broker connection failed","error_type":null,"success":false})"},
        ReplyCase{
            "UnknownOutcome", ApiError::unknown_outcome(), 502,
            R"({"error":"Order outcome unknown; reconcile orders before retrying","error_type":"UnknownOutcome","success":false})"},
        ReplyCase{"Storage", ApiError::storage("Master loader failed"), 502,
                  R"({"error":"Master loader failed","error_type":null,"success":false})"},
        ReplyCase{"Sync", ApiError::sync("Order book out of step"), 409,
                  R"({"error":"Order book out of step","error_type":null,"success":false})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiErrorTest, DebugRenderingNamesTheVariantAndPayload) {
  // Text inside Broker and Input is quoted, with inner quotes escaped; Network further down prints
  // its text bare.
  EXPECT_EQ(
      api_error_debug(ApiError::broker(403, "TokenException", "Token \"x\" expired")),
      R"(Broker { status: 403, error_type: "TokenException", message: "Token \"x\" expired" })");
  EXPECT_EQ(api_error_debug(ApiError::input("bad")), R"(Input("bad"))");
  EXPECT_EQ(api_error_debug(ApiError::unauthorized()), "Unauthorized");
  EXPECT_EQ(api_error_debug(ApiError::network("timed out")), "Network(timed out)");
  EXPECT_EQ(api_error_debug(ApiError::unknown_outcome()), "UnknownOutcome");
}

TEST(ApiErrorTest, KindFollowsTheVariantOrder) {
  EXPECT_EQ(ApiError::input("").kind(), ApiError::Kind::Input);
  EXPECT_EQ(ApiError::sync("").kind(), ApiError::Kind::Sync);
  // Pins the number itself, so inserting a variant ahead of Storage fails here.
  EXPECT_EQ(static_cast<int>(ApiError::storage("").kind()), 5);
  EXPECT_EQ(ApiError::broker(1, "a", "b"), ApiError::broker(1, "a", "b"));
  // The same text in two variants still differs: equality looks at the kind as well as the
  // payload.
  EXPECT_NE(ApiError::storage("a"), ApiError::sync("a"));
}

}  // namespace
}  // namespace zerodha_backend::error
