// fake-fyers as a newcomer starts it, over real sockets: its first line is its address, the next
// lines point the program at it; the browser sign-in redirects to the registered listener, the
// code is exchanged, a master is read, the market socket streams a subscribed topic, a placement
// fills and is pushed on the order socket; each control route does what it says; bad sign-ins
// are refused and counted; the end of its input ends it.
#include "foundation/src/crypto/crypto.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/url.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/lib/sign_in.h"
#include "fyers-backend/src/wire/hsm.h"
#include "testing/contract/fake_program.h"
#include "testing/fakes/fake_controls.h"
#include "testing/fakes/fake_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace net = foundation::net;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kAppId = "XC4EOD1ZB6-100";
constexpr std::string_view kAppSecret = "test-app-secret";

// One running fake-fyers whose registered redirect is a listener of the test's own.
class Fyers {
 public:
  Fyers() {
    auto started = contract::FakeProgram::start(
        HZ_FAKE_FYERS, {"--redirect-uri", listener_.base_url() + "/callback"}, 7);
    if (started) {
      program_.emplace(std::move(*started));
    } else {
      error_ = started.error();
    }
    listener_.on("GET", "/callback", testing::fakes::FakeReply::text("signed in"));
    net::HttpClientOptions options;
    options.use_environment_proxy = false;
    options.timeout = 5s;
    client_.emplace(net::HttpClient::create(options).value());
  }

  [[nodiscard]] bool started() const { return program_.has_value(); }
  [[nodiscard]] const std::string& start_error() const { return error_; }
  [[nodiscard]] const std::vector<std::string>& printed() const { return program_->printed(); }
  [[nodiscard]] std::string base() const { return printed().front(); }
  [[nodiscard]] std::string ws_url(std::string_view path) const {
    return "ws" + base().substr(4) + std::string(path);
  }
  testing::fakes::FakeServer& listener() { return listener_; }
  foundation::runtime::Runtime& runtime() { return runtime_; }
  void end() { program_.reset(); }

  net::HttpResponse send(net::HttpRequest request) {
    auto reply = runtime_.block_on(client_->send(std::move(request)));
    EXPECT_TRUE(reply.has_value());
    return reply ? *reply : net::HttpResponse{};
  }
  net::HttpResponse get(const std::string& path, const std::string& token = "") {
    auto request = net::HttpRequest::get(base() + path);
    if (!token.empty()) request.header("Authorization", std::string(kAppId) + ":" + token);
    return send(std::move(request));
  }
  net::HttpResponse post(const std::string& path, const json& body = json::object(),
                         const std::string& token = "") {
    auto request = net::HttpRequest::post(base() + path);
    request.json(body);
    if (!token.empty()) request.header("Authorization", std::string(kAppId) + ":" + token);
    return send(std::move(request));
  }
  json status() { return json::parse(get("/_fake/status").body); }

  // The login page with `redirect_uri`; the redirect's `auth_code` the listener received, if any.
  std::optional<std::string> auth_code(const std::string& redirect_uri) {
    const std::size_t before = listener_.requests().size();
    const auto query = net::form_encode_pairs({{"client_id", std::string(kAppId)},
                                               {"redirect_uri", redirect_uri},
                                               {"response_type", "code"},
                                               {"state", "s-42"}});
    net::HttpClientOptions follow;
    follow.use_environment_proxy = false;
    follow.follow_redirects = true;
    auto browser = net::HttpClient::create(follow).value();
    auto page = runtime_.block_on(
        browser.send(net::HttpRequest::get(base() + "/api/v3/generate-authcode?" + query)));
    EXPECT_TRUE(page.has_value());
    const auto seen = listener_.requests();
    if (seen.size() == before) return std::nullopt;
    std::optional<std::string> code;
    std::string state;
    for (const auto& [k, v] : net::parse_query(seen.back().query().value_or(""))) {
      if (k == "auth_code") code = v;
      if (k == "state") state = v;
    }
    EXPECT_EQ(state, "s-42");
    return code;
  }
  net::HttpResponse exchange(const std::string& code, std::string_view secret = kAppSecret) {
    const auto hash =
        foundation::crypto::sha256_hex(std::string(kAppId) + ":" + std::string(secret));
    return post("/api/v3/validate-authcode",
                {{"appIdHash", hash}, {"code", code}, {"grant_type", "authorization_code"}});
  }
  // A full sign-in: the access token.
  std::string sign_in() {
    const auto code = auth_code(listener_.base_url() + "/callback");
    EXPECT_TRUE(code.has_value());
    const auto reply = exchange(code.value_or(""));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body).value("access_token", "");
  }

  net::WebSocket market_socket(const std::string& token) {
    auto ws = runtime_.block_on(net::connect_websocket(ws_url("/hsm/v1-5/prod"))).value();
    const auto key = fyers_backend::lib::fyers_token_claims(token).value().value("hsm_key", "");
    const auto login = fyers_backend::wire::hsm_login_request(key).value();
    EXPECT_TRUE(runtime_.block_on(ws.send(net::Message::binary(std::string(login)))));
    return ws;
  }
  void subscribe(net::WebSocket& ws, const std::string& topic, std::size_t token_length) {
    const std::vector<std::string> topics{topic};
    const auto frame =
        fyers_backend::wire::hsm_subscription_request(
            topics, fyers_backend::wire::HsmSubscriptionKind::Subscribe, token_length)
            .value();
    EXPECT_TRUE(runtime_.block_on(ws.send(net::Message::binary(frame))));
  }
  net::WebSocket order_socket(const std::string& token) {
    net::WsConnectOptions options;
    options.headers.set("authorization", std::string(kAppId) + ":" + token);
    auto ws = runtime_.block_on(net::connect_websocket(ws_url("/trade/v3"), options)).value();
    EXPECT_TRUE(runtime_.block_on(ws.send(net::Message::text(
        R"({"SLIST":["orders","trades","positions"],"SUB_T":1,"T":"SUB_ORD"})"))));
    EXPECT_EQ(next(ws, 2s).value_or(""), R"({"s":"ok"})");
    return ws;
  }
  // The next data message within `limit` (pings skipped); none when nothing came or it ended.
  std::optional<std::string> next(net::WebSocket& ws, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto m = runtime_.block_on(ws.receive_until(deadline));
      if (!m) return std::nullopt;
      if (m->kind == net::FrameKind::Text || m->kind == net::FrameKind::Binary) return m->data;
      if (m->kind == net::FrameKind::Close) return std::nullopt;
    }
  }
  // Whether the session ends (closed or torn down) within `limit`.
  bool ends(net::WebSocket& ws, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto m = runtime_.block_on(ws.receive_until(deadline));
      if (!m) return m.error().kind != net::WsError::Kind::Elapsed;
      if (m->kind == net::FrameKind::Close) return true;
    }
  }
  // The next order message of order `id` on `ws` whose status is `status`.
  std::optional<json> order_message(net::WebSocket& ws, const std::string& id, int status) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto text = next(ws, 3s);
      if (!text) return std::nullopt;
      auto m = json::parse(*text, nullptr, false);
      if (!m.is_object() || !m.contains("orders")) continue;
      if (m["orders"].value("id", "") == id && m["orders"].value("org_ord_status", 0) == status) {
        return m["orders"];
      }
    }
    return std::nullopt;
  }
  net::HttpResponse place(const std::string& token, int type, double limit, std::int64_t qty = 75,
                          const std::string& symbol = "NSE:NIFTY26JAN24000CE") {
    return post("/api/v3/orders/sync",
                {{"limitPrice", limit},
                 {"productType", "INTRADAY"},
                 {"qty", qty},
                 {"side", 1},
                 {"symbol", symbol},
                 {"type", type}},
                token);
  }
  json order(const std::string& token, const std::string& id) {
    const auto book = json::parse(get("/api/v3/orders?id=" + id, token).body);
    return book["orderBook"].empty() ? json::object() : book["orderBook"][0];
  }

 private:
  testing::fakes::FakeServer listener_;
  std::optional<contract::FakeProgram> program_;
  std::string error_;
  foundation::runtime::Runtime runtime_{2};
  std::optional<net::HttpClient> client_;
};

TEST(FakeFyersProgram, SignsInStreamsFillsAndEndsWithItsInput) {
  auto fyers = std::make_unique<Fyers>();
  ASSERT_TRUE(fyers->started()) << fyers->start_error();
  const std::string base = fyers->base();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  const auto& lines = fyers->printed();
  EXPECT_EQ(lines[1], "export HALVEX_FYERS_API_URL=" + base + "/api/v3");
  EXPECT_EQ(lines[2], "export HALVEX_FYERS_DATA_URL=" + base + "/data");
  EXPECT_EQ(lines[3], "export HALVEX_FYERS_SYMBOLS_URL=" + base + "/sym_details");
  EXPECT_EQ(lines[4],
            "export HALVEX_FYERS_MARKET_SOCKET_URL=ws" + base.substr(4) + "/hsm/v1-5/prod");
  EXPECT_EQ(lines[5], "export HALVEX_FYERS_ORDER_SOCKET_URL=ws" + base.substr(4) + "/trade/v3");

  const std::string token = fyers->sign_in();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(json::parse(fyers->get("/api/v3/profile", token).body)["data"].value("fy_id", ""),
            "XY01234");

  // A public master, with the index options whose nearest expiry is still to come.
  const auto master = fyers->get("/sym_details/NSE_FO_sym_master.json");
  ASSERT_EQ(master.status, 200);
  EXPECT_NE(master.body.find("NSE:NIFTY"), std::string::npos);
  EXPECT_EQ(fyers->get("/sym_details/index_hsm_mapping.json").status, 200);
  const auto chain = json::parse(master.body);
  std::string chain_option;
  for (const auto& [ticker, e] : chain.items()) {
    if (e.value("underSym", "") == "NIFTY" && e.value("strikePrice", 0.0) == 24'000.0 &&
        e.value("optType", "") == "CE" && e.value("fyToken", "").size() > 10) {
      chain_option = ticker;
    }
  }
  ASSERT_FALSE(chain_option.empty());
  EXPECT_NE(fyers->get("/sym_details/NSE_CM_sym_master.json").body.find("NSE:NIFTY50-INDEX"),
            std::string::npos);
  // The chains' options are listed once, in NSE_FO only: a copy in another segment would be a
  // second contract of the same symbol that the market does not price.
  for (const char* other : {"NSE_CM", "BSE_CM", "BSE_FO", "MCX_COM", "NSE_CD"}) {
    const auto body = fyers->get("/sym_details/" + std::string(other) + "_sym_master.json").body;
    EXPECT_EQ(body.find(chain_option), std::string::npos) << other;
  }

  // The live market: the index on its bounded path, its options at their value, in the quotes.
  const auto quoted = json::parse(
      fyers->get("/data/quotes?symbols=NSE:NIFTY50-INDEX," + chain_option, token).body)["d"];
  ASSERT_EQ(quoted.size(), 2u);
  const double spot = quoted[0]["v"]["lp"].get<double>();
  const double premium = quoted[1]["v"]["lp"].get<double>();
  EXPECT_GT(spot, 22'000.0);
  EXPECT_LT(spot, 26'000.0);
  EXPECT_GT(premium, 0.0);
  EXPECT_LT(premium, spot - 24'000.0 + 1'000.0);

  // The option-chain service: the index's expiries, and around the spot both legs of the
  // strikes asked for, priced from the same market; another index or expiry code is refused.
  const auto served = json::parse(
      fyers->get("/data/options-chain-v3?symbol=NSE:NIFTY50-INDEX&strikecount=5&timestamp=", token)
          .body);
  ASSERT_EQ(served.value("s", ""), "ok") << served.dump();
  const auto& expiries = served["data"]["expiryData"];
  ASSERT_EQ(expiries.size(), 2u);
  EXPECT_EQ(expiries[0]["date"].get<std::string>().size(), 10u);
  const auto& rows = served["data"]["optionsChain"];
  ASSERT_EQ(rows.size(), 1u + 11u * 2u) << rows.dump();
  EXPECT_EQ(rows[0]["symbol"], "NSE:NIFTY50-INDEX");
  EXPECT_NEAR(rows[0]["ltp"].get<double>(), spot, 100.0);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["option_type"], i % 2 == 1 ? "CE" : "PE");
    EXPECT_GT(rows[i]["ltp"].get<double>(), 0.0);
    EXPECT_LT(std::abs(rows[i]["strike_price"].get<double>() - spot), 6 * 50.0 + 50.0);
  }
  const auto second = json::parse(
      fyers
          ->get("/data/options-chain-v3?symbol=NSE:NIFTY50-INDEX&strikecount=5&timestamp=" +
                    expiries[1]["expiry"].get<std::string>(),
                token)
          .body);
  EXPECT_EQ(second["data"]["optionsChain"].size(), 23u);
  EXPECT_EQ(
      json::parse(fyers->get("/data/options-chain-v3?symbol=NSE:SBIN-EQ&timestamp=", token).body)
          .value("s", ""),
      "error");

  // The market socket: a subscribed index streams within 2 s.
  auto market = fyers->market_socket(token);
  ASSERT_TRUE(fyers->next(market, 2s).has_value());  // the login answer
  fyers->subscribe(market, "if|nse_cm|Nifty 50", token.size());
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t data_frames = 0;
  while (data_frames == 0 && std::chrono::steady_clock::now() - t0 < 2s) {
    const auto frame = fyers->next(market, 2s);
    if (frame && frame->size() > 2 && static_cast<std::uint8_t>((*frame)[2]) == 6) ++data_frames;
  }
  EXPECT_EQ(data_frames, 1u);
  EXPECT_EQ(fyers->status()["market_subscribed"], json::array({"if|nse_cm|Nifty 50"}));

  // A market order fills at the moving price, pushed on the order socket with its trade.
  auto orders = fyers->order_socket(token);
  const auto placed = json::parse(fyers->place(token, 2, 0, 75, chain_option).body);
  ASSERT_EQ(placed.value("s", ""), "ok");
  const std::string id = placed.value("id", "");
  const auto filled = fyers->order_message(orders, id, 2);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ((*filled)["qty_filled"], 75);
  EXPECT_NEAR((*filled)["price_traded"].get<double>(), premium, 0.2 * premium + 5.0);

  const auto seen = fyers->status();
  EXPECT_EQ(seen["logins"], 1);
  EXPECT_EQ(seen["market_sessions"], 1);
  EXPECT_EQ(seen["order_socket_sessions"], 1);
  EXPECT_EQ(seen["orders_received"], 1);
  EXPECT_EQ(seen["mutations"], (json{{"DELETE", 0}, {"PATCH", 0}, {"POST", 1}, {"PUT", 0}}));
  const auto received = json::parse(fyers->get("/_fake/orders").body)["orders"];
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["body"]["symbol"], chain_option);

  // The end of its input ends it within 1 s.
  const auto closing = std::chrono::steady_clock::now();
  fyers->end();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 1s);
}

TEST(FakeFyersProgram, ControlRoutesMakeTheFaultsHappen) {
  Fyers fyers;
  ASSERT_TRUE(fyers.started()) << fyers.start_error();
  const std::string token = fyers.sign_in();

  // Silence: nothing comes, heartbeats unanswered; the drop ends the session.
  auto market = fyers.market_socket(token);
  ASSERT_TRUE(fyers.next(market, 2s).has_value());
  fyers.subscribe(market, "if|nse_cm|Nifty 50", token.size());
  ASSERT_TRUE(fyers.next(market, 2s).has_value());
  // Chosen quotes go out at once, a topic more than once, those not subscribed left out; only
  // options are listed as quoted.
  EXPECT_EQ(fyers
                .post("/_fake/market_socket/quotes",
                      json::array({{{"ltp", 23456.5}, {"topic", "if|nse_cm|Nifty 50"}},
                                   {{"ltp", 23457.0}, {"topic", "if|nse_cm|Nifty 50"}},
                                   {{"ltp", 1.0}, {"topic", "sf|nse_fo|1"}}}))
                .body,
            R"({"pushed":2})");
  EXPECT_EQ(fyers.post("/_fake/market_socket/quotes", json::object()).status, 400);
  EXPECT_EQ(fyers.get("/_fake/market_socket/quoted").body, R"({"quoted":[]})");
  EXPECT_EQ(fyers.post("/_fake/market_socket/silence").body, R"({"silent":true})");
  (void)fyers.next(market, 200ms);  // a frame already under way
  EXPECT_FALSE(fyers.next(market, 1500ms).has_value());
  EXPECT_EQ(fyers.post("/_fake/market_socket/drop").body, R"({"dropped":1})");
  EXPECT_TRUE(fyers.ends(market, 2s));

  // The order socket's drop with fills in the gap: the fill shows only in the order book.
  auto orders = fyers.order_socket(token);
  const std::string open_id = json::parse(fyers.place(token, 1, 50.0).body).value("id", "");
  ASSERT_TRUE(fyers.order_message(orders, open_id, 6).has_value());
  EXPECT_EQ(fyers.post("/_fake/order_socket/drop?fill_open=1").body,
            R"({"dropped":true,"filled":1})");
  EXPECT_TRUE(fyers.ends(orders, 2s));
  EXPECT_EQ(fyers.order(token, open_id).value("status", 0), 2);
  auto again = fyers.order_socket(token);
  EXPECT_FALSE(fyers.next(again, 1200ms).has_value());

  // A lost answer: the order is placed and received, the connection dropped unanswered.
  EXPECT_EQ(fyers.post("/_fake/next_order/lose_answer").body, R"({"armed":"lose_answer"})");
  auto lost = fyers.runtime().block_on(net::HttpClient::create().value().send(
      net::HttpRequest::post(fyers.base() + "/api/v3/orders/sync")
          .json({{"limitPrice", 50.0},
                 {"productType", "INTRADAY"},
                 {"qty", 75},
                 {"side", 1},
                 {"symbol", "NSE:NIFTY26JAN24000PE"},
                 {"type", 1}})
          .header("Authorization", std::string(kAppId) + ":" + token)));
  EXPECT_FALSE(lost.has_value());
  const auto received = json::parse(fyers.get("/_fake/orders").body)["orders"];
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1]["body"]["symbol"], "NSE:NIFTY26JAN24000PE");
  const auto book = json::parse(fyers.get("/api/v3/orders", token).body)["orderBook"];
  EXPECT_EQ(book.size(), 2u);

  // A partial fill refused for margin.
  EXPECT_EQ(fyers.post("/_fake/next_order/partial_reject?filled=25").body,
            R"({"armed":"partial_reject","filled":25})");
  const std::string partial_id = json::parse(fyers.place(token, 2, 0).body).value("id", "");
  const auto rejected = fyers.order_message(again, partial_id, 5);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ((*rejected)["qty_filled"], 25);
  EXPECT_EQ((*rejected)["oms_msg"], "RMS:Margin Shortfall, Insufficient funds to place the order");
  EXPECT_EQ(fyers.order(token, partial_id).value("filledQty", 0), 25);
  // The same for an open order named by its id.
  const std::string resting_id = json::parse(fyers.place(token, 1, 50.0).body).value("id", "");
  ASSERT_TRUE(fyers.order_message(again, resting_id, 6).has_value());
  EXPECT_EQ(fyers.post("/_fake/next_order/partial_reject?filled=30&id=" + resting_id).status, 200);
  ASSERT_TRUE(fyers.order_message(again, resting_id, 5).has_value());
  EXPECT_EQ(fyers.order(token, resting_id).value("filledQty", 0), 30);

  // Slow cancellations: the answer and the push come only after the delay.
  EXPECT_EQ(fyers.post("/_fake/cancel_delay?ms=800").body, R"({"cancel_delay_ms":800})");
  const std::string slow_id = json::parse(fyers.place(token, 1, 50.0).body).value("id", "");
  ASSERT_TRUE(fyers.order_message(again, slow_id, 6).has_value());
  auto cancel = net::HttpRequest::post(fyers.base() + "/api/v3/orders/sync");
  cancel.method = "DELETE";
  cancel.json({{"id", slow_id}});
  cancel.header("Authorization", std::string(kAppId) + ":" + token);
  const auto asked = std::chrono::steady_clock::now();
  const auto cancelled = fyers.send(std::move(cancel));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 800ms);
  EXPECT_EQ(json::parse(cancelled.body).value("s", ""), "ok");
  EXPECT_TRUE(fyers.order_message(again, slow_id, 1).has_value());
  // Recorded when asked and when it took effect, on the steady clock.
  const auto records = json::parse(fyers.get("/_fake/cancellations").body)["cancellations"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["order_id"], slow_id);
  EXPECT_NEAR(records[0]["asked_ms"].get<double>(), testing::fakes::steady_ms(asked), 200.0);
  EXPECT_GE(records[0]["effective_ms"].get<double>() - records[0]["asked_ms"].get<double>(), 800.0);
  const auto placed = json::parse(fyers.get("/_fake/orders").body)["orders"];
  EXPECT_LE(placed.back()["at_ms"].get<double>(), records[0]["asked_ms"].get<double>());

  // A refused token exchange.
  EXPECT_EQ(fyers.post("/_fake/login/refuse").body, R"({"armed":"refuse"})");
  const auto code = fyers.auth_code(fyers.listener().base_url() + "/callback");
  const auto refused = fyers.exchange(code.value_or(""));
  EXPECT_EQ(json::parse(refused.body).value("s", ""), "error");
  EXPECT_EQ(fyers.status()["login_refusals"], 1);
}

// An order placed from elsewhere, modified (the change pushed, the status kept, then modified
// into the market and filled), and margin estimates priced from the live market.
TEST(FakeFyersProgram, SeededOrdersAreModifiedAndMarginsPricedFromTheMarket) {
  Fyers fyers;
  ASSERT_TRUE(fyers.started()) << fyers.start_error();
  const std::string token = fyers.sign_in();
  auto orders = fyers.order_socket(token);
  const std::string symbol = "NSE:NIFTY26JAN24000CE";
  const auto seeded = fyers.post(
      "/_fake/seed_order", {{"limitPrice", 1.0}, {"qty", 75}, {"side", 1}, {"symbol", symbol}});
  const std::string id = json::parse(seeded.body).value("id", "");
  ASSERT_FALSE(id.empty()) << seeded.body;
  ASSERT_TRUE(fyers.order_message(orders, id, 6).has_value());

  auto modify = [&](const json& change) {
    auto request = net::HttpRequest::post(fyers.base() + "/api/v3/orders/sync");
    request.method = "PATCH";
    request.json(change);
    request.header("Authorization", std::string(kAppId) + ":" + token);
    return json::parse(fyers.send(std::move(request)).body);
  };
  EXPECT_EQ(modify({{"id", id}, {"limitPrice", 2.0}, {"qty", 150}, {"type", 1}})["s"], "ok");
  const auto pushed = fyers.order_message(orders, id, 6);
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ((*pushed)["price_limit"], 2.0);
  EXPECT_EQ((*pushed)["qty"], 150);
  const auto book = json::parse(fyers.get("/_fake/order_book").body)["orderBook"];
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0]["limitPrice"], 2.0);
  EXPECT_EQ(book[0]["status"], 6);
  EXPECT_EQ(fyers.status()["mutations"]["PATCH"], 1);
  EXPECT_EQ(modify({{"id", id}, {"limitPrice", 100000.0}})["s"], "ok");
  EXPECT_TRUE(fyers.order_message(orders, id, 2).has_value());
  EXPECT_EQ(modify({{"id", id}, {"limitPrice", 3.0}})["code"], -52);

  const auto margin = json::parse(fyers
                                      .post("/api/v3/multiorder/margin",
                                            {{"data",
                                              {{{"limitPrice", 0},
                                                {"qty", 75},
                                                {"side", 1},
                                                {"symbol", "NSE:NIFTY50-INDEX"},
                                                {"type", 2}},
                                               {{"limitPrice", 10.0},
                                                {"qty", 75},
                                                {"side", -1},
                                                {"symbol", symbol},
                                                {"type", 1}}}}},
                                            token)
                                      .body);
  EXPECT_EQ(margin["s"], "ok");
  EXPECT_EQ(margin["data"]["margin_avail"], 500000.0);
  // The market leg at the index's moving level, neither 0 nor the quote default.
  const double market_leg = margin["data"]["margin_total"].get<double>() - 750.0;
  EXPECT_GT(market_leg, 0.0);
  EXPECT_NE(market_leg, 7500.0);
  EXPECT_EQ(fyers.status()["margin_requests"], 1);
  EXPECT_EQ(
      json::parse(
          fyers.post("/api/v3/multiorder/margin", {{"data", {{{"qty", 75}}}}}, token).body)["code"],
      -50);
}

TEST(FakeFyersProgram, RefusesBadSignInsAsFyersDoesAndCountsThem) {
  Fyers fyers;
  ASSERT_TRUE(fyers.started()) << fyers.start_error();
  // Another redirect URI: no redirect at all.
  EXPECT_FALSE(fyers.auth_code("http://127.0.0.1:9/elsewhere").has_value());
  const auto code = fyers.auth_code(fyers.listener().base_url() + "/callback");
  ASSERT_TRUE(code.has_value());
  // A wrong app secret's hash, then the code used twice.
  const auto wrong = json::parse(fyers.exchange(*code, "not-the-secret").body);
  EXPECT_EQ(wrong.value("message", ""), "Invalid appIdHash");
  const auto first = json::parse(fyers.exchange(*code).body);
  const std::string token = first.value("access_token", "");
  ASSERT_FALSE(token.empty());
  const auto reused = json::parse(fyers.exchange(*code).body);
  EXPECT_EQ(reused.value("message", ""), "Invalid auth code");
  // A market-socket login with a key the fake never issued.
  auto ws =
      fyers.runtime().block_on(net::connect_websocket(fyers.ws_url("/hsm/v1-5/prod"))).value();
  const auto login = fyers_backend::wire::hsm_login_request("not-a-key").value();
  ASSERT_TRUE(fyers.runtime().block_on(ws.send(net::Message::binary(std::string(login)))));
  const auto answer = fyers.next(ws, 2s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->back(), 'E');  // the login answer's refusal

  const auto seen = fyers.status();
  EXPECT_EQ(seen["login_page_refusals"], 1);
  EXPECT_EQ(seen["login_refusals"], 2);
  EXPECT_EQ(seen["logins"], 1);
  EXPECT_EQ(seen["market_login_refusals"], 1);
}

}  // namespace
