// The option-chain, subscription and pins routes through the back end's router, with a Kite
// login on the fake Kite and the master in a real instruments.sqlite.
#include "zerodha-backend/src/market/chain_routes.h"

#include "foundation/src/json/json.h"
#include "zerodha-backend/src/lib/router.h"
#include "zerodha-backend/src/market/pins.h"
#include "zerodha-backend/tests/market/chain_test_support.h"
#include "zerodha-backend/tests/market/master_rig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zerodha_backend::market {
namespace {

namespace net = foundation::net;
using namespace chain_testing;
using ::testing::ElementsAre;

// Adds to the shared test master what these routes need: a second underlying on another exchange,
// and an expiry in the past.
std::vector<MasterInstrument> routes_master() {
  auto rows = test_master();
  rows.push_back(index_row(265, "SENSEX"));
  // SENSEX gets two expiries, the 18th and the 25th, so choosing the nearest is a real choice.
  // Both differ from the NIFTY expiries, so a mix-up of underlyings would show.
  rows.push_back(option_row(7001, "SENSEX", "2026-12-18", 80000, "CE", "BFO"));
  rows.push_back(option_row(7002, "SENSEX", "2026-12-18", 80000, "PE", "BFO"));
  rows.push_back(option_row(7003, "SENSEX", "2026-12-25", 80000, "CE", "BFO"));
  // A past NIFTY expiry: listed among the expiries, never chosen.
  rows.push_back(option_row(7004, "NIFTY", "2026-12-10", 22000, "CE"));
  // Numbers the rows 100, 101 and so on, so no two share an exchange token.
  for (std::uint32_t i = 0; i < rows.size(); ++i) rows[i].exchange_token = 100 + i;
  return rows;
}

class ChainRoutes : public ::testing::Test {
 protected:
  // Puts the same rows in both places that hold the master: the database file and the list in
  // memory. If the two differed, a result would depend on which one a route reads.
  ChainRoutes() {
    rig.state.market_data = std::make_shared<MarketDataState>(rig.clock);
    const auto rows = routes_master();
    auto stored = replace_master(InstrumentStore(rig.state.instruments_path), rows,
                                 MasterGeneration{"2026-12-16T03:00:00+00:00", "x", rows.size()});
    // A constructor cannot return a result, so a failed store is recorded as a test failure and
    // set-up goes on.
    if (!stored) ADD_FAILURE() << error::api_error_debug(stored.error());
    // Exclusive lock for the write to the shared list, held until the constructor ends.
    std::unique_lock lk(rig.state.instruments->mu);
    rig.state.instruments->value = rows;
  }

  // Sends one request through a router built for that call. Routers come and go, so whatever one
  // call leaves for the next has to live in rig.state.
  net::Response call(std::string method, std::string target, std::string body = {},
                     bool json = true) {
    auto h = lib::build_zerodha_router(rig.state).handler();
    auto request = zerodha_backend::testing::local_request(std::move(method), std::move(target));
    // Without a body no Content-Type is sent. With json false the body goes out without the
    // header, which is how the 415 case is made.
    if (!body.empty()) {
      if (json) request.headers.add("Content-Type", "application/json");
      request.body = std::move(body);
    }
    return rig.kite.run(h(std::move(request)));
  }
  static nlohmann::json body(const net::Response& r) { return nlohmann::json::parse(r.body); }

  // Puts a price straight into the quote store under the state's lock, as a cached spot, without
  // passing through the feed.
  void spot(std::uint32_t token, double price) {
    std::lock_guard lk(rig.state.market_data->mu);
    Tick t;
    t.instrument_token = token;
    t.last_price = price;
    rig.state.market_data->quotes.store_tick(t);
  }
  // Builds the request body for the pins route. The default account is the one these tests use for
  // accepted requests.
  nlohmann::json pins(const std::string& owner, const std::vector<std::uint32_t>& tokens,
                      const std::string& account = "AB1234") {
    return nlohmann::json{{"account_id", account}, {"owner", owner}, {"tokens", tokens}};
  }

  master_testing::MasterRig rig;
};

TEST_F(ChainRoutes, ContextWithoutSelection) {
  spot(kNiftyIndex, 22050.5);
  const auto r = call("GET", "/api/market/option-chain");
  ASSERT_EQ(r.status, 200);
  const auto b = body(r);
  EXPECT_EQ(b["success"], true);
  EXPECT_TRUE(b["selection"].is_null());
  EXPECT_EQ(b["expiries"], nlohmann::json::array());
  // Just NIFTY has a cached price, and underlyings without one are left out instead of being
  // listed as null.
  EXPECT_EQ(b["spot"], (nlohmann::json{{"NIFTY", 22050.5}}));
  std::vector<std::string> keys;
  for (const auto& u : b["underlyings"]) {
    EXPECT_EQ(u["key"], u["label"]);
    keys.push_back(u["key"]);
  }
  // ElementsAre checks the order as well as the content.
  EXPECT_THAT(keys,
              ElementsAre("NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX"));
}

TEST_F(ChainRoutes, ReplaceNeedsALoginAndChangesNothingWithout) {
  const std::string list = R"({"subscriptions":[{"underlying":"NIFTY","expiry":"2026-12-17",)"
                           R"("exchange":"NFO"}]})";
  const auto r = call("POST", "/api/market/subscriptions", list);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(body(r)["error"], "Kite login required");
  // The refusal must come before any effect: no selection is stored and no event is published.
  EXPECT_TRUE(rig.subscriptions().selections.empty());
  EXPECT_TRUE(rig.drain().empty());
}

TEST_F(ChainRoutes, ReplaceCentresOnTheCachedSpotAndPublishesTheChain) {
  rig.kite.log_in();
  spot(kNiftyIndex, 22050);
  // Reading the current value marks it as seen, so has_changed below answers for this request
  // alone.
  auto signal = rig.state.subscription_signal.subscribe();
  (void)signal.borrow_and_update();
  // Gives a lower strike and no upper one, so the route has to work out the upper bound itself.
  const std::string list = R"({"subscriptions":[{"underlying":"NIFTY","expiry":"2026-12-17",)"
                           R"("exchange":"NFO","strike_min":22000}]})";
  const auto r = call("POST", "/api/market/subscriptions", list);
  ASSERT_EQ(r.status, 200) << r.body;
  // Three index rows and the ten options from 22,000 up.
  EXPECT_EQ(r.body, R"({"count":13,"message":"Full-mode subscriptions updated","success":true})");
  EXPECT_TRUE(signal.has_changed());
  std::vector<std::string> names;
  for (const auto& e : rig.drain()) names.push_back(e.name);
  // The order matters: the spot goes out before the chain snapshot.
  EXPECT_THAT(names, ElementsAre("spot_update", "option_chain_snapshot"));

  // The upper bound is the cached spot plus ten percent: 22,050 x 1.1, kept as the unrounded
  // double 24255.000000000004. The lower bound is the strike_min from the request.
  EXPECT_EQ(call("GET", "/api/market/subscriptions").body,
            R"({"subscriptions":[{"exchange":"NFO","expiry":"2026-12-17","id":"0",)"
            R"("strike_max":24255.000000000004,"strike_min":22000.0,"underlying":"NIFTY"}],)"
            R"("success":true})");
  const auto context = body(call("GET", "/api/market/option-chain"));
  const auto& s = context["selection"];
  EXPECT_EQ(s["underlying"], "NIFTY");
  EXPECT_EQ(s["master_name"], "NIFTY");
  EXPECT_EQ(s["reference_spot"], 22050.0);
  EXPECT_EQ(s["lower_strike"], 22000.0);
  EXPECT_EQ(s["lot_size"], 75);
  EXPECT_EQ(s["tick_size"], 0.05);
  // The list comes from the master and includes the past expiry of 10 December, although the
  // selection is for the 17th.
  EXPECT_EQ(context["expiries"], (nlohmann::json{"2026-12-10", "2026-12-17", "2026-12-24"}));
}

TEST_F(ChainRoutes, SelectChoosesTheNearestExpiryOfTheRightExchange) {
  rig.kite.log_in();
  // Neither expiry nor exchange is given. Both are derived from the master: the 18th is nearer
  // than the 25th, and the SENSEX options are listed on BFO.
  auto r = call("POST", "/api/market/option-chain/select", R"({"underlying":"SENSEX"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto b = body(r);
  EXPECT_EQ(b["selection"]["exchange"], "BFO");
  EXPECT_EQ(b["selection"]["expiry"], "2026-12-18");
  // Not yet centred: no window, no spot.
  EXPECT_TRUE(b["selection"]["lower_strike"].is_null());
  EXPECT_TRUE(b["selection"]["reference_spot"].is_null());

  r = call("POST", "/api/market/option-chain/select",
           R"({"underlying":"NIFTY","expiry":"2099-01-01"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body(r)["error"], "No instruments match the selection in the current master");
  // The refused request left the earlier selection in place, so a failed select does not clear
  // what was chosen before.
  EXPECT_EQ(rig.subscriptions().selections.front().underlying, "SENSEX");

  // Without an expiry the request fails while one is being looked up. With an expiry, as in the
  // next call, that step is passed and the selection itself is refused.
  r = call("POST", "/api/market/option-chain/select", R"({"underlying":"RELIANCE"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body(r)["error"], "No current option expiry available");
  r = call("POST", "/api/market/option-chain/select",
           R"({"underlying":"RELIANCE","expiry":"2026-12-17"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body(r)["error"], "Invalid subscription selection");
}

TEST_F(ChainRoutes, PinsSteerTheDesiredSetAndTheInstrumentCache) {
  rig.kite.log_in();
  const std::uint32_t leg = leg_token(kNext, 22000, false);
  {
    std::unique_lock lk(rig.state.instrument_cache->mu);
    // Emptied first, so that finding the leg afterwards proves the pins request put it there.
    rig.state.instrument_cache->value.clear();
  }
  // The same token three times counts once: three index tokens plus one leg make 4.
  auto r = call("POST", "/api/market/pins", pins("automation:1", {leg, leg, leg}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"count":4,"success":true})");
  {
    std::shared_lock lk(rig.state.instrument_cache->mu);
    EXPECT_TRUE(rig.state.instrument_cache->value.contains(leg));
  }
  // An empty token list removes the owner's entry altogether, and the count falls back to the
  // three index tokens.
  r = call("POST", "/api/market/pins", pins("automation:1", {}).dump());
  EXPECT_EQ(r.body, R"({"count":3,"success":true})");
  EXPECT_TRUE(rig.subscriptions().pins.empty());
}

TEST_F(ChainRoutes, PinsRefusals) {
  rig.kite.log_in();
  struct Case {
    std::string body;
    bool json;
    int status;
    std::string text;  // the error member, or the plain body's start
  };
  // 43 signs of 3 bytes are 129 bytes but just 43 characters, so the refusal shows that the
  // owner's length is measured in bytes.
  std::string owner129;
  for (int i = 0; i < 43; ++i) owner129 += "\xe2\x82\xb9";  // the rupee sign, 3 bytes
  // Each row breaks one rule. The lower-case account shows that the account must match exactly.
  // The 3001 tokens are copies of a valid one, so their number is refused before duplicates are
  // merged. One unknown token refuses the whole request.
  const std::vector<Case> cases = {
      {pins("a", {1}).dump(), false, 415, "Expected request with `Content-Type: application/json`"},
      {R"({"account_id":"AB1234","owner":"a"})", true, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {pins("a", {1}, "ab1234").dump(), true, 401, "Kite login required"},
      {pins(owner129, {1}).dump(), true, 400, "Invalid subscription owner or token count"},
      {pins("a", std::vector<std::uint32_t>(3001, kNiftyIndex)).dump(), true, 400,
       "Invalid subscription owner or token count"},
      {pins("a", {kNiftyIndex, 424242}).dump(), true, 400,
       "Subscription token is absent from the current master"},
  };
  for (const auto& c : cases) {
    const auto r = call("POST", "/api/market/pins", c.body, c.json);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    // Refusals with 400 and 401 carry a JSON error member. The 415 and 422 answers are plain text,
    // compared by their start because parser details can follow.
    if (r.status == 400 || r.status == 401) {
      EXPECT_EQ(body(r)["error"], c.text);
    } else {
      EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
    }
  }
  EXPECT_TRUE(rig.subscriptions().pins.empty());
  // 42 signs make 126 bytes, which is accepted, so the limit lies between this owner and the
  // 129-byte one above.
  std::string owner126;
  for (int i = 0; i < 42; ++i) owner126 += "\xe2\x82\xb9";
  EXPECT_EQ(call("POST", "/api/market/pins", pins(owner126, {kNiftyIndex}).dump()).status, 200);
}

TEST_F(ChainRoutes, PinsNeedALoginAndGoWithTheSession) {
  auto r = call("POST", "/api/market/pins", pins("a", {kNiftyIndex}).dump());
  EXPECT_EQ(r.status, 401);
  rig.kite.log_in();
  // Pins a leg outside the index rows, so its removal at logout can be seen in the size of the
  // desired set.
  r = call("POST", "/api/market/pins", pins("a", {leg_token(kNear, 21900, false)}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(rig.subscriptions().pins.empty());
  r = call("POST", "/api/auth/kite/logout");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(rig.subscriptions().pins.empty());
  // Logout drops the pins and their leg, while the three index tokens stay desired.
  EXPECT_EQ(rig.subscriptions().desired_tokens.size(), 3u);
}

// Concurrent changes of pins and chains: every change that answered success is in the end state.
TEST_F(ChainRoutes, ConcurrentChangesAreNeverLost) {
  rig.kite.log_in();
  spot(kNiftyIndex, 22050);
  // One handler serves all the requests, so they meet in the same state while running on the
  // runtime's threads.
  auto h = lib::build_zerodha_router(rig.state).handler();
  std::vector<rt::JoinHandle<net::Response>> running;
  const auto request = [](std::string target, std::string body) {
    auto r = zerodha_backend::testing::local_request("POST", std::move(target));
    r.headers.add("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  };
  for (int i = 0; i < 16; ++i) {
    // Strikes run from 21,900 to 22,200 in steps of 50, and i % 2 flips the last argument. That
    // gives 14 combinations for 16 owners: owner14 repeats the leg of owner0 and owner15 that of
    // owner1, so owners may share a token.
    running.push_back(rt::spawn(
        rig.kite.runtime.executor(),
        h(request("/api/market/pins",
                  pins("owner" + std::to_string(i), {leg_token(kNext, 21900 + 50 * (i % 7), i % 2)})
                      .dump()))));
  }
  running.push_back(rt::spawn(
      rig.kite.runtime.executor(),
      h(request(
          "/api/market/subscriptions",
          R"({"subscriptions":[{"underlying":"NIFTY","expiry":"2026-12-17","exchange":"NFO"}]})"))));
  for (auto& task : running) {
    auto done = rig.kite.runtime.block_on(task.join());
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, 200) << done->body;
  }
  // Taken after all tasks have been joined, so it shows the end state and not one between two
  // changes.
  const auto subs = rig.subscriptions();
  EXPECT_EQ(subs.pins.size(), 16u);
  ASSERT_EQ(subs.selections.size(), 1u);
  // The desired set is built from pins and chains together. A change that worked from an outdated
  // copy of either would leave a pinned token out here.
  for (const auto& [owner, tokens] : subs.pins) {
    for (auto t : tokens) EXPECT_TRUE(subs.desired_tokens.contains(t)) << owner;
  }
  // A leg of the chain, which no owner pinned: it shows that the pins requests did not overwrite
  // the subscription.
  EXPECT_TRUE(subs.desired_tokens.contains(leg_token(kNear, 22000, false)));
}

TEST(OptionChainRow, CreatedOnceKeptAfter) {
  StrikeRows rows;
  // The call returns a reference to the stored row, so a member added through it is still there at
  // the next call for the same strike.
  option_chain_row_for_strike(rows, 22000)["ce_id"] = 1;
  EXPECT_EQ(option_chain_row_for_strike(rows, 22000),
            (nlohmann::json{{"ce_id", 1}, {"strike", 22000.0}}));
  EXPECT_EQ(rows.size(), 1u);
  // JSON has no NaN, so the strike is stored as null. The row is still created and counted next to
  // the one for 22,000.
  EXPECT_EQ(option_chain_row_for_strike(rows, std::numeric_limits<double>::quiet_NaN()),
            (nlohmann::json{{"strike", nullptr}}));
  EXPECT_EQ(rows.size(), 2u);
}

}  // namespace
}  // namespace zerodha_backend::market
