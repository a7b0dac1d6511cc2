// What a trader sees of Dhan order placement through the front door, against the fake Dhan over
// real sockets: a batch in the Kite vocabulary reaches Dhan with the catalog's security and
// segment, two square-offs close together sell once, a batch whose client goes away runs to its
// end with every outcome on /ws/trading, and the account and balance answers.
#include "quennovar-backend/src/adapters/dhan.h"

#include "dhan-backend/src/lib/settings.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/websocket.h"
#include "quennovar-backend/src/api/local_server.h"
#include "quennovar-backend/tests/eventually.h"
#include "testing/fakes/dhan/fake_dhan.h"
#include "testing/fakes/dhan/feed_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <tuple>

namespace quennovar_backend::adapters {
namespace {

namespace fs = std::filesystem;
namespace net = foundation::net;
namespace rt = foundation::runtime;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tests::eventually;

const std::string kSession = "e5b3e5b3e5b3e5b3e5b3e5b3e5b3e5b3e5b3e5b3e5b3e5b3e5b3e5b3e5b3e5b3";

class DhanTradingFrontDoorBase : public ::testing::Test {
 protected:
  DhanTradingFrontDoorBase()
      : home_(fs::temp_directory_path() /
              ("dhan-trading-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  ~DhanTradingFrontDoorBase() override {
    stop_.cancel();
    if (server_.valid()) (void)runtime_.block_on(rt::timeout(10s, server_.join()));
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // The front door over the fake, once trading may go ahead: the feeds up and the book reconciled.
  void open() {
    dhan_.book().new_day();
    auto listener = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = listener->port();
    const auto account = dhan_.account();
    auto settings = dhan_backend::lib::dhan_config_from_credentials(
                        account.client_id, account.pin, account.totp_secret, home_ / "dhan")
                        .value();
    settings.login_url = dhan_.login_url();
    settings.rest_base_url = dhan_.rest_base_url();
    settings.scrip_master_url = dhan_.scrip_master_url();
    settings.order_update_url = dhan_.order_feed_url();
    settings.market_feed_url = dhan_.market_feed_url();
    server_ = rt::spawn(
        runtime_.executor(),
        api::run_local_server(*listener, kSession,
                              make_dhan_adapter(std::move(settings), [](bool) {}), stop_));
    ASSERT_TRUE(eventually(
        [&] {
          const auto status = call("GET", "/api/market/status");
          // The market feed counts as up once its first prices came.
          namespace feed = testing::fakes::dhan::feed;
          dhan_.market_feed().push_binary(
              feed::ticker_packet({feed::kTickerCode, 0, 13, 22000.0F, 0}));
          return status.value("instrument_count", 0) > 0 && status.value("ws_connected", false);
        },
        20s));
    // The trading stream: events from now on.
    auto ws = runtime_.block_on(net::connect_websocket("ws://127.0.0.1:" + std::to_string(port_) +
                                                       "/ws/trading?session=" + kSession));
    ASSERT_TRUE(ws) << ws.error().message;
    trading_.emplace(std::move(*ws));
    ASSERT_TRUE(eventually(
        [&] {
          const auto health = call("GET", "/api/trading/health");
          return health.value("connected", false) && health.value("synced", false);
        },
        20s));
  }

  // The front door's status and JSON body (status 0 when the call itself failed).
  std::pair<int, json> exchange(std::string method, std::string path, json body = nullptr,
                                std::chrono::milliseconds limit = 20s) {
    net::HttpRequest request(std::move(method), "http://127.0.0.1:" + std::to_string(port_) + path);
    request.header("x-halvex-session", kSession);
    if (!body.is_null()) request.json(body);
    request.timeout = limit;
    auto reply = runtime_.block_on(client_.send(std::move(request)));
    if (!reply) return {0, json{{"transport_error", true}}};
    auto parsed = foundation::json::parse(reply->body);
    return {reply->status, parsed ? *parsed : json()};
  }
  json call(std::string method, std::string path, json body = nullptr,
            std::chrono::milliseconds limit = 20s) {
    return exchange(std::move(method), std::move(path), std::move(body), limit).second;
  }

  json leg(std::string side, std::int64_t quantity, bool exit = false) const {
    return json{{"exchange", "NFO"},
                {"exit_position", exit},
                {"instrument_token", token_},
                {"order_type", "LIMIT"},
                {"price", 100.0},
                {"product", "NRML"},
                {"quantity", quantity},
                {"transaction_type", std::move(side)},
                {"validity", "DAY"}};
  }

  // Whether an event `name` whose data `match` accepts came on /ws/trading within 10 s.
  bool next_event(std::string_view name, const std::function<bool(const json&)>& match) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto frame = runtime_.block_on(trading_->receive_until(until));
      if (!frame) return false;
      if (frame->kind != net::FrameKind::Text) continue;
      auto env = foundation::json::parse(frame->data);
      if (env && (*env)["event"] == name && match((*env)["data"])) return true;
    }
  }

  // Every "order" event on /ws/trading within `limit`.
  std::vector<json> order_events(std::size_t want, std::chrono::milliseconds limit) {
    std::vector<json> seen;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (seen.size() < want) {
      auto frame = runtime_.block_on(trading_->receive_until(until));
      if (!frame) break;
      if (frame->kind != net::FrameKind::Text) continue;
      auto env = foundation::json::parse(frame->data);
      if (env && (*env)["event"] == "order") seen.push_back((*env)["data"]);
    }
    return seen;
  }

  fs::path home_;
  testing::fakes::dhan::FakeDhan dhan_;
  rt::Runtime runtime_{3};
  rt::CancellationToken stop_;
  rt::JoinHandle<std::expected<void, std::string>> server_;
  net::HttpClient client_ = net::HttpClient::create().value();
  std::optional<net::WebSocket> trading_;
  std::uint16_t port_ = 0;
  std::uint32_t token_ = 0;
};

// The NIFTY 22000 call of the fake's generated scrip master (NSE_FNO security 35003), whose feed
// token is segment 2's number in the high four bits and the security id below them.
class DhanTradingFrontDoor : public DhanTradingFrontDoorBase {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open());
    token_ = (2u << 28) + 35003u;
  }
};

TEST_F(DhanTradingFrontDoor, ABatchInTheKiteVocabularyReachesDhanWithTheCatalogsSecurity) {
  auto reply = call("POST", "/api/trading/orders", json{{"orders", {leg("BUY", 75)}}});
  ASSERT_EQ(reply.value("success", false), true) << reply.dump();
  EXPECT_EQ(reply["data"]["results"][0]["state"], "accepted");
  const auto placed = dhan_.orders().placements();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0]["exchangeSegment"], "NSE_FNO");
  EXPECT_EQ(placed[0]["productType"], "MARGIN");
  EXPECT_EQ(placed[0]["transactionType"], "BUY");
  EXPECT_EQ(placed[0]["quantity"], 75);
  EXPECT_EQ(placed[0]["securityId"], "35003");

  auto account = call("GET", "/api/trading/account");
  EXPECT_EQ(account["user_id"], "1000000001") << account.dump();
  auto balance = call("GET", "/api/trading/balance");
  EXPECT_EQ(balance["data"]["Net"], "113642") << balance.dump();
  EXPECT_EQ(balance["data"]["Category"], "DHAN");
}

TEST_F(DhanTradingFrontDoor, TheOrderBookModifyCancelAndPositionsInTheKiteVocabulary) {
  auto placed = call("POST", "/api/trading/orders", json{{"orders", {leg("BUY", 75)}}});
  ASSERT_EQ(placed.value("success", false), true) << placed.dump();
  const std::string id = placed["data"]["results"][0].value("order_id", "");
  ASSERT_FALSE(id.empty()) << placed.dump();

  auto book = call("GET", "/api/trading/orders");
  ASSERT_EQ(book.value("success", false), true) << book.dump();
  ASSERT_EQ(book["orders"].size(), 1u) << book.dump();
  const json& order = book["orders"][0];
  EXPECT_EQ(order["order_id"], id);
  EXPECT_EQ(order["instrument_token"], token_);
  EXPECT_EQ(order["product"], "NRML");
  EXPECT_EQ(order["transaction_type"], "BUY");
  EXPECT_EQ(order["quantity"], 75);
  EXPECT_EQ(order["status"], "OPEN");

  auto modified = call("POST", "/api/trading/orders/" + id + "/modify", json{{"price", 101.5}});
  EXPECT_EQ(modified, (json{{"appOrderID", id},
                            {"message", "Modification request accepted"},
                            {"order_id", id},
                            {"success", true}}));
  EXPECT_EQ(dhan_.book().order(id)->at("price"), 101.5);
  auto history = call("GET", "/api/trading/orders/" + id + "/history");
  ASSERT_EQ(history["data"].size(), 1u) << history.dump();
  EXPECT_EQ(history["data"][0]["price"], 101.5);

  auto cancelled = call("POST", "/api/trading/orders/" + id + "/cancel");
  EXPECT_EQ(cancelled["message"], "Cancellation request accepted") << cancelled.dump();
  EXPECT_TRUE(dhan_.book().ended(id));

  auto positions = call("GET", "/api/trading/positions");
  ASSERT_EQ(positions.value("success", false), true) << positions.dump();
  EXPECT_TRUE(positions["positions"].is_array());
  EXPECT_EQ(positions["data"], positions["positions"]);
  EXPECT_TRUE(positions["positions_revision"].is_number_unsigned());
  auto local = call("GET", "/api/trading/positions/local");
  EXPECT_EQ(local["positions"], positions["positions"]);
  auto wrong = call("GET", "/api/trading/orders/" + std::string(65, '1') + "/history");
  EXPECT_EQ(wrong["error"], "Invalid Dhan order ID");
}

// A cancel-all refused part-way, alone or first in a batch: the reply keeps the refusal's text and
// status and names the orders cancelled before it, so the trader knows which are gone; the batch
// places nothing.
TEST_F(DhanTradingFrontDoor, TheHoldReachesTheHealthRouteUnchangedAndTheRefreshClearsIt) {
  dhan_.orders().fault_next_place(testing::fakes::dhan::FakePlaceFault::DropBeforePlaced);
  dhan_.orders().set_lookup_fails(true);
  auto lost = call("POST", "/api/trading/orders", json{{"orders", {leg("BUY", 75)}}});
  ASSERT_EQ(lost["data"]["results"][0]["state"], "unknown") << lost.dump();
  const std::string tag = dhan_.orders().placements().back()["correlationId"];
  auto health = call("GET", "/api/trading/health");
  EXPECT_EQ(health["pending_unknown"], 1) << health.dump();
  EXPECT_EQ(health["pending_unknown_ids"], json::array({tag}));

  auto refused = call("POST", "/api/trading/positions/refresh",
                      json{{"reviewed_correlations", json::array()}});
  EXPECT_EQ(refused["error"],
            "The Dhan uncertain order hold changed. Refresh and review the new orders before "
            "clearing it.");
  auto cleared = call("POST", "/api/trading/positions/refresh",
                      json{{"reviewed_correlations", health["pending_unknown_ids"]}});
  ASSERT_EQ(cleared.value("success", false), true) << cleared.dump();
  EXPECT_TRUE(cleared["positions"].is_array());
  health = call("GET", "/api/trading/health");
  EXPECT_EQ(health["pending_unknown"], 0);
  EXPECT_EQ(health["pending_unknown_ids"], json::array());

  // The payoff of the (empty) synchronised positions: its reply keys, the curves empty.
  auto payoff = call("GET", "/api/trading/payoff?underlying=NIFTY");
  ASSERT_EQ(payoff.value("success", false), true) << payoff.dump();
  EXPECT_EQ(payoff["underlying"], "NIFTY");
  EXPECT_EQ(payoff["expiry_payoff"], json::array());
  EXPECT_EQ(payoff["legs"], json::array());
}

TEST_F(DhanTradingFrontDoor, ACancelAllRefusedPartWayAnswersTheOrdersItCancelled) {
  testing::fakes::dhan::FakeDhanOrderSeed working;
  working.exchange_segment = "NSE_FNO";
  working.security_id = "35003";
  const std::string first = dhan_.book().seed(working);
  const std::string second = dhan_.book().seed(working);
  const std::string third = dhan_.book().seed(working);
  const std::string refused = "Dhan API rejected request (400): Order cannot be cancelled";
  const auto refuse = [&](const std::string& id) {
    dhan_.enqueue_rest(
        "DELETE", "/orders/" + id,
        testing::fakes::dhan::FakeDhan::error_reply(400, "DH-906", "Order cannot be cancelled"));
  };

  refuse(second);
  const auto [status, body] = exchange("DELETE", "/api/trading/orders");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, (json{{"error", refused}, {"order_ids", {first}}, {"success", false}}));
  EXPECT_TRUE(dhan_.book().ended(first));
  EXPECT_FALSE(dhan_.book().ended(second));

  refuse(third);
  // The first cancellation's alert starts a reconciliation, which holds the gate shut until it
  // commits; a batch the gate refuses has done nothing, so it is simply sent again.
  int batch_status = 0;
  json batch;
  EXPECT_TRUE(eventually([&] {
    std::tie(batch_status, batch) =
        exchange("POST", "/api/trading/orders",
                 json{{"cancel_all_orders_first", true}, {"orders", {leg("SELL", 75)}}});
    return batch.value("error", "") !=
           "Wait for Dhan feeds, data subscription and position/order reconciliation before "
           "trading.";
  }));
  EXPECT_EQ(batch_status, 400);
  EXPECT_EQ(batch, (json{{"error", refused}, {"order_ids", {second}}, {"success", false}}));
  EXPECT_TRUE(dhan_.orders().placements().empty());
  EXPECT_FALSE(dhan_.book().ended(third));

  // Nothing refused: every open order cancelled, and the reply says which.
  const auto [done_status, done] = exchange("DELETE", "/api/trading/orders");
  EXPECT_EQ(done_status, 200);
  EXPECT_EQ(done, (json{{"order_ids", {third}}, {"success", true}}));
}

TEST_F(DhanTradingFrontDoor, TwoSquareOffsFiftyMillisecondsApartSellOnce) {
  // A long lot at the fake, reconciled.
  testing::fakes::dhan::FakeDhanOrderSeed bought;
  bought.exchange_segment = "NSE_FNO";
  bought.product_type = "MARGIN";
  bought.quantity = 75;
  bought.price = 100.0;
  bought.security_id = "35003";
  ASSERT_TRUE(dhan_.orders().fill(dhan_.book().seed(bought)));
  ASSERT_TRUE(next_event("position", [](const json& data) {
    return data.dump().find("\"net_qty\":75") != std::string::npos;
  })) << "the long position never reached the trading stream";
  ASSERT_TRUE(
      eventually([&] { return call("GET", "/api/trading/health").value("synced", false); }));
  const json exit{{"orders", {leg("SELL", 75, true)}}};
  json first;
  std::thread early([&] {
    net::HttpClient own = net::HttpClient::create().value();
    net::HttpRequest request("POST",
                             "http://127.0.0.1:" + std::to_string(port_) + "/api/trading/orders");
    request.header("x-halvex-session", kSession);
    request.json(exit);
    rt::Runtime runtime{1};
    auto reply = runtime.block_on(own.send(std::move(request)));
    if (reply) first = foundation::json::parse(reply->body).value_or(json());
  });
  std::this_thread::sleep_for(50ms);
  const json second = call("POST", "/api/trading/orders", exit);
  early.join();
  std::size_t sells = 0;
  for (const auto& p : dhan_.orders().placements()) sells += p["transactionType"] == "SELL";
  EXPECT_EQ(sells, 1u);
  // Either may reach the order lock first on a loaded machine: one sells, the other is refused.
  const auto accepted = [](const json& reply) {
    return reply.contains("data") && reply["data"]["results"][0]["state"] == "accepted";
  };
  EXPECT_NE(accepted(first), accepted(second)) << first.dump() << " " << second.dump();
  const json& later = accepted(first) ? second : first;
  const json refused =
      later.contains("data") ? later["data"]["results"][0]["error"] : later.value("error", json());
  EXPECT_TRUE(refused == "Exit quantity exceeds the unreserved open position" ||
              refused ==
                  "A Dhan order outcome is unknown. Reconcile the order book before sending more "
                  "orders." ||
              refused == "Position no longer exists" ||
              refused ==
                  "Wait for Dhan feeds, data subscription and position/order reconciliation "
                  "before trading.")
      << later.dump();
  // The sell fills at the fake (300 ms is fake-dhan's; here on command): flat, never short.
  const std::string sold =
      dhan_.book()
          .find_by_correlation(
              dhan_.orders().placements().back()["correlationId"].get<std::string>())
          .value();
  ASSERT_TRUE(dhan_.orders().fill(sold));
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& p : dhan_.book().positions()) {
          if (p["netQty"] == 0) return true;
        }
        return false;
      },
      5s));
}

TEST_F(DhanTradingFrontDoor, ABatchWhoseClientGoesAwayRunsToItsEnd) {
  // Fifteen slices: ten in the first second, the rest in the next; the client waits 200 ms.
  json legs = json::array();
  for (int i = 0; i < 15; ++i) legs.push_back(leg("BUY", 75));
  const auto gone = call("POST", "/api/trading/orders", json{{"orders", legs}}, 200ms);
  EXPECT_TRUE(gone.contains("transport_error")) << gone.dump();
  ASSERT_TRUE(eventually([&] { return dhan_.orders().placements().size() == 15; }, 10s));
  // Every acknowledgement on the trading stream, and the lock released: the next batch goes.
  EXPECT_GE(order_events(15, 5s).size(), 15u);
  const auto next = call("POST", "/api/trading/orders", json{{"orders", {leg("BUY", 75)}}});
  EXPECT_EQ(next["data"]["results"][0]["state"], "accepted") << next.dump();
}

}  // namespace
}  // namespace quennovar_backend::adapters
