// The market routes on the Fyers router, signed in over the fake Fyers (real sockets, manual wall
// and monotonic clocks): readiness, the catalog routes and its load, subscriptions, pins, the
// option chain and quotes.
#include "fyers-backend/src/market/chains.h"
#include "fyers-backend/src/market/feed_tokens.h"
#include "fyers-backend/src/routes/market.h"
#include "fyers-backend/tests/market_rig.h"
#include "fyers-backend/tests/routes_rig.h"

#include "broker-core/src/routes/market_routes.h"
#include "foundation/src/net/server.h"
#include "testing/fakes/fyers/fake_option_chain.h"
#include "testing/fakes/fyers/fake_quotes.h"
#include "testing/fakes/fyers/fake_symbol_master.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace fyers_test {
namespace {

using nlohmann::json;
using testing::fakes::FakeGate;
using testing::fakes::FakeReply;
using testing::fakes::fyers::FakeOptionChain;
using testing::fakes::fyers::FakeQuotes;
using testing::fakes::fyers::FakeSymbolMaster;
using testing::fakes::fyers::fyers_chain_row;
using testing::fakes::fyers::fyers_held;
using testing::fakes::fyers::fyers_quote_values;
using testing::fakes::fyers::generate_symbol_masters;
using testing::fakes::fyers::MasterOptions;
using testing::fakes::fyers::SymbolMaster;

// One text for both account types, expected alike from a subscription change and from a pin change
// that goes over the limit.
constexpr std::string_view kLimitText =
    "Fyers supports at most 5,000 instruments on Prime (100 on Standard). Reduce subscription "
    "ranges or chart pins.";
// Pins and quotes refuse an unknown token with this same text.
constexpr std::string_view kAbsent = "Fyers instrument is absent from the current catalog";
constexpr const char* kExpiry = "2026-03-10";
constexpr const char* kLater = "2026-03-17";
constexpr const char* kWide = "2026-03-24";
constexpr std::uint32_t kBankNifty = 2;
// The wide calls take tokens 10000 to 15000, and each strike equals its token: token 12500 has
// strike 12500. Counts of strikes are therefore counts of tokens.
constexpr std::uint32_t kWideFirst = 10000;

// A subscription without strike bounds; tests add strike_min and strike_max where they need them.
json chain(std::string_view underlying, std::string_view expiry) {
  return json{{"expiry", expiry}, {"underlying", underlying}};
}

// Bounds from 0 to 1e9 take in all 5,001 wide strikes, so this one chain is enough to pass the
// 5,000 limit.
json wide_chain() {
  json sub = chain("NIFTY", kWide);
  sub["strike_max"] = 1e9;
  sub["strike_min"] = 0;
  return sub;
}

// NIFTY (index 1, calls 11-13 and puts 21-23 at 21900-22100 of 2026-03-10, a future 50),
// BANKNIFTY's index, a NIFTY call of 2026-03-17, one of 2026-03-03 (already passed on the rig's
// 2026-03-05) and, with `wide`, 5,001 NIFTY calls of 2026-03-24: more than the feed carries.
std::vector<Instrument> catalog_records(bool wide) {
  std::vector<Instrument> records = {index_record(1, "NIFTY")};
  // Call and put of a strike are ten tokens apart: i = 1 gives call 12 and put 22 at 22000.
  for (int i = 0; i < 3; ++i) {
    records.push_back(option_record(11 + i, "NIFTY", kExpiry, 21900 + 100 * i, "CE"));
    records.push_back(option_record(21 + i, "NIFTY", kExpiry, 21900 + 100 * i, "PE"));
  }
  records.push_back(future_record(50, "NIFTY", "2026-03-26"));
  records.push_back(index_record(kBankNifty, "BANKNIFTY"));
  records.push_back(option_record(31, "NIFTY", kLater, 22000, "CE"));
  records.push_back(option_record(32, "NIFTY", "2026-03-03", 22000, "CE"));
  if (wide) {
    // The bound is inclusive, which makes 5,001 records, one more than the limit.
    for (std::uint32_t i = 0; i <= 5000; ++i) {
      records.push_back(option_record(kWideFirst + i, "NIFTY", kWide, 10000.0 + i, "CE"));
    }
  }
  return records;
}

// Starts signed in with the wide catalog installed. The helpers write and read the shared state
// directly under its mutexes, so a test can set a starting point without going through the route
// it checks.
class FyersMarketRoutes : public FyersRoutesRig {
 protected:
  FyersMarketRoutes() {
    store_session();
    install_catalog(catalog_records(true));
  }

  void set_subscriptions(std::vector<json> list) {
    std::lock_guard lock(state().chain_subscriptions_mu);
    state().chain_subscriptions = std::move(list);
  }
  // Returns a copy, so the comparison runs after the lock is released.
  std::vector<json> subscriptions() {
    std::lock_guard lock(state().chain_subscriptions_mu);
    return state().chain_subscriptions;
  }
  broker_core::routes::ChartPins pins() {
    std::lock_guard lock(state().pins_mu);
    return state().pins;
  }
  // Tests read the epoch before a call: an unchanged value means the feed was not woken, a greater
  // one that it was.
  std::uint64_t generation() { return state().feed_generation.epoch(); }
  // How many instruments the feed would carry for the present subscriptions and pins; a collection
  // that fails is reported and counts as 0.
  std::size_t feed_size() {
    auto tokens = fyers_backend::market::fyers_collect_feed_tokens(state());
    EXPECT_TRUE(tokens) << tokens.error();
    return tokens ? tokens->size() : 0;
  }

  RouteReply post(std::string target, const json& body) {
    return call("POST", std::move(target), body.dump());
  }

  // Drains the receiver and returns only what came since the previous call, so calling it once
  // discards earlier events.
  std::vector<std::string> market_events() {
    std::vector<std::string> out;
    while (auto event = market_.try_recv()) out.push_back((*event)->event);
    return out;
  }

  broker_core::events::EventReceiver market_ = state().market_events.subscribe();
};

TEST_F(FyersMarketRoutes, StatusAndHealthAnswerTheSameReadiness) {
  set_subscriptions({chain("NIFTY", kExpiry)});
  state().market_feed_live.store(true);
  // 11 base records and 5,001 wide ones make 5,012. The count takes in the whole catalog, the
  // contract of 2026-03-03 included.
  const std::size_t count = catalog_records(true).size();
  for (const auto* path : {"/api/market/status", "/api/market/health"}) {
    auto reply = call("GET", path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, (json{{"data_active", true},
                                {"has_subscriptions", true},
                                {"instrument_count", count},
                                {"logged_in", true},
                                {"ready", true},
                                {"success", true},
                                {"user_id", fake_.account().client_id},
                                {"ws_connected", true}}))
        << path;
  }
  // Clears the live flag, the catalog flag and the subscriptions together; the session stays, so
  // ready turns false while still signed in.
  state().market_feed_live.store(false);
  state().catalog_ready.store(false);
  set_subscriptions({});
  const auto reply = call("GET", "/api/market/health").body;
  EXPECT_EQ(reply["ready"], false);
  EXPECT_EQ(reply["ws_connected"], false);
  EXPECT_EQ(reply["data_active"], false);
  EXPECT_EQ(reply["has_subscriptions"], false);
  // Comparing one route's body with the other's keeps the two answers from drifting apart.
  EXPECT_EQ(call("GET", "/api/market/status").body, reply);
}

TEST_F(FyersMarketRoutes, MasterStatusAndProgress) {
  EXPECT_EQ(call("GET", "/api/market/master/status").body["exists"], true);
  // An empty catalog replaces the wide one, after which the master no longer exists and the market
  // is not ready.
  install_catalog({});
  EXPECT_EQ(call("GET", "/api/market/master/status").text,
            R"({"exists":false,"instrument_count":0,"success":true})");
  EXPECT_EQ(call("GET", "/api/market/status").body["ready"], false);
  // An arbitrary record with a stage no load has set here: the route must hand back what is
  // stored, unchanged.
  const json stored = {{"message", "Downloading NSE_FO"}, {"percent", 17}, {"stage", "x"}};
  {
    std::lock_guard lock(state().catalog_progress_mu);
    state().catalog_progress = stored;
  }
  EXPECT_EQ(call("GET", "/api/market/master/progress").body, stored);
}

TEST_F(FyersMarketRoutes, CatalogQueries) {
  // The text is compared to fix the order. The list does not depend on the records, since this
  // catalog holds only NIFTY and BANKNIFTY.
  EXPECT_EQ(call("GET", "/api/market/master/underlyings").text,
            R"({"success":true,"underlyings":["NIFTY","BANKNIFTY","FINNIFTY","MIDCPNIFTY",)"
            R"("SENSEX","BANKEX"]})");
  // Only live option expiries are listed: 2026-03-03 has passed, and 2026-03-26 belongs to the
  // future alone.
  EXPECT_EQ(
      call("GET", "/api/market/master/expiries?underlying=NIFTY").body,
      (json{{"expiries", {kExpiry, kLater, kWide}}, {"success", true}, {"underlying", "NIFTY"}}));
  // A missing underlying is read as empty text and answered with an empty list, not refused.
  EXPECT_EQ(call("GET", "/api/market/master/expiries").body,
            (json{{"expiries", json::array()}, {"success", true}, {"underlying", ""}}));
  EXPECT_EQ(call("GET", "/api/market/master/strikes?underlying=NIFTY&expiry=2026-03-10").body,
            (json{{"max", 22100.0},
                  {"min", 21900.0},
                  {"strike_max", 22100.0},
                  {"strike_min", 21900.0},
                  {"success", true}}));
  // An expiry without contracts still succeeds; its bounds are null, so a client must accept null
  // there.
  EXPECT_EQ(call("GET", "/api/market/master/strikes?underlying=NIFTY&expiry=2027-01-01").body,
            (json{{"max", nullptr},
                  {"min", nullptr},
                  {"strike_max", nullptr},
                  {"strike_min", nullptr},
                  {"success", true}}));
}

TEST_F(FyersMarketRoutes, ContractsShareARowByTheTruncatedStrikeKey) {
  auto records = catalog_records(false);
  // 100.004 and 100.001 come to the same strike key, so this call and the put after it must land
  // in one row, shown with the strike 100.004.
  records.push_back(option_record(41, "FINNIFTY", kExpiry, 100.004, "CE"));
  records.push_back(option_record(42, "FINNIFTY", kExpiry, 100.001, "PE"));
  records.push_back(option_record(43, "FINNIFTY", kExpiry, 99.0, "PE"));
  // Only the last record, the put at 99, gets lot 40. The others keep 75, which shows that each
  // lot comes from its own contract.
  records.back().lot = 40;
  install_catalog(std::move(records));
  // Rows come in strike order although the 99 put was added last, and a row with no call leaves
  // out ce_id and ce_lot instead of sending null.
  EXPECT_EQ(
      call("GET", "/api/market/option-chain/contracts?underlying=FINNIFTY&expiry=2026-03-10").body,
      (json{{"expiry", kExpiry},
            {"index", "FINNIFTY"},
            {"rows",
             {{{"pe_id", 43}, {"pe_lot", 40}, {"strike", 99.0}},
              {{"ce_id", 41}, {"ce_lot", 75}, {"pe_id", 42}, {"pe_lot", 75}, {"strike", 100.004}}}},
            {"success", true}}));
  EXPECT_EQ(call("GET", "/api/market/option-chain/contracts").body,
            (json{{"expiry", ""}, {"index", ""}, {"rows", json::array()}, {"success", true}}));
}

TEST_F(FyersMarketRoutes, RefusedSubscriptionsChangeNothing) {
  const std::vector<json> before = {chain("NIFTY", kExpiry)};
  set_subscriptions(before);
  json thirteen = json::array();
  // Thirteen copies of a valid chain: only their number can be the reason for the refusal, and
  // repeats count towards it.
  for (int i = 0; i < 13; ++i) thirteen.push_back(chain("NIFTY", kExpiry));
  // Eleven small chains and the wide one make exactly twelve, which passes the count check, so
  // this body is refused for its instruments instead.
  json twelve = json::array();
  for (int i = 0; i < 11; ++i) twelve.push_back(chain("NIFTY", kExpiry));
  twelve.push_back(wide_chain());
  // The refusals go from the form of the body to its size, its fields, the catalog and last the
  // feed limit.
  const struct {
    json body;
    std::string_view error;
  } cases[] = {
      {json(nullptr), "A subscriptions array is required"},
      {{{"subscriptions", thirteen}}, "At most twelve chain subscriptions are supported"},
      {{{"subscriptions", {{{"expiry", kExpiry}}}}}, "Underlying missing"},
      {{{"subscriptions", {chain("NIFTY", "2026-03-03")}}}, "Invalid Fyers subscription expiry"},
      {{{"subscriptions", twelve}}, kLimitText},
  };
  // Read after the starting list is set, so that any later movement comes from the refused
  // requests.
  const auto seen = generation();
  const std::size_t streamed = feed_size();
  for (const auto& c : cases) {
    auto reply = post("/api/market/subscriptions", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, error_body(c.error)) << c.body;
    EXPECT_EQ(subscriptions(), before) << c.body;
  }
  // A refusal must leave no trace: no feed wake-up, the same streamed set, no market event and no
  // request to Fyers.
  EXPECT_EQ(generation(), seen);
  EXPECT_EQ(feed_size(), streamed);
  EXPECT_TRUE(market_events().empty());
  EXPECT_TRUE(fake_.rest_calls().empty());
}

TEST_F(FyersMarketRoutes, ASubscriptionChangeIsStoredAsSentAndWakesTheFeed) {
  json sub = chain("NIFTY", kLater);
  // A single strike bound and a member the route has no use for; both must come back exactly as
  // sent.
  sub["strike_min"] = 21000;
  sub["note"] = "kept";
  const auto seen = generation();
  auto reply = post("/api/market/subscriptions", json{{"subscriptions", {sub}}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.text, R"({"success":true})");
  EXPECT_EQ(subscriptions(), std::vector<json>{sub});
  EXPECT_GT(generation(), seen);
  const auto events = market_events();
  // Searched for, not compared with the whole list, so other events may be published beside the
  // snapshot.
  EXPECT_NE(std::find(events.begin(), events.end(), "option_chain_snapshot"), events.end());
  EXPECT_EQ(call("GET", "/api/market/subscriptions").body,
            (json{{"subscriptions", {sub}}, {"success", true}}));
  EXPECT_EQ(call("GET", "/api/market/status").body["has_subscriptions"], true);

  // An empty array is a valid change that clears the list, unlike a body with no array, which is
  // refused.
  EXPECT_EQ(post("/api/market/subscriptions", json{{"subscriptions", json::array()}}).status, 200);
  EXPECT_TRUE(subscriptions().empty());
}

// A change over the limit and one that stands, at once, many times: the standing one is what
// stays, never undone by the other's rollback.
TEST_F(FyersMarketRoutes, AChangeReportedAsDoneIsNeverRolledBackByAnother) {
  const json failing = {{"subscriptions", {wide_chain()}}};
  // Thirty rounds give the two threads many ways to interleave. The expiry alternates, so a
  // rollback to the previous round's list would differ from the standing one and be caught.
  for (int round = 0; round < 30; ++round) {
    const json standing = {{"subscriptions", {chain("NIFTY", round % 2 ? kExpiry : kLater)}}};
    // Starts out holding a value, so the check that it is refused also fails if the thread never
    // stored its result.
    std::expected<json, std::string> refused;
    std::thread other(
        [&] { refused = fyers_backend::routes::fyers_replace_subscriptions(state(), failing); });
    const auto done = fyers_backend::routes::fyers_replace_subscriptions(state(), standing);
    // Joined before any ASSERT: a failing ASSERT returns from the test, and destroying a thread
    // not yet joined ends the process. The join also makes refused readable here.
    other.join();
    ASSERT_TRUE(done) << done.error();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kLimitText);
    ASSERT_EQ(subscriptions(), standing["subscriptions"].get<std::vector<json>>()) << round;
  }
}

TEST_F(FyersMarketRoutes, RefusedPinsChangeNothing) {
  const std::string client = fake_.account().client_id;
  // With no account given, the signed-in client's is filled in, so a case fails only for the field
  // it sets wrongly.
  const auto body = [&](json owner, json tokens, json account = nullptr) {
    return json{{"account_id", account.is_null() ? json(client) : account},
                {"owner", std::move(owner)},
                {"tokens", std::move(tokens)}};
  };
  // The wide tokens 10000 to 15000; the slice from index 2501 is 12501 to 15000, which is 2,500
  // tokens.
  std::vector<std::uint32_t> over;
  for (std::uint32_t i = 0; i <= 5000; ++i) over.push_back(kWideFirst + i);
  {
    std::lock_guard lock(state().pins_mu);
    // The owner chart already has a pin, so a refused replacement must leave {11} in place, while
    // the refused owner new must leave no entry behind.
    state().pins["chart"] = {11};
  }
  // Each body breaks one rule. 4294967296 is one more than 32 bits hold and must be refused, not
  // wrapped to 0; 999 fits but has no record. The last two have fewer tokens than the refused
  // 3,001, so they reach the feed limit.
  const struct {
    json body;
    std::string_view error;
  } cases[] = {
      {body("chart", {1}, "XX99999"), "Pins must use the authenticated Fyers client account"},
      {body(std::string(129, 'o'), {1}), "Invalid pin owner"},
      {body("chart", std::vector<int>(3001, 1)), "Invalid pin tokens"},
      {body("chart", {1, 4294967296ULL}), "Invalid pin token"},
      {body("chart", {1, 999}), kAbsent},
      {body("new", std::vector<std::uint32_t>(over.begin() + 2501, over.end())), kLimitText},
      {body("chart", std::vector<std::uint32_t>(over.begin() + 2501, over.end())), kLimitText},
  };
  // The subscription streams the two indices and 2,501 wide calls; the last case's 2,500 other
  // calls push the feed over its limit.
  auto window = wide_chain();
  // Strikes 10000 to 12500 are 2,501 calls. With the two indices and the 2,500 pins that makes
  // 5,003, and for the owner new the pin 11 held by chart comes on top.
  window["strike_max"] = 10000.0 + 2500;
  set_subscriptions({window});
  const auto seen = generation();
  const auto before = pins();
  for (const auto& c : cases) {
    auto reply = post("/api/market/pins", c.body);
    EXPECT_EQ(reply.status, 400) << c.error;
    EXPECT_EQ(reply.body, error_body(c.error)) << c.error;
    EXPECT_EQ(pins(), before) << c.error;
  }
  EXPECT_EQ(generation(), seen);
  EXPECT_TRUE(fake_.rest_calls().empty());
}

TEST_F(FyersMarketRoutes, PinsReplaceTheOwnersSetAndCountTheFeed) {
  const std::string client = fake_.account().client_id;
  const auto seen = generation();
  // Token 12 is sent twice and stored once.
  auto reply = post("/api/market/pins",
                    json{{"account_id", client}, {"owner", "chart-1"}, {"tokens", {12, 50, 12}}});
  EXPECT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(pins(), (broker_core::routes::ChartPins{{"chart-1", {12, 50}}}));
  // The count is the size of the whole feed, not the number of this owner's pins.
  EXPECT_EQ(reply.body, (json{{"count", feed_size()}, {"success", true}}));
  // NIFTY and BANKNIFTY's indices and the two pins.
  EXPECT_EQ(reply.body["count"], 4);
  EXPECT_GT(generation(), seen);
  // An empty token list unpins the owner's instruments but keeps its entry with an empty set; the
  // feed falls back to the two indices.
  reply = post("/api/market/pins",
               json{{"account_id", client}, {"owner", "chart-1"}, {"tokens", json::array()}});
  EXPECT_EQ(reply.body, (json{{"count", 2}, {"success", true}}));
  EXPECT_EQ(pins(), (broker_core::routes::ChartPins{{"chart-1", {}}}));
}

// Uses the small catalog and a fake chain for its two live expiries. Only the nearer one is given
// a row, a call at 101.5, whose symbol belongs to token 11.
class FyersChainSelect : public FyersMarketRoutes {
 protected:
  FyersChainSelect() {
    install_catalog(catalog_records(false));
    // Fyers names an expiry by Unix seconds sent as text: 1773136800 is 10:00 UTC on 2026-03-10,
    // and the second value is exactly a week later.
    chain_.set_expiries({json{{"date", "10-03-2026"}, {"expiry", "1773136800"}},
                         json{{"date", "17-03-2026"}, {"expiry", "1773741600"}}});
    chain_.set_chain("1773136800", {fyers_chain_row("NSE:NIFTY11CE", {{"ltp", 101.5}})});
    // Past Fyers' data limit for the fetch's requests.
    steady_->advance(3s);
  }

  std::string last_error() {
    std::lock_guard lock(state().last_error_mu);
    return state().last_error;
  }

  FakeOptionChain chain_{fake_};
};

TEST_F(FyersChainSelect, WithoutAnExpiryTheNearestLiveOneIsSelectedAndFetched) {
  // The later expiry is listed first, so picking the nearest cannot be mistaken for picking the
  // first subscription. Selecting replaces both entries with one.
  set_subscriptions({chain("NIFTY", kLater), chain("NIFTY", kExpiry)});
  const auto seen = generation();
  auto reply = post("/api/market/option-chain/select", json{{"underlying", "NIFTY"}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(subscriptions(), std::vector<json>{chain("NIFTY", kExpiry)});
  EXPECT_GT(generation(), seen);
  // One request is enough for the selected chain; the expiry dropped from the list is not fetched.
  EXPECT_EQ(chain_.requests().size(), 1u);
  // The reply is the overview as it stands after the fetch, the same one the state gives when
  // asked directly.
  EXPECT_EQ(reply.body, fyers_backend::market::fyers_option_chain_overview(state()));
  EXPECT_EQ(reply.body["selection"]["expiry"], kExpiry);
  EXPECT_EQ(reply.body["expiries"], (json{kExpiry, kLater}));
  // Held to the end of the test, because tick() returns a pointer into the shared quotes.
  std::lock_guard lock(state().quotes_mu);
  ASSERT_NE(state().quotes.tick(11), nullptr);
  EXPECT_EQ(state().quotes.tick(11)->last_price, 101.5);
}

TEST_F(FyersChainSelect, Refusals) {
  const std::vector<json> before = {chain("NIFTY", kLater)};
  set_subscriptions(before);
  // The catalog does hold a contract of 2026-03-03, but a passed expiry is treated as absent.
  // BANKNIFTY has only its index, so there is no expiry to choose.
  const struct {
    json body;
    std::string_view error;
  } cases[] = {
      {json{{"expiry", kExpiry}}, "Underlying required"},
      {json{{"underlying", "NIFTY"}, {"expiry", "2026-03-03"}},
       "Selected Fyers expiry is absent from current catalog"},
      {json{{"underlying", "BANKNIFTY"}}, "No active Fyers expiry available"},
  };
  const auto seen = generation();
  for (const auto& c : cases) {
    auto reply = post("/api/market/option-chain/select", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, error_body(c.error)) << c.body;
    EXPECT_EQ(subscriptions(), before);
  }
  // Refused before the selection is stored: the feed is not woken and no chain is requested.
  EXPECT_EQ(generation(), seen);
  EXPECT_TRUE(chain_.requests().empty());
}

TEST_F(FyersChainSelect, AFailedFetchIsReportedWhileTheOverviewIsAnswered) {
  // Queued for the next chain request, so the fetch made by the selection below is the one that
  // fails.
  fake_.enqueue_rest("GET", std::string(testing::fakes::fyers::kOptionChainPath),
                     testing::fakes::fyers::fyers_error(-300, "Invalid symbol"));
  (void)market_events();
  auto reply =
      post("/api/market/option-chain/select", json{{"expiry", kLater}, {"underlying", "NIFTY"}});
  // The selection has already been stored when the fetch fails, so the route answers 200 and keeps
  // it. The failure shows only in last_error and a notification.
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["selection"]["expiry"], kLater);
  EXPECT_EQ(subscriptions(), std::vector<json>{chain("NIFTY", kLater)});
  EXPECT_EQ(last_error(), "Fyers rejected request (-300): Invalid symbol");
  const auto events = market_events();
  EXPECT_NE(std::find(events.begin(), events.end(), "notification"), events.end());
}

// The option-chain screen's calls in the order the page makes them, over a real loopback
// connection to the Fyers router: the start-up gate, readiness, the chain selected and fetched,
// the overview, the contracts, a chart pin and quotes.
TEST_F(FyersChainSelect, TheScreensCallsOverRealSockets) {
  FakeQuotes quotes(fake_);
  quotes.set_quote("NSE:NIFTY11CE", fyers_quote_values("NSE:NIFTY11CE", 101.5));
  LoopbackApi api(rt_, state_);
  ASSERT_TRUE(api.ok());
  // Uses EXPECT because ASSERT works only in functions that return nothing. On a failed send it
  // returns a null value, and the comparisons that follow then fail too.
  const auto send = [&](net::HttpRequest request) {
    auto reply = api.send(std::move(request));
    EXPECT_TRUE(reply);
    if (!reply) return json();
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->headers.get("content-type"), "application/json");
    return foundation::json::parse(reply->body).value_or(json());
  };
  const auto get = [&](std::string path) { return send(net::HttpRequest::get(api.url(path))); };
  // Hides the fixture's post(), which calls the router directly; here each request goes over the
  // socket.
  const auto post = [&](std::string path, const json& body) {
    auto request = net::HttpRequest::post(api.url(path));
    request.json(body);
    return send(std::move(request));
  };

  EXPECT_EQ(get("/api/market/master/status")["exists"], true);
  EXPECT_EQ(get("/api/market/status")["ready"], true);
  const json selected = post("/api/market/option-chain/select", json{{"underlying", "NIFTY"}});
  EXPECT_EQ(selected["selection"]["expiry"], kExpiry);
  // Reading the overview afterwards must give the very document the selection answered with.
  EXPECT_EQ(get("/api/market/option-chain"), selected);
  const json contracts =
      get("/api/market/option-chain/contracts?underlying=NIFTY&expiry=" + std::string(kExpiry));
  // One row for each of the strikes 21900, 22000 and 22100, call and put together.
  EXPECT_EQ(contracts["rows"].size(), 3u);
  EXPECT_EQ(
      contracts["rows"][0],
      (json{{"ce_id", 11}, {"ce_lot", 75}, {"pe_id", 21}, {"pe_lot", 75}, {"strike", 21900.0}}));
  const json pinned =
      post("/api/market/pins",
           json{{"account_id", fake_.account().client_id}, {"owner", "chart"}, {"tokens", {50}}});
  // The two indices and the pinned future; the chain has no spot for a window yet.
  EXPECT_EQ(pinned, (json{{"count", 3}, {"success", true}}));
  // The count sent to the page must agree with what the feed itself collects.
  EXPECT_EQ(pinned["count"], feed_size());
  EXPECT_EQ(get("/api/market/quotes?tokens=11")["data"]["NSE:NIFTY11CE"]["last_price"], 101.5);
  // Selecting a chain is also a subscription change, so the list now holds just that chain.
  EXPECT_EQ(get("/api/market/subscriptions"),
            (json{{"subscriptions", {chain("NIFTY", kExpiry)}}, {"success", true}}));
}

// Adds a put with the one-digit token 7 and 1,000 SENSEX calls, tokens 100000 to 100999, enough to
// fill the largest allowed request.
class FyersQuotes : public FyersMarketRoutes {
 protected:
  FyersQuotes() {
    auto records = catalog_records(false);
    records.push_back(option_record(7, "NIFTY", kLater, 22100, "PE"));
    for (std::uint32_t i = 0; i < 1000; ++i) {
      records.push_back(option_record(100000 + i, "SENSEX", kLater, 70000.0 + i, "CE"));
    }
    install_catalog(std::move(records));
  }

  // GET /api/market/quotes?tokens=<text>, the data limit's clock moved on while it waits.
  RouteReply quotes(const std::string& tokens) {
    net::Request request("GET", "/api/market/quotes?tokens=" + tokens);
    // The request runs as a task so that this thread can move the manual clock; awaited directly,
    // a wait on the data limit would never end.
    auto handle = rt::spawn(
        rt_.executor(), fyers_backend::routes::handle_fyers_request(state_, std::move(request)));
    while (!handle.is_finished()) {
      steady_->advance(1s);
      // A short real sleep lets the executor run the request between two steps of the clock.
      std::this_thread::sleep_for(2ms);
    }
    auto response = rt_.block_on(handle.join()).value();
    // The raw text is kept beside the parsed body, which stays null when the text is not JSON.
    RouteReply reply{response.status, response.body, {}};
    if (auto parsed = foundation::json::parse(response.body)) reply.body = std::move(*parsed);
    return reply;
  }

  // Consecutive tokens joined with commas and none at the end: 2 gives 100000,100001.
  static std::string sensex_tokens(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + std::to_string(100000 + i);
    return text;
  }

  FakeQuotes fyers_quotes_{fake_};
};

TEST_F(FyersQuotes, TwoTokensGiveTwoQuotesKeyedBySymbol) {
  fyers_quotes_.set_quote("NSE:NIFTY-INDEX", fyers_quote_values("NSE:NIFTY-INDEX", 22010.5));
  auto reply = quotes("1,2");
  ASSERT_EQ(reply.status, 200) << reply.text;
  // The route passes on the values Fyers sent and adds two members of its own, instrument_token
  // and last_price.
  json nifty = fyers_quote_values("NSE:NIFTY-INDEX", 22010.5);
  nifty["instrument_token"] = 1;
  nifty["last_price"] = 22010.5;
  // No quote is set for BANKNIFTY, so this is the fake's own default answer at 100.0.
  json bank = fyers_quote_values("NSE:BANKNIFTY-INDEX", 100.0);
  bank["instrument_token"] = 2;
  bank["last_price"] = 100.0;
  EXPECT_EQ(reply.body, (json{{"data", {{"NSE:BANKNIFTY-INDEX", bank}, {"NSE:NIFTY-INDEX", nifty}}},
                              {"success", true}}));
  // The published sample's query: its keys, the symbols in request order.
  EXPECT_EQ(fyers_quotes_.requests(), (std::vector<std::map<std::string, std::string>>{
                                          {{"symbols", "NSE:NIFTY-INDEX,NSE:BANKNIFTY-INDEX"}}}));
  // "+7" (escaped: a bare "+" in a query is a space) is token 7; " 7" is no token.
  EXPECT_EQ(quotes("%2B7").body["data"]["NSE:NIFTY7PE"]["instrument_token"], 7);
  EXPECT_EQ(quotes("+7").body, error_body("Invalid quote token"));
}

TEST_F(FyersQuotes, ThousandTokensTakeTwentyRequestsOfFifty) {
  auto reply = quotes(sensex_tokens(1000));
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["data"].size(), 1000u);
  const auto requests = fyers_quotes_.requests();
  // 1,000 tokens at 50 symbols a request make 20 requests.
  ASSERT_EQ(requests.size(), 20u);
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const std::string symbols = requests[r].at("symbols");
    // Symbols are separated by commas, so 49 commas mean 50 symbols.
    EXPECT_EQ(std::count(symbols.begin(), symbols.end(), ',') + 1, 50) << r;
    // Request r must begin at token 100000 + 50r, for r = 3 at 100150: the tokens are cut into
    // batches in the order given, with none skipped or repeated. The closing comma ensures that
    // the whole symbol matches.
    EXPECT_TRUE(symbols.starts_with("NSE:SENSEX" + std::to_string(100000 + 50 * r) + "CE,")) << r;
  }
}

TEST_F(FyersQuotes, RefusedRequestsSendNothing) {
  // An empty piece, a decoded leading space, an empty list and a minus sign are all bad tokens.
  // 1,001 valid tokens fail on their number, and 999 only on the catalog.
  const struct {
    std::string tokens;
    std::string_view error;
  } cases[] = {
      {"1,,2", "Invalid quote token"},
      {"%201", "Invalid quote token"},
      {"", "Invalid quote token"},
      {"1,-2", "Invalid quote token"},
      {sensex_tokens(1000) + ",1", "Quotes require 1–1000 instruments"},
      {"1,999", kAbsent},
  };
  for (const auto& c : cases) {
    auto reply = quotes(c.tokens);
    EXPECT_EQ(reply.status, 400) << c.tokens;
    EXPECT_EQ(reply.body, error_body(c.error)) << c.tokens;
  }
  // Even a list with valid tokens in it sends nothing: the checks cover the whole list before the
  // first request.
  EXPECT_TRUE(fake_.rest_calls().empty());
  // Leaving the parameter out is answered like an empty one.
  EXPECT_EQ(call("GET", "/api/market/quotes").body, error_body("Invalid quote token"));
}

TEST_F(FyersQuotes, FyersAnswers) {
  // A symbol left out is absent; one answered with a quote of another kind too.
  fyers_quotes_.omit("NSE:BANKNIFTY-INDEX");
  // Text in place of a quote drops the symbol from the answer, whereas null in the next line keeps
  // it with a null last_price. Of the four tokens, 1 and 11 remain.
  fyers_quotes_.set_quote("NSE:NIFTY7PE", "n/a");
  fyers_quotes_.set_quote("NSE:NIFTY11CE", nullptr);
  auto reply = quotes("1,2,7,11");
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["data"].size(), 2u);
  EXPECT_EQ(reply.body["data"]["NSE:NIFTY11CE"],
            (json{{"instrument_token", 11}, {"last_price", nullptr}}));

  // A symbol refused by Fyers fails the whole request, even though token 1 has a quote; one merely
  // left out does not.
  fyers_quotes_.refuse("NSE:NIFTY11CE");
  EXPECT_EQ(quotes("1,11").body, error_body("Fyers quote unavailable for a requested symbol"));
  // Two replies marked as successful but unusable: the first has text where the quotes belong, the
  // second lacks the member altogether.
  for (const json& d : {json("x"), json::object()}) {
    json members = d.is_object() ? json::object() : json{{"d", d}};
    fake_.enqueue_rest("GET", std::string(testing::fakes::fyers::kQuotesPath),
                       testing::fakes::fyers::fyers_ok(members));
    EXPECT_EQ(quotes("1").body, error_body("Fyers quotes missing")) << d;
  }
  // An error from Fyers itself is passed on with its code and message, unlike the fixed texts
  // above.
  fake_.enqueue_rest("GET", std::string(testing::fakes::fyers::kQuotesPath),
                     testing::fakes::fyers::fyers_error(-300, "Invalid symbol"));
  EXPECT_EQ(quotes("1").body, error_body("Fyers rejected request (-300): Invalid symbol"));
}

// Points the client at a fake symbol master and empties the catalog, so each test starts as if
// nothing had been loaded. The masters are generated for the rig's wall clock, not for the real
// date.
class FyersMasterGenerate : public FyersMarketRoutes {
 protected:
  FyersMasterGenerate() {
    client().settings.symbol_details_base_url = masters_.base_url();
    MasterOptions options;
    options.records = 600;
    options.now_unix =
        std::chrono::duration_cast<std::chrono::seconds>(wall_->now().time_since_epoch()).count();
    generated_ = generate_symbol_masters(options);
    masters_.serve(generated_);
    install_catalog({});
    state().catalog_ready.store(false);
  }

  std::size_t installed() {
    // Counts the records of the current snapshot, so a call made after a load sees the new
    // catalog.
    return fyers_backend::state::fyers_catalog_snapshot(state())->records.size();
  }

  FakeSymbolMaster masters_;
  std::vector<SymbolMaster> generated_;
};

TEST_F(FyersMasterGenerate, TheRouteAwaitsTheLoad) {
  auto reply = call("POST", "/api/market/master/generate", "{}");
  ASSERT_EQ(reply.status, 200) << reply.text;
  // Checked without polling: by the time the reply arrives the load must be over and its catalog
  // installed.
  EXPECT_EQ(reply.body, (json{{"instrument_count", installed()}, {"success", true}}));
  EXPECT_GT(installed(), 0u);
  EXPECT_EQ(call("GET", "/api/market/master/status").body["instrument_count"], installed());
  EXPECT_EQ(call("GET", "/api/market/master/progress").body["stage"], "complete");
  EXPECT_EQ(call("GET", "/api/market/status").body["ready"], true);
}

TEST_F(FyersMasterGenerate, ALoadWhoseClientWentAwayStillInstallsTheCatalog) {
  auto gate = std::make_shared<FakeGate>();
  // Holds back the first generated segment's reply until the gate opens, which keeps the load in
  // progress for as long as the test needs.
  masters_.enqueue(generated_.front().segment,
                   fyers_held(FakeReply::json(generated_.front().json), gate));
  net::Request request("POST", "/api/market/master/generate");
  auto handle = rt::spawn(rt_.executor(),
                          fyers_backend::routes::handle_fyers_request(state_, std::move(request)));
  // Waits until the load has reached the held request, so the abort is certain to come in the
  // middle of it.
  ASSERT_TRUE(gate->wait_for_held(1, 5s));
  // Aborting the handler's task stands for the client going away; the join below then yields no
  // response.
  handle.abort();
  EXPECT_FALSE(rt_.block_on(handle.join()));
  gate->open();
  // The catalog becomes ready although its handler is gone, so the load must not be tied to the
  // life of the request that began it.
  EXPECT_TRUE(eventually([&] { return state().catalog_ready.load(); }));
  EXPECT_GT(installed(), 0u);
  // The final progress record is written once the load has returned, just after the catalog is
  // marked ready.
  EXPECT_TRUE(eventually(
      [&] { return call("GET", "/api/market/master/progress").body["stage"] == "complete"; }));
}

}  // namespace
}  // namespace fyers_test
