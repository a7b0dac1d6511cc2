/*
 * Checks the credential value type from several sides: building it field by field, validating it
 * per broker, reading it from JSON, writing it back and filling blanks from a saved copy. Most
 * tests are tables that pair an input with the exact text expected, because those texts reach the
 * user. Reading and validation are separate stages: reading checks the tag, the field names and
 * that values are strings, while validation judges the content. The last test compares the default
 * Fyers API endpoint with the login page's host and path.
 */
#include "app/src/broker_credentials.h"
#include "app/src/browser_login.h"
#include "foundation/src/net/url.h"
#include "fyers-backend/src/lib/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace app {
namespace {

using nlohmann::json;

const std::string kTotp = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";  // 20 bytes decoded

// A field that set() refuses is reported by name, and the loop goes on because EXPECT does not
// stop the test. A misspelt field in a helper therefore shows up here first.
Credentials make(Broker broker, std::vector<std::pair<std::string, std::string>> fields) {
  Credentials c(broker);
  for (const auto& [k, v] : fields) EXPECT_TRUE(c.set(k, v)) << k;
  return c;
}

Credentials zerodha(std::string key, std::string secret = "s3cret") {
  return make(Broker::Zerodha, {{"api_key", std::move(key)}, {"api_secret", std::move(secret)}});
}

// All five parameters are strings, so swapped arguments still compile. Keep to the order consumer
// key, mobile number, client code, setup key, MPIN.
Credentials kotak(std::string consumer, std::string mobile, std::string ucc, std::string totp,
                  std::string mpin) {
  return make(Broker::Kotak, {{"consumer_key", consumer},
                              {"mobile_number", mobile},
                              {"ucc", ucc},
                              {"totp_secret", totp},
                              {"mpin", mpin}});
}

Credentials fyers(std::string app_id, std::string secret, std::string client, std::string uri) {
  return make(
      Broker::Fyers,
      {{"app_id", app_id}, {"app_secret", secret}, {"client_id", client}, {"redirect_uri", uri}});
}

// Flattens the result to one string, "ok" or the error text, so that a table needs a single
// expected column for both outcomes.
std::string verdict(const Credentials& c) {
  auto v = validate_credentials(c);
  return v ? "ok" : v.error();
}

TEST(Brokers, KeysAreExactAndInIndexOrder) {
  std::vector<std::string> keys;
  for (auto b : kBrokers) keys.emplace_back(broker_key(b));
  // This order is also the order of the profile list in info replies, so moving a broker changes
  // what the page receives. The reader's error text lists the variants in a different order of its
  // own.
  EXPECT_EQ(keys, (std::vector<std::string>{"zerodha", "kotak", "dhan", "fyers"}));
  for (auto b : kBrokers) EXPECT_EQ(broker_from_key(broker_key(b)), b);
  // Each is a near miss of a real key or empty: wrong case, a leading space, a trailing newline.
  // The lookup neither trims nor folds case.
  for (const char* bad : {"Zerodha", "KOTAK", " dhan", "fyers\n", ""}) {
    EXPECT_FALSE(broker_from_key(bad).has_value()) << bad;
  }
}

TEST(Validation, ZerodhaKeyAndSecretLengthsAndBlanks) {
  const std::string bad = "Enter a valid Kite API key and secret.";
  struct Case {
    std::string key;
    std::string expected;
  };
  // The length limit is inclusive: 4096 passes and 4097 fails. The literals are split after the
  // escapes because "c" is a hex digit, and "\xa0c" would be read as one longer escape.
  const Case cases[] = {
      {std::string(4096, 'k'), "ok"},
      {std::string(4097, 'k'), bad},
      {"", bad},
      {"abc ", bad},
      {"ab\tc", bad},
      {"ab\xc2\xa0"
       "c",
       bad},  // no-break space
      {"ab\xe3\x80\x80"
       "c",
       bad},  // ideographic space
      {"ab\xe2\x80\xa8"
       "c",
       bad},  // line separator
      {"ab\xe2\x80\x8b"
       "c",
       "ok"},  // zero-width space is not White_Space
      {"\xc3\xa9t\xc3\xa9", "ok"},
  };
  for (const auto& c : cases) {
    // Each text is tried as the key and then as the secret, with the other field valid, so both
    // fields are held to the same rule.
    EXPECT_EQ(verdict(zerodha(c.key)), c.expected) << c.key.size();
    EXPECT_EQ(verdict(zerodha("key", c.key)), c.expected) << c.key.size();
  }
}

TEST(Validation, KotakRulesRunInOrder) {
  const std::string token = "Enter your Kotak API access token and client code.";
  const std::string mobile =
      "Enter your registered mobile number with country code, starting with +.";
  const std::string mpin = "Enter your six-digit Kotak MPIN.";
  const std::string totp = "Enter a valid Kotak authenticator setup key in Base32.";
  struct Case {
    Credentials c;
    std::string expected;
  };
  // Mobile numbers need a plus and 8 to 15 digits, so 7 and 16 digits fail, as does a space
  // inside. The case with an empty token and the MPIN "12" breaks two rules and must report the
  // token. An MPIN of non-ASCII bytes is refused like one with a letter. For the setup key, 128
  // characters pass and 129 fail.
  const Case cases[] = {
      {kotak("tok", "+919876543210", "UCC1", kTotp, "123456"), "ok"},
      {kotak("tok", "+12345678", "UCC1", kTotp, "012345"), "ok"},         // + and 8 digits
      {kotak("tok", "+123456789012345", "UCC1", kTotp, "123456"), "ok"},  // + and 15 digits
      {kotak("tok", "919876543210", "UCC1", kTotp, "123456"), mobile},
      {kotak("tok", "+1234567", "UCC1", kTotp, "123456"), mobile},
      {kotak("tok", "+1234567890123456", "UCC1", kTotp, "123456"), mobile},
      {kotak("tok", "+91 9876543210", "UCC1", kTotp, "123456"), mobile},
      {kotak("", "+919876543210", "UCC1", kTotp, "12"), token},  // only the first rule reports
      {kotak("tok", "+919876543210", "", kTotp, "123456"), token},
      {kotak("tok", "+919876543210", "UC C", kTotp, "123456"), token},
      {kotak("tok", "+919876543210", "UCC1", kTotp, "12345"), mpin},
      {kotak("tok", "+919876543210", "UCC1", kTotp, "1234567"), mpin},
      {kotak("tok", "+919876543210", "UCC1", kTotp, "12a456"), mpin},
      {kotak("tok", "+919876543210", "UCC1", kTotp,
             "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6"),
       mpin},
      {kotak("tok", "+919876543210", "UCC1", "JBSWY3DP", "123456"), totp},  // 5 bytes: too short
      {kotak("tok", "+919876543210", "UCC1", "not base32!", "123456"), totp},
      {kotak("tok", "+919876543210", "UCC1", std::string(129, 'A'), "123456"), totp},
      {kotak("tok", "+919876543210", "UCC1", std::string(128, 'A'), "123456"), "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.c), c.expected) << c.c.get("mobile_number") << " " << c.c.get("mpin");
  }
}

TEST(Validation, DhanRulesAndTexts) {
  struct Case {
    const char* client;
    const char* pin;
    std::string totp;
    const char* expected;
  };
  // The setup key has two different errors. Lower case letters or 129 characters give the Base32
  // text, while "JBSWY3DP" is proper Base32 but decodes to 8 * 5 / 8 = 5 bytes and gives the
  // "Invalid" text. A client ID of 33 digits is refused although it is numeric.
  const Case cases[] = {
      {"1100012345", "123456", kTotp, "ok"},
      {"", "123456", kTotp, "Enter a valid numeric Dhan client ID."},
      {"11000A", "123456", kTotp, "Enter a valid numeric Dhan client ID."},
      {"123456789012345678901234567890123", "123456", kTotp,
       "Enter a valid numeric Dhan client ID."},
      {"1100012345", "12345", kTotp, "Enter your six-digit Dhan PIN."},
      {"1100012345", "123456", "jbswy3dpehpk3pxp",
       "Enter a valid Dhan authenticator setup key in Base32."},
      {"1100012345", "123456", std::string(129, 'A'),
       "Enter a valid Dhan authenticator setup key in Base32."},
      {"1100012345", "123456", "JBSWY3DP", "Invalid Dhan TOTP setup key"},
  };
  for (const auto& c : cases) {
    auto creds =
        make(Broker::Dhan, {{"client_id", c.client}, {"pin", c.pin}, {"totp_secret", c.totp}});
    EXPECT_EQ(verdict(creds), c.expected) << c.client << " " << c.totp;
    // The same rules can be called with plain strings. Both ways must give the same verdict and
    // text, so a change to one has to hold for the other.
    auto direct = dhan_validate_credentials(c.client, c.pin, c.totp);
    EXPECT_EQ(direct ? "ok" : direct.error(), c.expected);
  }
}

TEST(Validation, FyersRulesAndTexts) {
  const std::string uri = "http://127.0.0.1:3000/api/auth/fyers/callback";
  const std::string app = "Enter a valid Fyers app ID and app secret.";
  const std::string client = "Enter your Fyers client ID.";
  const std::string invalid = "Enter a valid registered Fyers redirect URL";
  const std::string reg =
      "Register a redirect URL such as http://127.0.0.1:3000/api/auth/fyers/callback in your "
      "Fyers app.";
  struct Case {
    Credentials c;
    std::string expected;
  };
  const Case cases[] = {
      {fyers("ABCD1234-100", "SECRET", "XY12345", uri), "ok"},
      {fyers("ABCD1234-100", "SECRET", "XY12345", "http://127.0.0.1:8089/api/auth/fyers/callback"),
       "ok"},
      {fyers("ABC_D", "SECRET", "XY12345", uri), app},
      {fyers("ABCD", "SEC RET", "XY12345", uri), app},
      {fyers("ABCD", "SECRET", "XY-12345", uri), client},
      {fyers("ABCD", "SECRET", "XY12345", "not a url"), invalid},
      {fyers("ABCD", "SECRET", "XY12345", "http://127.0.0.1:99999/api/auth/fyers/callback"),
       invalid},
      {fyers("ABCD", "SECRET", "XY12345", "https://127.0.0.1:3000/api/auth/fyers/callback"), reg},
      {fyers("ABCD", "SECRET", "XY12345", "http://localhost:3000/api/auth/fyers/callback"), reg},
      {fyers("ABCD", "SECRET", "XY12345", "http://127.0.0.1/api/auth/fyers/callback"), reg},
      {fyers("ABCD", "SECRET", "XY12345", "http://127.0.0.1:80/api/auth/fyers/callback"), reg},
      {fyers("ABCD", "SECRET", "XY12345", "http://127.0.0.1:1023/api/auth/fyers/callback"), reg},
      {fyers("ABCD", "SECRET", "XY12345", uri + "?x=1"), reg},
      {fyers("ABCD", "SECRET", "XY12345", uri + "#top"), reg},
      {fyers("ABCD", "SECRET", "XY12345", "http://u:p@127.0.0.1:3000/api/auth/fyers/callback"),
       reg},
      {fyers("ABCD", "SECRET", "XY12345", "http://127.0.0.1:3000/api/auth/fyers/callback/"), reg},
      {fyers("ABCD", "SECRET", "XY12345", "myapp://callback"), reg},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.c), c.expected) << c.c.get("redirect_uri");
}

TEST(CredentialsJson, ReadsStrictlyWithTheReadersTexts) {
  struct Case {
    json value;
    std::string error;  // empty: reads
  };
  // The tag is judged before the fields: {"broker": "Zerodha"} has no fields at all, yet the error
  // is about the variant. The last value uses json::array explicitly, so that it is certain to be
  // a sequence and not something the brace syntax picks.
  const Case cases[] = {
      {{{"broker", "zerodha"}, {"api_key", "k"}, {"api_secret", "s"}}, ""},
      {{{"totp_secret", "3"}, {"pin", "2"}, {"client_id", "1"}, {"broker", "dhan"}}, ""},
      {{{"api_key", "k"}, {"api_secret", "s"}}, "missing field `broker`"},
      {{{"broker", "binance"}, {"api_key", "k"}},
       "unknown variant `binance`, expected one of `fyers`, `dhan`, `zerodha`, `kotak`"},
      {{{"broker", "Zerodha"}},
       "unknown variant `Zerodha`, expected one of `fyers`, `dhan`, `zerodha`, `kotak`"},
      {{{"broker", 1}}, "invalid type: integer `1`, expected variant identifier"},
      {{{"broker", "zerodha"}, {"api_key", "k"}}, "missing field `api_secret`"},
      {{{"broker", "zerodha"}, {"api_key", 5}, {"api_secret", "s"}},
       "invalid type: integer `5`, expected a string"},
      {{{"broker", "zerodha"}, {"api_key", nullptr}, {"api_secret", "s"}},
       "invalid type: null, expected a string"},
      {{{"broker", "kotak"},
        {"consumer_key", "a"},
        {"mobile_number", "b"},
        {"ucc", "c"},
        {"totp_secret", "d"},
        {"mpin", "e"},
        {"pin", "f"}},
       "unknown field `pin`, expected one of `consumer_key`, `mobile_number`, `ucc`, "
       "`totp_secret`, `mpin`"},
      {{{"broker", "kotak"},
        {"consumer_key", "a"},
        {"mobile_number", "b"},
        {"totp_secret", "d"},
        {"mpin", "e"}},
       "missing field `ucc`"},
      {json::array({"zerodha"}),
       "invalid type: sequence, expected internally tagged enum Credentials"},
  };
  for (const auto& c : cases) {
    auto read = read_credentials(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.value << " " << read.error();
    } else {
      // ASSERT is needed here because error() may be read only when the result holds no value.
      ASSERT_FALSE(read.has_value()) << c.value;
      EXPECT_EQ(read.error(), c.error) << c.value;
    }
  }
  // Empty texts read (validation catches them).
  auto empty = read_credentials(json{{"broker", "zerodha"}, {"api_key", ""}, {"api_secret", ""}});
  ASSERT_TRUE(empty.has_value());
  // Empty texts must get through reading, since the edit form sends them to mean "keep the saved
  // value". Validation is what refuses them when nothing has filled them in.
  EXPECT_EQ(verdict(*empty), "Enter a valid Kite API key and secret.");
}

TEST(CredentialsJson, WritesTheTagFirstThenTheFieldsInOrderAndReadsBack) {
  // The secret holds a quote, a backslash and a newline. Each takes two bytes when escaped, so its
  // 9 characters become 12, and the size bound has to allow for that.
  auto c = fyers("APP-1", "se\"c\\ret\n", "XY1", "http://127.0.0.1:3000/api/auth/fyers/callback");
  std::string out;
  out.reserve(c.json_size_bound());
  // Taken after reserve, which may give more room than was asked for. If append_json outgrew it,
  // the string would move to a new buffer and the old one would be freed with secret text still in
  // it.
  const auto capacity = out.capacity();
  c.append_json(out);
  EXPECT_EQ(out,
            "{\"broker\":\"fyers\",\"app_id\":\"APP-1\",\"app_secret\":\"se\\\"c\\\\ret\\n\","
            "\"client_id\":\"XY1\",\"redirect_uri\":\"http://127.0.0.1:3000/api/auth/fyers/"
            "callback\"}");
  EXPECT_EQ(out.capacity(), capacity);  // no reallocation left a copy behind
  // Parses with the general JSON library, so the hand-written escaping is checked by code other
  // than its own.
  auto back = read_credentials(json::parse(out));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get("app_secret"), "se\"c\\ret\n");
  EXPECT_EQ(back->broker(), Broker::Fyers);
}

TEST(CredentialsValue, BlankFieldsTakeTheSavedValuesOnly) {
  auto saved = kotak("tok", "+919876543210", "UCC1", kTotp, "123456");
  // Mixes the three kinds of field: empty ones to be filled, a single space and a new MPIN. Only
  // the empty ones may change.
  auto fresh = kotak("", "", " ", "", "654321");
  fresh.fill_blanks_from(saved);
  EXPECT_EQ(fresh.get("consumer_key"), "tok");
  EXPECT_EQ(fresh.get("mobile_number"), "+919876543210");
  EXPECT_EQ(fresh.get("ucc"), " ");  // a blank is content
  EXPECT_EQ(fresh.get("totp_secret"), kTotp);
  EXPECT_EQ(fresh.get("mpin"), "654321");
  auto other = zerodha("");
  other.fill_blanks_from(saved);  // another broker's values are never taken
  EXPECT_EQ(other.get("api_key"), "");
}

TEST(Secrets, OnlyTheNonSecretFieldsAreMarkedForEditing) {
  std::vector<std::string> shown;
  for (auto b : kBrokers) {
    // Walks brokers and fields in table order, so the expected list depends on both orders. The
    // comparison is exact: a secret that loses its mark appears as an extra entry and fails the
    // test. The two Kotak entries are the ones the edit command returns with values.
    for (const auto& f : credential_fields(b)) {
      if (!f.secret) shown.push_back(std::string(broker_key(b)) + "." + std::string(f.name));
    }
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"zerodha.api_key", "kotak.mobile_number", "kotak.ucc",
                                             "dhan.client_id", "fyers.app_id", "fyers.client_id",
                                             "fyers.redirect_uri"}));
}

}  // namespace
}  // namespace app

// The login button opens the sign-in page on the host the back end's REST calls go to.
TEST(Validation, FyersDefaultApiHostIsTheLoginPagesHost) {
  ::unsetenv("HALVEX_FYERS_API_URL");
  // The variable must be cleared before this call, because a value set on the machine running the
  // tests would replace the default being checked.
  auto endpoints = fyers_backend::lib::fyers_endpoints_from_environment();
  ASSERT_TRUE(endpoints) << endpoints.error();
  auto url = foundation::net::parse_url(endpoints->rest_base_url);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, app::kFyersLogin.host);
  EXPECT_EQ(url->path, "/api/v3");
  // The login path has to sit under the same /api/v3 prefix as the REST base, so changing the
  // version in one place alone fails here.
  EXPECT_TRUE(app::kFyersLogin.path.starts_with(url->path));
}
