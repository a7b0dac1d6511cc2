// The fake Fyers as a peer: its own authorization check, its envelope and its scripted faults.
#include "testing/fakes/fyers/fake_fyers.h"

#include "foundation/src/net/http_client.h"
#include "foundation/src/runtime/runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fyers_test {
namespace {

namespace rt = foundation::runtime;
namespace net = foundation::net;
using namespace std::chrono_literals;
using namespace testing::fakes::fyers;

// Compared as exact text, so the spacing and key order here have to match what the fake writes.
constexpr const char* kRefusal =
    R"({"code":-16,"message":"Could not authenticate the user","s":"error"})";

// Gives each test its own fake server, runtime and client, so scripted replies, issued codes and
// recorded calls never carry over between tests. Token tok-1 is accepted from the start. Members
// are destroyed in reverse order: the client goes first, then the fake, and the runtime last.
class FakeFyersPeer : public ::testing::Test {
 protected:
  FakeFyersPeer() : http_(*net::HttpClient::create()) { fake_.accept_access_token("tok-1"); }

  // Runs one request to its end on the runtime and blocks the test thread. A 401 or 502 is still a
  // value here; only a call that yields no usable response comes back as an error. Passing nullopt
  // for the authorization sends no header at all, which is a different case from a wrong one.
  std::expected<net::HttpResponse, net::HttpError> send(std::string method, std::string path,
                                                        std::optional<std::string> authorization,
                                                        std::string body = "") {
    net::HttpRequest request(std::move(method), fake_.base_url() + path);
    if (authorization) request.header("Authorization", *authorization);
    request.body = std::move(body);
    request.timeout = 2s;
    return rt_.block_on(http_.send(std::move(request)));
  }
  // Builds the "app id:token" form that the REST paths expect, using the fake's own account.
  std::string app(const std::string& token) { return fake_.account().app_id + ":" + token; }

  rt::Runtime rt_{2};
  FakeFyers fake_;
  net::HttpClient http_;
};

// Authorization is judged before the path is looked up: the unscripted margin path answers 401
// without a header and 404 only with a good one. Two paths differ from the rest: symbol-token
// wants the bare token and refuses the app id form, and the token exchange needs no header, since
// a caller has no token yet.
TEST_F(FakeFyersPeer, ChecksAuthorizationAsFyersDoes) {
  fake_.on_rest("GET", "/api/v3/profile", fyers_ok({{"data", {{"fy_id", "XY01234"}}}}));
  fake_.on_rest("GET", "/data/symbol-token", fyers_ok({{"validSymbol", nlohmann::json::object()}}));
  fake_.on_rest("POST", "/api/v3/validate-authcode", fyers_ok({{"access_token", "tok-2"}}));
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::optional<std::string> authorization;
    int status;
  };
  const std::vector<Case> cases = {
      {"app id and token", "GET", "/api/v3/profile", app("tok-1"), 200},
      {"missing", "GET", "/api/v3/profile", std::nullopt, 401},
      {"token alone", "GET", "/api/v3/profile", "tok-1", 401},
      {"wrong token", "GET", "/api/v3/profile", app("tok-9"), 401},
      {"another app id", "GET", "/api/v3/profile", "OTHER-100:tok-1", 401},
      {"bearer form", "GET", "/api/v3/profile", "Bearer tok-1", 401},
      {"symbol token with the token alone", "GET", "/data/symbol-token", "tok-1", 200},
      {"symbol token with the app id", "GET", "/data/symbol-token", app("tok-1"), 401},
      {"unscripted path refused first", "GET", "/api/v3/multiorder/margin", std::nullopt, 401},
      {"unscripted path with a token", "GET", "/api/v3/multiorder/margin", app("tok-1"), 404},
      {"token exchange carries none", "POST", "/api/v3/validate-authcode", std::nullopt, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send(c.method, c.path, c.authorization);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 401) EXPECT_EQ(answer->body, kRefusal);
  }
  // A revoked session is refused like a wrong one.
  fake_.revoke_access_tokens();
  auto revoked = send("GET", "/api/v3/profile", app("tok-1"));
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->status, 401);
  EXPECT_EQ(revoked->body, kRefusal);
}

// Takes the pairs of the published login URL, replaces some values with ones that suit the fake,
// then spoils one pair at a time. Pairs are addressed by position, so the order in the sample
// matters.
TEST_F(FakeFyersPeer, TheLoginPageChecksThePublishedPairsAndRedirectsWithACode) {
  const std::string sample = testing::fakes::fyers::fixture("generate_authcode_url.txt");
  // Without a question mark, find gives npos, and npos + 1 wraps to 0, so the whole text would be
  // parsed; the size check below then guards the indexing by position.
  const auto published = net::parse_query(sample.substr(sample.find('?') + 1));
  ASSERT_EQ(published.size(), 4u);
  const std::string redirect = "http://127.0.0.1:3000/api/auth/fyers/callback";
  // Encoding is needed because the redirect value holds characters such as ':' and '/'. No
  // authorization is sent, as login comes before there is a token.
  const auto page = [&](net::QueryPairs pairs) {
    return send("GET", "/api/v3/generate-authcode?" + net::form_encode_pairs(pairs), std::nullopt);
  };
  net::QueryPairs sound = published;
  sound[0].second = "XC4EOD1ZB6-100";
  sound[1].second = redirect;
  sound[3].second = "s1";
  auto reply = page(sound);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 302);
  // The reply cannot be predicted in full, so the code is read from the fake and put into the
  // expected redirect. The state s1 must come back unchanged.
  ASSERT_EQ(fake_.issued_codes().size(), 1u);
  EXPECT_EQ(reply->headers.get("location"),
            redirect + "?s=ok&code=200&auth_code=" + fake_.issued_codes()[0] + "&state=s1");
  // Each entry replaces the value at one index of the accepted pairs. The redirect differs only in
  // its port, 3001 for 3000, so a near match is refused, and so is an empty state.
  const struct {
    std::size_t index;
    std::string value;
  } wrong[] = {{0, "OTHER-100"},
               {1, "http://127.0.0.1:3001/api/auth/fyers/callback"},
               {2, "token"},
               {3, ""}};
  for (const auto& w : wrong) {
    auto pairs = sound;
    pairs[w.index].second = w.value;
    auto refused = page(pairs);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400) << w.value;
  }
  // Still the one code from the accepted page: the four refused attempts issued none.
  EXPECT_EQ(fake_.issued_codes().size(), 1u);
}

TEST_F(FakeFyersPeer, RecordsEveryCallWithItsArrival) {
  fake_.on_rest("POST", "/api/v3/orders/sync", fyers_ok({{"id", "26030500001"}}));
  const auto before = std::chrono::steady_clock::now();
  // Only shows that a response arrived; the status is not looked at.
  ASSERT_TRUE(send("POST", "/api/v3/orders/sync?x=1", app("tok-1"),
                   fixture("order_place_request_limit.json")));
  ASSERT_TRUE(send("GET", "/data/quotes?symbols=NSE:SBIN-EQ", std::nullopt));
  const auto after = std::chrono::steady_clock::now();
  const auto calls = fake_.rest_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/api/v3/orders/sync");
  // The query is kept apart from the path and without its question mark, so calls can be looked up
  // by path alone.
  EXPECT_EQ(calls[0].query, "x=1");
  // Sent as "Authorization" and looked up in lower case, since header names do not depend on case.
  EXPECT_EQ(calls[0].headers.get("authorization"), app("tok-1"));
  EXPECT_EQ(nlohmann::json::parse(calls[0].body)["symbol"], "NSE:IDEA-EQ");
  // The refused call is recorded too.
  EXPECT_EQ(calls[1].path, "/data/quotes");
  EXPECT_EQ(calls[1].query, "symbols=NSE:SBIN-EQ");
  // The clock readings bracket both calls. They come from a steady clock, which never runs
  // backwards, and equality is allowed because two events may fall on the same tick.
  EXPECT_LE(before, calls[0].arrived);
  EXPECT_LE(calls[0].arrived, calls[1].arrived);
  EXPECT_LE(calls[1].arrived, after);
  EXPECT_EQ(fake_.rest_calls("/data/quotes").size(), 1u);
  // The filter matches whole paths: "/api/v3/orders" does not pick up the call to
  // "/api/v3/orders/sync".
  EXPECT_TRUE(fake_.rest_calls("/api/v3/orders").empty());
}

TEST_F(FakeFyersPeer, OneTimeRepliesComeFirstThenTheStandingOne) {
  // The standing reply is set first and yet answered last, so it is the queue, not the order of
  // scripting, that decides.
  fake_.on_rest("GET", "/api/v3/orders", fyers_ok({{"orderBook", nlohmann::json::array()}}));
  fake_.enqueue_rest("GET", "/api/v3/orders", fyers_error(-50, "Invalid parameters", 400));
  fake_.enqueue_rest("GET", "/api/v3/orders", fyers_html_502());
  fake_.enqueue_rest("GET", "/api/v3/orders", fyers_without_status({{"orderBook", 1}}));
  // A refused call takes no one-time reply: they wait for a call with the session.
  auto refused = send("GET", "/api/v3/orders", app("tok-9"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  struct Expect {
    int status;
    std::string body;
  };
  // Three queued replies in the order they were added, then the standing one twice to show that it
  // is not used up. The third row has only the given member, while fyers_ok adds code, message and
  // s around its own.
  const std::vector<Expect> expected = {
      {400, R"({"code":-50,"message":"Invalid parameters","s":"error"})"},
      {502, ""},
      {200, R"({"orderBook":1})"},
      {200, R"({"code":200,"message":"","orderBook":[],"s":"ok"})"},
      {200, R"({"code":200,"message":"","orderBook":[],"s":"ok"})"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    auto answer = send("GET", "/api/v3/orders", app("tok-1"));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, expected[i].status);
    // The HTML page is checked by a fragment and by its type, so the empty body in that row is not
    // compared. Taking nine characters leaves out anything after "text/html", and a missing header
    // becomes an empty text that fails the check.
    if (expected[i].status == 502) {
      EXPECT_NE(answer->body.find("<html>"), std::string::npos);
      EXPECT_EQ(answer->headers.get("content-type").value_or("").substr(0, 9), "text/html");
    } else {
      EXPECT_EQ(answer->body, expected[i].body);
    }
  }
}

// Each call takes the next fault from the queue, so the calls have to follow the order in which
// the faults were added.
TEST_F(FakeFyersPeer, TransportFaultsFailTheCall) {
  fake_.enqueue_rest("POST", "/api/v3/orders/sync", fyers_cut_off({{"id", "1"}, {"s", "ok"}}));
  fake_.enqueue_rest("POST", "/api/v3/orders/sync", fyers_dropped());
  fake_.enqueue_rest("POST", "/api/v3/orders/sync", fyers_stall());
  for (const char* fault : {"cut off", "dropped"}) {
    SCOPED_TRACE(fault);
    // Even the cut-off reply, whose content would have reported ok, must not surface as a
    // response.
    auto answer = send("POST", "/api/v3/orders/sync", app("tok-1"), "{}");
    EXPECT_FALSE(answer.has_value());
  }
  // Built by hand instead of through send, to replace its 2 s timeout with 300 ms and keep the
  // stall short.
  net::HttpRequest request("POST", fake_.api_url() + "/orders/sync");
  request.header("Authorization", app("tok-1"));
  request.timeout = 300ms;
  auto stalled = rt_.block_on(http_.send(std::move(request)));
  ASSERT_FALSE(stalled.has_value());
  // The kind matters here: a stall must be told apart from other transport errors.
  EXPECT_EQ(stalled.error().kind, net::HttpError::Kind::Timeout);
  // Calls are recorded on arrival, so those that never got a full answer count as well.
  EXPECT_EQ(fake_.rest_calls("/api/v3/orders/sync").size(), 3u);
}

TEST(FakeFyersFixtures, ThePublishedSamplesAreThere) {
  for (const char* name :
       {"order_place_request_limit.json", "order_place_request_market.json",
        "order_modify_request.json", "order_cancel_request.json", "validate_authcode_request.json",
        "hsm_field_order.json", "index_hsm_mapping.json", "hsm_exchange_segments.json",
        "order_socket_key_maps.json"}) {
    SCOPED_TRACE(name);
    // Passing false turns parse exceptions off; malformed text gives a discarded value, which is
    // not an object, so the row fails without ending the loop.
    EXPECT_TRUE(nlohmann::json::parse(fixture(name), nullptr, false).is_object());
  }
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(fixture("quotes_request_url.txt").rfind("https://api-t1.fyers.in/data/quotes", 0), 0u);
}

}  // namespace
}  // namespace fyers_test
