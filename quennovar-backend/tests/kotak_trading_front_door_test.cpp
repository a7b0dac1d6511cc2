// The Kotak trading routes as the front door's clients see them: a started Kotak back end with a
// stored session and the fake Kotak behind it, served through the gated front router over real
// sockets. One positions refresh reaches a trading-stream client as one "position" event, and
// the positions, account and health replies come out in the front door's shape.
#include "foundation/src/json/json.h"
#include "quennovar-backend/tests/gated_front_door.h"
#include "revud-iri-diradad/src/lib/start.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_kotak_trading.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>

namespace quennovar_backend::api {
namespace {

namespace fs = std::filesystem;
namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace fk = testing::fakes::kotak;
namespace kotak = revud_iri_diradad;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Starts the Kotak back end directly instead of through its adapter, so the tests can reach into
// its state: start() stores a session there, and one test installs its own instrument registry.
// The back end's router and event channels are then handed to a gated front door, and requests
// made through it end at the fake broker. Tests check both ends, the reply the client gets and the
// call the fake recorded. Replies that a test scripts itself are set before start().
const std::string kFrontDoorToken =
    "7e57ab1e7e57ab1e7e57ab1e7e57ab1e7e57ab1e7e57ab1e7e57ab1e7e57ab1e";

class KotakTradingFrontDoorTest : public ::testing::Test {
 protected:
  KotakTradingFrontDoorTest()
      : dir_(fs::temp_directory_path() /
             ("kotak-trading-front-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    kotak_.use_published_samples();
    // The back end's own sign-in is refused; the test stores the session itself.
    kotak_.enqueue_login(testing::fakes::FakeReply::json(R"({"message":"refused"})", 401));
  }
  // The front door goes first because it serves the back end's router and events. The back end is
  // then stopped, and only after that is its data folder removed. backend_ is empty when the start
  // failed.
  ~KotakTradingFrontDoorTest() override {
    front_.reset();
    if (backend_) {
      (void)runtime_.block_on(broker_core::runtime::stop_backend(std::move(*backend_)));
    }
    fs::remove_all(dir_);
  }

  void start() {
    const auto& a = kotak_.account();
    auto c = kotak::desktop_kotak_config(a.consumer_key, a.mobile_number, a.ucc, a.totp_secret,
                                         a.mpin, dir_, 54321);
    c.login_base_url = kotak_.base_url();
    c.base_url_override = kotak_.base_url();
    // On success the runtime is kept in backend_, which leaves the session store and market state
    // open to the tests.
    auto started =
        runtime_.block_on(kotak::lib::kotak_start_backend(std::move(c), limiter_, nullptr));
    ASSERT_TRUE(started) << started.error().message;
    backend_ = std::move(*started);

    // Stored after the start, in place of the sign-in that the fake refuses. The base URL sends
    // trading calls to the fake, and the ucc is the one the account reply must show.
    kotak::KotakSession s;
    s.token = "trade-token-1";
    s.sid = "trade-sid-1";
    s.ucc = "YX1AB";
    s.neo_fin_key = "neotradeapi";
    s.base_url = kotak_.base_url();
    runtime_.block_on(backend_->state->session->store(s));

    // Filled from backend_ without moving it away, since the fixture still needs it for its state
    // and for the stop.
    FrontSocketState sockets{backend_->market_events,
                             backend_->trading_events,
                             backend_->snapshot_provider,
                             backend_->token,
                             {}};
    front_.emplace(runtime_, adapters::BrokerKind::Kotak, backend_->router, std::move(sockets),
                   kFrontDoorToken);
  }

  json get(std::string path) { return front_->get(std::move(path)); }
  using Answer = tests::GatedFrontDoor::Answer;
  Answer send(std::string method, std::string path, std::optional<std::string> json_body = {}) {
    return front_->send(std::move(method), std::move(path), std::move(json_body));
  }
  net::WebSocket socket(std::string_view path) { return front_->socket(path); }
  std::vector<json> events(const net::WebSocket& ws, rt::Duration quiet) {
    return front_->events(ws, quiet);
  }

  fs::path dir_;
  // Order matters in these members, as they are destroyed from last to first: the runtime outlives
  // what runs on it, the limiter is built from the token above it and outlives the back end that
  // was given it, and the front door goes before the back end.
  rt::Runtime runtime_{3};
  fk::FakeKotak kotak_;
  rt::CancellationToken front_token_;
  broker_core::limiter::RateLimiter limiter_{front_token_};
  std::optional<kotak::lib::KotakBrokerRuntime> backend_;
  std::optional<tests::GatedFrontDoor> front_;
};

TEST_F(KotakTradingFrontDoorTest, OneRefreshIsOnePositionEventAndAShapedReply) {
  start();
  auto trading = socket("/ws/trading");
  // Reads off the events sent on connecting, so that the later count covers the refresh alone.
  const auto snapshot = events(trading, 500ms);
  ASSERT_FALSE(snapshot.empty());
  EXPECT_EQ(snapshot[0]["event"], "connection_status");

  const json reply = get("/api/trading/positions");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  ASSERT_TRUE(reply["positions"].is_array());
  ASSERT_EQ(reply["positions"].size(), 1u);
  // The same rows appear under both keys.
  EXPECT_EQ(reply["positions"], reply["data"]);
  EXPECT_EQ(reply["positions"][0]["trading_symbol"], "TCS26JULFUT");
  EXPECT_EQ(reply["positions"][0]["exchange_segment"], "NFO");
  EXPECT_EQ(reply["synced"], true);
  EXPECT_EQ(reply["synchronizing"], false);
  // Asserted here because the event and the local route are compared with this revision below; two
  // missing values would otherwise compare equal.
  ASSERT_TRUE(reply["positions_revision"].is_number_unsigned());

  const auto pushed = events(trading, 600ms);
  ASSERT_EQ(pushed.size(), 1u) << json(pushed).dump();
  EXPECT_EQ(pushed[0]["event"], "position");
  // A client can match the event to the reply: both carry the same revision and the same rows.
  EXPECT_EQ(pushed[0]["data"]["revision"], reply["positions_revision"]);
  EXPECT_EQ(pushed[0]["data"]["positions"], reply["positions"]);

  // The local route: the same rows and revision, shaped the same way, and no event.
  const json local = get("/api/trading/positions/local");
  EXPECT_EQ(local["positions"], reply["positions"]);
  EXPECT_EQ(local["positions_revision"], reply["positions_revision"]);
  EXPECT_EQ(local["synced"], true);
  // The silence shows that the local read did not announce the positions again.
  EXPECT_TRUE(events(trading, 300ms).empty());
}

TEST_F(KotakTradingFrontDoorTest, AccountAndHealthInTheFrontDoorsShape) {
  start();
  // The whole object is compared, so an extra field fails as well as a missing one. Both ids come
  // from the session that start() stored.
  EXPECT_EQ(get("/api/trading/account"),
            (json{{"success", true},
                  {"account_type", "client"},
                  {"user_id", "YX1AB"},
                  {"account", {{"ucc", "YX1AB"}, {"user_id", "YX1AB"}, {"environment", "prod"}}}}));
  // A stored session does not count as a connection: both flags stay false and the mode is "rest".
  EXPECT_EQ(get("/api/trading/health"), (json{{"success", true},
                                              {"connected", false},
                                              {"market_feed_connected", false},
                                              {"snapshot_mode", "rest"}}));
}

// The terminal's order sync reads `orders` beside Kotak's own list; the mutations pass Kotak's
// replies through; the order routes' 405 keeps its Allow field.
TEST_F(KotakTradingFrontDoorTest, OrderRoutesInTheFrontDoorsShape) {
  // One order read by number answers with the published book.
  kotak_.on_rest("GET", "/quick/user/orders/250122000612876", fk::fixture_reply("order_book.json"));
  start();
  const json book = get("/api/trading/orders");
  ASSERT_EQ(book["success"], true) << book.dump();
  ASSERT_TRUE(book["orders"].is_array()) << book.dump();
  ASSERT_EQ(book["orders"].size(), 1u);
  // The reply holds the order twice: under `orders` with the front door's keys, and under `data`
  // with Kotak's own, such as nOrdNo.
  EXPECT_EQ(book["orders"][0]["order_id"], "250122000612876");
  EXPECT_EQ(book["orders"][0]["status"], "OPEN");
  EXPECT_EQ(book["data"][0]["nOrdNo"], "250122000612876");

  const json cancelled = *foundation::json::parse(fk::fixture("cancel_order_response.json"));
  const json modified = *foundation::json::parse(fk::fixture("modify_order_response.json"));
  auto one = send("POST", "/api/trading/orders/250122000612876/cancel", R"({"after_market":"NO"})");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, (json{{"success", true}, {"data", cancelled}}));
  auto all = send("DELETE", "/api/trading/orders");
  EXPECT_EQ(all.status, 200);
  // The book holds one order, so cancelling them all gives one Kotak reply in the list and a count
  // of 1, with the failure list present but empty.
  EXPECT_EQ(all.body, (json{{"success", true},
                            {"data",
                             {{"cancelled", {cancelled}},
                              {"cancelled_count", 1},
                              {"failed", json::array()},
                              {"failed_count", 0}}}}));
  auto changed = send("POST", "/api/trading/orders/250122000612876/modify",
                      R"({"quantity": 1, "order_type": "LIMIT", "price": 9.5})");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, (json{{"success", true}, {"data", modified}}));
  const auto modifies = kotak_.rest_calls(fk::kModifyOrderPath);
  ASSERT_EQ(modifies.size(), 1u);
  // Compared as text, so field order and number format count too. Quantity 1 becomes "1", price
  // 9.5 becomes "9.5" and LIMIT becomes "L"; the am, mp, dq, vd and tp values were not in the
  // request and are filled in on the way.
  EXPECT_EQ(fk::sent_jdata_text(modifies[0]),
            R"({"no":"250122000612876","am":"NO","mp":"0","pt":"L","dq":"0","pr":"9.5","qt":"1",)"
            R"("vd":"DAY","tp":"0"})");

  // The hyphen makes the order number invalid. The body also has no price for a LIMIT order, yet
  // the error is about the number.
  auto bad =
      send("POST", "/api/trading/orders/12-9/modify", R"({"quantity": 1, "order_type": "LIMIT"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, (json{{"success", false}, {"error", "Invalid Kotak order ID"}}));
  auto put = send("PUT", "/api/trading/orders/250122000612876/history");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.allow, std::optional<std::string>("GET, HEAD"));
}

// Kotak's history reply nests its records in a `data` of its own, so they arrive one level
// deeper than the order book's; they still reach clients in the common order record.
TEST_F(KotakTradingFrontDoorTest, OrderHistoryInTheCommonKeys) {
  start();
  const json history = get("/api/trading/orders/250122000624384/history");
  ASSERT_EQ(history["success"], true) << history.dump();
  ASSERT_TRUE(history["data"].is_array()) << history.dump();
  ASSERT_EQ(history["data"].size(), 5u) << history.dump();
  const json& first = history["data"][0];
  EXPECT_EQ(first["order_id"], "250122000624384");
  EXPECT_EQ(first["status"], "COMPLETE");
  EXPECT_EQ(first["tradingsymbol"], "IDEA-EQ");
  EXPECT_EQ(first["exchange"], "NSE");
  EXPECT_EQ(first["transaction_type"], "BUY");
  EXPECT_EQ(first["quantity"], 1);
  EXPECT_EQ(first["filled_quantity"], 1);
  // Kotak's key is replaced, not kept beside the common one, unlike in the `data` of the order
  // list.
  EXPECT_FALSE(first.contains("nOrdNo")) << first.dump();
  EXPECT_EQ(history["data"][1]["status"], "OPEN");
  for (const auto& record : history["data"]) EXPECT_EQ(record["order_id"], "250122000624384");
  const auto calls = kotak_.rest_calls(fk::kOrderHistoryPath);
  // One history request costs one call to Kotak, and the order number from the path travels in
  // that call's jdata.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].jdata);
  EXPECT_EQ((*calls[0].jdata)["nOrdNo"], "250122000624384");
}

// A batch from the terminal: a leg in the clients' vocabulary reaches Kotak in its own fields with
// the registry's trading symbol, and the batch's answer comes back in the front door's states.
TEST_F(KotakTradingFrontDoorTest, AnOrderBatchReachesKotakWithTheRegistrysSymbol) {
  // The order number scripted here must come back to the client in the batch result.
  fk::script_place_orders(kotak_,
                          [](const json&) { return fk::place_accepted("250122000612999"); });
  start();
  namespace reg = kotak::market::registry;
  // The token is text in the registry but a number in the order, and 35000 has to match across the
  // two.
  reg::KotakInstrument row;
  row.exchange_segment = "nse_fo";
  row.instrument_token = "35000";
  row.trading_symbol = "NIFTY25DEC24000CE";
  row.instrument_name = "NIFTY";
  row.option_type = "CE";
  row.strike_price = 24000;
  row.expiry = "30-Dec-2025";
  row.lot_size = 75;
  row.multiplier = 1;
  // Installed after start(), since the market state exists only then, and before the order that
  // looks the contract up.
  backend_->state->market->kotak_install_registry(reg::kotak_build_registry({row}));

  // The leg names no trading symbol, so the one Kotak receives has to come from the row above. Its
  // quantity of 75 is exactly one lot of that row.
  auto placed = send("POST", "/api/trading/orders",
                     R"({"orders":[{"instrument_token":35000,"exchange":"NFO",)"
                     R"("transaction_type":"BUY","quantity":75,"product":"NRML",)"
                     R"("order_type":"LIMIT","price":101.5}]})");
  EXPECT_EQ(placed.status, 200);
  ASSERT_EQ(placed.body["success"], true) << placed.body.dump();
  ASSERT_EQ(placed.body["data"]["results"].size(), 1u) << placed.body.dump();
  EXPECT_EQ(placed.body["data"]["results"][0]["state"], "accepted");
  EXPECT_EQ(placed.body["data"]["results"][0]["order_id"], "250122000612999");

  const auto calls = kotak_.rest_calls(fk::kPlaceOrderPath);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].jdata);
  const json& sent = *calls[0].jdata;
  // The leg after translation: NFO becomes nse_fo, BUY becomes B, LIMIT becomes L, and the numbers
  // 75 and 101.5 are sent as text, while NRML passes unchanged.
  EXPECT_EQ(sent["ts"], "NIFTY25DEC24000CE");
  EXPECT_EQ(sent["es"], "nse_fo");
  EXPECT_EQ(sent["tt"], "B");
  EXPECT_EQ(sent["qt"], "75");
  EXPECT_EQ(sent["pt"], "L");
  EXPECT_EQ(sent["pc"], "NRML");
  EXPECT_EQ(sent["pr"], "101.5");
}

}  // namespace
}  // namespace quennovar_backend::api
