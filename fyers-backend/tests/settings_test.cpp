/*
 * Checks which Fyers credentials are accepted, how they become a settings object, and which text a
 * refusal carries. The credential rules run through a table, with verdict() folding success and
 * failure into one string. The settings tests then pass the same kinds of values to the config
 * builder with a data folder and look at the paths and URLs that come out. Endpoints are read from
 * HALVEX_FYERS_* variables of the process, which are shared state, so a ScopedEnv must be alive
 * across each call that depends on them.
 */
#include "fyers-backend/src/lib/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using fyers_backend::lib::fyers_config_from_credentials;
using fyers_backend::lib::fyers_endpoints_from_environment;
using fyers_backend::lib::fyers_validate_credentials;

// The accepted form of the redirect. Some refused rows below append a single character to it, so a
// change here moves them too.
const std::string kUri = "http://127.0.0.1:3000/api/auth/fyers/callback";
const std::string kApp = "Enter a valid Fyers app ID and app secret.";
const std::string kClient = "Enter your Fyers client ID.";
const std::string kNoUrl = "Enter a valid registered Fyers redirect URL";
const std::string kRegister =
    "Register a redirect URL such as http://127.0.0.1:3000/api/auth/fyers/callback in your Fyers "
    "app.";

// Gives "ok" or the error text, so a failing row shows which message came back instead of a bare
// true or false.
std::string verdict(const std::string& app_id, const std::string& secret, const std::string& client,
                    const std::string& uri) {
  auto r = fyers_validate_credentials(app_id, secret, client, uri);
  return r ? "ok" : r.error();
}

// The order of the rules is part of the contract: the row with AB_1 and XY-1 breaks both the app
// rule and the client rule, and must report the app text.
TEST(FyersCredentials, RulesInOrderWithTheirTexts) {
  struct Case {
    std::string app_id, secret, client, uri, expected;
  };
  const std::string id128(128, 'a');
  // Rows sit on the limits: an app ID of 128 characters passes and 129 fails, a secret of 4096
  // passes and 4097 fails. The capital HTTP and the shortened loopback address pass, so scheme and
  // host are judged after parsing, not as raw text. Port 1023 is refused while 3000 and 8080 pass,
  // and leaving the port out is refused as well.
  const Case cases[] = {
      {id128, "S", "XY1", kUri, "ok"},
      {"AB-12", std::string(4096, 'x'), "XY1", kUri, "ok"},
      {std::string(129, 'a'), "S", "XY1", kUri, kApp},
      {"", "S", "XY1", kUri, kApp},
      {"AB_1", "S", "XY1", kUri, kApp},
      {"AB", std::string(4097, 'x'), "XY1", kUri, kApp},
      {"AB", "", "XY1", kUri, kApp},
      {"AB", "a\u00a0b", "XY1", kUri, kApp},
      {"AB", "a\tb", "XY1", kUri, kApp},
      {"AB", "S", "XY-1", kUri, kClient},
      {"AB", "S", std::string(33, 'a'), kUri, kClient},
      {"AB_1", "S", "XY-1", kUri, kApp},
      {"AB", "S", "XY1", "HTTP://127.0.0.1:3000/api/auth/fyers/callback", "ok"},
      {"AB", "S", "XY1", "http://127.1:3000/api/auth/fyers/callback", "ok"},
      {"AB", "S", "XY1", "http://127.0.0.1:8080/api/auth/fyers/callback", "ok"},
      {"AB", "S", "XY1", "https://127.0.0.1:3000/api/auth/fyers/callback", kRegister},
      {"AB", "S", "XY1", "http://localhost:3000/api/auth/fyers/callback", kRegister},
      {"AB", "S", "XY1", "http://127.0.0.1/api/auth/fyers/callback", kRegister},
      {"AB", "S", "XY1", "http://127.0.0.1:80/api/auth/fyers/callback", kRegister},
      {"AB", "S", "XY1", "http://127.0.0.1:1023/api/auth/fyers/callback", kRegister},
      {"AB", "S", "XY1", kUri + "/", kRegister},
      {"AB", "S", "XY1", kUri + "?", kRegister},
      {"AB", "S", "XY1", kUri + "#", kRegister},
      {"AB", "S", "XY1", "http://me@127.0.0.1:3000/api/auth/fyers/callback", kRegister},
      {"AB", "S", "XY1", "myapp://callback", kRegister},
      {"AB", "S", "XY1", "not a url", kNoUrl},
  };
  for (const auto& c : cases) {
    // Prints lengths for the app ID and secret, whose text can run to thousands of characters.
    EXPECT_EQ(verdict(c.app_id, c.secret, c.client, c.uri), c.expected)
        << c.app_id.size() << " " << c.secret.size() << " " << c.client << " " << c.uri;
  }
}

// Sets environment variables for one test and restores them after.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied before setenv runs, because changing the variable can invalidate
      // the pointer from getenv. nullopt records "was not set", which the destructor must tell
      // apart from "set to empty".
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      ::setenv(name, value, 1);
    }
  }
  // Runs also when an ASSERT leaves the test early, so a failed test does not pass its variables
  // on to the next one.
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  // The names are kept as bare pointers and must outlive this object; string literals do.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(FyersSettings, AccountFolderUnderTheDataFolderAndNothingCreated) {
  const auto data = std::filesystem::temp_directory_path() / "fyers-settings-test-none";
  // Clears what an earlier run may have left, or the check further down that the folder does not
  // exist could fail for no reason.
  std::filesystem::remove_all(data);
  auto s = fyers_config_from_credentials("AB-1", "SECRET", "XY123", kUri, data);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->account_dir, data / "accounts" / "XY123");
  EXPECT_EQ(s->app_id, "AB-1");
  EXPECT_EQ(std::string(s->app_secret), "SECRET");
  EXPECT_EQ(s->client_id, "XY123");
  EXPECT_EQ(s->redirect_uri, kUri);
  // Building settings computes the account path and touches no disk.
  EXPECT_FALSE(std::filesystem::exists(data));
  // The builder applies the credential rules too, so XY-1 cannot become a folder name.
  auto bad = fyers_config_from_credentials("AB-1", "SECRET", "XY-1", kUri, data);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Enter your Fyers client ID.");
}

TEST(FyersSettings, DefaultEndpointsAndOverrides) {
  {
    // An empty variable counts as unset, so these two fall back to the defaults. The other three
    // are not touched here and must not be overridden in the surrounding environment.
    ScopedEnv env({{"HALVEX_FYERS_API_URL", ""}, {"HALVEX_FYERS_DATA_URL", ""}});
    auto s = fyers_config_from_credentials("AB", "S", "XY1", kUri, "/d");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->rest_base_url, "https://api-t1.fyers.in/api/v3");
    EXPECT_EQ(s->data_base_url, "https://api-t1.fyers.in/data");
    EXPECT_EQ(s->symbol_details_base_url, "https://public.fyers.in/sym_details");
    EXPECT_EQ(s->market_socket_url, "wss://socket.fyers.in/hsm/v1-5/prod");
    EXPECT_EQ(s->order_socket_url, "wss://socket.fyers.in/trade/v3");
  }
  {
    // A trailing slash is dropped, so /api/v3/ becomes /api/v3. Unencrypted http and ws are
    // accepted here for loopback hosts, IPv6 included.
    ScopedEnv env({{"HALVEX_FYERS_API_URL", "http://127.0.0.1:9001/api/v3/"},
                   {"HALVEX_FYERS_DATA_URL", "https://data.example/data"},
                   {"HALVEX_FYERS_SYMBOLS_URL", "http://127.0.0.1:9001/sym_details"},
                   {"HALVEX_FYERS_MARKET_SOCKET_URL", "ws://[::1]:9002/hsm/v1-5/prod/"},
                   {"HALVEX_FYERS_ORDER_SOCKET_URL", "wss://orders.example/trade/v3"}});
    auto s = fyers_config_from_credentials("AB", "S", "XY1", kUri, "/d");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->rest_base_url, "http://127.0.0.1:9001/api/v3");
    EXPECT_EQ(s->data_base_url, "https://data.example/data");
    EXPECT_EQ(s->symbol_details_base_url, "http://127.0.0.1:9001/sym_details");
    EXPECT_EQ(s->market_socket_url, "ws://[::1]:9002/hsm/v1-5/prod");
    EXPECT_EQ(s->order_socket_url, "wss://orders.example/trade/v3");
  }
  struct Refused {
    const char* variable;
    const char* value;
  };
  // Plain http or ws to a host other than loopback is refused, a private network address included;
  // ftp is refused even on loopback.
  const Refused refused[] = {
      {"HALVEX_FYERS_API_URL", "http://api.example/api/v3"},
      {"HALVEX_FYERS_DATA_URL", "http://10.0.0.1/data"},
      {"HALVEX_FYERS_SYMBOLS_URL", "ftp://127.0.0.1/sym_details"},
      {"HALVEX_FYERS_MARKET_SOCKET_URL", "ws://socket.example/hsm/v1-5/prod"},
      {"HALVEX_FYERS_ORDER_SOCKET_URL", "not a url"},
  };
  for (const auto& r : refused) {
    // Lives for one pass, so a single variable is wrong at a time and the error must name that
    // one.
    ScopedEnv env({{r.variable, r.value}});
    auto s = fyers_config_from_credentials("AB", "S", "XY1", kUri, "/d");
    ASSERT_FALSE(s) << r.variable;
    EXPECT_EQ(s.error(), std::string("Invalid Fyers endpoint setting: ") + r.variable);
    EXPECT_FALSE(fyers_endpoints_from_environment()) << r.variable;
  }
}

}  // namespace
