/*
 * Pins down how redact_secrets treats a log text. Registered secrets are replaced first, then
 * patterns drop URL queries and hide the values of known names, and control characters become
 * spaces only after that, since a line break still ends an authorization value. Nearly all cases
 * are table rows that run through one comparison, grouped by the step they exercise. The last test
 * checks sanitize_utf8 by itself.
 */
#include "zerodha-backend/src/logging/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zerodha_backend::logging {
namespace {

// The name becomes part of the test's name, so it must be unique within its group and made of
// letters and digits. The order of the secrets is the order of registration.
struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> secrets;
  std::string expected;
};

// Test names come from `name`; print that instead of the raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RedactTest : public ::testing::TestWithParam<Case> {};

// One body serves all three groups below; a new rule normally needs just another row.
TEST_P(RedactTest, Redacts) {
  const auto& c = GetParam();
  EXPECT_EQ(redact_secrets(c.input, c.secrets), c.expected);
}

// Matches that overlap are merged before they are replaced. In xxabcdefghyy, abc covers positions
// 2 to 4 and bcdefgh 3 to 9, so 2 to 9 becomes a single marker. Secrets match inside words and
// with exact case. An empty secret has to be skipped because it would match at every position.
INSTANTIATE_TEST_SUITE_P(
    Secrets, RedactTest,
    ::testing::Values(
        // A PIN inside an access token must not leave the rest of the token behind, whatever
        // the registration order.
        Case{"PinInsideTokenPinFirst",
             "login ok abc1234xyz done",
             {"1234", "abc1234xyz"},
             "login ok [REDACTED] done"},
        Case{"PinInsideTokenTokenFirst",
             "login ok abc1234xyz done",
             {"abc1234xyz", "1234"},
             "login ok [REDACTED] done"},
        Case{"PinAloneStillRedacted",
             "pin 1234 and abc1234xyz",
             {"1234", "abc1234xyz"},
             "pin [REDACTED] and [REDACTED]"},
        // A short secret first at a position, a longer one starting inside it and reaching
        // further: the whole stretch goes.
        Case{"OverlappingSecrets", "xxabcdefghyy", {"abc", "bcdefgh"}, "xx[REDACTED]yy"},
        Case{"InsideALongerWord", "keyprefixSECRETsuffix", {"SECRET"}, "keyprefix[REDACTED]suffix"},
        Case{"EveryOccurrence", "s1 s1 s1", {"s1"}, "[REDACTED] [REDACTED] [REDACTED]"},
        Case{"CaseSensitive", "Secret", {"secret"}, "Secret"},
        Case{"EmptySecretIgnored", "nothing here", {""}, "nothing here"}),
    [](const auto& info) { return std::string(info.param.name); });

// No secrets are registered here, so the patterns alone act. An authorization value runs to the
// end of its line, blanks included, while other named values stop at a quote, & or semicolon. A
// name also matches as the tail of a longer key, which is why the plain number after
// instrument_token is hidden as well. The key, the separator and the blanks around it stay as they
// were.
INSTANTIATE_TEST_SUITE_P(
    Patterns, RedactTest,
    ::testing::Values(
        Case{"HttpsQueryDropped",
             "GET https://api.kite.trade/session/token?api_key=k&checksum=c failed",
             {},
             "GET https://api.kite.trade/session/token failed"},
        Case{"WssQueryDroppedUpToQuote",
             R"(url="wss://ws.kite.trade/?api_key=k&access_token=t" next)",
             {},
             R"(url="wss://ws.kite.trade/" next)"},
        Case{"AddressWithoutQueryKept",
             "see http://127.0.0.1:3000/api/auth/kite/callback now",
             {},
             "see http://127.0.0.1:3000/api/auth/kite/callback now"},
        Case{"AuthorizationColon",
             "header Authorization: token key:secret",
             {},
             "header Authorization: [REDACTED]"},
        Case{"AuthorizationAnyCaseEquals", "AUTHORIZATION=abc def", {}, "AUTHORIZATION=[REDACTED]"},
        Case{"AuthorizationEndsAtLineBreak",
             "authorization: t1\nnext line",
             {},
             "authorization: [REDACTED] next line"},
        Case{"JsonAccessToken",
             R"({"access_token":"tok123","user_id":"AB1234"})",
             {},
             R"({"access_token":"[REDACTED]","user_id":"AB1234"})"},
        Case{"QueryState",
             "callback state=0a1b2c&status=success",
             {},
             "callback state=[REDACTED]&status=success"},
        Case{"NameInsideLongerKey",
             "instrument_token=256265 ok",
             {},
             "instrument_token=[REDACTED] ok"},
        Case{"NamedValueAnyCase", "ToKeN = abc;x", {}, "ToKeN = [REDACTED];x"},
        // Perl-style \s is Unicode white space: a no-break space after the separator is a blank.
        Case{"UnicodeBlankAfterSeparator", "pin:\u00a0987654", {}, "pin:\u00a0[REDACTED]"},
        Case{"UnrelatedKeyUntouched", "user_id=AB1234 count=3", {}, "user_id=AB1234 count=3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Works on code points and not on bytes: U+0085 takes two bytes in UTF-8 but leaves one space.
// Unicode blanks are trimmed at the ends only, so the no-break space between hello and world
// survives.
INSTANTIATE_TEST_SUITE_P(
    Layout, RedactTest,
    ::testing::Values(
        Case{"ControlsBecomeSpaces", "a\tb\nc\rd", {}, "a b c d"},
        Case{"C1ControlBecomesOneSpace", "a\u0085b\u009fc", {}, "a b c"},
        Case{"TrailingLineFeedTrimmed",
             "message operation=\"login\"\n",
             {},
             "message operation=\"login\""},
        Case{"UnicodeBlanksTrimmed", "\u3000  hello\u00a0world \u2003", {}, "hello\u00a0world"},
        Case{"InvalidUtf8Replaced", "bad \xff byte", {}, "bad \xef\xbf\xbd byte"}),
    [](const auto& info) { return std::string(info.param.name); });

// The groups above run under prefixed names such as Secrets/RedactTest, so this plain test does
// not clash with them.
TEST(RedactTest, SecretsGoBeforeThePatternsSeeTheText) {
  // The URL loses its query anyway; the secret in the path is replaced first.
  EXPECT_EQ(redact_secrets("https://h/abc/x?q=1", {"abc"}), "https://h/[REDACTED]/x");
}

// One replacement character stands for the longest run that could still have begun a valid
// sequence. In the first case e2 82 is such a beginning, so two bytes give one character.
TEST(SanitizeUtf8Test, ReplacesEachMaximalBadSequenceOnce) {
  EXPECT_EQ(sanitize_utf8("a\xe2\x82z"), "a\xef\xbf\xbdz");  // truncated 3-byte sequence
  // a0 may not follow ed, so the sequence breaks at once and each of the three bytes is replaced
  // separately.
  EXPECT_EQ(sanitize_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(sanitize_utf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");  // valid 4-byte kept
  // c0 can never start a sequence and af is then a stray continuation byte, which gives two
  // replacements.
  EXPECT_EQ(sanitize_utf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");  // overlong
}

}  // namespace
}  // namespace zerodha_backend::logging
