// POST /api/trading/orders and POST /api/trading/positions/exit sent into the router of a real
// back end start, with the fake Kotak's order book, position book and place path behind it: the
// received line, the exit checks and their refusals, the exit registry's recording and pruning,
// one batch at a time, a client gone mid-batch, and the square-off of positions.
#include "revud-iri-diradad/tests/backend_rig.h"

#include "foundation/src/json/json.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/trading/orders/orders.h"
#include "testing/fakes/kotak/fake_kotak_trading.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using namespace kotak_test;
using nlohmann::json;
namespace fk = testing::fakes::kotak;
namespace reg = revud_iri_diradad::market::registry;
namespace lib = revud_iri_diradad::lib;
using testing::fakes::FakeReply;

// Answers an exit on the closing side that asks for more than is left once working exits and
// recorded placements are taken off: 50 held with 20 already working leaves 30, so 31 gets this
// text.
constexpr const char* kTooLarge =
    "kotak api error: Exit quantity exceeds the current position after pending orders";
// Answers an exit that has nothing to close: the wrong side, no row for that token and product, a
// flat position, or a quantity of 0. The prefix belongs to the constant because the tests compare
// the whole error text.
constexpr const char* kMismatch =
    "kotak api error: Exit side or quantity differs from the current position";

// A body that does not parse comes back as a JSON string holding the raw text, so a comparison
// with the expected object fails and prints what was received instead of dereferencing an empty
// result.
json reply_body(const net::Response& r) {
  auto v = foundation::json::parse(r.body);
  return v ? *v : json("unreadable: " + r.body);
}

// Instrument <token> trades as "S<token>".
reg::KotakInstrument instrument(const std::string& token) {
  // The symbol derives from the token so that a test can tell from the "ts" field of a sent order
  // which registry row was used: token 35001 must go out as "S35001".
  reg::KotakInstrument i;
  i.instrument_token = token;
  i.exchange_segment = "nse_fo";
  i.trading_symbol = "S" + token;
  i.instrument_name = "NIFTY";
  i.lot_size = 25;
  return i;
}

// A position of `net` on `token` (bought when positive, sold when negative) at 100.0 each.
json position(const std::string& token, std::int64_t net, std::string product = "NRML") {
  // The net lands on one side only: -25 gives bought 0, sold 25 and a sellAmt of "2500.00". A net
  // of 0 still yields a row, which lets tests tell a flat position from a missing one.
  const std::int64_t bought = net > 0 ? net : 0;
  const std::int64_t sold = net < 0 ? -net : 0;
  return {{"actId", "YX1AB"},
          {"exSeg", "nse_fo"},
          {"trdSym", "S" + token},
          {"tok", token},
          {"prod", std::move(product)},
          {"flBuyQty", std::to_string(bought)},
          {"flSellQty", std::to_string(sold)},
          {"buyAmt", std::to_string(bought * 100) + ".00"},
          {"sellAmt", std::to_string(sold * 100) + ".00"},
          {"lotSz", "25"}};
}

// A limit leg of the place-orders body.
json leg(const std::string& token, const std::string& side, std::int64_t qty, bool exit) {
  // The side is that of the order, not of the position, so closing a long of 50 takes "S" with 50.
  // With exit false the leg is a plain order and the position is not consulted.
  return {{"instrument_token", token}, {"exchange_segment", "nse_fo"},
          {"product_type", "NRML"},    {"order_type", "L"},
          {"quantity", qty},           {"price", 100.0},
          {"transaction_type", side},  {"exit_position", exit}};
}

// One square-off item on NRML.
json exit_item(const std::string& token, std::int64_t net, std::string product = "NRML") {
  // The net carries the sign of the position to close, unlike a leg, which names its order side:
  // 75 leads to a sell of 75 and -25 to a buy of 25.
  return {{"instrument_token", token},
          {"exchange_segment", "nse_fo"},
          {"product_type", std::move(product)},
          {"net_quantity", net}};
}

// A working order of the book on `token`.
json working(const std::string& number, const std::string& token, const std::string& side,
             json quantity) {
  // The quantity is a json value so that a test can pass text such as "50", or "lots" for a size
  // that cannot be read. With fldQty at 0 the whole quantity is still open and counts as a working
  // exit.
  return {{"nOrdNo", number}, {"exSeg", "nse_fo"}, {"tok", token},    {"prod", "NRML"},
          {"trnsTp", side},   {"ordSt", "open"},   {"qty", quantity}, {"fldQty", 0}};
}

// Holds every place request while closed; each is answered "X<n>" in arrival order.
struct PlaceGate : FakeGate {
  // Raised before the number is formed, so the first answer is "X1". It stands still while a test
  // has put its own place script over the gate's, and refused requests that never reach Kotak do
  // not use up a number.
  int placed = 0;
};

// Sends requests through the router of one lazily started backend, with the book, the served
// positions and the place gate standing for Kotak. A test arranges those first, sends a batch or a
// square-off, then reads what Kotak received and what the exit registry holds. The registry
// outlives a single request, so tests that run several cases have to empty it in between.
class KotakPlaceOrdersRouteTest : public KotakBackendTest {
 protected:
  KotakPlaceOrdersRouteTest() : book_(kotak_) {
    book_.accept_session("trade-token-1", "trade-sid-1");
    // The script is stored in kotak_, which belongs to the base class and so outlives the members
    // here. Its own copy of the shared pointer keeps the gate alive for a call that arrives late.
    auto gate = gate_;
    // After the book's own routes: placements do not show in the book until a test puts them
    // there, as when Kotak's book lags behind its place answers.
    fk::script_place_orders(kotak_, [gate](const json&) {
      return gate->pass([&] { return fk::place_accepted("X" + std::to_string(++gate->placed)); });
    });
  }
  // A test that stops at a failed ASSERT may leave the gate closed. Opening it here lets a held
  // place request finish before the base class tears its parts down.
  ~KotakPlaceOrdersRouteTest() override { gate_->release(); }

  // Starts the backend on first use and keeps the pointer, so all requests of a test meet the same
  // exit registry and lock. Tokens 35001 to 35003 are installed; 39999 is left out and serves the
  // tests as an unknown instrument.
  lib::KotakBrokerRuntime& backend() {
    if (backend_ == nullptr) {
      backend_ = &started(config());
      store_trade_session(*backend_);
      std::vector<reg::KotakInstrument> rows;
      for (const char* t : {"35001", "35002", "35003"}) rows.push_back(instrument(t));
      backend_->state->market->kotak_install_registry(reg::kotak_build_registry(std::move(rows)));
    }
    return *backend_;
  }
  static net::Request json_request(std::string target, const json& body) {
    net::Request request("POST", std::move(target));
    request.headers.set("Content-Type", "application/json");
    request.body = foundation::json::write(body);
    return request;
  }
  // Takes the whole body, for tests that add fields beside the orders, such as
  // cancel_all_orders_first or client_id.
  net::Response place_body(const json& body) {
    return call(backend(), json_request("/api/trading/orders", body));
  }
  net::Response place(std::vector<json> legs) {
    return place_body(json{{"orders", std::move(legs)}});
  }
  net::Response exit_positions(const json& body) {
    return call(backend(), json_request("/api/trading/positions/exit", body));
  }
  // These rows are served until the next call; placing an order does not change them. A test that
  // wants the position flat after a fill has to say so itself, and repeated exits are therefore
  // held back by the registry or the book alone.
  void hold_positions(std::vector<json> items) {
    fk::serve_positions(kotak_, fk::positions_reply(fk::PositionsShape::DataArray, items));
  }
  // Counts place requests that have arrived, including those still held at the gate and those
  // Kotak refuses. With the gate closed, a count of 1 shows that a batch is under way and waiting
  // for its answer.
  std::size_t placed() const { return kotak_.rest_calls(fk::kPlaceOrderPath).size(); }
  net::Response get_orders() { return call(backend(), net::Request("GET", "/api/trading/orders")); }
  // The exit registry, read under its lock (so after any batch that holds it).
  lib::KotakExitRegistry registry() {
    // The value is copied out while the guard is alive, so the caller compares a snapshot that no
    // running batch can change. The call blocks for as long as a batch holds the lock, which
    // matters when the gate is closed.
    auto trading = backend().state->trading;
    return rt_.block_on([trading]() -> rt::Task<lib::KotakExitRegistry> {
      auto guard = co_await trading->exit_registry.mutex.lock();
      co_return trading->exit_registry.value;
    }());
  }
  // Leaves the request running so that a test can act while it is in flight: join gives the reply,
  // abort plays the client's disconnect. The task is given its own handler and request, since this
  // function returns before it has finished.
  rt::JoinHandle<net::Response> spawn_place(std::vector<json> legs) {
    auto handler = backend().router;
    auto request = json_request("/api/trading/orders", json{{"orders", std::move(legs)}});
    return rt::spawn(rt_.executor(), [handler, request]() -> rt::Task<net::Response> {
      co_return co_await handler(request);
    });
  }
  rt::JoinHandle<net::Response> spawn_exit(const json& body) {
    auto handler = backend().router;
    auto request = json_request("/api/trading/positions/exit", body);
    return rt::spawn(rt_.executor(), [handler, request]() -> rt::Task<net::Response> {
      co_return co_await handler(request);
    });
  }
  // Empties both the placements and the order numbers. Cases that share a fixture need this
  // because the served position does not shrink: a recorded exit of 50 would leave no room for the
  // next case on the same key.
  void forget_exits() {
    auto trading = backend().state->trading;
    rt_.block_on([trading]() -> rt::Task<void> {
      auto guard = co_await trading->exit_registry.mutex.lock();
      trading->exit_registry.value = {};
    }());
  }
  // For refusals of the whole place-orders request, which come as status 500 with nothing beside
  // the error. A square-off puts the same texts into the entry of the item and answers 200, so its
  // tests do not use this.
  static void expect_refused(const net::Response& r, const char* text) {
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(reply_body(r), (json{{"success", false}, {"error", text}}));
  }

  // A long position of 50 on 35001 with a working stop-loss (SL1) for all of it, whose next
  // cancel Kotak acknowledges while the book keeps the order working.
  void hold_stop_loss_whose_cancel_is_only_acknowledged() {
    hold_positions({position("35001", 50)});
    json stop_loss = working("SL1", "35001", "S", "50");
    stop_loss["ordSt"] = "trigger pending";
    book_.add(stop_loss);
    // The fault answers the cancel request in place of the book's own route, so the order stays
    // "trigger pending" although the caller was told it was accepted.
    book_.fault_next("POST", fk::kCancelOrderPath, fk::place_accepted("SL1"));
  }
  // Without the sweep the working stop-loss would take up the full 50 and leave no room, so this
  // exit can succeed only once SL1 has stopped working.
  net::Response exit_whole_position_cancelling_first() {
    return place_body(
        json{{"orders", {leg("35001", "S", 50, true)}}, {"cancel_all_orders_first", true}});
  }

  fk::FakeOrderBook book_;
  // Open unless a test closes it, so ordinary tests get their answers at once. It is shared with
  // the place script, which needs it for as long as kotak_ lives.
  std::shared_ptr<PlaceGate> gate_ = std::make_shared<PlaceGate>();
  // Null until backend() first runs; tests reach the backend through that method so that the
  // session and the instruments are in place.
  lib::KotakBrokerRuntime* backend_ = nullptr;
};

// --- the request itself

TEST_F(KotakPlaceOrdersRouteTest, AnEmptyBatchIsRefusedWithoutALogLineOrARequest) {
  auto r = place_body(json{{"orders", json::array()}});
  // An empty batch is answered 200 with success false, unlike the exit refusals, which are 500. A
  // change that gives both the same status would break one of the two groups of tests.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(reply_body(r), (json{{"success", false}, {"error", "orders cannot be empty"}}));
  for (const auto& e : logs_->events()) EXPECT_FALSE(e.message.starts_with("[PLACE ORDER]"));
  EXPECT_TRUE(kotak_.rest_calls().empty());
}

TEST_F(KotakPlaceOrdersRouteTest, TheReceivedLineSummarisesEveryLegInOrder) {
  // The second leg differs in type and product and carries a protection percentage, so the
  // expected line shows both forms of "mpp": null where the leg has none and 2.5 where it does.
  auto protected_leg = leg("35002", "S", 50, false);
  protected_leg["order_type"] = "MKT";
  protected_leg["product_type"] = "MIS";
  protected_leg["market_protection_pct"] = 2.5;
  auto r = place({leg("35001", "B", 75, false), protected_leg});
  ASSERT_EQ(r.status, 200) << r.body;
  // The text is matched exactly, key order included. Price and the exit flag do not appear in the
  // line, so adding either means changing this expectation.
  const auto lines = logged(
      "[PLACE ORDER] Received 2 order(s): "
      R"([{"id":"35001","mpp":null,"product":"NRML","qty":75,"side":"B","type":"L"},)"
      R"({"id":"35002","mpp":2.5,"product":"MIS","qty":50,"side":"S","type":"MKT"}])");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, flog::Level::Info);
  EXPECT_EQ(lines[0].target, "revud_iri_diradad::trading::routes");
}

TEST_F(KotakPlaceOrdersRouteTest, WithoutExitLegsNeitherTheBookNorThePositionsAreRead) {
  auto plain = place({leg("35001", "B", 25, false)});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(reply_body(plain)["data"]["succeeded"], 1);
  // The same body with a client id: handled alike (the account is the session's).
  auto with_client =
      place_body(json{{"orders", {leg("35001", "B", 25, false)}}, {"client_id", "ZZ9"}});
  ASSERT_EQ(with_client.status, 200) << with_client.body;
  auto a = reply_body(plain);
  auto b = reply_body(with_client);
  EXPECT_EQ(a["data"]["results"][0]["order_id"], "X1");
  EXPECT_EQ(b["data"]["results"][0]["order_id"], "X2");
  // The order numbers differ by design, X1 and X2, and the "data" part is dropped along with them.
  // What remains has to be identical, which shows that the client id changed nothing in the reply.
  a["data"]["results"][0].erase("order_id");
  b["data"]["results"][0].erase("order_id");
  a["data"]["results"][0].erase("data");
  b["data"]["results"][0].erase("data");
  EXPECT_EQ(a, b);
  EXPECT_EQ(placed(), 2u);
  // A plain batch must not pay for, or fail on, the two reads that exits need. It also leaves no
  // trace in the exit registry.
  EXPECT_TRUE(kotak_.rest_calls(fk::kOrderBookPath).empty());
  EXPECT_TRUE(kotak_.rest_calls(fk::kPositionsPath).empty());
  EXPECT_TRUE(registry().placements.empty());
}

TEST_F(KotakPlaceOrdersRouteTest, ABatchWhoseLegsAllFailIsStillAnswered200) {
  // Replaces the gate's script, so each place request is refused. The second leg names a token the
  // installed registry does not hold, yet both legs end as failed entries of one batch.
  fk::script_place_orders(kotak_, [](const json&) { return fk::place_refused("RMS: blocked"); });
  auto r = place({leg("35001", "B", 25, false), leg("39999", "B", 25, false)});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto reply = reply_body(r);
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["data"]["failed"], 2);
  EXPECT_EQ(reply["data"]["succeeded"], 0);
}

TEST_F(KotakPlaceOrdersRouteTest, ABatchErrorIsAnsweredByItsKind) {
  auto& b = backend();
  // A null registry stops the batch as a whole, before any leg is tried. That is an error of the
  // request and gives 500, whereas failed legs in the test above are reported inside a 200.
  b.state->market->kotak_install_registry(
      std::shared_ptr<const reg::InstrumentRegistry>());  // as before the registry is loaded
  auto r = place({leg("35001", "B", 25, false)});
  expect_refused(r, "kotak api error: market registry not loaded");
  EXPECT_EQ(placed(), 0u);
}

// --- the exit checks

TEST_F(KotakPlaceOrdersRouteTest, TheExitChecksRefuseWhatThePositionCannotCover) {
  // One row of the table: what Kotak shows as positions and book, the legs sent in one request,
  // and the expected outcome.
  struct Case {
    const char* name;
    std::vector<json> positions;
    std::vector<json> working;
    std::vector<json> legs;
    const char* refusal;  // none: the batch runs
  };
  // Room is the position less the working exits of the same key and side: 50 - 20 = 30, so 30
  // passes and 31 does not. Legs of one key are added up first, which is why 30 + 30 = 60 fails
  // against 50. A size that cannot be read takes all the room, so even 1 is refused. Tokens are
  // compared as text: "035001" does not match "35001".
  const std::vector<Case> cases = {
      {"sell all of a long", {position("35001", 50)}, {}, {leg("35001", "S", 50, true)}, nullptr},
      {"buy back all of a short",
       {position("35001", -50)},
       {},
       {leg("35001", "B", 50, true)},
       nullptr},
      {"two legs of one key count together",
       {position("35001", 50)},
       {},
       {leg("35001", "S", 30, true), leg("35001", "S", 30, true)},
       kTooLarge},
      {"buying on a long", {position("35001", 50)}, {}, {leg("35001", "B", 10, true)}, kMismatch},
      {"selling on a short",
       {position("35001", -50)},
       {},
       {leg("35001", "S", 10, true)},
       kMismatch},
      {"no position row", {position("35002", 50)}, {}, {leg("35001", "S", 10, true)}, kMismatch},
      {"another product",
       {position("35001", 50, "MIS")},
       {},
       {leg("35001", "S", 10, true)},
       kMismatch},
      {"a flat position", {position("35001", 0)}, {}, {leg("35001", "S", 10, true)}, kMismatch},
      {"a quantity below one",
       {position("35001", 50)},
       {},
       {leg("35001", "S", 0, true)},
       kMismatch},
      {"a token written otherwise",
       {position("35001", 50)},
       {},
       {leg("035001", "S", 10, true)},
       kMismatch},
      {"a failing exit takes its plain neighbour with it",
       {position("35001", 50)},
       {},
       {leg("35002", "B", 25, false), leg("35001", "B", 10, true)},
       kMismatch},
      {"working exits count against the position",
       {position("35001", 50)},
       {working("W1", "35001", "S", "20")},
       {leg("35001", "S", 31, true)},
       kTooLarge},
      {"what the working exits leave",
       {position("35001", 50)},
       {working("W1", "35001", "S", "20")},
       {leg("35001", "S", 30, true)},
       nullptr},
      {"a working order of the other side does not count",
       {position("35001", 50)},
       {working("W1", "35001", "B", "20")},
       {leg("35001", "S", 50, true)},
       nullptr},
      {"a working exit of unreadable size leaves nothing",
       {position("35001", 50)},
       {working("W1", "35001", "S", "lots")},
       {leg("35001", "S", 1, true)},
       kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the book is emptied, the positions are replaced and, at the
    // end of the round, the registry is cleared. The count of place requests cannot be reset and
    // is compared with its value before the case.
    book_.clear();
    for (const auto& o : c.working) (void)book_.add(o);
    hold_positions(c.positions);
    const auto before = placed();
    auto r = place(c.legs);
    if (c.refusal != nullptr) {
      expect_refused(r, c.refusal);
      EXPECT_EQ(placed(), before);  // nothing of the request is placed
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(reply_body(r)["success"], true) << r.body;
      // One place request per leg: the legs of a batch are not merged even where they share a key.
      EXPECT_EQ(placed(), before + c.legs.size());
    }
    // Each case starts without recorded exits.
    auto trading = backend().state->trading;
    rt_.block_on([trading]() -> rt::Task<void> {
      auto guard = co_await trading->exit_registry.mutex.lock();
      trading->exit_registry.value = {};
    }());
  }
}

// The exits are checked once the sweep is over, against what still works: an exit the position
// cannot cover is refused after the cancellations, and nothing is placed.
TEST_F(KotakPlaceOrdersRouteTest, ACancelFirstExitIsCheckedAfterTheSweep) {
  // The exit asks for 60 of 50, so no cancellation could make it fit. The swept order is a buy on
  // another token, which shows that the sweep is not limited to the position being exited and is
  // not undone when the exit is refused.
  hold_positions({position("35001", 50)});
  const auto number = book_.add(working("W1", "35002", "B", "25"));
  auto r = place_body(
      json{{"orders", {leg("35001", "S", 60, true)}}, {"cancel_all_orders_first", true}});
  expect_refused(r, kTooLarge);
  EXPECT_EQ(kotak_.rest_calls(fk::kCancelOrderPath).size(), 1u);
  EXPECT_EQ(book_.order(number).value()["ordSt"], "cancelled");
  EXPECT_EQ(placed(), 0u);
}

// A stop-loss of the whole position is working; the exit asks to cancel it first. Kotak takes the
// cancellation at once but it takes effect only a second later: until then the stop-loss can
// still fill, so the exit waits for it, and then is not refused for the stop-loss it replaced.
TEST_F(KotakPlaceOrdersRouteTest, CancelFirstExitsOnlyOnceTheStopLossIsCancelled) {
  hold_stop_loss_whose_cancel_is_only_acknowledged();
  std::promise<std::chrono::steady_clock::time_point> took_effect;
  // A second thread changes the book because the request below blocks this one until it is
  // answered.
  std::thread later([this, &took_effect] {
    std::this_thread::sleep_for(1s);
    // The time is taken before the book changes, so any place request that waited for the change
    // must have arrived later than this moment.
    took_effect.set_value(std::chrono::steady_clock::now());
    book_.set("SL1", "ordSt", "cancelled");
  });
  auto r = exit_whole_position_cancelling_first();
  // Joined before the first ASSERT: leaving the test with a thread still joinable would end the
  // whole program, and the thread refers to locals of this function.
  later.join();
  const auto effective = took_effect.get_future().get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(reply_body(r)["success"], true) << r.body;
  const auto places = kotak_.rest_calls(fk::kPlaceOrderPath);
  ASSERT_EQ(places.size(), 1u);
  // An exit placed on the mere acknowledgement would have arrived about a second too early. The
  // check on cancel requests that follows shows that waiting does not mean cancelling again.
  EXPECT_GT(places[0].arrived, effective);
  EXPECT_EQ(kotak_.rest_calls(fk::kCancelOrderPath).size(), 1u);
}

TEST_F(KotakPlaceOrdersRouteTest, CancelFirstPlacesNothingWhenTheCancellationNeverTakesEffect) {
  hold_stop_loss_whose_cancel_is_only_acknowledged();
  const auto started = std::chrono::steady_clock::now();
  auto r = exit_whole_position_cancelling_first();
  ASSERT_EQ(r.status, 200) << r.body;
  // The sweep's failure comes as status 200 with success false, not as the 500 of an exit refusal,
  // although in both cases nothing is placed.
  EXPECT_EQ(reply_body(r), (json{{"error",
                                  "Some working Kotak orders could not be cancelled. Reconcile the "
                                  "order book before retrying."},
                                 {"success", false}}));
  // The lower bound shows that the backend gives the cancellation five seconds to take effect
  // before it gives up. The test takes at least that long to run.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(placed(), 0u);
  // The stop-loss is still working and still guards the position. Placing the exit beside it could
  // sell the same 50 twice.
  EXPECT_EQ(book_.order("SL1").value()["ordSt"], "trigger pending");
}

TEST_F(KotakPlaceOrdersRouteTest, ABookOrPositionsFailureEndsTheRequest) {
  hold_positions({position("35001", 50)});
  // A book without an order list.
  book_.fault_next("GET", fk::kOrderBookPath,
                   FakeReply::json(R"({"data": {"orders": []}, "stCode": 200, "stat": "Ok"})"));
  // An unknown shape must not pass for an empty book: working exits would go uncounted and the
  // position could be exited twice.
  expect_refused(place({leg("35001", "S", 10, true)}),
                 "kotak api error: Could not reconcile the Kotak order book before exiting");
  // The book request failing: its own error, as the order book read gives it.
  book_.fault_next("GET", fk::kOrderBookPath, fk::session_not_valid());
  auto failed = place({leg("35001", "S", 10, true)});
  // Set a second time because the fault serves one request. The direct read then meets the same
  // failure, and its error gives the expected status and text without writing them out here.
  book_.fault_next("GET", fk::kOrderBookPath, fk::session_not_valid());
  auto direct = rt_.block_on(
      revud_iri_diradad::trading::orders::kotak_fetch_order_book(backend().state->rest));
  ASSERT_FALSE(direct);
  EXPECT_EQ(failed.status, revud_iri_diradad::error::kotak_error_status(direct.error()));
  EXPECT_EQ(reply_body(failed)["error"],
            revud_iri_diradad::error::kotak_error_display(direct.error()));
  // The positions reply of another shape.
  fk::serve_positions(
      kotak_, fk::positions_reply(fk::PositionsShape::ObjectWithoutData, {position("35001", 50)}));
  expect_refused(place({leg("35001", "S", 10, true)}),
                 "kotak api error: Unexpected Kotak positions response");
  EXPECT_EQ(placed(), 0u);
}

// --- the exit registry

TEST_F(KotakPlaceOrdersRouteTest, PlacedExitsCountUntilTheBookShowsThem) {
  hold_positions({position("35001", 50)});
  auto first = place({leg("35001", "S", 50, true), leg("35002", "B", 25, false)});
  ASSERT_EQ(first.status, 200) << first.body;
  const lib::KotakExitLegKey key{"nse_fo", "35001", "NRML", "S"};
  auto recorded = registry();
  ASSERT_EQ(recorded.placements.size(), 1u);  // the plain leg is no exit
  // The exit is numbered X2 although its leg comes first in the request: the BUY leg on 35002 was
  // sent before it and took X1.
  EXPECT_EQ(recorded.placements[0], (lib::KotakExitPlacement{key, "X2", 50}));
  EXPECT_EQ(recorded.order_ids, (std::set<std::string>{"X2"}));

  // Kotak's book does not show X2 yet: the same exit again would close the position twice.
  expect_refused(place({leg("35001", "S", 50, true)}), kTooLarge);
  EXPECT_EQ(placed(), 2u);

  // The book shows it working: the placement is pruned, the book's order counts instead.
  (void)book_.add(working("X2", "35001", "S", "50"));
  // Kept in both places, X2 would count twice. After the pruning it counts once, through the book:
  // 50 - 50 leaves 0, so even 1 is refused.
  expect_refused(place({leg("35001", "S", 1, true)}), kTooLarge);
  EXPECT_TRUE(registry().placements.empty());
  EXPECT_EQ(registry().order_ids, (std::set<std::string>{"X2"}));  // numbers stay

  // Cancelled at Kotak: the whole position may be exited again.
  book_.set("X2", "ordSt", "cancelled");
  auto again = place({leg("35001", "S", 50, true)});
  ASSERT_EQ(again.status, 200) << again.body;
  // The new exit is X3 because the two refused requests never reached Kotak.
  EXPECT_EQ(registry().placements, (std::vector<lib::KotakExitPlacement>{{key, "X3", 50}}));
}

TEST_F(KotakPlaceOrdersRouteTest, AnExitWithoutAnOrderNumberCountsUntilSettled) {
  hold_positions({position("35001", 50)});
  fk::script_place_orders(kotak_, [](const json&) { return fk::place_accepted_without_number(); });
  auto r = place({leg("35001", "S", 20, true)});
  ASSERT_EQ(r.status, 200) << r.body;
  // Kotak accepted the order but named no number, so the leg is neither a plain success nor a
  // failure. The exit is recorded without a number and has to count, as it may well stand.
  EXPECT_EQ(reply_body(r)["data"]["results"][0]["state"], "unknown");
  const lib::KotakExitLegKey key{"nse_fo", "35001", "NRML", "S"};
  EXPECT_EQ(registry().placements, (std::vector<lib::KotakExitPlacement>{{key, std::nullopt, 20}}));
  EXPECT_TRUE(registry().order_ids.empty());

  (void)book_.add(working("W9", "35002", "B", "1"));
  expect_refused(place({leg("35001", "S", 31, true)}), kTooLarge);
  auto rest = place({leg("35001", "S", 30, true)});
  ASSERT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(registry().placements.size(), 2u);
}

TEST_F(KotakPlaceOrdersRouteTest, ASecondRequestWaitsForTheFirstOnesBatch) {
  backend();
  gate_->close();
  auto first = spawn_place({leg("35001", "B", 25, false)});
  // The second request may start only once the first is known to be at Kotak; otherwise either of
  // them could win the lock and the checks on order would mean nothing.
  ASSERT_TRUE(eventually([&] { return placed() == 1; }));
  auto second = spawn_place({leg("35002", "B", 25, false)});
  // Time enough for the second batch to show itself if it did not wait. Neither request has an
  // exit leg, so plain batches take their turn as well.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(placed(), 1u);  // the second batch has not started
  EXPECT_FALSE(second.is_finished());
  gate_->release();
  auto one = rt_.block_on(first.join());
  auto two = rt_.block_on(second.join());
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(two->status, 200);
  const auto calls = kotak_.rest_calls(fk::kPlaceOrderPath);
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[0].answered.has_value());
  // Arrival after the first answer shows that the batches did not overlap, whichever way the two
  // replies are joined.
  EXPECT_GE(calls[1].arrived, *calls[0].answered);
}

TEST_F(KotakPlaceOrdersRouteTest, AClientGoneMidBatchLeavesEveryExitRecorded) {
  hold_positions({position("35001", 50), position("35002", -25)});
  gate_->close();
  // The BUY leg stands second in the request but is sent first, which is why 35002 is recorded as
  // X1 and 35001 as X2 below. When the client goes, the SELL has not been sent.
  auto request = spawn_place({leg("35001", "S", 50, true), leg("35002", "B", 25, true)});
  ASSERT_TRUE(eventually([&] { return placed() == 1; }));  // the BUY phase is at Kotak
  request.abort();                                         // the client disconnects
  auto gone = rt_.block_on(request.join());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().cancelled());
  gate_->release();

  // Two placements can appear only if the batch runs on after its request was aborted. Were it to
  // stop there, the BUY could be at Kotak with no record, and a repeated request would send it
  // again.
  ASSERT_TRUE(eventually([&] { return registry().placements.size() == 2u; }));
  const auto recorded = registry();
  EXPECT_EQ(recorded.placements,
            (std::vector<lib::KotakExitPlacement>{{{"nse_fo", "35002", "NRML", "B"}, "X1", 25},
                                                  {{"nse_fo", "35001", "NRML", "S"}, "X2", 50}}));
  EXPECT_EQ(placed(), 2u);
  // The identical exit is refused: it would exit both positions a second time.
  expect_refused(place({leg("35001", "S", 50, true), leg("35002", "B", 25, true)}), kTooLarge);
  EXPECT_EQ(placed(), 2u);
}

// --- the square-off

TEST_F(KotakPlaceOrdersRouteTest, SquareOffPlacesMarketOrdersWithTheRegistrysSymbols) {
  hold_positions({position("35001", 50), position("35002", -25, "MIS")});
  // The two items that must fail stand between the two that succeed, so the test also shows that a
  // failure neither ends the run nor shifts the entries of the others.
  auto r = exit_positions(json{{"positions",
                                {{{"instrument_token", "35001"},
                                  {"exchange_segment", "nse_fo"},
                                  {"product_type", "NRML"},
                                  {"net_quantity", 50}},
                                 {{"instrument_token", "35003"},
                                  {"exchange_segment", "nse_fo"},
                                  {"product_type", "NRML"},
                                  {"net_quantity", 0}},
                                 {{"instrument_token", "39999"},
                                  {"exchange_segment", "nse_fo"},
                                  {"product_type", "MIS"},
                                  {"net_quantity", 10}},
                                 {{"instrument_token", "35002"},
                                  {"exchange_segment", "nse_fo"},
                                  {"product_type", "MIS"},
                                  {"net_quantity", -25}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json reply = reply_body(r);
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["data"]["total"], 4);
  EXPECT_EQ(reply["data"]["succeeded"], 2);
  EXPECT_EQ(reply["data"]["failed"], 2);
  const auto& results = reply["data"]["results"];
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["success"], true);
  EXPECT_EQ(results[0]["instrument_token"], "35001");
  EXPECT_EQ(results[0]["data"]["nOrdNo"], "X1");
  EXPECT_EQ(results[0]["quantity"], 50);
  // Token 35003 has no position either, yet the error speaks of the zero: that check comes before
  // the position is looked at. Likewise 39999 fails on the registry lookup, not on its missing
  // position.
  EXPECT_EQ(results[1], (json{{"success", false},
                              {"instrument_token", "35003"},
                              {"error", "net_quantity cannot be zero"}}));
  EXPECT_EQ(results[2],
            (json{{"success", false},
                  {"instrument_token", "39999"},
                  {"error", "kotak api error: instrument not found in registry: nse_fo/39999"}}));
  EXPECT_EQ(results[3]["success"], true);
  EXPECT_EQ(results[3]["data"]["nOrdNo"], "X2");

  const auto calls = kotak_.rest_calls(fk::kPlaceOrderPath);
  ASSERT_EQ(calls.size(), 2u);
  // Compared as text, so the order of the keys is fixed too. The symbol is the registry's, the
  // price is "0" for a market order, and a net of -25 becomes "qt" 25 with side "B".
  EXPECT_EQ(fk::sent_jdata_text(calls[0]),
            R"({"am":"NO","dq":"0","es":"nse_fo","mp":"0","pc":"NRML","pf":"N","pr":"0",)"
            R"("pt":"MKT","qt":"50","rt":"DAY","tp":"0","ts":"S35001","tt":"S"})");
  EXPECT_EQ(fk::sent_jdata_text(calls[1]),
            R"({"am":"NO","dq":"0","es":"nse_fo","mp":"0","pc":"MIS","pf":"N","pr":"0",)"
            R"("pt":"MKT","qt":"25","rt":"DAY","tp":"0","ts":"S35002","tt":"B"})");
  // Both are recorded as exits, as a batch's would be.
  EXPECT_EQ(registry().placements,
            (std::vector<lib::KotakExitPlacement>{{{"nse_fo", "35001", "NRML", "S"}, "X1", 50},
                                                  {{"nse_fo", "35002", "MIS", "B"}, "X2", 25}}));
  EXPECT_EQ(registry().order_ids, (std::set<std::string>{"X1", "X2"}));
}

TEST_F(KotakPlaceOrdersRouteTest, SquareOffReportsEachFailureInItsEntry) {
  auto& b = backend();
  hold_positions({position("35001", -75)});
  fk::script_place_orders(kotak_, [](const json&) { return fk::place_refused("RMS: blocked"); });
  const json item = {{"instrument_token", "35001"},
                     {"exchange_segment", "nse_fo"},
                     {"product_type", "NRML"},
                     {"net_quantity", -75}};
  auto refused = exit_positions(json{{"positions", {item}}});
  ASSERT_EQ(refused.status, 200);
  // Kotak's own words are passed on without the "kotak api error: " prefix that the backend's
  // errors carry.
  EXPECT_EQ(reply_body(refused)["data"]["results"][0]["error"], "RMS: blocked");
  EXPECT_EQ(kotak_.rest_calls(fk::kPlaceOrderPath).size(), 1u);
  // Refused by Kotak: provably not placed, so nothing counts against the position.
  EXPECT_TRUE(registry().placements.empty());

  // Before the registry is loaded no symbol is known: nothing is sent.
  b.state->market->kotak_install_registry(std::shared_ptr<const reg::InstrumentRegistry>());
  auto unloaded = exit_positions(json{{"positions", {item}}});
  ASSERT_EQ(unloaded.status, 200);
  EXPECT_EQ(
      reply_body(unloaded)["data"],
      (json{{"total", 1},
            {"succeeded", 0},
            {"failed", 1},
            {"results",
             {{{"success", false},
               {"instrument_token", "35001"},
               {"error", "kotak api error: instrument not found in registry: nse_fo/35001"}}}}}));
  // Still the one request from the first half of the test, so the second square-off sent nothing.
  EXPECT_EQ(kotak_.rest_calls(fk::kPlaceOrderPath).size(), 1u);
}

TEST_F(KotakPlaceOrdersRouteTest, ASquareOffAnsweredWithoutAnOrderNumberIsNotCountedAsSucceeded) {
  backend();
  hold_positions({position("35001", -75), position("35002", 75)});
  // The answer depends on the side: the BUY that closes the short gets number N1, while the SELL
  // that closes the long is accepted with an empty number.
  fk::script_place_orders(kotak_, [](const json& jdata) {
    return jdata.value("tt", "") == "B" ? fk::place_accepted("N1") : fk::place_accepted_published();
  });
  const json items = {{{"instrument_token", "35001"},
                       {"exchange_segment", "nse_fo"},
                       {"product_type", "NRML"},
                       {"net_quantity", -75}},
                      {{"instrument_token", "35002"},
                       {"exchange_segment", "nse_fo"},
                       {"product_type", "NRML"},
                       {"net_quantity", 75}}};
  auto reply = exit_positions(json{{"positions", items}});
  ASSERT_EQ(reply.status, 200);
  const json data = reply_body(reply)["data"];
  EXPECT_EQ(data["total"], 2);
  // The second entry says success true but is counted under failed, because without a number
  // nobody can tell that the order stands. The entry's "unknown" state is what tells it apart from
  // a refusal.
  EXPECT_EQ(data["succeeded"], 1);
  EXPECT_EQ(data["failed"], 1);
  EXPECT_FALSE(data["results"][0].contains("state"));
  EXPECT_EQ(data["results"][1]["state"], "unknown");
  EXPECT_EQ(data["results"][1]["success"], true);
  EXPECT_EQ(data["results"][1]["data"], (json{{"nOrdNo", ""}, {"stCode", 200}, {"stat", "Ok"}}));
  // Both exits count against their positions until the book settles them.
  EXPECT_EQ(registry().placements.size(), 2u);
}

TEST_F(KotakPlaceOrdersRouteTest, SquareOffFinishesItsItemsWhenTheClientIsGone) {
  hold_positions({position("35001", 50), position("35002", -25)});
  auto handler = backend().router;
  auto item = [](const char* token, std::int64_t net) {
    return json{{"instrument_token", token},
                {"exchange_segment", "nse_fo"},
                {"product_type", "NRML"},
                {"net_quantity", net}};
  };
  auto request = json_request("/api/trading/positions/exit",
                              json{{"positions", {item("35001", 50), item("35002", -25)}}});
  gate_->close();
  auto call = rt::spawn(rt_.executor(), [handler, request]() -> rt::Task<net::Response> {
    co_return co_await handler(request);
  });
  // The first item has to be at Kotak before the abort; cancelling earlier could end the request
  // before any work began, and then nothing would have to be finished.
  ASSERT_TRUE(eventually([&] { return placed() == 1; }));
  call.abort();
  EXPECT_FALSE(rt_.block_on(call.join()));
  gate_->release();
  // The second item goes out after the client has left, so the loop over the items does not depend
  // on the request that started it.
  ASSERT_TRUE(eventually([&] { return placed() == 2; }));
  const auto calls = kotak_.rest_calls(fk::kPlaceOrderPath);
  EXPECT_EQ(calls[1].jdata.value_or(json())["ts"], "S35002");
}

// A double click: the second square-off waits for the first one's lock and finds the position
// already being exited.
TEST_F(KotakPlaceOrdersRouteTest, TwoIdenticalSquareOffsFiftyMillisecondsApartSellOnce) {
  hold_positions({position("35001", 75)});
  const json body = {{"positions", {exit_item("35001", 75)}}};
  auto first = spawn_exit(body);
  // The pause makes it likely that the first click leads, but the checks below do not rely on it:
  // they ask for one success and one refusal in either order.
  std::this_thread::sleep_for(50ms);
  auto second = spawn_exit(body);
  auto one = rt_.block_on(first.join());
  auto two = rt_.block_on(second.join());
  ASSERT_TRUE(one && two);
  std::vector<json> results = {reply_body(*one)["data"]["results"][0],
                               reply_body(*two)["data"]["results"][0]};
  const auto sold = std::count_if(results.begin(), results.end(),
                                  [](const json& r) { return r["success"] == true; });
  EXPECT_EQ(sold, 1) << json(results).dump();
  for (const auto& r : results) {
    if (r["success"] == false) {
      EXPECT_EQ(r["error"], kTooLarge);
    }
  }
  const auto calls = kotak_.rest_calls(fk::kPlaceOrderPath);
  // The count at Kotak is the real proof. Two replies alone could look right while 150 had been
  // sold from a position of 75.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].jdata.value_or(json())["qt"], "75");
  EXPECT_EQ(calls[0].jdata.value_or(json())["tt"], "S");

  // Once the book shows the exit filled and the position flat, a third finds nothing to sell.
  (void)book_.add(json{{"nOrdNo", "X1"},
                       {"exSeg", "nse_fo"},
                       {"tok", "35001"},
                       {"prod", "NRML"},
                       {"trnsTp", "S"},
                       {"ordSt", "complete"},
                       {"qty", 75},
                       {"fldQty", 75}});
  hold_positions({position("35001", 0)});
  auto third = reply_body(exit_positions(body));
  EXPECT_EQ(third["data"]["results"][0]["error"], kMismatch);
  EXPECT_EQ(placed(), 1u);
}

// Whichever comes first, a square-off and an exit batch of the same position exit it once.
TEST_F(KotakPlaceOrdersRouteTest, ASquareOffBesideAnExitBatchExitsNothingTwice) {
  hold_positions({position("35001", 50)});
  // Both orders are needed because each route has to record its exit where the other looks: a lock
  // or registry used by one route alone would pass one round and fail the next.
  for (const bool batch_first : {true, false}) {
    SCOPED_TRACE(batch_first ? "batch first" : "square-off first");
    // The position is still served as 50 in the second round, so the exit recorded in the first
    // would refuse both requests.
    forget_exits();
    const auto before = placed();
    gate_->close();
    rt::JoinHandle<net::Response> batch;
    rt::JoinHandle<net::Response> square_off;
    if (batch_first) {
      batch = spawn_place({leg("35001", "S", 50, true)});
      // Once the first request is at the gate it is inside its turn, so the second is certain to
      // find it ahead.
      ASSERT_TRUE(eventually([&] { return placed() == before + 1; }));
      square_off = spawn_exit(json{{"positions", {exit_item("35001", 50)}}});
    } else {
      square_off = spawn_exit(json{{"positions", {exit_item("35001", 50)}}});
      ASSERT_TRUE(eventually([&] { return placed() == before + 1; }));
      batch = spawn_place({leg("35001", "S", 50, true)});
    }
    std::this_thread::sleep_for(50ms);
    gate_->release();
    auto b = rt_.block_on(batch.join());
    auto q = rt_.block_on(square_off.join());
    ASSERT_TRUE(b && q);
    EXPECT_EQ(placed(), before + 1);
    if (batch_first) {
      EXPECT_EQ(reply_body(*b)["data"]["succeeded"], 1) << b->body;
      // The same refusal in two forms: an entry in the square-off's 200 reply here, and a 500 for
      // the whole batch in the other branch.
      EXPECT_EQ(reply_body(*q)["data"]["results"][0]["error"], kTooLarge) << q->body;
    } else {
      EXPECT_EQ(reply_body(*q)["data"]["succeeded"], 1) << q->body;
      expect_refused(*b, kTooLarge);
    }
  }
}

// Each item is clamped to what its live position still holds, or fails alone.
TEST_F(KotakPlaceOrdersRouteTest, SquareOffIsClampedToTheLivePosition) {
  // One row: the positions and working orders Kotak shows, the net the client asks to square off,
  // and either the quantity that must be sent or the refusal of the item.
  struct Case {
    const char* name;
    std::vector<json> positions;
    std::vector<json> working;
    std::int64_t net_quantity;
    std::optional<std::string> placed;  // the quantity sent, or none
    const char* refusal;
  };
  // Too large a request is cut down here, where a place-orders exit would be refused: 150 against
  // 75 held sends 75, and -80 against -50 buys back 50. With 50 of 75 already working, 25 is sent.
  // Only when nothing is left does the item fail as too large; a sign that differs from the live
  // position is a mismatch.
  const std::vector<Case> cases = {
      {"more than held", {position("35001", 75)}, {}, 150, "75", nullptr},
      {"less than held", {position("35001", 75)}, {}, 25, "25", nullptr},
      {"a short bought back", {position("35001", -50)}, {}, -80, "50", nullptr},
      {"the other side", {position("35001", 75)}, {}, -75, std::nullopt, kMismatch},
      {"a flat position", {position("35001", 0)}, {}, 75, std::nullopt, kMismatch},
      {"no position", {position("35002", 75)}, {}, 75, std::nullopt, kMismatch},
      {"a working exit leaves the rest",
       {position("35001", 75)},
       {working("W1", "35001", "S", "50")},
       75,
       "25",
       nullptr},
      {"working exits cover it",
       {position("35001", 75)},
       {working("W1", "35001", "S", "75")},
       75,
       std::nullopt,
       kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_exits();
    book_.clear();
    for (const auto& o : c.working) (void)book_.add(o);
    hold_positions(c.positions);
    const auto before = placed();
    auto reply =
        reply_body(exit_positions(json{{"positions", {exit_item("35001", c.net_quantity)}}}));
    const json& result = reply["data"]["results"][0];
    if (c.placed) {
      EXPECT_EQ(result["success"], true) << reply.dump();
      // The entry reports the quantity sent, not the one asked for, so the page can show the user
      // what was really exited.
      EXPECT_EQ(result["quantity"], std::stoi(*c.placed));
      const auto calls = kotak_.rest_calls(fk::kPlaceOrderPath);
      ASSERT_EQ(calls.size(), before + 1);
      // Calls pile up over the cases, so the last one belongs to this case; the count just above
      // makes sure there is exactly one new call.
      EXPECT_EQ(calls.back().jdata.value_or(json())["qt"], *c.placed);
    } else {
      EXPECT_EQ(result,
                (json{{"success", false}, {"instrument_token", "35001"}, {"error", c.refusal}}));
      EXPECT_EQ(placed(), before);
    }
  }

  // One item refused does not stop its neighbours; two items of one position share its room.
  forget_exits();
  book_.clear();
  hold_positions({position("35001", 75), position("35002", 25)});
  // The first item sells short against a long and fails alone. The other two each ask for 50 of
  // the 75 on 35001: the first takes 50 and the second gets the remaining 25, so the room has to
  // be reduced between items of one request.
  auto mixed = reply_body(exit_positions(json{
      {"positions", {exit_item("35002", -25), exit_item("35001", 50), exit_item("35001", 50)}}}));
  ASSERT_EQ(mixed["data"]["results"].size(), 3u) << mixed.dump();
  EXPECT_EQ(mixed["data"]["results"][0]["error"], kMismatch);
  EXPECT_EQ(mixed["data"]["results"][1]["quantity"], 50);
  EXPECT_EQ(mixed["data"]["results"][2]["quantity"], 25);
  EXPECT_EQ(mixed["data"]["succeeded"], 2);
  EXPECT_EQ(mixed["data"]["failed"], 1);
}

// An exit whose outcome is unknown counts against its position until the book shows an order for
// it that no earlier read listed; a positions refresh clears one the book never shows.
TEST_F(KotakPlaceOrdersRouteTest, AnUnknownOutcomeExitIsSettledByTheBook) {
  hold_positions({position("35001", 50)});
  // An exit of this key filled earlier in the day: already in the book before the new one.
  (void)book_.add(json{{"nOrdNo", "OLD"},
                       {"exSeg", "nse_fo"},
                       {"tok", "35001"},
                       {"prod", "NRML"},
                       {"trnsTp", "S"},
                       {"ordSt", "complete"},
                       {"qty", 25},
                       {"fldQty", 25}});
  // The connection drops after the request was sent, so the order may or may not stand at Kotak.
  // The exit is recorded for the full 50 without a number, even though its entry reports an error.
  fk::script_place_orders(kotak_, [](const json&) { return fk::dropped_after_request(); });
  const json body = {{"positions", {exit_item("35001", 50)}}};
  auto lost = reply_body(exit_positions(body));
  const std::string error = lost["data"]["results"][0].value("error", "");
  EXPECT_TRUE(error.ends_with("reconcile before retrying.")) << lost.dump();
  const lib::KotakExitLegKey key{"nse_fo", "35001", "NRML", "S"};
  EXPECT_EQ(registry().placements, (std::vector<lib::KotakExitPlacement>{{key, std::nullopt, 50}}));

  // It may stand at Kotak: the same exit again is refused, and the book read that lists only the
  // old order settles nothing.
  fk::script_place_orders(kotak_, [](const json&) { return fk::place_accepted("X9"); });
  EXPECT_EQ(reply_body(exit_positions(body))["data"]["results"][0]["error"], kTooLarge);
  ASSERT_EQ(get_orders().status, 200);
  EXPECT_EQ(registry().placements.size(), 1u);

  // The book shows it working: the page's next read of the book settles it, and the working
  // order counts instead.
  (void)book_.add(working("K1", "35001", "S", "50"));
  ASSERT_EQ(get_orders().status, 200);
  EXPECT_TRUE(registry().placements.empty());
  EXPECT_TRUE(registry().order_ids.contains("K1"));
  // The room is still 0, now because of K1 in the book and no longer because of the record.
  EXPECT_EQ(reply_body(exit_positions(body))["data"]["results"][0]["error"], kTooLarge);
  // Cancelled at Kotak: the position may be exited again.
  book_.set("K1", "ordSt", "cancelled");
  EXPECT_EQ(reply_body(exit_positions(body))["data"]["results"][0]["quantity"], 50);
  EXPECT_EQ(placed(), 2u);  // the lost one and this one
}

TEST_F(KotakPlaceOrdersRouteTest, APositionsRefreshClearsUnknownExitsTheBookNeverShows) {
  hold_positions({position("35001", 50)});
  // Unlike a dropped connection this counts as success in the item's entry, yet the exit is
  // recorded in the same way, without a number.
  fk::script_place_orders(kotak_, [](const json&) { return fk::place_accepted_without_number(); });
  const json body = {{"positions", {exit_item("35001", 50)}}};
  auto first = reply_body(exit_positions(body));
  EXPECT_EQ(first["data"]["results"][0]["success"], true) << first.dump();
  EXPECT_EQ(registry().placements.size(), 1u);
  // This attempt checks the live position too, but the entry survives it: an exit's own checks do
  // not settle an unknown one, or a quick second click could sell again.
  EXPECT_EQ(reply_body(exit_positions(body))["data"]["results"][0]["error"], kTooLarge);
  EXPECT_EQ(placed(), 1u);

  // The order never reached the book: the refreshed position is the truth.
  ASSERT_EQ(call(backend(), net::Request("GET", "/api/trading/positions")).status, 200);
  EXPECT_TRUE(registry().placements.empty());
  auto again = reply_body(exit_positions(body));
  EXPECT_EQ(again["data"]["results"][0]["quantity"], 50) << again.dump();
  EXPECT_EQ(placed(), 2u);
}

TEST_F(KotakPlaceOrdersRouteTest, SquareOffOfNothingIsRefused) {
  // A list without items and a body without the field get the same answer, so a missing
  // "positions" is not treated as a malformed request.
  for (const json& body : {json{{"positions", json::array()}}, json::object()}) {
    auto r = exit_positions(body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(reply_body(r), (json{{"success", false}, {"error", "positions cannot be empty"}}));
  }
  EXPECT_TRUE(kotak_.rest_calls(fk::kPlaceOrderPath).empty());
}

}  // namespace
