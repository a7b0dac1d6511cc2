// The front router with its pipeline and CORS layer, called in-process over a recording broker.
#include "quennovar-backend/src/api/front_router.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/router.h"
#include "quennovar-backend/src/api/pipeline.h"

#include "platform/scheme.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace quennovar_backend::api {
namespace {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using adapters::BrokerKind;

// A parse error is recorded as a non-fatal failure, since gtest's fatal macros can't be used in a
// function that returns a value. The caller then carries on with a null JSON value.
nlohmann::json parse_reply(std::string_view text) {
  auto v = foundation::json::parse(text);
  if (!v) ADD_FAILURE() << v.error().message << " in " << text;
  return v ? *v : nlohmann::json();
}

// A broker router that records what reaches it and answers what the test queued for a path.
class FakeBroker {
 public:
  // Answers are keyed by path alone, so one answer serves every method on that path. Queuing a
  // second answer for the same path replaces the first, which the table tests rely on when several
  // cases share a path.
  void answer(std::string path, net::Response reply) {
    std::lock_guard lk(mu_);
    replies_[std::move(path)] = std::move(reply);
  }
  // Returns a copy taken under the lock. A snapshot kept in a local does not grow with later
  // calls, so a test must call this again to see newer requests.
  [[nodiscard]] std::vector<net::Request> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  [[nodiscard]] net::Handler handler() {
    // The handler keeps a plain pointer to this broker, so the broker must outlive every router
    // built from it. The request is taken by value, which lets the coroutine own it and move it
    // into the record.
    return [this](net::Request r) -> rt::Task<net::Response> {
      // A path with no queued answer gets 200 and a small JSON echo, so tests that only care about
      // routing need no setup.
      net::Response reply = net::Response::json(200, nlohmann::json{{"echo", true}});
      {
        // The lookup has to come before the push, because the push moves the request away and its
        // path could not be read afterwards. The inner scope releases the lock before the
        // coroutine returns.
        std::lock_guard lk(mu_);
        auto it = replies_.find(std::string(r.path()));
        // The answer is copied, not moved, so the same path can be asked for repeatedly.
        if (it != replies_.end()) reply = it->second;
        seen_.push_back(std::move(r));
      }
      co_return reply;
    };
  }

 private:
  // Mutable so that the const accessor can lock it too.
  mutable std::mutex mu_;
  std::map<std::string, net::Response> replies_;
  std::vector<net::Request> seen_;
};

// gtest builds a new fixture for each test, so the recorded requests, queued answers and
// cancellation state never carry over from one test to the next.
class FrontRouterTest : public ::testing::Test {
 protected:
  // Builds a whole router each time it is called. Two requests in one test share only the broker
  // and the cancellation token, not any state inside a router. The receiving ends of both channels
  // are dropped on return.
  net::Handler front(BrokerKind kind) {
    auto [market, market_rx] = rt::broadcast::channel<adapters::Envelope>(8);
    auto [trading, trading_rx] = rt::broadcast::channel<adapters::Envelope>(8);
    return build_front_router(kind, broker_.handler(), market, trading, nullptr, cancel_);
  }
  net::Response call(BrokerKind kind, net::Request request) {
    // The temporary router handler lives until the end of this full expression, so it is still
    // there while block_on drives the coroutine it produced.
    return runtime_.block_on(front(kind)(std::move(request)));
  }
  // Adds no headers, not even a length for the body. Tests that need header fields build the
  // request themselves and use the other overload.
  net::Response call(BrokerKind kind, std::string method, std::string target,
                     std::string body = {}) {
    net::Request r(std::move(method), std::move(target));
    r.body = std::move(body);
    return call(kind, std::move(r));
  }

  rt::Runtime runtime_{2};
  rt::CancellationToken cancel_;
  FakeBroker broker_;
};

// Written without whitespace and in a fixed member order, so that tests can paste it into the
// exact text they expect to be forwarded.
const char* kRouterLeg =
    R"({"exchange":"NFO","instrument_token":501,"transaction_type":"BUY","product":"NRML",)"
    R"("order_type":"MARKET","quantity":75})";

TEST_F(FrontRouterTest, CapabilitiesAreAnsweredByTheFrontDoor) {
  auto r = call(BrokerKind::Dhan, "GET", "/api/capabilities");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  // Compared as text, not as parsed JSON, so the member order and the compact form are part of
  // what is checked.
  EXPECT_EQ(r.body,
            R"({"order_execution":true,"automation":true,"charts":true,"updates_enabled":false})");
  // A wrong method on a path the front door owns gives 405. It does not fall through to the
  // broker, which the empty record below confirms.
  EXPECT_EQ(call(BrokerKind::Dhan, "POST", "/api/capabilities").status, 405);
  EXPECT_EQ(call(BrokerKind::Dhan, "DELETE", "/ws/market").status, 405);
  EXPECT_TRUE(broker_.seen().empty());

  // Everything else goes to the broker.
  EXPECT_EQ(call(BrokerKind::Zerodha, "GET", "/api/trading/orders").status, 200);
  // Fatal on purpose, because the next line indexes the first element.
  ASSERT_EQ(broker_.seen().size(), 1u);
  EXPECT_EQ(broker_.seen()[0].target(), "/api/trading/orders");
}

TEST_F(FrontRouterTest, StoppingRefusesEverythingButPreflights) {
  // Cancelled before any router is built, so each one below starts out with a token that is
  // already cancelled.
  cancel_.cancel();
  for (auto target : {"/api/capabilities", "/ws/market", "/api/trading/orders"}) {
    auto r = call(BrokerKind::Zerodha, "GET", target);
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(parse_reply(r.body),
              parse_reply(R"({"success":false,"error":"The active broker is stopping."})"));
  }
  // This OPTIONS request carries no Origin or Access-Control-Request-Method field; the method
  // alone is enough to get 200 while stopping.
  EXPECT_EQ(call(BrokerKind::Zerodha, "OPTIONS", "/api/trading/orders").status, 200);
  EXPECT_TRUE(broker_.seen().empty());
}

TEST_F(FrontRouterTest, SessionAndKotakProgressAreRoutedToTheStatusRoutes) {
  // The answer is queued under the broker's own status path, since that is where a session request
  // must arrive.
  broker_.answer("/api/auth/dhan/status", net::Response::json_text(200, R"({"logged_in":false})"));
  auto r = call(BrokerKind::Dhan, "GET", "/api/session?x=1");
  EXPECT_EQ(r.status, 200);
  // The broker sent only logged_in; the success and broker members are added on the way back.
  EXPECT_EQ(parse_reply(r.body),
            parse_reply(R"({"logged_in":false,"success":true,"broker":"dhan"})"));
  auto posted = call(BrokerKind::Dhan, "POST", "/api/session", "{\"a\": 1}");
  EXPECT_EQ(posted.status, 200);
  auto seen = broker_.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The path is replaced and the query "?x=1" is dropped with it.
  EXPECT_EQ(seen[0].target(), "/api/auth/dhan/status");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target(), "/api/auth/dhan/status");
  EXPECT_EQ(seen[1].body, "{\"a\": 1}");  // not an order body: untouched

  // Each kind has its own status route, and the Zerodha one is spelled "kite" in the path.
  for (auto [kind, route] : {std::pair{BrokerKind::Zerodha, "/api/auth/kite/status"},
                             std::pair{BrokerKind::Kotak, "/api/auth/kotak/status"},
                             std::pair{BrokerKind::Fyers, "/api/auth/fyers/status"}}) {
    (void)call(kind, "GET", "/api/session");
    EXPECT_EQ(broker_.seen().back().target(), route);
  }

  // For Kotak, progress is derived from the master status: a master that exists, with its startup
  // stage at "running", is reported as not running, stage "done" and 100 percent.
  broker_.answer("/api/market/master/status",
                 net::Response::json_text(200, R"({"exists":true,"startup_stage":"running"})"));
  auto progress = call(BrokerKind::Kotak, "GET", "/api/market/master/progress?y=2");
  EXPECT_EQ(broker_.seen().back().target(), "/api/market/master/status");
  EXPECT_EQ(parse_reply(progress.body),
            parse_reply(R"({"running":false,"stage":"done","percent":100,"message":""})"));
  (void)call(BrokerKind::Zerodha, "GET", "/api/market/master/progress");
  // Other kinds, here Zerodha, have the progress path forwarded unchanged.
  EXPECT_EQ(broker_.seen().back().target(), "/api/market/master/progress");
}

TEST_F(FrontRouterTest, OrderBodiesAreCheckedBeforeTheyReachTheBroker) {
  struct Case {
    std::string body, error;
  };
  // The cases separate unparsable text (empty or cut short) from valid JSON of the wrong shape.
  // The last body is one byte over the limit and all spaces, so it isn't JSON either; getting the
  // size error shows that the size is checked before parsing.
  const std::vector<Case> refused = {
      {"[]", "An orders array is required"},
      {"", "Invalid order JSON."},
      {"{\"orders\": [", "Invalid order JSON."},
      {R"({"client_id":"AB1234","orders":[)" + std::string(kRouterLeg) + "]}",
       "Orders use the authenticated client account."},
      {R"({"orders":[]})", "An order batch must contain 1\u20131000 orders"},
      {std::string(kMaxOrderBodyBytes + 1, ' '), "The order request is too large."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.error);
    auto r = call(BrokerKind::Zerodha, "POST", "/api/trading/orders", c.body);
    EXPECT_EQ(r.status, 400);
    // The whole object is compared, so an extra member in the refusal would fail as well.
    EXPECT_EQ(parse_reply(r.body), (nlohmann::json{{"success", false}, {"error", c.error}}));
  }
  EXPECT_TRUE(broker_.seen().empty());

  // A null client_id passes and stays; the body is forwarded compact without its length field.
  net::Request ok("POST", "/api/trading/orders");
  // The extra spaces make this body longer than its compact form, so the Content-Length set below
  // no longer fits what is forwarded and has to go.
  ok.body = R"({ "client_id": null, "orders": [ )" + std::string(kRouterLeg) + " ] }";
  ok.headers.add("Content-Length", std::to_string(ok.body.size()));
  ok.headers.add("Content-Type", "application/json");
  EXPECT_EQ(call(BrokerKind::Zerodha, std::move(ok)).status, 200);
  auto seen = broker_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"client_id":null,"orders":[)" + std::string(kRouterLeg) + "]}");
  EXPECT_FALSE(seen[0].headers.contains("content-length"));
  EXPECT_EQ(seen[0].headers.get("content-type"), "application/json");

  // Kotak legs arrive rewritten.
  EXPECT_EQ(call(BrokerKind::Kotak, "POST", "/api/trading/orders",
                 R"({"orders":[)" + std::string(kRouterLeg) + "]}")
                .status,
            200);
  // The Kotak rewrite turns exchange "NFO" into exchange_segment "nse_fo", and the numeric token
  // 501 into the string "501".
  auto kotak = parse_reply(broker_.seen().back().body);
  EXPECT_EQ(kotak["orders"][0]["exchange_segment"], "nse_fo");
  EXPECT_EQ(kotak["orders"][0]["instrument_token"], "501");
}

TEST_F(FrontRouterTest, OnlyPostBodiesOfTheOrderRoutesAreRead) {
  // The spaces act as a marker: if they are gone at the broker, the body was parsed and written
  // again; if they remain, it was passed through.
  const std::string spaced = "{ \"price\" : 101.5 }";
  EXPECT_EQ(call(BrokerKind::Zerodha, "POST", "/api/trading/orders/42/modify", spaced).status, 200);
  EXPECT_EQ(broker_.seen().back().body, R"({"price":101.5})");
  EXPECT_EQ(call(BrokerKind::Zerodha, "PUT", "/api/trading/orders/42/modify", spaced).status, 200);
  EXPECT_EQ(broker_.seen().back().body, spaced);
  EXPECT_EQ(call(BrokerKind::Zerodha, "DELETE", "/api/trading/orders", "not json").status, 200);
  EXPECT_EQ(broker_.seen().back().body, "not json");
  // The trailing slash makes this a different path from the order route, so text that isn't JSON
  // passes.
  EXPECT_EQ(call(BrokerKind::Zerodha, "POST", "/api/trading/orders/", "not json").status, 200);
  EXPECT_EQ(call(BrokerKind::Kotak, "POST", "/api/trading/margin", "[1]").status, 400);
}

TEST_F(FrontRouterTest, OnlyRepliesThatARuleRewritesAreParsedTheRestPassByteForByte) {
  struct Case {
    const char* name;
    std::string path;
    net::Response reply;
    int status;
    std::string body;  // what the client gets
  };
  // Spaces, the exponent form 1e-07 and the repeated member would each come out differently after
  // a parse and rewrite, so a byte-for-byte match proves the text was left alone.
  const std::string odd = "{ \"b\" : 1e-07, \"a\" : 2, \"a\" : 3 }";
  // Five of the six cases use the health path, which has a rule. Shaping happens there only for
  // the replies with status 200 and the exact type application/json. The shaped case keeps the
  // broker's members first, appends the new ones and writes 0.0000001 as 1e-7.
  const std::vector<Case> cases = {
      {"JSON that no rule names, repeated member and all", "/api/market/quotes",
       net::Response{201, {{"Content-Type", "application/json; charset=utf-8"}}, odd, nullptr}, 201,
       odd},
      {"a rule's path with an error status", "/api/trading/health",
       net::Response::json_text(404, R"({ "ws_connected" : true })"), 404,
       R"({ "ws_connected" : true })"},
      {"not JSON on a rule's path", "/api/trading/health",
       net::Response{200, {{"Content-Type", "text/html"}}, "<html> { </html>", nullptr}, 200,
       "<html> { </html>"},
      {"a type that is not exactly application/json", "/api/trading/health",
       net::Response{200, {{"Content-Type", "Application/JSON"}}, "{ }", nullptr}, 200, "{ }"},
      {"shaped in the back end's member order", "/api/trading/health",
       net::Response::json_text(200, R"({ "ws_connected" : true, "b" : 0.0000001 })"), 200,
       R"({"ws_connected":true,"b":1e-7,"connected":true,"snapshot_mode":"stream"})"},
      {"a reply to shape that is not JSON", "/api/trading/health",
       net::Response::json_text(200, "{\"a\":"), 502,
       R"({"success":false,"error":"Invalid broker response."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker_.answer(c.path, c.reply);
    auto r = call(BrokerKind::Zerodha, "GET", c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  broker_.answer(
      "/login",
      net::Response{200, {{"Content-Type", "text/html"}, {"X-A", "1"}}, "<html></html>", nullptr});
  EXPECT_EQ(call(BrokerKind::Zerodha, "GET", "/login").headers.get("X-A"), "1");
}

TEST_F(FrontRouterTest, LargeRepliesAreShapedAndOversizedOnesRefused) {
  // Over the inline size the reply is shaped on the blocking pool, with the same result.
  std::string rows;
  while (rows.size() <= kInlineShapingBytes) rows += R"({"exchange_segment":"nse_fo"},)";
  // Removes the last comma so that the rows form a valid array.
  rows.pop_back();
  broker_.answer("/api/trading/positions",
                 net::Response::json_text(200, R"({"success":true,"positions":[)" + rows + "]}"));
  auto big = call(BrokerKind::Zerodha, "GET", "/api/trading/positions");
  ASSERT_EQ(big.status, 200);
  auto shaped = parse_reply(big.body);
  // Each row is 30 characters with its comma, so more than 1000 rows means over 30,000 characters
  // of input.
  ASSERT_GT(shaped["positions"].size(), 1000u);
  // Replies are translated the opposite way to orders, "nse_fo" to "NFO". Checking the last row
  // shows the shaping reached the end of the list.
  EXPECT_EQ(shaped["positions"].back()["exchange_segment"], "NFO");
  EXPECT_EQ(shaped["data"], shaped["positions"]);

  struct Case {
    std::string path;
    net::Response reply;
  };
  // Both bodies are one byte over the limit. The first path has no rule, so the limit covers
  // replies that are merely passed on; the second is valid JSON, so only its size can cause the
  // refusal.
  const std::vector<Case> over = {
      {"/huge", net::Response::text(200, std::string(kMaxReplyBodyBytes + 1, 'x'))},
      {"/api/trading/health",
       net::Response::json_text(200, "[" + std::string(kMaxReplyBodyBytes - 1, ' ') + "]")},
  };
  for (const auto& c : over) {
    SCOPED_TRACE(c.path);
    broker_.answer(c.path, c.reply);
    auto r = call(BrokerKind::Zerodha, "GET", c.path);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, R"({"success":false,"error":"The broker response could not be read."})");
  }
  // Exactly the limit is still accepted, and the body arrives at full length.
  broker_.answer("/edge", net::Response::json_text(200, std::string(kMaxReplyBodyBytes, ' ')));
  EXPECT_EQ(call(BrokerKind::Zerodha, "GET", "/edge").body.size(), kMaxReplyBodyBytes);
}

TEST_F(FrontRouterTest, BatchResultsKeepTheirRecordOrder) {
  const std::string result =
      R"({"source_index":0,"slice_index":0,"quantity":75,"requested_quantity":75,)"
      R"("retry_attempts":0,"warning":null,"success":true,"state":"acknowledged",)"
      R"("order_id":"1","appOrderID":null,"error":null})";
  broker_.answer("/api/trading/orders",
                 net::Response::json_text(200, R"({"success":true,"data":{"total":1,"succeeded":1,)"
                                               R"("failed":0,"results":[)" +
                                                   result + "]}}"));
  auto r = call(BrokerKind::Zerodha, "POST", "/api/trading/orders",
                R"({"orders":[)" + std::string(kRouterLeg) + "]}");
  std::string expected = result;
  // Replaces the 12 characters of "acknowledged". The state is the only text that may differ from
  // what the broker sent; nulls and member order must survive.
  expected.replace(expected.find("acknowledged"), 12, "accepted");
  EXPECT_EQ(r.body, R"({"success":true,"data":{"total":1,"succeeded":1,"failed":0,"results":[)" +
                        expected + "]}}");
}

// The event sockets are opened only from the terminal's own pages (or without an origin, as the
// shell and the automation engine do); the rest is refused before any upgrade. A request that
// passes reaches the socket route, which answers this plain GET as no upgrade (400).
TEST_F(FrontRouterTest, SocketUpgradesPassTheLocalOriginRule) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
  };
  // The status tells where a request stopped: 403 means the origin rule refused it, 400 means it
  // passed the rule and reached the socket route. Ports count for origins, so localhost:3001
  // passes and localhost:3000 does not.
  const std::vector<Case> cases = {
      {"no origin", {}, 400},
      {"the development origin", {{"Origin", "http://localhost:3001"}}, 400},
      {"the window's origin", {{"Origin", front_allowed_origins().front()}}, 400},
      {"a loopback host", {{"Host", "127.0.0.1:40123"}}, 400},
      {"a foreign origin", {{"Origin", "https://example.com"}}, 403},
      {"another local port", {{"Origin", "http://localhost:3000"}}, 403},
      {"cross-site without an origin", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a rebinding host", {{"Host", "evil.example:40123"}}, 403},
  };
  for (const char* path : {"/ws/market", "/ws/trading"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      net::Request get("GET", path);
      for (const auto& [name, value] : c.fields) get.headers.add(name, value);
      auto r = call(BrokerKind::Kotak, std::move(get));
      EXPECT_EQ(r.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(parse_reply(r.body)["error"], "Local terminal origin required");
      }
    }
  }
  EXPECT_TRUE(broker_.seen().empty());
}

// The browser shell's page origin, once set, is echoed like the fixed ones; others still are not.
TEST_F(FrontRouterTest, CorsEchoesTheServedPageOrigin) {
  const std::string served = "http://127.0.0.1:45123";
  // Set through a free function, not the fixture, so a new fixture does not undo it.
  platform::set_served_page_origins({served});
  net::Request get("GET", "/api/capabilities");
  get.headers.add("Origin", served);
  EXPECT_EQ(call(BrokerKind::Zerodha, std::move(get)).headers.get("Access-Control-Allow-Origin"),
            served);
  net::Request other("GET", "/api/capabilities");
  // Differs from the served origin only in the port, 45124 against 45123, so a match on host alone
  // would be caught.
  other.headers.add("Origin", "http://127.0.0.1:45124");
  EXPECT_FALSE(
      call(BrokerKind::Zerodha, std::move(other)).headers.contains("Access-Control-Allow-Origin"));
  // Clears the setting for the tests that follow. The checks above are non-fatal, so a failed one
  // doesn't skip this line.
  platform::set_served_page_origins({});
  EXPECT_EQ(front_allowed_origins().size(), 5u);
}

TEST_F(FrontRouterTest, CorsAnswersPreflightsAndTagsReplies) {
  // A plain GET on this path would be answered 400 by the socket route; the preflight is answered
  // before routing gets that far.
  net::Request preflight("OPTIONS", "/ws/market");
  preflight.headers.add("Origin", "http://localhost:3001");
  preflight.headers.add("Access-Control-Request-Method", "GET");
  auto r = call(BrokerKind::Zerodha, std::move(preflight));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "http://localhost:3001");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Headers"), "content-type,x-halvex-session");
  // One Vary field naming all three request headers, not three separate fields.
  EXPECT_EQ(r.headers.get_all("Vary"),
            (std::vector<std::string_view>{
                "origin, access-control-request-method, access-control-request-headers"}));
  EXPECT_FALSE(r.headers.contains("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(r.headers.contains("Access-Control-Max-Age"));
  EXPECT_TRUE(broker_.seen().empty());

  for (const auto& origin : front_allowed_origins()) {
    net::Request get("GET", "/api/capabilities");
    get.headers.add("Origin", origin);
    EXPECT_EQ(call(BrokerKind::Zerodha, std::move(get)).headers.get("Access-Control-Allow-Origin"),
              origin);
  }
  EXPECT_EQ(front_allowed_origins().size(), 5u);

  // An unlisted origin is processed without the allow-origin field. A broker reply that already
  // names the same Vary fields still leaves with one.
  net::Response tagged = net::Response::json_text(200, "{}");
  // The broker's reply already carries the same text the CORS layer adds, so a layer that simply
  // appended its own would leave two fields.
  tagged.headers.add("Vary",
                     "origin, access-control-request-method, access-control-request-headers");
  broker_.answer("/api/trading/orders", tagged);
  net::Request foreign("GET", "/api/trading/orders");
  foreign.headers.add("Origin", "http://localhost:3000");
  auto processed = call(BrokerKind::Zerodha, std::move(foreign));
  EXPECT_EQ(processed.status, 200);
  EXPECT_FALSE(processed.headers.contains("Access-Control-Allow-Origin"));
  EXPECT_EQ(processed.headers.get_all("Vary").size(), 1u);
  // The unlisted origin did not stop the request: it reached the broker once, while the preflight
  // and the capabilities calls above never did.
  EXPECT_EQ(broker_.seen().size(), 1u);
}

}  // namespace
}  // namespace quennovar_backend::api
