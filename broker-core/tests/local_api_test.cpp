// The local API entry every back end's catch-all handler runs, and its route helpers.
#include "broker-core/src/routes/local_api.h"

#include "foundation/src/runtime/runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace br = broker_core::routes;
namespace rt = foundation::runtime;
using nlohmann::json;

// Holds values rather than references, because the tests read it after the request and the
// dispatcher call that filled it are gone.
struct Seen {
  std::string method;
  std::string path;
  br::QueryMap query;
  json body;
};

// A coroutine that takes its request and outcome by value, so both live in its frame until it
// finishes. Only `seen` is a pointer, and the vector it points to must outlive the task.
rt::Task<br::RouteOutcome> record(std::vector<Seen>* seen, Seen request, br::RouteOutcome outcome) {
  seen->push_back(std::move(request));
  co_return outcome;
}

// GoogleTest builds a new fixture for each test, so `seen_` starts empty. Within one test it grows
// with each dispatched request, so `seen_[1]` is the second one that got through.
class LocalApiEntry : public ::testing::Test {
 protected:
  // Serves `target` with `body` through a dispatcher that records what it got and answers
  // `outcome`.
  foundation::net::Response serve(std::string method, std::string target, std::string body,
                                  br::RouteOutcome outcome = json{{"ok", true}}) {
    foundation::net::Request request(std::move(method), std::move(target));
    request.body = std::move(body);
    // block_on returns only once the reply is ready, so `seen_` is already filled when serve
    // returns and capturing `this` is sound. The outcome is captured by copy and handed on to
    // record.
    return rt_.block_on(br::serve_local_api_request(std::move(request), [this, outcome](
                                                                            std::string m,
                                                                            std::string p,
                                                                            br::QueryMap q,
                                                                            json b) {
      return record(&seen_, Seen{std::move(m), std::move(p), std::move(q), std::move(b)}, outcome);
    }));
  }

  rt::Runtime rt_{1};
  std::vector<Seen> seen_;
};

// The path and the query are treated differently: `%2F` and the trailing slash stay in the path as
// sent, while query values arrive decoded.
TEST_F(LocalApiEntry, HandsTheDispatcherMethodRawPathQueryAndBody) {
  auto reply = serve("POST", "/api/x%2Fy/?b=1&a=2%2C3&a=4&k", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].method, "POST");
  EXPECT_EQ(seen_[0].path, "/api/x%2Fy/");
  // `a` is first "2,3" and then replaced by "4"; `k` has no equals sign and still appears, with an
  // empty value.
  EXPECT_EQ(seen_[0].query, (br::QueryMap{{"a", "4"}, {"b", "1"}, {"k", ""}}));
  // An empty body reaches the dispatcher as JSON null instead of being refused as invalid JSON.
  EXPECT_TRUE(seen_[0].body.is_null());
  (void)serve("GET", "/q?list=a%2Cb", R"( {"z":1,"a":[1]} )");
  EXPECT_EQ(seen_[1].query.at("list"), "a,b");
  EXPECT_EQ(seen_[1].body, (json{{"a", {1}}, {"z", 1}}));
}

TEST_F(LocalApiEntry, RefusesAnOversizedOrNonJsonBodyWithoutDispatching) {
  // Two quotes plus limit minus two letters make a valid JSON string of exactly the limit, so the
  // bound itself is still accepted.
  const std::string at_limit = "\"" + std::string(br::kLocalApiBodyLimit - 2, 'a') + "\"";
  EXPECT_EQ(serve("GET", "/health", at_limit).status, 200);
  ASSERT_EQ(seen_.size(), 1u);
  // The added space would be harmless JSON whitespace, so only the length can refuse the first
  // case. "{} x" and "{}{}" start with a complete value, which shows that the parser must use up
  // the whole body.
  const struct {
    std::string body;
    std::string text;
  } cases[] = {
      {at_limit + " ", "Request body too large"},
      {"{} x", "Invalid JSON request"},
      {"{}{}", "Invalid JSON request"},
      {"{bad", "Invalid JSON request"},
  };
  for (const auto& c : cases) {
    auto reply = serve("POST", "/api/trading/orders", c.body);
    EXPECT_EQ(reply.status, 400) << c.text;
    EXPECT_EQ(reply.body, R"({"error":")" + c.text + R"(","success":false})");
  }
  // The count still stands at the one from the body at the limit: none of the four refusals
  // reached the dispatcher.
  EXPECT_EQ(seen_.size(), 1u);
}

// The dispatcher returns only a text; the 404 is derived from how that text reads, not from the
// requested path.
TEST_F(LocalApiEntry, AnErrorTextGoesOutWithItsStatusAndSortedKeys) {
  auto reply = serve("GET", "/x", "", std::unexpected(std::string("Unknown endpoint: /x")));
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"error":"Unknown endpoint: /x","success":false})");
  // "success" is put in first but written last, since nlohmann's default object type keeps its
  // keys sorted.
  EXPECT_EQ(serve("GET", "/x", "", json{{"success", true}, {"broker", "b"}}).body,
            R"({"broker":"b","success":true})");
}

// The counterpart of record for outcomes that may carry order ids; it notes nothing, as its test
// looks only at the reply.
rt::Task<br::DetailedRouteOutcome> answer(br::DetailedRouteOutcome outcome) {
  co_return outcome;
}

// A failure that names the orders cancelled before it keeps the text's status; one without them
// has no such member, and an empty list is still written (nothing was cancelled).
TEST_F(LocalApiEntry, AnErrorWithCancelledOrdersCarriesThemAndKeepsTheTextsStatus) {
  // The second and third cases differ in their arguments: an explicit `{}` is a known but empty
  // list and is written as `[]`, while leaving the argument out drops the member.
  const struct {
    br::RouteError error;
    int status;
    std::string body;
  } cases[] = {
      {br::RouteError("Dhan API rejected request (400): Order cannot be cancelled", {"11", "12"}),
       400,
       R"({"error":"Dhan API rejected request (400): Order cannot be cancelled",)"
       R"("order_ids":["11","12"],"success":false})"},
      {br::RouteError("Dhan session expired", {}), 503,
       R"({"error":"Dhan session expired","order_ids":[],"success":false})"},
      {br::RouteError("Not now"), 400, R"({"error":"Not now","success":false})"},
  };
  for (const auto& c : cases) {
    foundation::net::Request request("DELETE", "/api/trading/orders");
    const br::DetailedRouteOutcome outcome = std::unexpected(c.error);
    // The lambda is wrapped in DetailedLocalApiDispatch explicitly, whereas serve passes a bare
    // one whose outcome has no order ids.
    auto reply = rt_.block_on(br::serve_local_api_request(
        std::move(request),
        br::DetailedLocalApiDispatch(
            [outcome](std::string, std::string, br::QueryMap, json) { return answer(outcome); })));
    EXPECT_EQ(reply.status, c.status) << c.error.text;
    EXPECT_EQ(reply.body, c.body);
  }
}

// Each pair splits at its first equals sign, so "x=1=2" gives `x` the value "1=2". A plus sign
// decodes to a space, and a missing query gives the same empty map as an empty one.
TEST(LocalApiRoutes, QueryMapIsFormDecodedAndTheLastDuplicateWins) {
  using Map = br::QueryMap;
  const struct {
    std::optional<std::string_view> query;
    Map map;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"a=1&a=2", {{"a", "2"}}},
      {"a", {{"a", ""}}},
      {"q=a+b%21&k", {{"k", ""}, {"q", "a b!"}}},
      {"x=1=2&b=", {{"b", ""}, {"x", "1=2"}}},
      {"tokens=1%2C2", {{"tokens", "1,2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(br::parse_query_map(c.query), c.map);
}

// Statuses hang on the exact wording, so rewording an error can change its status. "Unknown
// endpoin" is one letter short of the 404 text and drops to 400, which is also what the empty text
// gets.
TEST(LocalApiRoutes, TheErrorTextChoosesTheStatus) {
  const struct {
    std::string_view text;
    int status;
  } cases[] = {
      {"Unknown endpoint: /x", 404},
      {"Unknown endpoint", 404},
      {"Unknown endpoin", 400},
      {"Invalid session selection", 503},
      {"Session", 400},
      {"Dhan authentication expired. Reconnect using saved credentials.", 503},
      {"Invalid or cancelled Fyers authentication code", 503},
      {"Dhan order outcome unknown after network failure; reconcile before retrying.", 400},
      {"", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(br::local_api_error_status(c.text), c.status) << c.text;
}

TEST(LocalApiRoutes, ExactRoutesAreLookedUpForGetPostAndDeleteOnly) {
  // The table holds a PUT row on purpose: the lookup below still finds nothing for PUT, so the
  // method itself is refused and not merely absent from the table.
  constexpr std::array table{
      br::ExactRoute<int>{"GET", "/a", 1},
      br::ExactRoute<int>{"POST", "/a", 2},
      br::ExactRoute<int>{"PUT", "/a", 3},
      br::ExactRoute<int>{"DELETE", "/a", 4},
  };
  // Method and path are compared exactly, with no case folding and no trimming of a trailing
  // slash.
  const struct {
    std::string_view method;
    std::string_view path;
    std::optional<int> route;
  } cases[] = {
      {"GET", "/a", 1},
      {"POST", "/a", 2},
      {"DELETE", "/a", 4},
      {"PUT", "/a", std::nullopt},
      {"GET", "/a/", std::nullopt},
      {"GET", "/A", std::nullopt},
      {"get", "/a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(br::match_exact_route<int>(table, c.method, c.path), c.route) << c.method << c.path;
  }
}

TEST(LocalApiRoutes, OrderRoutesByTheirSuffix) {
  using M = br::OrderRouteMatch;
  using R = br::OrderRoute;
  // The id is whatever lies between the orders prefix and the action suffix, undecoded: it may be
  // empty, contain slashes as in "a/b", or keep "%41". In "/orders/history" one slash would have
  // to serve both prefix and suffix, so nothing matches. The action must also fit the method: a
  // GET on cancel is no route.
  const struct {
    std::string_view method;
    std::string_view path;
    std::optional<M> match;
  } cases[] = {
      {"POST", "/api/trading/orders//cancel", M{R::Cancel, ""}},
      {"POST", "/api/trading/orders/a/b/modify", M{R::Modify, "a/b"}},
      {"GET", "/api/trading/orders/123/history", M{R::History, "123"}},
      {"GET", "/api/trading/orders//history", M{R::History, ""}},
      {"GET", "/api/trading/orders/history", std::nullopt},
      {"GET", "/api/trading/orders/123/cancel", std::nullopt},
      {"GET", "/api/trading/orders/1234567", std::nullopt},
      {"POST", "/api/trading/orders/abcdef", std::nullopt},
      {"POST", "/api/trading/orders/%41/cancel", M{R::Cancel, "%41"}},
      {"DELETE", "/api/trading/orders/123/cancel", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(br::match_order_route(c.method, c.path), c.match) << c.method << " " << c.path;
  }
}

TEST(LocalApiRoutes, NotAvailableTextNamesBrokerMethodAndPath) {
  EXPECT_EQ(br::route_not_available_text("Fyers", "GET", "/api/market/quotes"),
            "Fyers route GET /api/market/quotes is not available yet");
}

}  // namespace
