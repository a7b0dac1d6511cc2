/*
 * Checks which login addresses reach the opener callback and which are refused. The opener is a
 * lambda that records the address, so no browser starts, and each table row is folded into "opened
 * <url>" or the error text for one comparison. The first test uses only the fixed addresses, the
 * second passes an extra base address as an argument, and the third supplies the base through an
 * environment variable. The last covers an opener that fails or is absent.
 */
#include "app/src/browser_login.h"
#include "platform/tests/temp_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

const std::string kKite = "https://kite.zerodha.com/connect/login?v=3&api_key=abc123";
const std::string kKiteRefused = "Only the official Kite login URL can be opened";

// Scheme, host, port and path have to match, while query and fragment are passed on as given.
TEST(BrowserLogin, OnlyTheExactOfficialAddressIsOpened) {
  struct Case {
    std::string url;
    // Points at the shared login description, which also decides the refusal text: the Kite
    // address checked against kFyersLogin gets the Fyers message.
    const OfficialLogin* login;
    std::string expected;  // "opened <url>" or the error text
  };
  // The opener receives a normalised address: port 443 is the https default and is dropped, and
  // scheme and host become lower case. The path is compared exactly, so a trailing slash is enough
  // for a refusal. The two rows without a host, the bare path and the file address, get "Invalid
  // login URL" instead of the refusal text.
  const Case cases[] = {
      {kKite, &kKiteLogin, "opened " + kKite},
      {"https://kite.zerodha.com:443/connect/login?v=3&api_key=abc123", &kKiteLogin,
       "opened " + kKite},
      {"HTTPS://KITE.ZERODHA.COM/connect/login?v=3", &kKiteLogin,
       "opened https://kite.zerodha.com/connect/login?v=3"},
      {kKite + "#frag", &kKiteLogin, "opened " + kKite + "#frag"},
      {"http://kite.zerodha.com/connect/login?v=3", &kKiteLogin, kKiteRefused},
      {"https://kite.zerodha.com.evil.example/connect/login", &kKiteLogin, kKiteRefused},
      {"https://kite.zerodha.com/connect/login/?v=3", &kKiteLogin, kKiteRefused},
      {"https://user@kite.zerodha.com/connect/login", &kKiteLogin, kKiteRefused},
      {"https://u:p@kite.zerodha.com/connect/login", &kKiteLogin, kKiteRefused},
      {"https://kite.zerodha.com:8443/connect/login", &kKiteLogin, kKiteRefused},
      {"/connect/login", &kKiteLogin, "Invalid login URL"},
      {"file:///etc/passwd", &kKiteLogin, "Invalid login URL"},
      {kKite, &kFyersLogin, "Only the official Fyers login URL can be opened"},
      {"https://api-t1.fyers.in/api/v3/generate-authcode?client_id=X&redirect_uri=y", &kFyersLogin,
       "opened https://api-t1.fyers.in/api/v3/generate-authcode?client_id=X&redirect_uri=y"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    auto r = open_official_login_url(c.url, *c.login, [&](const std::string& u) {
      // Captured by reference, so the list declared in this round shows afterwards whether the
      // opener was called. Returning true tells the caller that the browser was started.
      opened.push_back(u);
      return true;
    });
    // If the call succeeded without using the opener, this gives "opened " and the comparison
    // fails, instead of indexing an empty vector.
    const std::string got = r ? "opened " + (opened.empty() ? "" : opened[0]) : r.error();
    EXPECT_EQ(got, c.expected) << c.url;
    if (!r) {
      EXPECT_TRUE(opened.empty()) << c.url;  // nothing is opened on a refusal
    }
  }
}

// The base adds one more accepted address and takes none away: the official one still opens with a
// base set.
TEST(BrowserLogin, AConfiguredLoopbackLoginPageIsOpenedAndNothingElse) {
  struct Case {
    std::string base;  // the configured login address
    std::string url;
    std::string expected;
  };
  const std::string fake = "http://127.0.0.1:5555";
  const Case cases[] = {
      {fake, fake + "/connect/login?api_key=k&v=3",
       "opened " + fake + "/connect/login?api_key=k&v=3"},
      {"http://localhost:7000", "http://localhost:7000/connect/login",
       "opened http://localhost:7000/connect/login"},
      {"http://[::1]:7000", "http://[::1]:7000/connect/login",
       "opened http://[::1]:7000/connect/login"},
      {fake, kKite, "opened " + kKite},
      {fake, "http://127.0.0.1:5556/connect/login", kKiteRefused},
      {fake, "https://127.0.0.1:5555/connect/login", kKiteRefused},
      {fake, "http://127.0.0.2:5555/connect/login", kKiteRefused},
      {fake, "http://evil.example:5555/connect/login", kKiteRefused},
      {fake, fake + "/other", kKiteRefused},
      {fake, "http://u@127.0.0.1:5555/connect/login", kKiteRefused},
      {"http://evil.example:5555", "http://evil.example:5555/connect/login", kKiteRefused},
      {"http://192.168.1.5:5555", "http://192.168.1.5:5555/connect/login", kKiteRefused},
      {"http://u:p@127.0.0.1:5555", "http://127.0.0.1:5555/connect/login", kKiteRefused},
      {"", "http://127.0.0.1:5555/connect/login", kKiteRefused},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    auto r = open_official_login_url(
        c.url, kKiteLogin,
        [&](const std::string& u) {
          opened.push_back(u);
          return true;
        },
        c.base);
    const std::string got = r ? "opened " + (opened.empty() ? "" : opened[0]) : r.error();
    EXPECT_EQ(got, c.expected) << c.base << " " << c.url;
    if (!r) {
      EXPECT_TRUE(opened.empty()) << c.url;
    }
  }
}

TEST(BrowserLogin, TheFyersCommandOpensTheConfiguredLoopbackLoginPageAndNothingElse) {
  struct Case {
    std::string api_base;  // HALVEX_FYERS_API_URL; empty keeps the official one
    std::string url;
    std::string expected;
  };
  const std::string refused = "Only the official Fyers login URL can be opened";
  const std::string official =
      "https://api-t1.fyers.in/api/v3/generate-authcode?client_id=X&redirect_uri=y&state=s";
  const std::string fake = "http://127.0.0.1:39101";
  const std::string page = "/api/v3/generate-authcode?client_id=X&state=s";
  // The base may end in a slash or not; both forms accept the same page. A base on a private
  // network address adds nothing, yet the official address keeps working beside it.
  const Case cases[] = {
      {"", official, "opened " + official},
      {fake + "/api/v3", official, "opened " + official},
      {fake + "/api/v3", fake + page, "opened " + fake + page},
      {fake + "/api/v3/", fake + page, "opened " + fake + page},
      {"", fake + page, refused},
      {fake + "/api/v3", "http://127.0.0.1:39102" + page, refused},
      {fake + "/api/v3", "http://127.0.0.2:39101" + page, refused},
      {fake + "/api/v3", "https://127.0.0.1:39101" + page, refused},
      {fake + "/api/v3", fake + "/api/v3/other", refused},
      {fake + "/api/v3", "http://evil.example:39101" + page, refused},
      // A base that is not loopback: the official address only.
      {"https://fyers.example/api/v3", "https://fyers.example" + page, refused},
      {"http://192.168.1.5:39101/api/v3", "http://192.168.1.5:39101" + page, refused},
      {"http://192.168.1.5:39101/api/v3", official, "opened " + official},
      {fake + "/api/v3", "not a url", "Invalid login URL"},
  };
  for (const auto& c : cases) {
    // The function takes only the address and the opener, so the base has to reach it through the
    // environment. The variable must be set before the call and the object kept alive until it
    // returns, hence its place at the top of the loop body.
    platform::testing::ScopedEnv api("HALVEX_FYERS_API_URL", c.api_base);
    std::vector<std::string> opened;
    auto r = open_fyers_login_page(c.url, [&](const std::string& u) {
      opened.push_back(u);
      return true;
    });
    const std::string got = r ? "opened " + (opened.empty() ? "" : opened[0]) : r.error();
    EXPECT_EQ(got, c.expected) << c.api_base << " " << c.url;
    if (!r) {
      EXPECT_TRUE(opened.empty()) << c.url;
    }
  }
}

TEST(BrowserLogin, AnOpenerThatCannotStartIsReported) {
  // The address passes the check, so the error can come only from the opener returning false.
  auto r = open_official_login_url(kKite, kKiteLogin, [](const std::string&) { return false; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Unable to open the default browser");
  // Without an opener nothing can be started.
  EXPECT_FALSE(open_official_login_url(kKite, kKiteLogin, {}).has_value());
}

}  // namespace
}  // namespace app
