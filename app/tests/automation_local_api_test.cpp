// The automation engine's requests to the local API, over real sockets against the fake local
// API: what counts as a reply, the readiness probe, the position fetch, and the loopback-only,
// proxy-free client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/src/automation/local_api.h"
#include "app/src/automation/market_stream.h"
#include "app/tests/automation_api_context.h"
#include "foundation/src/runtime/runtime.h"
#include "testing/fakes/local-api/fake_local_api.h"

namespace app::automation {
namespace {

using namespace std::chrono_literals;
using testing::fakes::FakeLocalApi;
using testing::fakes::FakePosition;
using testing::fakes::FakeReply;
using testing::fakes::LocalApiBroker;
namespace rt = foundation::runtime;
namespace net = foundation::net;

// Runs the local API client against a fake server that records what it receives, so a test can
// check both the returned value and the requests that reached the socket. The fixture holds the
// fake and the runtime, and the asynchronous calls are run to their end with block_on. A scripted
// reply is queued with fail_next before the call it is meant for; once it is used up, the fake
// answers by itself again. The readiness and positions tables build a fresh fake per case, so
// recorded requests and queued replies do not carry over.
class LocalApiTest : public ::testing::Test {
 protected:
  // Returned by value: a list taken earlier does not grow when the test sends more requests.
  std::vector<net::Request> requests() { return fake.server().requests(); }

  FakeLocalApi fake{LocalApiBroker::Zerodha};
  // Declared after the fake and so destroyed before it: the server outlives the runtime whose
  // tasks talk to it.
  rt::Runtime rt{2};
};

// Pins the values of a default-constructed limits object; a changed default has to be changed here
// too.
TEST(LocalApiLimitsTest, DefaultsAreTheProducts) {
  const LocalApiLimits limits;
  EXPECT_EQ(limits.request, 12s);
  EXPECT_EQ(limits.batch, 180s);
  EXPECT_EQ(limits.connect, 3s);
  EXPECT_EQ(limits.read, 20s);
  EXPECT_EQ(limits.pause, 1s);
}

TEST(LocalApiUrlTest, OnlyPathsOnTheLoopbackPort) {
  struct Case {
    std::uint16_t port;
    std::string path;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {8123, "/api/market/status", "http://127.0.0.1:8123/api/market/status"},
      {8123, "/api/market/option-chain/contracts?underlying=NIFTY&expiry=2026-03-26",
       "http://127.0.0.1:8123/api/market/option-chain/"
       "contracts?underlying=NIFTY&expiry=2026-03-26"},
      {8123, "api/market/status", std::nullopt},
      {8123, "@evil.example/api", std::nullopt},
      {8123, "//evil.example/api", std::nullopt},
      {8123, "", std::nullopt},
      {0, "/api/market/status", std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(local_api_url(k.port, k.path), k.url) << k.path;
  }
}

// A reply counts only below status 400, as JSON, as an object, with `success` the boolean true.
TEST_F(LocalApiTest, WhatCountsAsAReply) {
  struct Case {
    std::string name;
    FakeReply reply;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"200 success true", FakeReply::json(R"({"success":true,"user_id":"AB1"})"), true},
      {"500 success true", FakeReply::json(R"({"success":true})", 500), false},
      {"404 success true", FakeReply::json(R"({"success":true})", 404), false},
      {"success is a text", FakeReply::json(R"({"success":"true"})"), false},
      {"success missing", FakeReply::json(R"({"user_id":"AB1"})"), false},
      {"success false", FakeReply::json(R"({"success":false})"), false},
      {"not JSON", FakeReply::text("success: true"), false},
      {"not an object", FakeReply::json(R"([{"success":true}])"), false},
      {"dropped",
       [] {
         FakeReply r;
         r.drop = true;
         return r;
       }(),
       false},
  };
  const auto context = fake_api_context(fake);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Queued before the request and used for one answer. A reply left over would be served to a
    // later case or to the unscripted request after the loop.
    fake.fail_next("GET", "/api/market/status", k.reply);
    auto reply = rt.block_on(local_api_get_json(context, "/api/market/status"));
    EXPECT_EQ(reply.has_value(), k.counts);
  }
  // The fake's own answer, through the front door.
  auto own = rt.block_on(local_api_get_json(context, "/api/market/status"));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->at("user_id"), "FA1234");

  // Every request went to the loopback address with the session header.
  const auto seen = requests();
  // Nine cases plus the unscripted request make ten: failed replies were still requests, the
  // dropped one included, and none was retried. The list is taken before the wrong-token call,
  // whose header would not match below.
  ASSERT_EQ(seen.size(), cases.size() + 1);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target(), "/api/market/status");
    EXPECT_EQ(r.headers.get("host"), "127.0.0.1:" + std::to_string(fake.port()));
    EXPECT_EQ(r.headers.get("x-halvex-session"), fake.token());
  }
  // The front door answers a wrong token 401: no reply.
  auto wrong = context;
  // Changed on a copy, so the port stays right and the token alone explains the missing reply.
  wrong.session_token = std::string(64, 'f');
  EXPECT_FALSE(rt.block_on(local_api_get_json(wrong, "/api/market/status")).has_value());
}

TEST_F(LocalApiTest, ReadinessProbe) {
  struct Case {
    std::string name;
    LocalApiBroker broker;
    std::optional<std::string> status;  // a raw reply in place of the persona's, when set
    std::optional<std::string> health;
    // Empty when the probe gives no result at all, which differs from a result whose flag is
    // false.
    std::optional<BackendReadiness> result;
  };
  // The flag needs both answers. With ws_connected missing from the status it is false although
  // the health is good. In the health, connected alone is enough, but the text "true" and the
  // number 1 do not count as true. An empty user_id or a health reply without success gives no
  // result.
  const std::vector<Case> cases = {
      {"Zerodha, every feed up", LocalApiBroker::Zerodha, {}, {}, BackendReadiness{"FA1234", true}},
      {"Kotak: health says connected, not ws_connected",
       LocalApiBroker::Kotak,
       {},
       {},
       BackendReadiness{"FA1234", true}},
      {"no account",
       LocalApiBroker::Zerodha,
       R"({"success":true,"user_id":"","logged_in":true,"ws_connected":true})",
       {},
       {}},
      {"logged in, ws_connected missing",
       LocalApiBroker::Zerodha,
       R"({"success":true,"user_id":"AB1","logged_in":true})",
       {},
       BackendReadiness{"AB1", false}},
      {"health with connected only",
       LocalApiBroker::Zerodha,
       {},
       R"({"success":true,"connected":true})",
       BackendReadiness{"FA1234", true}},
      {"health with a text for true",
       LocalApiBroker::Zerodha,
       {},
       R"({"success":true,"connected":"true","ws_connected":1})",
       BackendReadiness{"FA1234", false}},
      {"health without success", LocalApiBroker::Zerodha, {}, R"({"connected":true})", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeLocalApi api(k.broker);
    if (k.status) api.fail_next("GET", "/api/market/status", FakeReply::json(*k.status));
    if (k.health) api.fail_next("GET", "/api/trading/health", FakeReply::json(*k.health));
    auto result = rt.block_on(probe_backend_readiness(fake_api_context(api)));
    EXPECT_EQ(result, k.result);
    const auto seen = api.server().requests();
    // Exactly two even for the case without an account: the health is still asked for after a
    // status that names no user.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target(), "/api/market/status");
    EXPECT_EQ(seen[1].target(), "/api/trading/health");
  }
  // The health is asked for only after the status answered.
  fake.fail_next("GET", "/api/market/status", FakeReply::status_only(503));
  EXPECT_FALSE(rt.block_on(probe_backend_readiness(fake_api_context(fake))).has_value());
  ASSERT_EQ(requests().size(), 1u);
  // A feed that is down still gives a result.
  fake.set_feeds(true, false);
  auto down = rt.block_on(probe_backend_readiness(fake_api_context(fake)));
  EXPECT_EQ(down, (BackendReadiness{"FA1234", false}));
}

TEST_F(LocalApiTest, SynchronizedPositions) {
  FakePosition mine;
  mine.account_id = "FA1234";
  mine.token = 41422;
  mine.symbol = "NIFTY26MAR22000CE";
  mine.net_qty = -75;
  FakePosition theirs = mine;
  theirs.account_id = "OTHER1";
  nlohmann::json unreadable = fake.row(mine);
  // The JSON library keeps 75.0 as a floating-point number, distinct from the integer 75, so the
  // value is whole but its type is wrong.
  unreadable["net_qty"] = 75.0;  // a quantity must be an integer

  struct Case {
    std::string name;
    LocalApiBroker broker;
    // Null and an empty array differ here: null asks for two generated rows, while the empty array
    // is sent as it is and must give zero positions.
    nlohmann::json rows;  // built for the case's persona when null
    bool synced;
    // Empty means the whole fetch fails. One foreign or unreadable row beside a good one gives no
    // list, not a list of one, so a caller cannot mistake part of the positions for all of them.
    std::optional<std::size_t> count;
  };
  const std::vector<Case> cases = {
      {"Zerodha rows", LocalApiBroker::Zerodha, nullptr, true, 2},
      {"Kotak rows", LocalApiBroker::Kotak, nullptr, true, 2},
      {"not synchronised", LocalApiBroker::Zerodha, nullptr, false, std::nullopt},
      {"Kotak not synchronised", LocalApiBroker::Kotak, nullptr, false, std::nullopt},
      {"a row of another account", LocalApiBroker::Zerodha,
       nlohmann::json::array({fake.row(mine), fake.row(theirs)}), true, std::nullopt},
      {"an unreadable row", LocalApiBroker::Zerodha,
       nlohmann::json::array({fake.row(mine), unreadable}), true, std::nullopt},
      {"synchronised and empty", LocalApiBroker::Zerodha, nlohmann::json::array(), true, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeLocalApi api(k.broker);
    FakePosition second = mine;
    second.token = 41423;
    second.symbol = "NIFTY26MAR22000PE";
    if (k.broker == LocalApiBroker::Kotak) second.segment = "nse_fo";
    api.set_positions(
        k.rows.is_null() ? nlohmann::json::array({api.row(mine), api.row(second)}) : k.rows,
        k.synced);
    // Both sources must follow the same rules; the flag changes the path requested, as checked at
    // the end of the loop body.
    for (const bool refresh : {true, false}) {
      auto result = rt.block_on(fetch_synced_positions(fake_api_context(api), "FA1234", refresh));
      // Stops the test on a mismatch, since the count is dereferenced below whenever there is a
      // result.
      ASSERT_EQ(result.has_value(), k.count.has_value());
      if (result) {
        EXPECT_EQ(result->size(), *k.count);
        // The synchronised and empty case has no first element to read.
        if (!result->empty()) {
          EXPECT_EQ(result->front().exchange_instrument_id, 41422u);
          EXPECT_EQ(result->front().net_qty, -75);
        }
      }
      EXPECT_EQ(api.server().requests().back().target(),
                refresh ? "/api/trading/positions" : "/api/trading/positions/local");
    }
  }
}

// Proxies in the environment are not used: the requests and the market stream reach the fake
// local API, and a listening proxy sees nothing. A client that does use the environment (the
// control) reaches the proxy, so the variables are in effect.
TEST_F(LocalApiTest, NoProxyEvenWhenTheEnvironmentNamesOne) {
  testing::fakes::FakeServer proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::vector<std::string> names = {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy",
                                          "NO_PROXY"};
  // An unset variable is kept apart from one set to an empty text, so that it can be removed again
  // afterwards.
  std::vector<std::optional<std::string>> saved;
  for (const auto& n : names) {
    // The text is copied at once, because later setenv calls may invalidate the pointer getenv
    // returns.
    const char* v = std::getenv(n.c_str());
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy_url.c_str(), 1);
  ::setenv("ALL_PROXY", proxy_url.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  const auto context = fake_api_context(fake);
  EXPECT_TRUE(rt.block_on(probe_backend_readiness(context)).has_value());
  auto prices = std::make_shared<PriceState>();
  // The stream runs as a task of its own beside the test. It is aborted and joined once the fake
  // has seen it connect, so it has ended before the requests are counted.
  auto socket =
      rt::spawn(rt.executor(), run_automation_market_socket(fake.token(), fake.port(), prices));
  EXPECT_TRUE(fake.wait_for_streams(1, 5s));
  socket.abort();
  (void)rt.block_on(socket.join());

  net::HttpClientOptions control_options;
  // Apart from the timeout the options are the defaults, which leave the environment's proxies in
  // use.
  control_options.timeout = 5s;
  auto control = net::HttpClient::create(control_options);
  ASSERT_TRUE(control.has_value());
  auto via_proxy = rt.block_on(control->send(
      net::HttpRequest::get("http://127.0.0.1:" + std::to_string(fake.port()) + "/x")));

  // The variables belong to the whole process, so they are put back before the final checks, which
  // may end the test early.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (saved[i]) {
      ::setenv(names[i].c_str(), saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i].c_str());
    }
  }
  // The control's request is not among these three: its URL names the fake's port, yet it went to
  // the proxy.
  EXPECT_EQ(requests().size(), 3u);  // status, health, the stream's upgrade
  ASSERT_TRUE(via_proxy.has_value());
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.connections_accepted(), 1u);  // the control's only
}

}  // namespace
}  // namespace app::automation
