/*
 * Checks how Dhan credentials and endpoints become settings: which client id, PIN and
 * authenticator key are accepted, which codes the key gives, and which data folder and URLs
 * result. The credential and key checks are called directly, then through the function that builds
 * the settings, which also reads endpoint overrides from the environment. The tests share that
 * environment, so the fixture clears the override variables before and after each test.
 */
#include "dhan-backend/src/lib/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace dhan_backend::lib {
namespace {

// RFC 6238's SHA-1 key, "12345678901234567890", in Base32.
constexpr std::string_view kRfcKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// A variable that the override test sets has to be listed here too, or a value left in the shell
// could reach the test of the default endpoints.
constexpr const char* kVariables[] = {"HALVEX_DHAN_API_URL", "HALVEX_DHAN_LOGIN_URL",
                                      "HALVEX_DHAN_SCRIP_MASTER_URL", "HALVEX_DHAN_MARKET_FEED_URL",
                                      "HALVEX_DHAN_ORDER_FEED_URL"};

class DhanSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : kVariables) ::unsetenv(v);
  }
};

TEST_F(DhanSettingsTest, CredentialChecksInOrderWithTheirTexts) {
  struct Case {
    std::string client_id, pin, key;
    std::string error;  // empty: accepted
  };
  const std::string key(kRfcKey);
  // The rows sit on the limits: ids of 32 and 33 digits, PINs of five and seven, keys of 128 and
  // 129 characters. The 1 put at index 10 of the key is outside the Base32 alphabet of A to Z and
  // 2 to 7. A key of 25 characters passes the alphabet check but carries 125 bits, only 15 whole
  // bytes, and fails with another text; 26 characters carry 130 bits, enough for 16 bytes.
  const std::vector<Case> cases = {
      {"1000000003", "012345", key, ""},
      {std::string(32, '9'), "123456", key, ""},
      {std::string(33, '9'), "123456", key, "Enter a valid numeric Dhan client ID."},
      {"", "123456", key, "Enter a valid numeric Dhan client ID."},
      {"1000 0003", "123456", key, "Enter a valid numeric Dhan client ID."},
      {" 1000000003", "123456", key, "Enter a valid numeric Dhan client ID."},
      {"\xd9\xa1\xd9\xa2", "123456", key, "Enter a valid numeric Dhan client ID."},  // Arabic-Indic
      // Only the first failure is reported: a bad client id hides the bad PIN and key.
      {"abc", "1", "bad key", "Enter a valid numeric Dhan client ID."},
      {"1000000003", "12345", key, "Enter your six-digit Dhan PIN."},
      {"1000000003", "1234567", key, "Enter your six-digit Dhan PIN."},
      {"1000000003", "12345 ", key, "Enter your six-digit Dhan PIN."},
      {"1000000003", "12345", "bad key", "Enter your six-digit Dhan PIN."},
      {"1000000003", "123456", "", "Enter a valid Dhan authenticator setup key in Base32."},
      {"1000000003", "123456", "gezdgnbvgy3tqojqgezdgnbvgy3tqojq",
       "Enter a valid Dhan authenticator setup key in Base32."},
      {"1000000003", "123456",
       key + "======", "Enter a valid Dhan authenticator setup key in Base32."},
      {"1000000003", "123456", " " + key, "Enter a valid Dhan authenticator setup key in Base32."},
      {"1000000003", "123456", key.substr(0, 10) + "1" + key.substr(11),
       "Enter a valid Dhan authenticator setup key in Base32."},
      {"1000000003", "123456", std::string(129, 'A'),
       "Enter a valid Dhan authenticator setup key in Base32."},
      {"1000000003", "123456", std::string(128, 'A'), ""},
      {"1000000003", "123456", std::string(25, 'A'), "Invalid Dhan TOTP setup key"},
      {"1000000003", "123456", std::string(26, 'A'), ""},
  };
  for (const auto& c : cases) {
    const auto checked = dhan_validate_credentials(c.client_id, c.pin, c.key);
    if (c.error.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so error() is not
      // called on an accepted result.
      EXPECT_TRUE(checked.has_value())
          << c.client_id << "/" << c.pin << "/" << c.key << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.client_id << "/" << c.pin << "/" << c.key;
      EXPECT_EQ(checked.error(), c.error) << c.client_id << "/" << c.pin << "/" << c.key;
    }
  }
}

TEST_F(DhanSettingsTest, TheGeneratorGivesRfc6238Codes) {
  auto generator = dhan_check_totp_key(kRfcKey);
  ASSERT_TRUE(generator.has_value()) << generator.error();
  // The SHA-1 vectors of RFC 6238, appendix B, cut to six digits.
  const std::vector<std::pair<std::int64_t, std::string>> vectors = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  // Times are Unix seconds and codes are strings, so leading zeros count: 005924 must not shrink
  // to 5924. The last time, 20000000000, does not fit in 32 bits.
  for (const auto& [t, code] : vectors) EXPECT_EQ(generator->code_at(t), code) << t;
  // The key's 32 Base32 characters of five bits make 160 bits, which is 20 bytes.
  EXPECT_EQ(generator->key_size(), 20U);
  // A 26-character key is the shortest one of 16 bytes.
  auto shortest = dhan_check_totp_key(std::string(26, 'A'));
  ASSERT_TRUE(shortest.has_value());
  EXPECT_EQ(shortest->key_size(), 16U);
  EXPECT_EQ(dhan_check_totp_key(std::string(25, 'A')).error(), "Invalid Dhan TOTP setup key");
}

TEST_F(DhanSettingsTest, SettingsCarryTheCredentialsTheDataFolderAndTheDefaultEndpoints) {
  const auto s = dhan_config_from_credentials("1000000003", "012345", kRfcKey, "/data/dhan");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->client_id, "1000000003");
  EXPECT_EQ(std::string_view(s->pin), "012345");
  EXPECT_EQ(std::string_view(s->totp_secret), kRfcKey);
  // The client id names a folder under accounts, so two accounts given the same root get separate
  // folders.
  EXPECT_EQ(s->data_dir, std::filesystem::path("/data/dhan/accounts/1000000003"));
  EXPECT_EQ(s->rest_base_url, "https://api.dhan.co/v2");
  EXPECT_EQ(s->login_url, "https://auth.dhan.co/app/generateAccessToken");
  EXPECT_EQ(s->scrip_master_url, "https://images.dhan.co/api-data/api-scrip-master-detailed.csv");
  EXPECT_EQ(s->market_feed_url, "wss://api-feed.dhan.co");
  EXPECT_EQ(s->order_update_url, "wss://api-order-update.dhan.co");
  EXPECT_EQ(dhan_config_from_credentials("1000000003", "12345", kRfcKey, "/d").error(),
            "Enter your six-digit Dhan PIN.");
}

TEST_F(DhanSettingsTest, EndpointOverrides) {
  struct Case {
    const char* variable;
    std::string value;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"HALVEX_DHAN_API_URL", "http://127.0.0.1:8123/v2/", "http://127.0.0.1:8123/v2"},
      {"HALVEX_DHAN_API_URL", "https://dhan.example/v2", "https://dhan.example/v2"},
      {"HALVEX_DHAN_LOGIN_URL", "http://localhost:9/app/generateAccessToken",
       "http://localhost:9/app/generateAccessToken"},
      {"HALVEX_DHAN_SCRIP_MASTER_URL", "http://[::1]:7/api-data/x.csv",
       "http://[::1]:7/api-data/x.csv"},
      {"HALVEX_DHAN_MARKET_FEED_URL", "ws://127.0.0.1:8124", "ws://127.0.0.1:8124"},
      {"HALVEX_DHAN_ORDER_FEED_URL", "wss://orders.example", "wss://orders.example"},
      {"HALVEX_DHAN_API_URL", "", "https://api.dhan.co/v2"},  // empty keeps the default
      {"HALVEX_DHAN_API_URL", "http://dhan.example/v2", ""},
      {"HALVEX_DHAN_LOGIN_URL", "http://127.0.0.1.example/app", ""},
      {"HALVEX_DHAN_LOGIN_URL", "http://127.0.0.1@dhan.example/app", ""},
      {"HALVEX_DHAN_MARKET_FEED_URL", "ws://feed.example", ""},
      {"HALVEX_DHAN_ORDER_FEED_URL", "ftp://127.0.0.1/", ""},
      {"HALVEX_DHAN_SCRIP_MASTER_URL", "not a url", ""},
  };
  for (const auto& c : cases) {
    ::setenv(c.variable, c.value.c_str(), 1);
    // The variable is set just for this call and removed before the assertions, so a failed one
    // cannot leave it behind for later rows.
    const auto s = dhan_config_from_credentials("1", "123456", kRfcKey, "/d");
    ::unsetenv(c.variable);
    // A refusal is marked by an empty want, not an empty value: the row with an empty value still
    // expects the default address.
    if (c.want.empty()) {
      ASSERT_FALSE(s.has_value()) << c.variable << "=" << c.value;
      EXPECT_EQ(s.error(), "Invalid Dhan endpoint setting: " + std::string(c.variable));
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.variable << "=" << c.value << ": " << s.error();
    const std::string_view variable = c.variable;
    // Picks the field that the variable feeds. Anything unmatched falls through to the order feed,
    // so a sixth variable needs its own branch.
    const std::string& got = variable == "HALVEX_DHAN_API_URL"            ? s->rest_base_url
                             : variable == "HALVEX_DHAN_LOGIN_URL"        ? s->login_url
                             : variable == "HALVEX_DHAN_SCRIP_MASTER_URL" ? s->scrip_master_url
                             : variable == "HALVEX_DHAN_MARKET_FEED_URL"  ? s->market_feed_url
                                                                          : s->order_update_url;
    EXPECT_EQ(got, c.want) << c.variable << "=" << c.value;
  }
}

}  // namespace
}  // namespace dhan_backend::lib
