// Router, middleware order, CORS and the extractors' refusals, driven without sockets.
#include "foundation/src/json/decode.h"
#include "foundation/src/net/cors.h"
#include "foundation/src/net/extract.h"
#include "foundation/src/net/router.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace foundation::net {
namespace {

// Answers "<name>|k=v,k=v" so a test sees which handler ran with which parameters.
Handler named(std::string name) {
  // The captured name lives in the closure and not in the coroutine frame, so the Handler has to
  // outlive the task it returns. Callers meet this by keeping the handler in scope while they
  // block on the response.
  return [name](Request req) -> Task<Response> {
    std::string body = name + "|";
    // Joins the parameters in the order the router stored them. A route without parameters gives
    // just the name and the bar, such as "health|", and id=42 on the history route gives
    // "history|id=42".
    for (std::size_t i = 0; i < req.params.size(); ++i) {
      if (i) body += ',';
      body += req.params[i].first + "=" + req.params[i].second;
    }
    co_return Response::text(200, body);
  };
}

// GoogleTest builds a fresh fixture for each test, so no test inherits tasks or threads from the
// one before it.
class RouterTest : public ::testing::Test {
 protected:
  // Runs one request to completion on the calling thread. Because block_on returns only when the
  // response is ready, handlers may capture a test's locals by reference, and the test may read
  // those locals afterwards without a lock. The target is passed raw, with its query string and
  // percent escapes still in place.
  Response call(const Handler& h, std::string method, std::string target, Headers headers = {},
                std::string body = {}) {
    Request req(std::move(method), std::move(target));
    req.headers = std::move(headers);
    req.body = std::move(body);
    return rt.block_on(h(std::move(req)));
  }
  runtime::Runtime rt{2};
};

TEST_F(RouterTest, MatchingTable) {
  Router r;
  r.get("/health", named("health"))
      .get("/api/orders/:id/history", named("history"))
      .post("/api/orders/:id/cancel", named("cancel"))
      .get("/api/orders/open", named("open"))
      .get("/api/orders/:id", named("order"))
      .get("/files/*rest", named("files"))
      .get("/files/special", named("special"))
      .get("/", named("root"));
  // Registration mistakes are collected in errors() rather than thrown. Stopping here keeps a
  // rejected pattern from showing up later as a puzzling 404 in the table.
  ASSERT_TRUE(r.errors().empty());
  auto h = r.handler();
  // A 404 means no pattern fits the path, and a 405 means a pattern fits but lacks the method:
  // "/api/orders/42/cancel" matches the cancel route, which has POST alone, so GET gets 405. The
  // HEAD row still carries the GET body, because the router does not strip it; that happens when
  // the server writes the reply.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/health", 200, "health|"},
      {"GET", "/health?x=1", 200, "health|"},
      {"GET", "/", 200, "root|"},
      {"GET", "/api/orders/42/history", 200, "history|id=42"},
      {"POST", "/api/orders/A%2FB/cancel", 200, "cancel|id=A/B"},  // parameters are decoded
      {"GET", "/api/orders/open", 200, "open|"},                    // a literal beats :id
      {"GET", "/api/orders/77", 200, "order|id=77"},
      {"GET", "/files/a/b/c.txt", 200, "files|rest=a/b/c.txt"},
      {"GET", "/files/special", 200, "special|"},
      {"GET", "/files/", 404, ""},          // the wildcard needs at least one character
      {"GET", "/health/", 404, ""},         // no trailing-slash folding
      {"GET", "/api/orders//history", 404, ""},  // an empty segment is no parameter
      {"GET", "/nope", 404, ""},
      {"DELETE", "/health", 405, ""},
      {"GET", "/api/orders/42/cancel", 405, ""},
      {"HEAD", "/health", 200, "health|"},  // HEAD falls back to GET
  };
  for (const auto& c : cases) {
    auto res = call(h, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  // The path fits the cancel pattern alone, so the Allow header of the 405 names its single
  // method.
  EXPECT_EQ(call(h, "PUT", "/api/orders/42/cancel").headers.get("Allow"), "POST");
}

TEST_F(RouterTest, LayersSeeTheMatchedPatternAndRunInOrder) {
  std::vector<std::string> log;
  // Layers run on the runtime's threads, so pushes to the log go through this mutex.
  std::mutex mu;
  auto recorder = [&](std::string tag) -> Middleware {
    // The tag is copied into the middleware because recorder's parameter is gone by the time a
    // request arrives. The log and the mutex are captured by reference and must outlive the calls.
    return [&, tag](Request req, Handler next) -> Task<Response> {
      {
        // The lock is released before the co_await below. The outer layer waits there for the
        // inner one, which locks the same non-recursive mutex, so holding it across the await
        // would deadlock. A coroutine may also resume on another thread, and a mutex must be
        // unlocked by the thread that locked it.
        std::lock_guard lk(mu);
        // The route is read before the request is moved into next, and it is the pattern rather
        // than the concrete path, so "/api/orders/9" is logged as "/api/orders/:id".
        log.push_back(tag + ":" + req.matched_route.value_or("unmatched"));
      }
      auto res = co_await next(std::move(req));
      {
        std::lock_guard lk(mu);
        log.push_back(tag + ":" + std::to_string(res.status));
      }
      co_return res;
    };
  };
  Router r;
  r.get("/api/orders/:id", named("order")).post("/api/orders/:id", named("order"));
  // Each layer wraps what is already there, so the one added last is outermost: it logs first on
  // the way in and last on the way out.
  r.layer(recorder("inner")).layer(recorder("outer"));
  r.get("/late", named("late"));  // added after the layers: not wrapped
  auto h = r.handler();

  call(h, "GET", "/api/orders/9");
  EXPECT_EQ(log, (std::vector<std::string>{"outer:/api/orders/:id", "inner:/api/orders/:id",
                                           "inner:200", "outer:200"}));
  // Clearing between requests lets each expectation compare the whole log, which also catches
  // extra entries.
  log.clear();
  call(h, "DELETE", "/api/orders/9");  // the 405 passes the layers with its route
  EXPECT_EQ(log, (std::vector<std::string>{"outer:/api/orders/:id", "inner:/api/orders/:id",
                                           "inner:405", "outer:405"}));
  log.clear();
  call(h, "GET", "/missing");  // so does the fallback's 404
  EXPECT_EQ(log, (std::vector<std::string>{"outer:unmatched", "inner:unmatched", "inner:404",
                                           "outer:404"}));
  log.clear();
  EXPECT_EQ(call(h, "GET", "/late").status, 200);
  // The empty log proves that the late route ran with neither layer around it.
  EXPECT_TRUE(log.empty());
}

TEST_F(RouterTest, LayerCanAnswerWithoutCallingTheHandler) {
  bool reached = false;
  Router r;
  r.post("/orders", [&](Request) -> Task<Response> {
    reached = true;
    co_return Response::empty(200);
  });
  r.layer([](Request req, Handler next) -> Task<Response> {
    // Returning here means next is never called, so the handler's task is never created and
    // reached stays false.
    if (!req.headers.contains("X-Ok")) co_return Response::json_text(403, R"({"success":false})");
    co_return co_await next(std::move(req));
  });
  auto h = r.handler();
  EXPECT_EQ(call(h, "POST", "/orders").status, 403);
  EXPECT_FALSE(reached);
  // The header is sent as "x-ok" and looked up as "X-Ok", so this also pins that header names
  // compare without regard to case.
  EXPECT_EQ(call(h, "POST", "/orders", {{"x-ok", "1"}}).status, 200);
  EXPECT_TRUE(reached);
}

TEST_F(RouterTest, NestMergeAndFallback) {
  Router inner;
  inner.get("/", named("inner-root")).get("/items/:id", named("item"));
  // This fallback travels with the router when it is nested and then answers for misses below the
  // prefix only.
  inner.fallback([](Request) -> Task<Response> { co_return Response::text(404, "inner missing"); });

  Router broker;
  broker.get("/api/trading/orders", named("orders"));
  Router front;
  front.get("/api/capabilities", named("caps"));
  // merge keeps the other router's patterns as they are, while nest puts a prefix before them:
  // "/items/:id" becomes "/v1/items/:id", and the inner "/" becomes "/v1" without a trailing
  // slash.
  front.merge(std::move(broker));
  front.nest("/v1", std::move(inner));
  front.fallback([](Request req) -> Task<Response> {
    co_return Response::text(404, "front missing " + std::string(req.path()));
  });
  ASSERT_TRUE(front.errors().empty());
  auto h = front.handler();
  EXPECT_EQ(call(h, "GET", "/api/capabilities").body, "caps|");
  EXPECT_EQ(call(h, "GET", "/api/trading/orders").body, "orders|");
  EXPECT_EQ(call(h, "GET", "/v1").body, "inner-root|");
  EXPECT_EQ(call(h, "GET", "/v1/items/5").body, "item|id=5");
  // The two misses tell the fallbacks apart: "/v1/other" lies under the prefix and gets the inner
  // answer, "/other" gets the front one.
  EXPECT_EQ(call(h, "GET", "/v1/other").body, "inner missing");
  EXPECT_EQ(call(h, "GET", "/other").body, "front missing /other");
}

TEST_F(RouterTest, RecordsRegistrationMistakes) {
  Router r;
  // This is the one valid registration. Each of the five after it must add exactly one error,
  // which gives the count of 5 below.
  r.get("/a/:id", named("a"));
  r.get("/a/:key", named("b"));        // same shape, other name
  r.get("/a/:id", named("c"));         // same method twice
  r.get("no-slash", named("d"));
  r.get("/w/*rest/more", named("e"));  // wildcard not last
  r.get("/p/:x/:x", named("f"));
  EXPECT_EQ(r.errors().size(), 5u);
  // A router with recorded errors still yields a working handler. The temporary returned by
  // handler() lives until the end of the full expression, so it outlasts the blocking call.
  EXPECT_EQ(call(r.handler(), "GET", "/a/1").body, "a|id=1");  // the first registration wins
}

// --- CORS

TEST_F(RouterTest, CorsAnswersPreflightsAndEchoesListedOrigins) {
  // A plain int is enough, since call() blocks and requests therefore run one after another.
  int reached = 0;
  Router r;
  r.get("/api/data", [&](Request) -> Task<Response> {
    ++reached;
    co_return Response::text(200, "data");
  });
  CorsOptions o;
  o.allowed_origins = {"http://localhost:3001", "http://127.0.0.1:3001"};
  o.allowed_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  o.allowed_headers = {"content-type", "x-halvex-session"};
  r.layer(cors(o));
  auto h = r.handler();

  // The route accepts GET only, yet a preflight asking for POST succeeds: the layer answers from
  // its options and does not consult the routes.
  auto pre = call(h, "OPTIONS", "/api/data",
                  {{"Origin", "http://localhost:3001"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Origin"), "http://localhost:3001");
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Headers"), "content-type,x-halvex-session");
  EXPECT_EQ(pre.headers.get("Vary"),
            "origin, access-control-request-method, access-control-request-headers");
  // Neither credentials nor a maximum age was set in the options, so both headers must be absent
  // rather than sent with some default.
  EXPECT_FALSE(pre.headers.contains("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(pre.headers.contains("Access-Control-Max-Age"));
  // An OPTIONS to a path without an OPTIONS route is still answered by the layer.
  EXPECT_EQ(call(h, "OPTIONS", "/unknown").status, 200);
  EXPECT_EQ(reached, 0);

  auto listed = call(h, "GET", "/api/data", {{"Origin", "http://127.0.0.1:3001"}});
  EXPECT_EQ(listed.body, "data");
  EXPECT_EQ(listed.headers.get("Access-Control-Allow-Origin"), "http://127.0.0.1:3001");

  // Origins are matched as whole strings, so another port or other letter case does not count, and
  // "null" and "*" have no special meaning. An unlisted origin is not refused: the handler still
  // runs and only the allow header is withheld, leaving enforcement to the browser. Vary is sent
  // all the same, because the answer depends on the origin.
  for (std::string other : {"http://localhost:3000", "http://LOCALHOST:3001", "null", "*"}) {
    auto res = call(h, "GET", "/api/data", {{"Origin", other}});
    EXPECT_EQ(res.status, 200) << other;
    EXPECT_FALSE(res.headers.contains("Access-Control-Allow-Origin")) << other;
    EXPECT_TRUE(res.headers.contains("Vary")) << other;
  }
  // One GET from the listed origin plus four from the unlisted ones; the OPTIONS requests added
  // nothing.
  EXPECT_EQ(reached, 5);
}

TEST_F(RouterTest, CorsCanLeaveNonPreflightOptionsToTheRoutes) {
  Router r;
  r.route("OPTIONS", "/x", named("route-options"));
  CorsOptions o;
  o.allowed_origins = {"http://a"};
  // In this mode an OPTIONS request counts as a preflight only if it carries
  // Access-Control-Request-Method. Without that header it passes through to the route.
  o.preflight = CorsOptions::Preflight::WithRequestMethod;
  r.layer(cors(o));
  auto h = r.handler();
  EXPECT_EQ(call(h, "OPTIONS", "/x").body, "route-options|");
  EXPECT_TRUE(call(h, "OPTIONS", "/x", {{"Access-Control-Request-Method", "GET"}}).body.empty());
}

// --- extractors

struct Pins {
  // The element type sets the accepted range, so 4294967296, one above the 32-bit maximum, must be
  // refused when decoding.
  std::vector<std::uint32_t> tokens;
};

}  // namespace
}  // namespace foundation::net

// A specialization has to be declared in a namespace that encloses the template's own, which is
// why foundation::net is closed above and reopened below. It also has to come before the first use
// of json_body<Pins>.
template <>
struct foundation::json::Decoder<foundation::net::Pins> {
  static std::expected<foundation::net::Pins, DecodeError> decode(const Value& v) {
    foundation::net::Pins p;
    // The record reader writes straight into p and reports failure through its result, so p is
    // returned only after that check and a half-filled value never escapes.
    auto done = v.record({.name = "struct Pins"}, required("tokens", p.tokens));
    if (!done) return std::unexpected(done.error());
    return p;
  }
};

namespace foundation::net {
namespace {

TEST_F(RouterTest, JsonBodyRefusals) {
  Router r;
  r.post("/pins", [](Request req) -> Task<Response> {
    auto pins = json_body<Pins>(req);
    // The error of json_body is already a complete Response, so the handler can return it
    // unchanged.
    if (!pins) co_return pins.error();
    co_return Response::text(200, std::to_string(pins->tokens.size()));
  });
  auto h = r.handler();
  const Headers json_type{{"Content-Type", "application/json; charset=utf-8"}};
  // The rows follow the three stages of the extractor: a wrong or missing content type gives 415,
  // text that is not JSON gives 400, and valid JSON of the wrong shape gives 422. A type ending in
  // "+json" is accepted in any letter case.
  struct Case {
    Headers headers;
    std::string body;
    int status;
    std::string prefix;
  } cases[] = {
      {json_type, R"({"tokens":[1,2]})", 200, "2"},
      {{{"Content-Type", "Application/Vnd.Api+JSON"}}, R"({"tokens":[]})", 200, "0"},
      {{}, R"({"tokens":[1]})", 415, "Expected request with `Content-Type: application/json`"},
      {{{"Content-Type", "text/plain"}}, R"({"tokens":[1]})", 415,
       "Expected request with `Content-Type: application/json`"},
      {json_type, R"({"tokens":[1,)", 400, "Failed to parse the request body as JSON: "},
      {json_type, "", 400, "Failed to parse the request body as JSON: "},
      {json_type, R"({"tokens":["1"]})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {json_type, R"({})", 422, "Failed to deserialize the JSON body into the target type: "},
      {json_type, R"({"tokens":[4294967296]})", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    auto res = call(h, "POST", "/pins", c.headers, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_TRUE(res.body.starts_with(c.prefix)) << res.body;
    if (c.status >= 400) {
      EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
      // The reader's message follows the fixed text.
      if (c.status != 415) EXPECT_GT(res.body.size(), c.prefix.size()) << res.body;
    }
  }
  // The position points at the closing brace, column 2 of "{}", which is where the reader learns
  // that the field is missing.
  EXPECT_EQ(call(h, "POST", "/pins", json_type, "{}").body,
            "Failed to deserialize the JSON body into the target type: missing field `tokens` at "
            "line 1 column 2");
}

TEST_F(RouterTest, QueryRefusals) {
  Router r;
  r.get("/expiries", [](Request req) -> Task<Response> {
    std::string underlying;
    std::optional<std::uint32_t> limit;
    bool weekly = false;
    // Each binding fills one of the locals above and treats absence differently: a required field
    // is an error, an optional one stays nullopt, and a defaulted one keeps its initial value,
    // here false.
    auto q = query_from(req, query_required("underlying", underlying),
                        query_optional("limit", limit), query_defaulted("weekly", weekly));
    if (!q) co_return q.error();
    // An absent limit prints as "-", so it can't be confused with a limit of 0.
    co_return Response::text(200, underlying + "/" +
                                      (limit ? std::to_string(*limit) : std::string("-")) + "/" +
                                      (weekly ? "w" : "m"));
  });
  auto h = r.handler();
  // Values are form-decoded, so "+" becomes a space and "%4E" becomes "N", and unknown keys such
  // as "other" are ignored. A repeated key is an error rather than the last one winning. For the
  // unsigned limit, "-1" fails as a bad digit, while 4294967296 fails as too large.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/expiries?underlying=NIFTY+50&limit=3", 200, "NIFTY 50/3/m"},
      {"/expiries?underlying=BANK%4EIFTY&weekly=true&other=x", 200, "BANKNIFTY/-/w"},
      {"/expiries", 400, "Failed to deserialize query string: missing field `underlying`"},
      {"/expiries?underlying=A&underlying=B", 400,
       "Failed to deserialize query string: duplicate field `underlying`"},
      {"/expiries?underlying=A&limit=x1", 400,
       "Failed to deserialize query string: invalid digit found in string"},
      {"/expiries?underlying=A&limit=-1", 400,
       "Failed to deserialize query string: invalid digit found in string"},
      {"/expiries?underlying=A&limit=4294967296", 400,
       "Failed to deserialize query string: number too large to fit in target type"},
      {"/expiries?underlying=A&limit=", 400,
       "Failed to deserialize query string: cannot parse integer from empty string"},
      {"/expiries?underlying=A&weekly=yes", 400,
       "Failed to deserialize query string: provided string was not `true` or `false`"},
  };
  for (const auto& c : cases) {
    auto res = call(h, "GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
}

// Parsing needs no runtime, so this test does without the fixture.
TEST(QueryValues, NumbersReadLikeTheirTypes) {
  EXPECT_EQ(parse_query_value<std::int8_t>("-128"), -128);
  EXPECT_EQ(parse_query_value<std::int8_t>("+127"), 127);
  EXPECT_EQ(parse_query_value<std::int8_t>("128").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_query_value<std::int8_t>("-129").error(), "number too small to fit in target type");
  // The minimum has no positive counterpart in its type, so a parser that read the digits first
  // and negated afterwards would overflow here.
  EXPECT_EQ(parse_query_value<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_query_value<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  // A sign alone is a bad digit, not an empty string, and leading blanks are not skipped.
  EXPECT_EQ(parse_query_value<std::int32_t>("-").error(), "invalid digit found in string");
  EXPECT_EQ(parse_query_value<std::int32_t>(" 1").error(), "invalid digit found in string");
  EXPECT_EQ(parse_query_value<double>("2.5e3"), 2500.0);
  EXPECT_EQ(parse_query_value<double>("-.5"), -0.5);
  // An exponent without digits and hexadecimal notation are both refused, whereas "-.5" above
  // passes without a digit before the point.
  EXPECT_EQ(parse_query_value<double>("1e").error(), "invalid float literal");
  EXPECT_EQ(parse_query_value<double>("0x10").error(), "invalid float literal");
  EXPECT_TRUE(std::isinf(*parse_query_value<double>("inf")));
}

}  // namespace
}  // namespace foundation::net
