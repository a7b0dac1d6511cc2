// The Fyers trading routes as the front door's clients see them: a started Fyers back end with a
// stored session and the fake Fyers behind it (its account, order socket, market socket and
// symbol masters), served through the gated front router over real sockets. The health and
// positions replies come out in the front door's shape, one positions refresh reaches a
// trading-stream client as one "position" event, a batch in the terminal's own body reaches
// Fyers with the catalog's symbols, and two square-offs close together sell once.
#include "foundation/src/json/json.h"
#include "fyers-backend/src/lib/start.h"
#include "fyers-backend/src/state/state.h"
#include "quennovar-backend/tests/eventually.h"
#include "quennovar-backend/tests/gated_front_door.h"
#include "testing/fakes/fyers/fake_fyers.h"
#include "testing/fakes/fyers/fake_fyers_book.h"
#include "testing/fakes/fyers/fake_hsm.h"
#include "testing/fakes/fyers/fake_order_socket.h"
#include "testing/fakes/fyers/fake_symbol_master.h"
#include "testing/support/fyers_front_door.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace quennovar_backend::api {
namespace {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace fake = testing::fakes::fyers;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tests::eventually;

// Given to the gated front door when it is built, which then adds it to each request and stream
// address itself, so the tests below never handle it.
const std::string kFyersFrontToken =
    "f1e2f1e2f1e2f1e2f1e2f1e2f1e2f1e2f1e2f1e2f1e2f1e2f1e2f1e2f1e2f1e2";
// This pair replaces the browser sign-in. The same two values are registered with the fake and
// stored in the session, and they must agree or the fake has no reason to accept the back end's
// calls.
constexpr std::string_view kFrontAccessToken = "front-door-access-token";
constexpr std::string_view kFrontHsmKey = "front-door-hsm-key";

// Runs the back end and the front door as separate objects, so a test can act on the fake book,
// call a route and then check what reached Fyers. Each test calls start() before anything else,
// since front_ and backend_ are empty until then.
class FyersTradingFrontDoorTest : public ::testing::Test {
 protected:
  FyersTradingFrontDoorTest()
      : book_(fake_.account().client_id), socket_(fake_, book_), hsm_(fake_) {
    book_.serve(fake_);
    // The catalog is loaded from these generated masters, which must contain a NIFTY call and put
    // of one strike and expiry for straddle() to find.
    masters_.serve(fake::generate_symbol_masters({.records = 60, .index_chains = true}));
    masters_.serve_index_mapping(true);
  }
  ~FyersTradingFrontDoorTest() override {
    // Taken down from the outside in: the stream client, then the front door that serves the back
    // end's router and events, then the back end. The runtime must still be alive for the last
    // two, which block on it.
    trading_.reset();
    front_.reset();
    // Empty when start() failed early, in which case there is nothing to stop.
    if (backend_) {
      (void)runtime_.block_on(broker_core::runtime::stop_backend(std::move(*backend_)));
    }
  }

  // The back end started, signed in and served; returns once it may trade.
  void start() {
    auto s = testing_support::fyers::front_door_settings(fake_, hsm_, socket_, 3000, dir_.path());
    // Points the symbol download at the fake masters, so the catalog doesn't depend on the
    // network.
    s.symbol_details_base_url = masters_.base_url();
    auto started =
        runtime_.block_on(fyers_backend::lib::start_fyers_backend(std::move(s), limiter_, nullptr));
    ASSERT_TRUE(started) << started.error();
    backend_.emplace(std::move(*started));

    // The fake learns both credentials before the session is stored, because from then on the back
    // end may connect with them at any moment.
    fake_.accept_access_token(std::string(kFrontAccessToken));
    fake_.accept_hsm_key(std::string(kFrontHsmKey));
    // The expiry lies eight hours ahead so that the session can't run out during a test.
    runtime_.block_on(fyers_backend::state::fyers_store_session(
        backend_->state->client, fyers_backend::state::FyersSession(
                                     std::string(kFrontAccessToken), std::string(kFrontHsmKey),
                                     json{{"fy_id", fake_.account().client_id}},
                                     fyers_backend::state::fyers_next_session_generation(),
                                     std::chrono::system_clock::now() + 8h)));

    // The front door gets the back end's own event streams and snapshot provider, so what a test
    // reads from its socket is what the back end published.
    FrontSocketState sockets{backend_->market_events,
                             backend_->trading_events,
                             backend_->snapshot_provider,
                             backend_->token,
                             {}};
    front_.emplace(runtime_, adapters::BrokerKind::Fyers, backend_->router, std::move(sockets),
                   kFyersFrontToken);

    // Ready to trade: the catalog loaded, both sockets live, the book reconciled.
    ASSERT_TRUE(eventually(
        [&] {
          // Prices are pushed on each poll, because the market feed counts as connected only after
          // a frame has arrived, and one pushed before the subscription would be lost.
          hsm_.push_prices();
          const json health = get("/api/trading/health");
          return get("/api/market/status").value("ready", false) &&
                 health.value("connected", false) && health.value("market_feed_connected", false);
        },
        20s))
        << get("/api/trading/health").dump() << get("/api/market/status").dump();
  }

  json get(std::string path) { return front_->get(std::move(path)); }
  tests::GatedFrontDoor::Answer send(std::string method, std::string path, const json& body) {
    return front_->send(std::move(method), std::move(path), body.dump());
  }

  // Two NIFTY options of the installed catalog: a call and the put of its strike and expiry.
  std::pair<fyers_backend::market::Instrument, fyers_backend::market::Instrument> straddle() {
    // The snapshot is held for the whole search so that the records stay valid under both loops.
    // The pair is returned by value and doesn't depend on it afterwards.
    const auto catalog = fyers_backend::state::fyers_catalog_snapshot(*backend_->state);
    for (const auto& call : catalog->records) {
      if (call.underlying != "NIFTY" || call.kind != "OPT" || call.option != "CE") continue;
      for (const auto& put : catalog->records) {
        // Strike and expiry must both match: the same strike occurs in several expiries, and the
        // two legs are meant to form one straddle.
        if (put.underlying == "NIFTY" && put.option == "PE" && put.strike == call.strike &&
            put.expiry == call.expiry) {
          return {call, put};
        }
      }
    }
    // Records a failure but doesn't stop the caller, which goes on with two empty instruments; the
    // count in the message tells an empty catalog from one without a pair.
    ADD_FAILURE() << "no NIFTY straddle in " << catalog->records.size() << " records";
    return {};
  }

  // A leg as the terminal's order ticket sends it under its defaults.
  static json ticket_leg(const fyers_backend::market::Instrument& r, std::string side) {
    // The quantity is exactly one lot of the instrument, which lets the tests compare what Fyers
    // receives directly with `lot`.
    return json{{"exchange", "NFO"},      {"instrument_token", r.token},
                {"order_type", "MARKET"}, {"product", "NRML"},
                {"quantity", r.lot},      {"transaction_type", std::move(side)},
                {"validity", "DAY"}};
  }

  // The bodies of new orders in the order the fake received them. Modifications use the same path
  // with PATCH, so the method has to be checked.
  std::vector<json> posts() const {
    std::vector<json> out;
    for (const auto& call : fake_.rest_calls(fake::kFakeOrderSyncPath)) {
      if (call.method == "POST") out.push_back(json::parse(call.body));
    }
    return out;
  }

  testing_support::TempDir dir_;
  fake::FakeFyers fake_;
  fake::FakeFyersBook book_;
  fake::FakeOrderSocket socket_;
  fake::FakeHsm hsm_;
  fake::FakeSymbolMaster masters_;
  rt::Runtime runtime_{3};
  // Declared before limiter_, which is built from it.
  rt::CancellationToken front_token_;
  broker_core::limiter::RateLimiter limiter_{front_token_};
  std::optional<fyers_backend::lib::FyersBrokerRuntime> backend_;
  std::optional<tests::GatedFrontDoor> front_;
  // After the runtime: a socket must not outlive the runtime it runs on.
  std::optional<net::WebSocket> trading_;
};

TEST_F(FyersTradingFrontDoorTest, HealthInTheFrontDoorsShape) {
  ASSERT_NO_FATAL_FAILURE(start());
  // A subscription change just after the start (the chain's) leaves the market feed waiting for
  // its next frame.
  ASSERT_TRUE(eventually(
      [&] {
        hsm_.push_prices();
        return get("/api/trading/health").value("market_feed_connected", false);
      },
      20s));
  // Compares the whole object, so a field added to or dropped from the reply fails the test just
  // as a wrong value does.
  EXPECT_EQ(get("/api/trading/health"), (json{{"connected", true},
                                              {"market_feed_connected", true},
                                              {"pending_unknown", 0},
                                              {"pending_unknown_ids", json::array()},
                                              {"snapshot_mode", "stream"},
                                              {"success", true},
                                              {"synced", true},
                                              {"ws_connected", true}}));
}

TEST_F(FyersTradingFrontDoorTest, OneRefreshIsOnePositionEventAndNormalisedRows) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto [call, put] = straddle();
  const auto id = book_.place(fake::FakeFyersOrder{call.symbol, call.lot, 1, 2, "MARGIN", 0, ""});
  // The fill gives the account one long lot of the call, which is the single row expected in the
  // reply.
  ASSERT_TRUE(book_.fill(id, call.lot, 101.0));
  // The stream's opening events are read until half a second of quiet and thrown away, so the
  // count further down starts after them.
  trading_.emplace(front_->socket("/ws/trading"));
  (void)front_->events(*trading_, 500ms);

  const json reply = get("/api/trading/positions");
  ASSERT_EQ(reply["success"], true) << reply.dump();
  ASSERT_EQ(reply["positions"].size(), 1u) << reply.dump();
  // The rows are sent under both names, and they must not differ between them.
  EXPECT_EQ(reply["positions"], reply["data"]);
  const json& row = reply["positions"][0];
  EXPECT_EQ(row["exchange_segment"], "NFO") << row.dump();
  // The row carries the catalog's token and segment and not only the Fyers symbol, so a client can
  // send it straight back as an order.
  EXPECT_EQ(row["exchange_instrument_id"], call.token) << row.dump();
  EXPECT_EQ(row["net_qty"], call.lot);
  EXPECT_EQ(reply["synced"], true);
  EXPECT_EQ(reply["synchronizing"], false);

  // The order socket's own reconciliations carry other revisions; this refresh is one event.
  std::size_t mine = 0;
  // Reads until the stream has been quiet for 600 ms rather than stopping at the first match,
  // since a second event for the same refresh is what this must catch.
  for (const auto& e : front_->events(*trading_, 600ms)) {
    if (e["event"] != "position" || e["data"]["revision"] != reply["positions_revision"]) continue;
    ++mine;
    EXPECT_EQ(e["data"]["positions"], reply["positions"]);
  }
  EXPECT_EQ(mine, 1u);

  // The local route must give the same rows as the refresh just made, again under both names.
  const json local = get("/api/trading/positions/local");
  EXPECT_EQ(local["positions"], reply["positions"]);
  EXPECT_EQ(local["data"], reply["positions"]);
}

TEST_F(FyersTradingFrontDoorTest, ATicketsTwoLegsReachFyersWithTheCatalogsSymbols) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto [call, put] = straddle();
  auto placed = send("POST", "/api/trading/orders",
                     json{{"orders", {ticket_leg(call, "SELL"), ticket_leg(put, "SELL")}}});
  ASSERT_EQ(placed.status, 200) << placed.body.dump();
  ASSERT_EQ(placed.body["data"]["results"].size(), 2u) << placed.body.dump();
  for (const auto& r : placed.body["data"]["results"]) {
    EXPECT_EQ(r["state"], "accepted") << r.dump();
    EXPECT_FALSE(r.value("order_id", "").empty()) << r.dump();
  }
  const auto sent = posts();
  // Exactly two bodies, call first and put second: the batch must reach Fyers in the order of the
  // ticket's legs.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["symbol"], call.symbol);
  EXPECT_EQ(sent[1]["symbol"], put.symbol);
  // The ticket's words become Fyers' codes: SELL is sent as side -1, MARKET as type 2 and NRML as
  // MARGIN. Both legs are compared with the call's lot, which the put of the same strike and
  // expiry shares.
  for (const auto& body : sent) {
    EXPECT_EQ(body["qty"], call.lot);
    EXPECT_EQ(body["side"], -1);
    EXPECT_EQ(body["type"], 2);
    EXPECT_EQ(body["productType"], "MARGIN");
  }

  // Bodies of the wrong shape get their text, and nothing more reaches Fyers.
  json text_quantity = ticket_leg(call, "BUY");
  // The right number as text: it must be refused and not converted.
  text_quantity["quantity"] = "75";
  // In turn: no orders at all, the array under a wrong name, a quantity given as text, and a batch
  // that names its own client. The last is otherwise valid, so only the client_id can cause the
  // refusal.
  const struct {
    json body;
    std::string text;
  } bad[] = {
      {json{{"orders", json::array()}}, "An order batch must contain 1–1000 orders"},
      {json{{"legs", {ticket_leg(call, "BUY")}}}, "An orders array is required"},
      {json{{"orders", {text_quantity}}},
       "A valid instrument token and positive whole quantity are required"},
      {json{{"client_id", "XY99999"}, {"orders", {ticket_leg(call, "BUY")}}},
       "Orders use the authenticated client account."},
  };
  for (const auto& c : bad) {
    auto refused = send("POST", "/api/trading/orders", c.body);
    EXPECT_EQ(refused.status, 400) << c.body.dump();
    EXPECT_EQ(refused.body, (json{{"error", c.text}, {"success", false}})) << c.body.dump();
  }
  // Still the two orders of the accepted batch, so none of the four refused bodies was forwarded.
  EXPECT_EQ(posts().size(), 2u);

  // A modification or margin body of the wrong shape gets its text; Fyers is asked nothing.
  const std::string placed_id = placed.body["data"]["results"][0].value("order_id", "");
  json with_client = ticket_leg(call, "BUY");
  with_client["client_id"] = "XY01234";
  // An array where an object is expected, an empty margin batch, a margin batch without "orders",
  // and a leg that carries a client_id.
  const struct {
    std::string path;
    json body;
    std::string text;
  } shapes[] = {
      {"/api/trading/orders/" + placed_id + "/modify", json::array({json{{"price", 2.0}}}),
       "Invalid order modification"},
      {"/api/trading/margin", json{{"orders", json::array()}},
       "Fyers margin estimates require 1–50 orders"},
      {"/api/trading/margin", json{{"legs", {ticket_leg(call, "BUY")}}},
       "Fyers margin estimates require 1–50 orders"},
      {"/api/trading/margin", json{{"orders", {with_client}}}, "Invalid margin intent"},
  };
  // Counts margin requests and order modifications together; each PATCH adds one and the POSTs of
  // the accepted batch add nothing.
  const auto asked = [&] {
    std::size_t n = fake_.rest_calls(fake::kFakeMarginPath).size();
    for (const auto& call : fake_.rest_calls(fake::kFakeOrderSyncPath)) n += call.method == "PATCH";
    return n;
  };
  // A count taken beforehand, so the check holds even if the accepted batch itself caused such
  // requests.
  const auto asked_before = asked();
  for (const auto& c : shapes) {
    auto refused = send("POST", c.path, c.body);
    EXPECT_EQ(refused.status, 400) << c.path << " " << c.body.dump();
    EXPECT_EQ(refused.body, (json{{"error", c.text}, {"success", false}}))
        << c.path << " " << c.body.dump();
  }
  EXPECT_EQ(asked(), asked_before);
}

// Both requests ask to close the whole position. With one lot open, the first reserves all of it
// and leaves nothing for the second; if both went through, the account would end up one lot short.
TEST_F(FyersTradingFrontDoorTest, TwoSquareOffsFiftyMillisecondsApartSellOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto [call, put] = straddle();
  const auto id = book_.place(fake::FakeFyersOrder{call.symbol, call.lot, 1, 2, "MARGIN", 0, ""});
  ASSERT_TRUE(book_.fill(id, call.lot, 101.0));
  const json positions = get("/api/trading/positions");
  ASSERT_EQ(positions["positions"].size(), 1u) << positions.dump();
  const json& row = positions["positions"][0];
  // The exit the positions table sends for a whole row.
  const json exit{{"orders",
                   {{{"exchange", row["exchange_segment"]},
                     {"exit_position", true},
                     {"instrument_token", row["exchange_instrument_id"]},
                     {"order_type", "MARKET"},
                     {"product", row["product_type"]},
                     {"quantity", row["net_qty"]},
                     {"transaction_type", "SELL"},
                     {"validity", "DAY"}}}}};
  tests::GatedFrontDoor::Answer first;
  // send() blocks until the reply arrives, so the first request needs a thread of its own for the
  // two to overlap.
  std::thread early([&] { first = send("POST", "/api/trading/orders", exit); });
  std::this_thread::sleep_for(50ms);
  const auto second = send("POST", "/api/trading/orders", exit);
  // `first` is written on the other thread and may be read only after this join.
  early.join();

  std::vector<json> sells;
  for (const auto& body : posts()) {
    // Only sells count, so an order on the buy side can't hide or imitate a second exit.
    if (body["side"] == -1) sells.push_back(body);
  }
  ASSERT_EQ(sells.size(), 1u) << first.body.dump() << second.body.dump();
  EXPECT_EQ(sells[0]["symbol"], call.symbol);
  EXPECT_EQ(sells[0]["qty"], call.lot);
  // Under load the later request may reach the lock first: one is accepted, the other refused.
  const bool first_won = first.body.value("success", false);
  const json& won = first_won ? first.body : second.body;
  const json& lost = first_won ? second.body : first.body;
  EXPECT_EQ(won["data"]["results"][0]["state"], "accepted") << won.dump();
  EXPECT_EQ(lost["success"], false) << lost.dump();
  EXPECT_EQ(lost["data"]["results"][0]["state"], "rejected") << lost.dump();
  // The exact text matters: it shows that the exit was refused because the quantity was already
  // reserved, not for some other reason.
  EXPECT_EQ(lost["error"], "Exit quantity exceeds the unreserved open position");
}

}  // namespace
}  // namespace quennovar_backend::api
