// The two-step login and the TOTP code, against the fake Kotak over loopback sockets.
#include "revud-iri-diradad/src/auth/client.h"

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/text/ascii.h"
#include "testing/fakes/kotak/fake_kotak.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
namespace fakes = testing::fakes;
using namespace std::chrono_literals;
using namespace revud_iri_diradad;
using namespace revud_iri_diradad::auth;
using fakes::FakeReply;
using fakes::kotak::FakeKotak;
using fakes::kotak::FakeKotakOptions;
using fakes::kotak::fixture_reply;
using nlohmann::json;

// Thirty-two base32 characters of 5 bits each give a key of 160 bits, above the 128-bit minimum
// that KeysAreBase32OfAtLeast128Bits checks.
constexpr const char* kRfcKey = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"

// Takes whole seconds since 1970; a negative count is a time before it, which
// TheKeyCheckReadsNoClock relies on.
rt::SystemTime at_unix(std::int64_t s) {
  return rt::SystemTime(std::chrono::seconds(s));
}

class LoginTest : public ::testing::Test {
 protected:
  // The fake and the login share one clock, so the code the login sends is the code the fake
  // expects. The start time is a multiple of 30 (1767225600 / 30 = 58907520), so the clock stands
  // at the very first second of a TOTP step and stays there until a test moves it.
  LoginTest()
      : clock(std::make_shared<rt::ManualClock>(at_unix(1'767'225'600))),
        kotak(FakeKotakOptions{{}, clock}) {}

  // Credentials and address are copied from the running fake, so a login with this configuration
  // succeeds unless a test edits the configuration or the replies.
  KotakConfig config() const {
    const auto& a = kotak.account();
    KotakConfig c;
    c.consumer_key = a.consumer_key;
    c.mobile_number = a.mobile_number;
    c.ucc = a.ucc;
    c.totp_secret = a.totp_secret;
    c.mpin = a.mpin;
    c.login_base_url = kotak.base_url();
    // A host different from the fake's own, so that a session showing feed.example with this path
    // can be told from one whose feed URL came out of the reply.
    c.default_sfeed_url = "wss://feed.example/betafeed";
    return c;
  }

  // Builds a new client for each login, so no client is carried from one case to the next, and
  // blocks the test thread until the coroutine has finished. The configuration is taken by value:
  // a test can pass an edited copy and keep using it.
  std::expected<KotakSession, KotakError> login(KotakConfig c) {
    return runtime.block_on(kotak_login(new_kotak_login_client(std::move(c), clock)));
  }
  std::expected<KotakSession, KotakError> login() { return login(config()); }

  static void expect_auth(const std::expected<KotakSession, KotakError>& got,
                          const std::string& text) {
    // A fatal assertion leaves this helper and not the calling test. It has to come first, because
    // error() may not be read on a result that holds a session.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), KotakError::Kind::Auth);
    EXPECT_EQ(got.error().text(), text);
  }

  // Must stay declared before kotak: members are initialised in declaration order, and the options
  // of the fake take a copy of this pointer.
  std::shared_ptr<rt::ManualClock> clock;
  rt::Runtime runtime{2};
  FakeKotak kotak;
};

// Picks the headers whose name matches one in `names` regardless of case, and returns them with
// the spelling and order they had in the request. A header sent twice appears twice, so comparing
// the result also detects duplicates.
std::vector<std::pair<std::string, std::string>> headers_named(const net::Headers& h,
                                                               std::vector<std::string> names) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : h) {
    for (const auto& n : names) {
      if (foundation::text::iequals(k, n)) out.emplace_back(k, v);
    }
  }
  return out;
}

TEST_F(LoginTest, TwoStepsWithTheirHeadersAndBodiesFillTheSession) {
  // A result whose session fields are checked against what the fake handed out: the view token and
  // sid come from the first step, the session token, sid and rid from the second.
  auto s = login();
  ASSERT_TRUE(s) << kotak_error_debug(s.error());
  const auto& a = kotak.account();
  EXPECT_EQ(s->consumer_key, a.consumer_key);
  EXPECT_EQ(s->login_token, kotak.view_token());
  EXPECT_EQ(s->login_sid, kotak.view_sid());
  EXPECT_EQ(s->token, kotak.session_token());
  EXPECT_EQ(s->sid, kotak.session_sid());
  EXPECT_EQ(s->rid, kotak.session_rid());
  EXPECT_EQ(s->base_url, kotak.base_url());
  EXPECT_EQ(s->sfeed_url, "ws" + kotak.base_url().substr(4) + "/betafeed");
  EXPECT_EQ(s->order_feed_url, "ws" + kotak.base_url().substr(4) + "/realtime");
  EXPECT_EQ(s->data_center, "E43");
  EXPECT_EQ(s->ucc, a.ucc);
  // config() leaves this key unset, so the value compared here is the default.
  EXPECT_EQ(s->neo_fin_key, "neotradeapi");

  auto requests = kotak.server().requests();
  // Fatal, since the lines below index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target(), "/login/1.0/tradeApiLogin");
  EXPECT_EQ(requests[1].target(), "/login/1.0/tradeApiValidate");
  // The same five names are asked of both requests. The first one answering with three pairs
  // therefore also shows that it carries no sid and no Auth header.
  const std::vector<std::string> names = {"content-type", "Authorization", "neo-fin-key", "sid",
                                          "Auth"};
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(headers_named(requests[0].headers, names), (P{{"content-type", "application/json"},
                                                          {"Authorization", a.consumer_key},
                                                          {"neo-fin-key", "neotradeapi"}}));
  // The sid and token received in the first step authorise the second, which is why the two steps
  // cannot be swapped or sent at once.
  EXPECT_EQ(headers_named(requests[1].headers, names), (P{{"content-type", "application/json"},
                                                          {"Authorization", a.consumer_key},
                                                          {"neo-fin-key", "neotradeapi"},
                                                          {"sid", kotak.view_sid()},
                                                          {"Auth", kotak.view_token()}}));
  // Works out the expected code separately, from the account's secret and the time the fixture's
  // clock was set to. As that clock does not move during the test, there is no step change between
  // sending and checking.
  auto key = foundation::crypto::base32_decode(a.totp_secret);
  const std::string code = foundation::crypto::totp(*key, 1'767'225'600);
  // Bodies are compared as text, so the order of the keys and the absence of spaces count too.
  EXPECT_EQ(requests[0].body,
            R"({"mobileNumber":"+919999900000","ucc":"YX1AB","totp":")" + code + R"("})");
  EXPECT_EQ(requests[1].body, R"({"mpin":"123456"})");
}

TEST_F(LoginTest, ACodeOneStepOffIsAcceptedTwoStepsOffIsNot) {
  // The fake checks at the test's clock; the login reads a clock of its own here.
  for (auto [offset, ok] : {std::pair{30s, true}, {-30s, true}, {90s, false}}) {
    // With steps of 30 seconds and a start on a step boundary, +30 s is the next step, -30 s the
    // one before, and +90 s the third step ahead, outside what the fake accepts.
    auto skewed = std::make_shared<rt::ManualClock>(clock->now() + offset);
    auto s = runtime.block_on(kotak_login(new_kotak_login_client(config(), skewed)));
    EXPECT_EQ(s.has_value(), ok) << offset.count();
    if (!ok) {
      // The refusal reaches the login as a reply without a data field, hence this text instead of
      // one about the code.
      expect_auth(s, "tradeApiLogin failed: kotak api error: missing data field in Kotak response");
    }
  }
}

TEST_F(LoginTest, SessionUrlsAreDerivedFromTheValidationReply) {
  // `edit` changes the data object of the validation reply before it is sent. An empty expected
  // URL means that this case leaves that URL unchecked.
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string base_url, sfeed_url, order_feed_url;
  };
  const Case cases[] = {
      {"https feed to wss", [](json& d) { d["feedUrl"] = "https://feed.example/sf?x=1"; }, "",
       "wss://feed.example/sf?x=1", ""},
      {"empty feed: built-in", [](json& d) { d["feedUrl"] = ""; }, "",
       "wss://feed.example/betafeed", ""},
      {"null feed: built-in", [](json& d) { d["feedUrl"] = nullptr; }, "",
       "wss://feed.example/betafeed", ""},
      {"no rtUrl: base plus /realtime",
       [](json& d) {
         d.erase("rtUrl");
         // The stored base URL keeps its two trailing slashes, while the order feed URL built from
         // it drops them before "/realtime" is added: ".../api//" becomes ".../api/realtime".
         d["baseUrl"] = "https://e21.example/api//";
       },
       "https://e21.example/api//", "", "wss://e21.example/api/realtime"},
      {"https rtUrl to wss", [](json& d) { d["rtUrl"] = "https://rt.example/realtime"; }, "", "",
       "wss://rt.example/realtime"},
      {"no feed keys at all",
       [](json& d) {
         d.erase("feedUrl");
         d.erase("rtUrl");
         d["baseUrl"] = "https://e21.example";
       },
       "https://e21.example", "wss://feed.example/betafeed", "wss://e21.example/realtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The edit has to be in place before login() starts, since the fake applies it when it answers
    // the second step.
    kotak.validate_edit(c.edit);
    auto s = login();
    // Fatal, so the first case that fails to log in ends the test and later cases are not run.
    ASSERT_TRUE(s) << kotak_error_debug(s.error());
    if (!c.base_url.empty()) EXPECT_EQ(s->base_url, c.base_url);
    if (!c.sfeed_url.empty()) EXPECT_EQ(s->sfeed_url, c.sfeed_url);
    if (!c.order_feed_url.empty()) EXPECT_EQ(s->order_feed_url, c.order_feed_url);
  }
}

TEST_F(LoginTest, UnsupportedOrInsecureSessionUrlsFailTheLogin) {
  struct Case {
    std::function<void(json&)> edit;
    // The complete error text. It names no step, unlike the failures of a request itself, because
    // the URLs are judged once the validation reply has been read.
    std::string text;
  };
  // The form of the quoted URL tells which check refused it. A base URL with an unsupported scheme
  // is quoted without its trailing slash, and the scheme is matched by case, so "HTTPS" is
  // unsupported. A feed URL is turned from http to ws first and quoted in that form; an ftp one
  // has no such conversion and is refused as it came.
  const Case cases[] = {
      {[](json& d) { d["baseUrl"] = "ftp://e21.example/"; },
       "unsupported base URL scheme: ftp://e21.example"},
      {[](json& d) { d["baseUrl"] = "HTTPS://e21.example"; },
       "unsupported base URL scheme: HTTPS://e21.example"},
      {[](json& d) { d["baseUrl"] = "http://e21.example"; },
       "Kotak returned an insecure session URL: http://e21.example"},
      {[](json& d) { d["baseUrl"] = "http://127.0.0.1.e21.example"; },
       "Kotak returned an insecure session URL: http://127.0.0.1.e21.example"},
      {[](json& d) { d["baseUrl"] = "http://127.0.0.1@e21.example/"; },
       "Kotak returned an insecure session URL: http://127.0.0.1@e21.example/"},
      {[](json& d) { d["baseUrl"] = "http://127.0.0.1\\@e21.example/"; },
       "Kotak returned an insecure session URL: http://127.0.0.1\\@e21.example/"},
      {[](json& d) { d["feedUrl"] = "http://127.0.0.1\\@feed.example/sf"; },
       "Kotak returned an insecure session URL: ws://127.0.0.1\\@feed.example/sf"},
      {[](json& d) { d["feedUrl"] = "http://feed.example/sf"; },
       "Kotak returned an insecure session URL: ws://feed.example/sf"},
      {[](json& d) { d["rtUrl"] = "ftp://rt.example/x"; },
       "Kotak returned an insecure session URL: ftp://rt.example/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kotak.validate_edit(c.edit);
    expect_auth(login(), c.text);
  }
}

TEST_F(LoginTest, FailuresAreWrappedWithTheStepThatFailed) {
  FakeReply dropped;
  // Prepared here but queued last, apart from the table, because its error text can be checked
  // only by its beginning.
  dropped.drop = true;
  struct Case {
    const char* name;
    // Chooses which step receives the reply. When false, the first step gets the fake's ordinary
    // answer and the login goes on to the validation.
    bool at_login;
    FakeReply reply;
    std::string text;
  };
  // The body is parsed before the status is judged: a 401 with JSON reports the status, but a 401
  // with HTML reports the parse error at its first character. A JSON reply without data is named
  // as such, and data of the wrong type gets the decoder's own message.
  const Case cases[] = {
      {"401 json", true, FakeReply::json(R"({"message":"Invalid consumer key"})", 401),
       "tradeApiLogin failed: kotak api error: Kotak API returned 401 Unauthorized"},
      {"401 html", true, FakeReply::html("<html>denied</html>", 401),
       "tradeApiLogin failed: kotak api error: expected value at line 1 column 1"},
      {"no data", true, fixture_reply("totp_login_error_invalid_ucc.json"),
       "tradeApiLogin failed: kotak api error: missing data field in Kotak response"},
      {"missing field sample", true, fixture_reply("totp_login_error_missing_field.json"),
       "tradeApiLogin failed: kotak api error: missing data field in Kotak response"},
      {"data not an object", true, FakeReply::json(R"({"data":"x"})"),
       "tradeApiLogin failed: kotak api error: invalid Kotak response data: invalid type: string "
       "\"x\", expected struct LoginResponse"},
      {"wrong mpin", false, fixture_reply("totp_validate_error_invalid_mpin.json"),
       "tradeApiValidate failed: kotak api error: missing data field in Kotak response"},
      {"validate 503", false, FakeReply::json("{}", 503),
       "tradeApiValidate failed: kotak api error: Kotak API returned 503 Service Unavailable"},
  };
  // One reply is queued and one login made per case, so the queued reply is used up before the
  // next case begins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.at_login) {
      kotak.enqueue_login(c.reply);
    } else {
      kotak.enqueue_validate(c.reply);
    }
    expect_auth(login(), c.text);
  }
  // From here the reply arrives whole and is valid JSON, but its data object does not fit the
  // record: first a required field is absent, then one has the wrong type.
  kotak.validate_edit([](json& d) { d.erase("rid"); });
  expect_auth(login(),
              "tradeApiValidate failed: kotak api error: invalid Kotak response data: "
              "missing field `rid`");
  // A null feedUrl falls back to the built-in feed, as SessionUrlsAreDerivedFromTheValidationReply
  // shows; a number is an error that names the field.
  kotak.validate_edit([](json& d) { d["feedUrl"] = 7; });
  expect_auth(login(),
              "tradeApiValidate failed: kotak api error: invalid Kotak response data: "
              "feedUrl: invalid type: integer `7`, expected a string");

  kotak.validate_edit({});
  kotak.enqueue_login(dropped);
  auto gone = login();
  ASSERT_FALSE(gone);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // text comes from the broken connection and is left open.
  EXPECT_EQ(std::string(gone.error().text()).rfind("tradeApiLogin failed: kotak api error: ", 0),
            0u);
  // The real peer refuses a wrong consumer key with 401.
  auto wrong = config();
  // Nothing is queued for this login: the fake compares the key with its account and refuses by
  // itself.
  wrong.consumer_key = "ck-other";
  expect_auth(login(wrong),
              "tradeApiLogin failed: kotak api error: Kotak API returned 401 Unauthorized");
}

TEST_F(LoginTest, TheLoginTimeOutIsASetting) {
  FakeReply stalled;
  // The reply does not come, so the login can end only through its own time limit.
  stalled.stall = true;
  kotak.enqueue_login(stalled);
  auto c = config();
  c.timeouts.login = 300ms;
  // Measured on the real steady clock, because the fixture's manual clock stands still while the
  // request waits.
  const auto start = std::chrono::steady_clock::now();
  auto s = login(c);
  // The bound is ten times the 300 ms setting. That leaves room for a slow machine and still fails
  // if the setting is ignored in favour of a limit of 3 s or more.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(s);
  EXPECT_EQ(std::string(s.error().text()).rfind("tradeApiLogin failed: kotak api error: ", 0), 0u)
      << s.error().text();
}

TEST_F(LoginTest, BadKeysAndHeaderValuesSendNothing) {
  auto lower = config();
  // Lowercase letters are not folded to uppercase. The secret is decoded before the first step
  // begins, so the error carries no step name.
  lower.totp_secret = "gezdgnbvgy3tqojqgezdgnbvgy3tqojq";
  expect_auth(login(lower), "invalid TOTP secret: Could not decode base32 secret.");
  auto key = config();
  // A line break inside a header value would end the header and start another one, so the value is
  // refused while the request is being built.
  key.consumer_key = "ck\r\nX-Evil: 1";
  expect_auth(login(key),
              "tradeApiLogin failed: authentication error: invalid Authorization "
              "header: failed to parse header value");
  auto fin = config();
  // The byte 0x7f is the DEL control character, which a header value may not contain.
  fin.neo_fin_key = "neo\x7f";
  expect_auth(login(fin),
              "tradeApiLogin failed: authentication error: invalid neo-fin-key "
              "header: failed to parse header value");
  // Checked once after the three logins: not one of them got as far as a request at the fake.
  EXPECT_TRUE(kotak.server().requests().empty());
}

TEST_F(LoginTest, LogEventsCarryNoCredentialAndTheSessionSecretsAreRegistered) {
  auto capture = std::make_shared<flog::CaptureSink>();
  // The filter is at Trace, so the search for secrets below covers the most detailed events too.
  flog::logger().install(capture, flog::Filter(flog::Level::Trace));
  std::mutex mu;
  std::vector<std::string> registered;
  // The callback holds references to mu and registered, both local to this test. It takes the lock
  // because the login may run on a thread of the runtime.
  flog::set_secret_registrar([&](std::string_view s) {
    std::lock_guard lk(mu);
    registered.emplace_back(s);
  });
  auto s = login();
  // Logger and registrar are global. Both are put back before the ASSERT below, which leaves the
  // test on failure: a registrar left behind would refer to locals that no longer exist.
  flog::set_secret_registrar({});
  flog::logger().reset();
  ASSERT_TRUE(s) << kotak_error_debug(s.error());

  std::vector<std::string> messages;
  for (const auto& e : capture->events()) {
    // Narrowed to the login's own target, as other code may log during the login. The secrets are
    // searched for in the events of every target.
    if (e.target == "revud_iri_diradad::auth::client") messages.push_back(e.message);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Kotak login started",
                                      "Kotak TOTP login succeeded, proceeding to MPIN validate",
                                      "Kotak login completed successfully"}));
  const auto& a = kotak.account();
  // The one-time code counts as a secret too. The clock has not moved, so this is the code that
  // was sent.
  auto code =
      foundation::crypto::totp(*foundation::crypto::base32_decode(a.totp_secret), 1'767'225'600);
  // No entry may be empty, because find() of an empty text returns 0 and the checks below would
  // fail on every event. The ucc is not listed: it is expected in the last event.
  const std::vector<std::string> secrets = {s->token,        s->sid, s->rid,        s->login_token,
                                            s->login_sid,    a.mpin, a.totp_secret, a.consumer_key,
                                            a.mobile_number, code};
  for (const auto& e : capture->events()) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
      for (const auto& f : e.fields) EXPECT_EQ(f.value.find(secret), std::string::npos) << f.key;
    }
  }
  // A local copy, so that the reference `done` stays valid. The completion message has to be the
  // last event captured, whatever the target.
  const auto events = capture->events();
  const auto& done = events.back();
  EXPECT_EQ(done.field("ucc"), a.ucc);
  EXPECT_EQ(done.field("base_url"), kotak.base_url());
  EXPECT_EQ(done.field("data_center"), "E43");
  EXPECT_EQ(done.field("sfeed_url"), s->sfeed_url);
  EXPECT_EQ(done.field("order_feed_url"), s->order_feed_url);

  std::lock_guard lk(mu);
  // Only presence is checked: other texts may be registered as well, in any order.
  for (const auto& secret : {s->login_token, s->login_sid, s->token, s->sid, s->rid}) {
    EXPECT_NE(std::find(registered.begin(), registered.end(), secret), registered.end()) << secret;
  }
}

// --- TOTP

TEST(KotakTotpTest, Rfc6238Sha1VectorsUnderAnInjectedClock) {
  // With steps of 30 seconds, time 59 lies in step 1. The times 1111111109 and 1111111111 are two
  // seconds apart but on either side of the boundary at 1111111110, so their codes differ. Codes
  // are text because leading zeros count, as in "005924".
  const std::pair<std::int64_t, const char*> vectors[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"},
  };
  for (auto [t, code] : vectors) {
    rt::ManualClock clock(at_unix(t));
    auto got = kotak_generate_totp(kRfcKey, clock);
    ASSERT_TRUE(got) << t;
    EXPECT_EQ(*got, code) << t;
  }
  // Beyond what a nanosecond clock holds (year 2603): the generator itself.
  auto generator = kotak_totp_from_secret(kRfcKey);
  ASSERT_TRUE(generator);
  EXPECT_EQ(generator->code_at(20000000000), "353130");
}

TEST(KotakTotpTest, KeysAreBase32OfAtLeast128Bits) {
  struct Case {
    // An absent `error` means the key is valid.
    std::string key;
    std::optional<std::string> error;
  };
  // The second key sits exactly on the limit: 26 characters carry 130 bits, which hold 16 whole
  // bytes or 128 bits. The last has 16 characters, so 80 bits. Between them are lowercase letters,
  // spaces, and a "1", which is not in the base32 alphabet; none of these is corrected or skipped.
  const Case cases[] = {
      {kRfcKey, std::nullopt},
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY======", std::nullopt},
      {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "invalid TOTP secret: Could not decode base32 secret."},
      {"GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
       "invalid TOTP secret: Could not decode base32 secret."},
      {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1", "invalid TOTP secret: Could not decode base32 secret."},
      {"GEZDGNBVGY3TQOJQ",
       "invalid TOTP parameters: The length of the shared secret MUST be at least 128 bits. 80 "
       "bits is not enough"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto checked = kotak_check_totp_secret(c.key);
    // The time is a valid one from the vectors above, so a failure here can come only from the
    // key. Check and generation have to agree on it, down to the error.
    auto generated = kotak_generate_totp(c.key, rt::ManualClock(at_unix(59)));
    if (!c.error) {
      EXPECT_TRUE(checked);
      EXPECT_TRUE(generated);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), KotakError::auth(*c.error));
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error(), KotakError::auth(*c.error));
  }
}

TEST(KotakTotpTest, TheKeyCheckReadsNoClock) {
  // Ten seconds before 1970, where no step number exists. The key is valid, so generating fails on
  // the clock alone while the check of the same key passes.
  rt::ManualClock before_1970(at_unix(-10));
  auto code = kotak_generate_totp(kRfcKey, before_1970);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind(), KotakError::Kind::Auth);
  EXPECT_EQ(std::string(code.error().text()).rfind("system clock error: ", 0), 0u);
  EXPECT_TRUE(kotak_check_totp_secret(kRfcKey));
}

TEST(KotakUrlTest, WebSocketFormOfABaseUrl) {
  // Every trailing slash is dropped, not just one, and the rest of the URL is kept: https becomes
  // wss and http becomes ws.
  const std::pair<std::string, std::string> ok[] = {
      {"https://e21.example/api/", "wss://e21.example/api"},
      {"http://127.0.0.1:8080///", "ws://127.0.0.1:8080"},
      {"https://e21.example", "wss://e21.example"},
  };
  for (const auto& [in, out] : ok) EXPECT_EQ(websocket_url_from_base(in), out);
  // `bad` is a copy because it is trimmed below. The scheme is matched by case, and a text without
  // a scheme is refused like a wrong one.
  for (std::string bad : {"ftp://e21.example/", "HTTPS://e21.example", "e21.example", ""}) {
    auto r = websocket_url_from_base(bad);
    ASSERT_FALSE(r) << bad;
    while (!bad.empty() && bad.back() == '/') bad.pop_back();
    // The error quotes the input without its trailing slashes; for the empty text nothing follows
    // the colon.
    EXPECT_EQ(r.error(), KotakError::auth("unsupported base URL scheme: " + bad));
  }
}

}  // namespace
