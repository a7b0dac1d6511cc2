/*
 * Drives the complete router in memory, without a socket: a request object goes into the built
 * handler and the reply, the log and the handler calls are checked. A request passes the origin
 * and host guard and the CORS rules before it reaches its route, and its outcome is logged. Tests
 * swap single handlers by name for stubs with a fixed answer, so they see whether a request got
 * through without needing the real services. The guard's rules are also checked directly through
 * is_local_request. The served page origins are shared by the whole process, so the test that sets
 * them empties them again.
 */
#include "zerodha-backend/src/lib/router.h"

#include "foundation/src/runtime/runtime.h"
#include "platform/scheme.h"
#include "zerodha-backend/src/logging/http/request_log.h"
#include "zerodha-backend/tests/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>

namespace zerodha_backend::lib {
namespace {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace flog = foundation::log;

// A state without any installed services, which is enough for routes that need none or whose
// handlers are replaced.
app::ZerodhaState test_state() {
  return app::new_zerodha_state({}, {}, {}, rt::CancellationToken());
}

// A handler answering `status` with {"ok":true}, counting its calls.
StateHandler answering(int status, std::shared_ptr<std::atomic<int>> calls = nullptr) {
  // The captures live in the lambda object and not in the coroutine, so the handler must stay
  // alive until its task has ended. The counter is shared, which lets the test read it after the
  // router has taken its copy.
  return [status, calls](app::ZerodhaState, net::Request) -> rt::Task<net::Response> {
    if (calls) ++*calls;
    co_return net::Response::json_text(status, R"({"ok":true})");
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // Runs the handler's task to its end on the calling thread, so reply, counters and log records
  // are complete on return.
  net::Response call(const net::Handler& h, net::Request req) {
    return rt_.block_on(h(std::move(req)));
  }

  rt::Runtime rt_{2};
};

// An empty optional leaves the header out altogether. That differs from an empty value: a request
// without a Host passes, one with an empty Host does not.
struct GuardCase {
  const char* name;
  std::optional<std::string> origin;
  std::optional<std::string> fetch_site;
  std::optional<std::string> host;
  std::string target;
  bool allowed;
};

// Test names come from `name`; print that instead of the raw bytes.
void PrintTo(const GuardCase& c, std::ostream* os) {
  *os << c.name;
}

class GuardTest : public ::testing::TestWithParam<GuardCase> {};

// Calls the guard alone, so a failing row points at the rule and not at routing or CORS.
TEST_P(GuardTest, OriginAndHostChecks) {
  const auto& c = GetParam();
  net::Request req("GET", c.target);
  if (c.origin) req.headers.add("Origin", *c.origin);
  if (c.fetch_site) req.headers.add("Sec-Fetch-Site", *c.fetch_site);
  if (c.host) req.headers.add("Host", *c.host);
  EXPECT_EQ(is_local_request(req), c.allowed);
}

// An accepted origin. The host cases below use it so that the host alone decides their outcome.
const std::string kDev = "http://localhost:3001";
// An origin that is present must equal a listed one exactly: another port, a trailing slash or an
// upper-case scheme fails, even when the fetch site says same-origin. Without an origin, a
// cross-site fetch is refused except on the login callback, which the browser reaches by a
// redirect from the broker's site. That exception does not cover a foreign origin on the same
// path.
INSTANTIATE_TEST_SUITE_P(
    Origins, GuardTest,
    ::testing::Values(
        GuardCase{"DevOrigin", kDev, std::nullopt, "localhost:3000", "/health", true},
        GuardCase{"DevOriginOtherPort", "http://localhost:3002", "same-origin", "localhost:3000",
                  "/health", false},
        GuardCase{"DevOriginTrailingSlash", kDev + "/", std::nullopt, "localhost", "/health",
                  false},
        GuardCase{"DevOriginUpperCaseScheme", "HTTP://localhost:3001", std::nullopt, "localhost",
                  "/health", false},
        GuardCase{"LoopbackDevOrigin", "http://127.0.0.1:3001", std::nullopt, "127.0.0.1",
                  "/health", true},
        GuardCase{"ShellHttp", "http://halvex.localhost", std::nullopt, "127.0.0.1", "/health",
                  true},
        GuardCase{"ShellHttps", "https://halvex.localhost", std::nullopt, "127.0.0.1", "/health",
                  true},
        GuardCase{"ShellScheme", "halvex://localhost", std::nullopt, "127.0.0.1", "/health", true},
        GuardCase{"ForeignOrigin", "https://evil.example", std::nullopt, "127.0.0.1", "/health",
                  false},
        GuardCase{"ForeignOriginOnCallback", "https://evil.example", std::nullopt, "127.0.0.1",
                  "/api/auth/kite/callback", false},
        GuardCase{"NoOriginCrossSite", std::nullopt, "cross-site", "127.0.0.1", "/health", false},
        GuardCase{"NoOriginCrossSiteCallback", std::nullopt, "cross-site", "127.0.0.1",
                  "/api/auth/kite/callback?request_token=x&state=y", true},
        GuardCase{"NoOriginSameOrigin", std::nullopt, "same-origin", "127.0.0.1", "/health", true},
        GuardCase{"NoOriginNone", std::nullopt, "none", "127.0.0.1", "/health", true},
        GuardCase{"NoOriginNoFetchSite", std::nullopt, std::nullopt, "127.0.0.1", "/health", true},
        GuardCase{"FetchSiteIsCaseSensitive", std::nullopt, "Cross-Site", "127.0.0.1", "/health",
                  true},
        // An origin that is not header text counts as absent.
        GuardCase{"NonAsciiOriginCrossSite", "http://\xc3\xa9vil", "cross-site", "127.0.0.1",
                  "/health", false},
        GuardCase{"NonAsciiOriginNoFetchSite", "http://\xc3\xa9vil", std::nullopt, "127.0.0.1",
                  "/health", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The host is parsed as in a URL, then compared: case and port do not matter, and the long IPv6
// and hexadecimal IPv4 spellings of the loopback address count as loopback. A name that merely
// starts with localhost is refused, and so is one where localhost is the user part before the @.
// The callback's exception concerns the fetch site only, so its host is still checked.
INSTANTIATE_TEST_SUITE_P(
    Hosts, GuardTest,
    ::testing::Values(
        GuardCase{"UpperCaseLocalhostAnyPort", kDev, std::nullopt, "LOCALHOST:59999", "/health",
                  true},
        GuardCase{"LoopbackWithoutPort", kDev, std::nullopt, "127.0.0.1", "/health", true},
        GuardCase{"Ipv6Loopback", kDev, std::nullopt, "[::1]:3000", "/health", true},
        GuardCase{"Ipv6LoopbackLongForm", kDev, std::nullopt, "[0:0:0:0:0:0:0:1]", "/health", true},
        GuardCase{"HexIpv4Loopback", kDev, std::nullopt, "0x7f.0.0.1", "/health", true},
        GuardCase{"NoHost", kDev, std::nullopt, std::nullopt, "/health", true},
        GuardCase{"OtherName", kDev, std::nullopt, "evil.example:3000", "/health", false},
        GuardCase{"LanAddress", kDev, std::nullopt, "192.168.1.5", "/health", false},
        GuardCase{"LookalikeName", kDev, std::nullopt, "localhost.evil.example", "/health", false},
        GuardCase{"UserInfoTrick", kDev, std::nullopt, "localhost@evil.example", "/health", false},
        GuardCase{"EmptyHost", kDev, std::nullopt, "", "/health", false},
        GuardCase{"NotAHost", kDev, std::nullopt, "local host", "/health", false},
        GuardCase{"NotHeaderText", kDev, std::nullopt, "localhost\xc3\xa9", "/health", false},
        GuardCase{"CallbackStillChecksHost", std::nullopt, std::nullopt, "192.168.1.5",
                  "/api/auth/kite/callback", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouterTest, RefusedRequestNeverReachesItsHandler) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  RouteHandlers handlers = default_route_handlers();
  // Replaces one handler by its name in the route table; the others keep their defaults.
  handlers.set("kite_logout_handler", answering(200, calls));
  auto h = build_zerodha_router(test_state(), handlers).handler();

  auto refused = testing::local_request("POST", "/api/auth/kite/logout");
  refused.headers.add("Origin", "https://evil.example");
  auto reply = call(h, std::move(refused));
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, R"({"error":"Local terminal origin required","success":false})");
  // The status alone would not prove it: the counter shows that the guard answered before the
  // logout could take effect.
  EXPECT_EQ(*calls, 0);

  // The same request with a listed origin gets through, so the refusal above was due to the origin
  // and not to the route or the method.
  auto allowed = testing::local_request("POST", "/api/auth/kite/logout");
  allowed.headers.add("Origin", "halvex://localhost");
  EXPECT_EQ(call(h, std::move(allowed)).status, 200);
  EXPECT_EQ(*calls, 1);
}

TEST_F(RouterTest, HealthCapabilitiesAndUnbuiltServices) {
  auto h = build_zerodha_router(test_state()).handler();
  auto health = call(h, testing::local_request("GET", "/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"success":true})");

  auto caps = call(h, testing::local_request("GET", "/api/capabilities"));
  EXPECT_EQ(caps.status, 200);
  EXPECT_EQ(caps.body,
            R"({"automation":true,"charts":true,"order_execution":true,"updates_enabled":false})");

  // A state without the order operations (the start installs them) answers their routes 501.
  auto cancel = call(h, testing::local_request("DELETE", "/api/trading/orders"));
  // The route exists and is matched, and the answer names the absent service, so a client can tell
  // this from an unknown path.
  EXPECT_EQ(cancel.status, 501);
  EXPECT_EQ(
      cancel.body,
      R"({"error":"Order cancellation is not available in this build","error_type":null,"success":false})");

  auto unknown = call(h, testing::local_request("GET", "/api/nothing"));
  EXPECT_EQ(unknown.status, 404);
  // The fallback for an unknown path has no JSON body, unlike the refusals above.
  EXPECT_EQ(unknown.body, "");
  // A known path with a method it does not serve gives 405 and not 404.
  EXPECT_EQ(call(h, testing::local_request("PUT", "/health")).status, 405);
}

TEST(RouteTableTest, FortyPathsFortyThreeHandlers) {
  const auto table = zerodha_route_table();
  EXPECT_EQ(table.size(), 43u);
  // Sets drop duplicates, so their sizes count distinct values. 43 rows over 40 paths mean that
  // some paths serve more than one method, while 43 names mean that no handler is listed twice.
  std::set<std::string_view> paths, names;
  for (const auto& r : table) {
    paths.insert(r.path);
    names.insert(r.handler);
  }
  EXPECT_EQ(paths.size(), 40u);
  EXPECT_EQ(names.size(), 43u);
  EXPECT_EQ(table.front().path, "/health");
  EXPECT_EQ(table.back().path, "/api/capabilities");
  // Building the router with the default handlers must accept every row of the table.
  EXPECT_TRUE(build_zerodha_router(test_state()).errors().empty());
}

TEST_F(RouterTest, CorsEchoesListedOriginsAndAnswersPreflights) {
  testing::CaptureLogs logs;
  auto calls = std::make_shared<std::atomic<int>>(0);
  RouteHandlers handlers = default_route_handlers();
  // A counting stub on the order route, to show that a preflight for it places no order.
  handlers.set("place_order_batch", answering(200, calls));
  auto h = build_zerodha_router(test_state(), handlers).handler();

  auto req = testing::local_request("GET", "/health");
  req.headers.add("Origin", "http://127.0.0.1:3001");
  auto reply = call(h, std::move(req));
  // The reply repeats the caller's own origin and not a wildcard.
  EXPECT_EQ(reply.headers.get("access-control-allow-origin").value_or(""), "http://127.0.0.1:3001");

  auto preflight = testing::local_request("OPTIONS", "/api/trading/orders");
  preflight.headers.add("Origin", "http://localhost:3001");
  preflight.headers.add("Access-Control-Request-Method", "POST");
  // The GET above has been logged already, so the count is taken just before the preflight and
  // compared after it.
  const auto before = logs.with_message("HTTP request completed").size();
  auto answered = call(h, std::move(preflight));
  // The preflight is answered by the CORS rules: it needs no OPTIONS route, calls no handler and
  // leaves no request record.
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.headers.get("access-control-allow-origin").value_or(""),
            "http://localhost:3001");
  // The session header must be listed here, or the browser would not send the real request that
  // carries it.
  EXPECT_EQ(answered.headers.get("access-control-allow-headers").value_or(""),
            "content-type,x-halvex-session");
  EXPECT_EQ(*calls, 0);
  EXPECT_EQ(logs.with_message("HTTP request completed").size(), before);
}

// The browser shell serves the pages from its own loopback address: once the application has
// set it, the guard and CORS let exactly that origin through, and no other port.
TEST_F(RouterTest, ServedPageOriginsPassTheGuardAndCors) {
  const std::string served = "http://127.0.0.1:45123";
  platform::set_served_page_origins({served});
  auto h = build_zerodha_router(test_state()).handler();
  auto req = testing::local_request("GET", "/health");
  req.headers.add("Origin", served);
  auto reply = call(h, std::move(req));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.get("access-control-allow-origin").value_or(""), served);

  auto other = testing::local_request("GET", "/health");
  other.headers.add("Origin", "http://127.0.0.1:45124");
  // The port differs by one, which is enough for the guard to refuse it.
  EXPECT_EQ(call(h, std::move(other)).status, 403);

  // Put back for the tests that follow in the same process.
  platform::set_served_page_origins({});
  auto later = testing::local_request("GET", "/health");
  later.headers.add("Origin", served);
  // The guard looks the list up on each call, so the origin stops being accepted as soon as it is
  // removed.
  EXPECT_FALSE(is_local_request(later));
  // The fixed origins remain; they are the five accepted in the Origins cases above.
  EXPECT_EQ(allowed_local_origins().size(), 5u);
}

// handler_status matters only if the request gets as far as a replaced handler, while status is
// what the client receives. In GuardRefusalKeepsRoute the handler would answer 200, but the reply
// is 403.
struct LogCase {
  const char* name;
  std::string method;
  std::string target;
  std::optional<std::string> origin;
  int handler_status;  // what the injected handlers answer
  flog::Level level;
  std::string route;
  int status;
};

// Test names come from `name`; print that instead of the raw bytes.
void PrintTo(const LogCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestLogTest : public ::testing::TestWithParam<LogCase> {
 protected:
  rt::Runtime rt_{2};
};

TEST_P(RequestLogTest, LevelAndFields) {
  const auto& c = GetParam();
  RouteHandlers handlers = default_route_handlers();
  // These cover the rows that reach a handler. The unknown path and the wrong method are answered
  // by the router itself.
  for (auto name :
       {"zerodha_quotes_handler", "kite_callback_handler", "zerodha_cancel_order_handler"}) {
    handlers.set(name, answering(c.handler_status));
  }
  auto h = build_zerodha_router(test_state(), handlers).handler();
  testing::CaptureLogs logs;
  auto req = testing::local_request(c.method, c.target);
  if (c.origin) req.headers.add("Origin", *c.origin);
  // Reads the coming number without using it up, so it has to be taken right before the call: any
  // other request in between would shift it.
  const auto id = logging::http::peek_next_request_id();
  auto reply = rt_.block_on(h(std::move(req)));
  EXPECT_EQ(reply.status, c.status);

  auto events = logs.with_message("HTTP request completed");
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, c.level);
  EXPECT_EQ(e.target, "zerodha_backend::logging::http");
  std::vector<std::string> keys;
  // The keys are compared as an ordered list, so an added, missing or moved field fails the test.
  for (const auto& f : e.fields) keys.push_back(f.key);
  std::vector<std::string> want{"operation", "request_id", "method", "route", "status"};
  // The duration is logged at Info only; a Debug record ends with the status.
  if (c.level == flog::Level::Info) want.push_back("duration_ms");
  EXPECT_EQ(keys, want);
  EXPECT_EQ(e.field("operation"), "http");
  EXPECT_EQ(e.field("request_id"), std::to_string(id));
  EXPECT_EQ(e.field("method"), c.method);
  EXPECT_EQ(e.field("route"), c.route);
  EXPECT_EQ(e.field("status"), std::to_string(c.status));
}

// Only a successful GET is logged at Debug, and the callback is at Info even then. The route is
// the matched pattern without the query, so neither the order number 230405 nor the callback's
// state appears in it. A refused request and a wrong method still carry their route, while an
// unknown path is logged as unmatched.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestLogTest,
    ::testing::Values(LogCase{"SuccessfulGetIsDebug", "GET", "/api/market/quotes?tokens=1",
                              std::nullopt, 200, flog::Level::Debug, "/api/market/quotes", 200},
                      LogCase{"FailedGetIsInfo", "GET", "/api/market/quotes?tokens=1", std::nullopt,
                              401, flog::Level::Info, "/api/market/quotes", 401},
                      LogCase{"CallbackAlwaysInfo", "GET", "/api/auth/kite/callback?state=s",
                              std::nullopt, 200, flog::Level::Info, "/api/auth/kite/callback", 200},
                      LogCase{"PostIsInfoWithPattern", "POST", "/api/trading/orders/230405/cancel",
                              std::nullopt, 200, flog::Level::Info,
                              "/api/trading/orders/:id/cancel", 200},
                      LogCase{"GuardRefusalKeepsRoute", "GET", "/api/market/quotes",
                              "https://evil.example", 200, flog::Level::Info, "/api/market/quotes",
                              403},
                      LogCase{"UnknownPath", "GET", "/nope", std::nullopt, 200, flog::Level::Info,
                              "unmatched", 404},
                      LogCase{"WrongMethod", "DELETE", "/health", std::nullopt, 200,
                              flog::Level::Info, "/health", 405}),
    [](const auto& info) { return std::string(info.param.name); });

// Even requests without a matching method take a number. POST on the health route gives 405, which
// is logged at Info, and the calls run one after the other, so the two records stand in request
// order.
TEST_F(RouterTest, ConsecutiveRequestsGetConsecutiveIds) {
  auto h = build_zerodha_router(test_state()).handler();
  testing::CaptureLogs logs;
  (void)call(h, testing::local_request("POST", "/health"));
  (void)call(h, testing::local_request("POST", "/health"));
  auto events = logs.with_message("HTTP request completed");
  // Ends the test if a record is missing, before the two are accessed by index.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::stoull(*events[1].field("request_id")),
            std::stoull(*events[0].field("request_id")) + 1);
}

}  // namespace
}  // namespace zerodha_backend::lib
