// One Kotak place-orders batch through a started back end against the fake Kotak: the early
// refusals, BUY before SELL, ten in flight, the reply and its summary line, the margin retries
// after a refusal in the place answer and after a rejection on the order events, one of them
// sent as a frame of the fake order feed.

#include "revud-iri-diradad/src/trading/batch/execute.h"
#include "revud-iri-diradad/src/trading/batch/margin_watch.h"
#include "revud-iri-diradad/tests/backend_rig.h"

#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "revud-iri-diradad/src/module_events/events.h"
#include "revud-iri-diradad/src/trading/feed/client.h"
#include "revud-iri-diradad/src/trading/orders/results.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_kotak_trading.h"
#include "testing/fakes/kotak/fake_order_feed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

namespace {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace fk = testing::fakes::kotak;
namespace reg = revud_iri_diradad::market::registry;
using namespace std::chrono_literals;
using namespace revud_iri_diradad;
using namespace revud_iri_diradad::trading;
using kotak_test::eventually;
using nlohmann::json;
using orders::TransactionType;
using routes::PlaceOrderRouteRequest;
using routes::PlaceOrdersBody;
using testing::fakes::FakeReply;
using Event = flog::CaptureSink::Event;

constexpr const char* kUnknown =
    ". Kotak order outcome unknown after a network or reply failure; reconcile before retrying.";
constexpr TransactionType kBuy = TransactionType::Buy;
constexpr TransactionType kSell = TransactionType::Sell;

// Instrument "<n>" trades as "S<n>", a NIFTY contract of 75 a lot.
reg::KotakInstrument instrument(int n) {
  reg::KotakInstrument i;
  i.instrument_token = std::to_string(n);
  i.exchange_segment = "nse_fo";
  i.trading_symbol = "S" + std::to_string(n);
  i.instrument_name = "NIFTY";
  i.lot_size = 75;
  return i;
}

PlaceOrderRouteRequest leg(int n, TransactionType side, std::int64_t qty = 75, bool exit = false) {
  PlaceOrderRouteRequest r;
  r.instrument_token = std::to_string(n);
  r.exchange_segment = orders::ExchangeSegment::NseFo;
  r.product_type = orders::ProductType::Nrml;
  r.order_type = orders::OrderType::Limit;
  r.transaction_type = side;
  r.quantity = qty;
  r.price = 100.0;
  r.exit_position = exit;
  return r;
}

PlaceOrdersBody body_of(std::vector<PlaceOrderRouteRequest> legs) {
  PlaceOrdersBody b;
  b.orders = std::move(legs);
  return b;
}

std::string symbol_of(const fk::RestCall& call) {
  return call.jdata ? call.jdata->value("ts", "") : "";
}

class OrderBatchTest : public kotak_test::KotakBackendTest {
 protected:
  lib::KotakBrokerRuntime& backend() {
    if (backend_ == nullptr) {
      backend_ = &started(config());
      store_trade_session(*backend_);
    }
    return *backend_;
  }
  void install_instruments(int count = 12) {
    std::vector<reg::KotakInstrument> rows;
    for (int n = 1; n <= count; ++n) rows.push_back(instrument(n));
    backend().state->market->kotak_install_registry(reg::kotak_build_registry(std::move(rows)));
  }
  // Answers each place request by its symbol; any other symbol is accepted as "N-<symbol>".
  void answer(std::map<std::string, FakeReply> by_symbol) {
    fk::script_place_orders(kotak_, [by_symbol = std::move(by_symbol)](const json& jdata) {
      const std::string symbol = jdata.is_object() ? jdata.value("ts", "") : "";
      auto it = by_symbol.find(symbol);
      if (it != by_symbol.end()) return it->second;
      return fk::place_accepted("N-" + symbol);
    });
  }
  std::expected<json, KotakError> run(PlaceOrdersBody body) {
    return rt_.block_on(batch::kotak_execute_order_batch(backend().state, std::move(body)));
  }
  std::vector<fk::RestCall> placed() const { return kotak_.rest_calls(fk::kPlaceOrderPath); }
  std::vector<std::string> placed_quantities() const {
    std::vector<std::string> out;
    for (const auto& c : placed()) out.push_back(c.jdata ? c.jdata->value("qt", "") : "");
    return out;
  }
  std::vector<Event> summaries() const {
    std::vector<Event> out;
    for (auto& e : logs_->events())
      if (e.message.starts_with("[PLACE ORDER]")) out.push_back(e);
    return out;
  }
  // With the accepted orders numbered N-1, N-2, ...: one BUY leg of 300 (four lots) placed.
  json place_numbered_leg() {
    install_instruments();
    auto count = std::make_shared<std::atomic<int>>(0);
    fk::script_place_orders(kotak_, [count](const json&) {
      return fk::place_accepted("N-" + std::to_string(++*count));
    });
    auto reply = run(body_of({leg(1, kBuy, 300)}));
    EXPECT_TRUE(reply);
    return reply ? *reply : json();
  }
  void publish_order_event(json data) {
    (void)backend().state->trading_events.send(
        module_events::kotak_event_message("order", std::move(data)));
  }
  lib::KotakBrokerRuntime* backend_ = nullptr;
};

// The entry of a reply for one source index (the only one expected).
json entry_of(const json& reply, std::size_t source_index) {
  json found;
  int count = 0;
  for (const auto& e : reply["data"]["results"]) {
    if (e["source_index"] == source_index) {
      found = e;
      ++count;
    }
  }
  EXPECT_EQ(count, 1) << "source index " << source_index;
  return found;
}

// The summary with its milliseconds made "<ms>".
std::string without_ms(const std::string& message) {
  return std::regex_replace(message, std::regex(R"(\(API: \d+ms\))"), "(API: <ms>ms)");
}

// --- pure parts

TEST(KotakBatchSlices, QuantityTexts) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"75", 75},
      {"+150", 150},
      {"", 0},
      {"+", 0},
      {"-75", 0},
      {"7a", 0},
      {" 75", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(batch::kotak_slice_quantity(text), want) << text;
}

TEST(KotakBatchSlices, AnEmptyOrderNumberNamesNoOrder) {
  // Kotak's published place reply carries "nOrdNo": "".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"success":true,"data":{"nOrdNo":"","stCode":200,"stat":"Ok"}})", std::nullopt},
      {R"({"success":true,"data":{"nOrdNo":"7","data":{"nOrdNo":""}}})", "7"},
      {R"({"success":true,"data":{"nOrdNo":"","data":{"nOrdNo":"8"}}})", "8"},
      {R"({"success":true,"data":{"nOrdNo":"7"}})", "7"},
  };
  for (const auto& [result, want] : cases) {
    EXPECT_EQ(orders::result_order_number(*foundation::json::parse(result)), want) << result;
  }
}

// --- early returns

TEST_F(OrderBatchTest, EarlyReturnsPlaceNothingAndLogNoSummary) {
  auto unloaded = run(body_of({leg(1, kBuy)}));
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(error::kotak_error_display(unloaded.error()),
            "kotak api error: market registry not loaded");
  install_instruments();
  auto empty = run(body_of({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(foundation::json::write(*empty),
            R"({"error":"orders cannot be empty","success":false})");
  EXPECT_TRUE(placed().empty());
  EXPECT_TRUE(summaries().empty());
}

TEST_F(OrderBatchTest, CancelAllFirstMustCancelEveryWorkingOrder) {
  fk::FakeOrderBook book(kotak_);
  book.accept_session("trade-token-1", "trade-sid-1");
  install_instruments();
  auto body = body_of({leg(1, kBuy)});
  body.cancel_all_orders_first = true;
  body.client_id = "desk-7";

  book.add({{"nOrdNo", "2601"}, {"ordSt", "open"}, {"trdSym", "S1"}});
  book.fault_next("POST", fk::kCancelOrderPath, fk::place_refused("order is being modified"));
  auto refused = run(body);
  ASSERT_TRUE(refused) << kotak_error_debug(refused.error());
  EXPECT_EQ(foundation::json::write(*refused),
            R"({"error":"Some working Kotak orders could not be cancelled. Reconcile the order )"
            R"(book before retrying.","success":false})");

  book.fault_next("GET", fk::kOrderBookPath, fk::http_status(500));
  auto unreadable = run(body);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(error::kotak_error_display(unreadable.error()),
            "kotak api error: Kotak API returned HTTP 500 Internal Server Error");
  EXPECT_TRUE(placed().empty());
  EXPECT_TRUE(summaries().empty());

  // Once the book is clear the batch goes on (the book itself answers the place request).
  auto placed_after = run(body);
  ASSERT_TRUE(placed_after) << kotak_error_debug(placed_after.error());
  EXPECT_EQ(book.order("2601")->at("ordSt"), "cancelled");
  EXPECT_EQ((*placed_after)["data"]["succeeded"], 1);
  EXPECT_EQ(placed().size(), 1u);
}

// A working stop-loss whose cancellation Kotak takes at once and carries out a second later: no
// order goes out before the stop-loss is cancelled, or the two could both fill.
TEST_F(OrderBatchTest, CancelAllFirstPlacesOnlyOnceTheCancellationIsFinal) {
  fk::FakeOrderBook book(kotak_);
  book.accept_session("trade-token-1", "trade-sid-1");
  install_instruments();
  book.add({{"nOrdNo", "2601"}, {"ordSt", "trigger pending"}, {"trdSym", "S1"}});
  book.fault_next("POST", fk::kCancelOrderPath, fk::place_accepted("2601"));
  std::promise<std::chrono::steady_clock::time_point> took_effect;
  std::thread later([&book, &took_effect] {
    std::this_thread::sleep_for(1s);
    took_effect.set_value(std::chrono::steady_clock::now());
    book.set("2601", "ordSt", "cancelled");
  });
  auto body = body_of({leg(1, kSell)});
  body.cancel_all_orders_first = true;
  auto reply = run(body);
  later.join();
  const auto effective = took_effect.get_future().get();
  ASSERT_TRUE(reply) << kotak_error_debug(reply.error());
  EXPECT_EQ((*reply)["data"]["succeeded"], 1);
  ASSERT_EQ(placed().size(), 1u);
  EXPECT_GT(placed()[0].arrived, effective);
}

// The order feed's report of the cancellation is enough; the book need not show it yet.
TEST_F(OrderBatchTest, CancelAllFirstTakesTheFeedsReportThatTheCancellationIsFinal) {
  fk::FakeOrderBook book(kotak_);
  book.accept_session("trade-token-1", "trade-sid-1");
  install_instruments();
  book.add({{"nOrdNo", "2601"}, {"ordSt", "open"}, {"trdSym", "S1"}});
  book.fault_next("POST", fk::kCancelOrderPath, fk::place_accepted("2601"));
  auto body = body_of({leg(1, kSell)});
  body.cancel_all_orders_first = true;
  auto batch_task =
      rt::spawn(rt_.executor(), batch::kotak_execute_order_batch(backend().state, std::move(body)));
  ASSERT_TRUE(eventually([&] { return kotak_.rest_calls(fk::kCancelOrderPath).size() == 1; }));
  EXPECT_TRUE(placed().empty());
  publish_order_event({{"nOrdNo", "2601"}, {"ordSt", "cancelled"}});
  auto done = rt_.block_on(batch_task.join());
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((**done)["data"]["succeeded"], 1);
  EXPECT_EQ(book.order("2601")->at("ordSt"), "open");
}

// --- phases

TEST_F(OrderBatchTest, BuyAnswersComeBeforeSellRequestsWithThePauseOnlyWhenBothSidesHaveSlices) {
  install_instruments();
  // The one-sided batch's answers are held until both of its requests have arrived.
  auto both = std::make_shared<testing::fakes::FakeGate>();
  auto held = [&](FakeReply r) {
    r.gate = both;
    return r;
  };
  answer({{"S1", fk::late(fk::place_refused("Price out of band"), 100ms)},
          {"S2", fk::late(fk::place_accepted("N-S2"), 100ms)},
          {"S3", held(fk::place_accepted("N-S3"))},
          {"S4", held(fk::place_accepted("N-S4"))}});
  // A refused BUY phase is followed by the SELL phase all the same.
  auto mixed = run(body_of({leg(2, kSell), leg(1, kBuy)}));
  ASSERT_TRUE(mixed);
  auto calls = placed();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(symbol_of(calls[0]), "S1");
  EXPECT_EQ(symbol_of(calls[1]), "S2");
  ASSERT_TRUE(calls[0].answered);
  EXPECT_GE(calls[1].arrived - *calls[0].answered, 150ms);
  EXPECT_EQ((*mixed)["data"]["results"][0]["source_index"], 1);
  EXPECT_EQ((*mixed)["data"]["results"][1]["source_index"], 0);

  // One side only: both in flight together.
  auto sells = rt::spawn(
      rt_.executor(),
      batch::kotak_execute_order_batch(backend().state, body_of({leg(3, kSell), leg(4, kSell)})));
  EXPECT_TRUE(both->wait_for_held(2, 5000ms));
  both->open();
  auto sold = rt_.block_on(sells.join());
  ASSERT_TRUE(sold);
  ASSERT_TRUE(*sold);
  EXPECT_EQ((**sold)["data"]["succeeded"], 2);
  EXPECT_EQ(placed().size(), 4u);
}

TEST_F(OrderBatchTest, TenInFlightAndEntriesInCompletionOrder) {
  // The order limiter runs on the test's clock and each answer is held until the test lets it
  // go: the test decides when a second has passed and which order finishes first.
  auto clock = std::make_shared<rt::ManualMonotonicClock>();
  limiter_ = broker_core::limiter::RateLimiter(front_token_, clock);
  install_instruments();
  std::map<std::string, std::shared_ptr<testing::fakes::FakeGate>> gates;
  std::map<std::string, FakeReply> replies;
  for (int n = 1; n <= 12; ++n) {
    const std::string symbol = "S" + std::to_string(n);
    gates[symbol] = std::make_shared<testing::fakes::FakeGate>();
    replies[symbol] = fk::place_accepted("N-" + std::to_string(n));
    replies[symbol].gate = gates[symbol];
  }
  answer(std::move(replies));
  std::vector<PlaceOrderRouteRequest> legs;
  for (int n = 1; n <= 12; ++n) legs.push_back(leg(n, kBuy));
  auto running = rt::spawn(
      rt_.executor(), batch::kotak_execute_order_batch(backend().state, body_of(std::move(legs))));
  const auto sent = [&]() -> std::size_t { return placed().size(); };
  const auto arrived = [&](std::size_t n) { return kotak_test::reached_on_clock(*clock, n, sent); };
  ASSERT_TRUE(arrived(10));
  // With the limiter's second over, the eleventh still waits for one of the ten to finish.
  EXPECT_EQ(kotak_test::count_after_the_window(*clock, sent), 10u);
  // Legs 10 and 9 finish first, each letting one more go; then the others.
  gates["S10"]->open();
  ASSERT_TRUE(arrived(11));
  gates["S9"]->open();
  ASSERT_TRUE(arrived(12));
  for (auto& [symbol, gate] : gates) gate->open();
  auto done = rt_.block_on(running.join());
  ASSERT_TRUE(done);
  const auto& reply = *done;
  ASSERT_TRUE(reply);
  EXPECT_EQ(placed().size(), 12u);
  const auto& results = (*reply)["data"]["results"];
  ASSERT_EQ(results.size(), 12u);
  EXPECT_EQ(results[0]["order_id"], "N-10");
  EXPECT_EQ(results[1]["order_id"], "N-9");
  std::set<std::string> rest;
  for (std::size_t i = 2; i < results.size(); ++i) {
    rest.insert(results[i]["order_id"].get<std::string>());
  }
  EXPECT_EQ(rest, (std::set<std::string>{"N-1", "N-11", "N-12", "N-2", "N-3", "N-4", "N-5", "N-6",
                                         "N-7", "N-8"}));
  EXPECT_EQ((*reply)["data"]["total"], 12);
  EXPECT_EQ((*reply)["success"], true);
}

TEST_F(OrderBatchTest, SlicedLegsGoOutRoundByRound) {
  install_instruments();
  // 375 with a freeze limit of 150 makes 150, 150, 75; leg 1 makes one slice.
  auto big = leg(1, kBuy, 375);
  big.freeze_limits = std::map<std::string, std::int64_t>{{"NIFTY", 150}};
  auto small = leg(2, kBuy, 75);
  small.freeze_limits = std::map<std::string, std::int64_t>{{"NIFTY", 150}};
  std::atomic<int> count{0};
  fk::script_place_orders(kotak_, [&](const json& jdata) {
    return fk::place_accepted(jdata.value("ts", "") + "-" + std::to_string(++count));
  });
  auto reply = run(body_of({big, small}));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["data"]["total"], 4);
  std::multiset<std::pair<std::size_t, std::uint64_t>> entries;
  for (const auto& e : (*reply)["data"]["results"]) {
    entries.emplace(e["source_index"].get<std::size_t>(), e["quantity"].get<std::uint64_t>());
  }
  EXPECT_EQ(entries, (std::multiset<std::pair<std::size_t, std::uint64_t>>{
                         {0, 150}, {0, 150}, {0, 75}, {1, 75}}));
}

// --- the reply and the summary

TEST_F(OrderBatchTest, EntriesOfMixedOutcomes) {
  install_instruments();
  answer({{"S1", fk::place_accepted("N1")},
          {"S2", fk::place_accepted_published()},
          {"S3", fk::place_accepted_numeric(26011)},
          {"S4", fk::place_refused("Price out of band")},
          {"S5", fk::too_many_requests("1")},
          {"S6", fk::dropped_after_request()},
          {"S7", fk::place_refused("RMS:Margin Exceeds")},
          {"S8", fk::place_refused("as per exchange norms")}});
  auto reply = run(body_of({leg(1, kBuy), leg(2, kBuy), leg(3, kBuy), leg(4, kBuy), leg(5, kBuy),
                            leg(6, kBuy), leg(7, kBuy, 75, true), leg(8, kBuy), leg(99, kBuy)}));
  ASSERT_TRUE(reply);
  struct Case {
    std::size_t source;
    bool success;
    json order_id;
    const char* state;
    std::optional<bool> rate_limited;
    std::string error;
  };
  const Case cases[] = {
      {0, true, "N1", "acknowledged", {}, ""},
      {1, true, nullptr, "unknown", {}, ""},
      {2, true, nullptr, "unknown", {}, ""},
      {3, false, nullptr, "rejected", false, "Price out of band"},
      {4, false, nullptr, "rejected", true, "Kotak API rate limit reached. Wait before retrying."},
      {5, false, nullptr, "unknown", false, ""},
      {6, false, nullptr, "rejected", false, "RMS:Margin Exceeds"},
      {7, false, nullptr, "rejected", false, "as per exchange norms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const json e = entry_of(*reply, c.source);
    EXPECT_EQ(e["success"], c.success);
    EXPECT_EQ(e["order_id"], c.order_id);
    EXPECT_EQ(e["state"], c.state);
    EXPECT_EQ(e["quantity"], 75);
    if (c.rate_limited) {
      EXPECT_EQ(e["rate_limited"], *c.rate_limited);
      const std::string text = e["error"];
      if (c.error.empty()) {
        EXPECT_TRUE(text.starts_with("kotak api error: ")) << text;
        EXPECT_TRUE(text.ends_with(kUnknown)) << text;
      } else {
        EXPECT_EQ(text, c.error);
      }
    } else {
      EXPECT_TRUE(e.contains("data"));
      EXPECT_FALSE(e.contains("error"));
    }
  }
  EXPECT_EQ(entry_of(*reply, 1)["data"], (json{{"nOrdNo", ""}, {"stCode", 200}, {"stat", "Ok"}}));
  EXPECT_EQ(entry_of(*reply, 8), (json{{"success", false},
                                       {"order_id", nullptr},
                                       {"source_index", 8},
                                       {"error", "instrument not found in registry: nse_fo/99"}}));
  // Only the order Kotak numbered succeeded; the two answers without a number are uncertain.
  EXPECT_EQ((*reply)["data"]["total"], 9);
  EXPECT_EQ((*reply)["data"]["succeeded"], 1);
  EXPECT_EQ((*reply)["data"]["failed"], 8);
  EXPECT_EQ((*reply)["success"], true);
  EXPECT_EQ((*reply)["message"], "1 accepted, 8 failed or uncertain");
  EXPECT_FALSE(reply->contains("error"));
  // Neither the exit slice refused for margin nor the "norms" refusal is placed again.
  rt_.block_on(rt::sleep(300ms));
  EXPECT_EQ(placed().size(), 8u);
  const auto lines = summaries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, flog::Level::Warn);
  EXPECT_TRUE(without_ms(lines[0].message)
                  .starts_with("[PLACE ORDER] Batch partial (API: <ms>ms) \u2014 1/9 succeeded, 8 "
                               "failed or uncertain, ids=[\"N1\"], errors=[\"instrument not found "
                               "in registry: nse_fo/99\", "))
      << lines[0].message;
}

// Nothing listens where the session points: the connection is refused before a byte of the order
// is written, so Kotak never saw it.
TEST_F(OrderBatchTest, ASliceWhoseConnectionWasRefusedIsRejectedNotUnknown) {
  install_instruments();
  KotakSession unreachable;
  unreachable.token = "trade-token-1";
  unreachable.sid = "trade-sid-1";
  unreachable.neo_fin_key = "neotradeapi";
  unreachable.base_url = "http://127.0.0.1:1";
  rt_.block_on(backend().state->session->store(unreachable));
  auto reply = run(body_of({leg(1, kBuy)}));
  ASSERT_TRUE(reply) << kotak_error_debug(reply.error());
  const json e = entry_of(*reply, 0);
  EXPECT_EQ(e["success"], false);
  EXPECT_EQ(e["state"], "rejected");
  const std::string text = e["error"];
  EXPECT_TRUE(text.starts_with("kotak api error: ")) << text;
  EXPECT_FALSE(text.ends_with(kUnknown)) << text;
}

TEST_F(OrderBatchTest, SummaryLineAtTheLevelOfTheOutcome) {
  install_instruments();
  answer({{"S1", fk::place_accepted("N1")},
          {"S2", fk::late(fk::place_accepted("N2"), 80ms)},
          {"S3", fk::place_refused("Price \"out\" of band")},
          {"S4", fk::late(fk::place_accepted_published(), 160ms)}});
  struct Case {
    const char* name;
    std::vector<PlaceOrderRouteRequest> legs;
    flog::Level level;
    std::string message;
    std::string reply;
    bool sends = true;
  };
  const Case cases[] = {
      {"all placed",
       {leg(1, kBuy), leg(2, kBuy)},
       flog::Level::Info,
       "[PLACE ORDER] Batch success (API: <ms>ms) \u2014 2/2 succeeded, ids=[\"N1\", \"N2\"]",
       ""},
      {"one answered without an order number",
       {leg(1, kBuy), leg(2, kBuy), leg(4, kBuy)},
       flog::Level::Warn,
       "[PLACE ORDER] Batch partial (API: <ms>ms) \u2014 2/3 succeeded, 1 failed or uncertain, "
       "ids=[\"N1\", \"N2\"], errors=[]",
       ""},
      {"none answered with an order number",
       {leg(4, kBuy)},
       flog::Level::Error,
       "[PLACE ORDER] Batch failed (API: <ms>ms) \u2014 1/1 failed or uncertain, errors=[]",
       R"({"data":{"failed":1,"results":[{"data":{"nOrdNo":"","stCode":200,"stat":"Ok"},)"
       R"("order_id":null,"quantity":75,"source_index":0,"state":"unknown","success":true}],)"
       R"("succeeded":0,"total":1},"error":"0 accepted, 1 failed or uncertain","success":false})"},
      {"some failed",
       {leg(1, kBuy), leg(3, kBuy)},
       flog::Level::Warn,
       "[PLACE ORDER] Batch partial (API: <ms>ms) \u2014 1/2 succeeded, 1 failed or uncertain, "
       "ids=[\"N1\"], "
       "errors=[\"Price \\\"out\\\" of band\"]",
       ""},
      {"all refused before placement",
       {leg(98, kBuy), leg(99, kSell)},
       flog::Level::Error,
       "[PLACE ORDER] Batch failed (API: <ms>ms) \u2014 2/2 failed or uncertain, "
       "errors=[\"instrument not found in registry: nse_fo/98\", "
       "\"instrument not found in registry: nse_fo/99\"]",
       R"({"data":{"failed":2,"results":[)"
       R"({"error":"instrument not found in registry: nse_fo/98","order_id":null,)"
       R"("source_index":0,"success":false},)"
       R"({"error":"instrument not found in registry: nse_fo/99","order_id":null,)"
       R"("source_index":1,"success":false}],"succeeded":0,"total":2},)"
       R"("error":"instrument not found in registry: nse_fo/98","success":false})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = summaries().size();
    const auto started = std::chrono::steady_clock::now();
    auto reply = run(body_of(c.legs));
    ASSERT_TRUE(reply);
    if (!c.reply.empty()) EXPECT_EQ(foundation::json::write(*reply), c.reply);
    // Nothing to place: no request, no pause.
    if (!c.sends) EXPECT_LT(std::chrono::steady_clock::now() - started, 150ms);
    const auto lines = summaries();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().level, c.level);
    EXPECT_EQ(lines.back().target, "revud_iri_diradad::trading::batch");
    EXPECT_EQ(without_ms(lines.back().message), c.message);
  }
}

// --- margin retries

TEST_F(OrderBatchTest, AMarginRefusalIsPlacedAgainAtSmallerSizesOnlyForABrokerRefusal) {
  install_instruments();
  auto refusals = std::make_shared<std::atomic<int>>(0);
  fk::script_place_orders(kotak_, [=](const json& jdata) {
    const std::string symbol = jdata.value("ts", "");
    if (symbol == "S2" && ++*refusals == 2) return fk::dropped_after_request();
    return fk::place_refused("RMS:Margin Exceeds");
  });
  // Leg 0 (300, lot 75) is refused in every round; leg 1 is refused, then its first retry
  // loses the connection, which ends its retry: that order may stand.
  auto reply = run(body_of({leg(1, kBuy, 300), leg(2, kSell, 150)}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(entry_of(*reply, 0)["state"], "unknown");
  EXPECT_EQ(entry_of(*reply, 1)["state"], "unknown");
  EXPECT_EQ((*reply)["success"], false);
  EXPECT_EQ((*reply)["error"], "RMS:Margin Exceeds");
  ASSERT_TRUE(eventually([&] { return logged("margin retry exhausted").size() == 2; }));
  std::map<std::string, std::vector<std::string>> sizes;
  std::map<std::string, std::vector<fk::RestCall>> by_symbol;
  for (const auto& c : placed()) {
    sizes[symbol_of(c)].push_back(c.jdata->value("qt", ""));
    by_symbol[symbol_of(c)].push_back(c);
  }
  EXPECT_EQ(sizes["S1"], (std::vector<std::string>{"300", "225", "150", "75"}));
  EXPECT_EQ(sizes["S2"], (std::vector<std::string>{"150", "150"}));
  const auto& s1 = by_symbol["S1"];
  for (std::size_t i = 2; i < s1.size(); ++i) {
    EXPECT_GE(s1[i].arrived - *s1[i - 1].answered, 100ms);
  }
  std::vector<std::string> errors;
  for (const auto& e : logged("margin retry exhausted")) {
    EXPECT_EQ(e.level, flog::Level::Error);
    errors.push_back(*e.field("error"));
  }
  // Leg 0 ran out of rounds; leg 1 ended on the lost connection, whose order may stand.
  std::sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) {
    return a.ends_with(kUnknown) < b.ends_with(kUnknown);
  });
  EXPECT_EQ(errors[0], "kotak api error: margin retry exhausted");
  EXPECT_TRUE(errors[1].starts_with("kotak api error: ")) << errors[1];
  EXPECT_TRUE(errors[1].ends_with(kUnknown)) << errors[1];
  rt_.block_on(rt::sleep(300ms));
  EXPECT_EQ(placed().size(), 6u);
}

TEST_F(OrderBatchTest, AFeedRejectionForMarginIsRetriedFromTheNextRound) {
  const json reply = place_numbered_leg();
  EXPECT_EQ(entry_of(reply, 0)["state"], "acknowledged");
  const json rejected = {{"ordSt", "rejected"}, {"fldQty", 0}, {"rejRsn", "Insufficient funds"}};
  auto reject = [&](const std::string& number) {
    json data = rejected;
    data["nOrdNo"] = number;
    publish_order_event(std::move(data));
  };
  // N-1 (the batch's, 300) -> 225 as N-2 -> 150 as N-3 -> 75 as N-4 -> nothing more.
  for (int n = 1; n <= 3; ++n) {
    reject("N-" + std::to_string(n));
    ASSERT_TRUE(eventually([&] { return placed().size() == static_cast<std::size_t>(n + 1); }));
    // Wait until the retry's number is watched before rejecting it.
    rt_.block_on(rt::sleep(50ms));
  }
  reject("N-4");
  ASSERT_TRUE(eventually([&] { return !logged("margin retry exhausted").empty(); }));
  EXPECT_EQ(*logged("margin retry exhausted")[0].field("error"),
            "kotak api error: margin retry exhausted");
  EXPECT_EQ(placed_quantities(), (std::vector<std::string>{"300", "225", "150", "75"}));
  const auto warned = logged("margin rejection detected via WebSocket, scheduling retry");
  ASSERT_EQ(warned.size(), 4u);
  EXPECT_EQ(warned[0].level, flog::Level::Warn);
  EXPECT_EQ(warned[0].target, "revud_iri_diradad::trading::batch");
  EXPECT_EQ(warned[0].field("order_id"), "N-1");
  EXPECT_EQ(warned[0].field("reason"), "Insufficient funds");
  EXPECT_EQ(warned[0].field("status"), "rejected");
}

// The whole path from Kotak's order feed: a text frame of the feed, the back end's order-feed
// client and consumer, the module channel, the batch's watcher and the retry.
TEST_F(OrderBatchTest, AMarginRejectionFrameOnTheOrderFeedIsRetried) {
  fk::FakeOrderFeed feed("trade-token-1", "trade-sid-1");
  auto c = config();
  c.order_feed.url_override = feed.url();
  backend_ = &started(c);
  store_trade_session(*backend_);
  auto state = backend_->state;
  auto connected = rt_.block_on([state]() -> rt::Task<std::expected<void, KotakError>> {
    auto guard = co_await state->order_feed->mutex.lock();
    co_return co_await feed::client::kotak_order_feed_connect(state->order_feed->value);
  }());
  ASSERT_TRUE(connected) << kotak_error_debug(connected.error());
  ASSERT_TRUE(feed.wait_for_acknowledged(1, 5s));
  const json reply = place_numbered_leg();
  EXPECT_EQ(entry_of(reply, 0)["order_id"], "N-1");

  // An ordinary report of another order first, then the rejection of the batch's.
  ASSERT_EQ(feed.push_text(R"({"type":"order","data":{"nOrdNo":"N-9","ordSt":"rejected",)"
                           R"("fldQty":0,"rejRsn":"RMS:Margin Exceeds"}})"),
            1u);
  ASSERT_EQ(feed.push_text(R"({"type":"order","data":{"nOrdNo":"N-1","ordSt":"rejected",)"
                           R"("rejRsn":"RMS:Margin Exceeds for NRML","exSeg":"nse_fo",)"
                           R"("trdSym":"S1","tok":"1","qty":300,"fldQty":0}})"),
            1u);
  ASSERT_TRUE(eventually([&] { return placed().size() == 2; }));
  EXPECT_EQ(placed_quantities(), (std::vector<std::string>{"300", "225"}));
  EXPECT_EQ(symbol_of(placed()[1]), "S1");
  const auto warned = logged("margin rejection detected via WebSocket, scheduling retry");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, flog::Level::Warn);
  EXPECT_EQ(warned[0].field("order_id"), "N-1");
  EXPECT_EQ(warned[0].field("reason"), "RMS:Margin Exceeds for NRML");
  EXPECT_EQ(warned[0].field("status"), "rejected");
  ASSERT_TRUE(eventually([&] { return !logged("margin retry succeeded").empty(); }));
  rt_.block_on(rt::sleep(200ms));
  EXPECT_EQ(placed().size(), 2u);
}

TEST_F(OrderBatchTest, FeedEventsThatStartNoRetry) {
  install_instruments();
  answer({{"S2", fk::place_accepted_published()}, {"S4", fk::place_accepted("26011")}});
  auto reply = run(body_of({leg(1, kBuy, 300), leg(2, kBuy, 300), leg(3, kBuy, 300, true),
                            leg(4, kBuy, 300), leg(5, kBuy, 300)}));
  ASSERT_TRUE(reply);
  const json margin = {{"ordSt", "rejected"}, {"fldQty", 0}, {"rejRsn", "RMS:Margin Exceeds"}};
  auto with_number = [&](json number, json base) {
    base["nOrdNo"] = std::move(number);
    return base;
  };
  // The number as a JSON number; the empty number of leg 1's reply; an exit slice's order;
  // another event name; a rejection that does not say how much filled (final all the same: N-S1
  // is no longer watched); one for another reason, which ends N-S5's watch before its margin
  // rejection arrives.
  publish_order_event(with_number(26011, margin));
  publish_order_event(with_number("", margin));
  publish_order_event(with_number("N-S3", margin));
  (void)backend().state->trading_events.send(
      module_events::kotak_event_message("position", with_number("26011", margin)));
  publish_order_event(
      with_number("N-S1", {{"ordSt", "rejected"}, {"rejRsn", "RMS:Margin Exceeds"}}));
  publish_order_event(with_number("N-S1", margin));
  publish_order_event(
      with_number("N-S5", {{"ordSt", "rejected"}, {"fldQty", 0}, {"rejRsn", "Price out of band"}}));
  publish_order_event(with_number("N-S5", margin));
  rt_.block_on(rt::sleep(400ms));
  EXPECT_EQ(placed().size(), 5u);
  EXPECT_TRUE(logged("margin rejection detected via WebSocket, scheduling retry").empty());
  // The watcher still runs: the order with the text number is retried.
  publish_order_event(with_number("26011", margin));
  ASSERT_TRUE(eventually([&] { return placed().size() == 6; }));
  EXPECT_EQ(placed_quantities().back(), "225");
}

// The feed reports an order's way to its end: an acknowledgement or a fill may come before the
// rejection, and the order stays watched until it is final. Only a rejection with nothing filled
// is placed again; the rest of a partly filled order placed again would over-fill.
TEST_F(OrderBatchTest, AWatchedOrderIsRetriedOnlyWhenItEndsRejectedForMarginWithNothingFilled) {
  struct Case {
    const char* name;
    std::vector<json> reports;  // for the batch's order N-1 (300), in order
    std::vector<std::string> placed;
  };
  const json margin_rest = {{"ordSt", "rejected"}, {"rejRsn", "RMS:Margin Exceeds"}};
  const auto with = [](json base, json extra) {
    for (auto& [k, v] : extra.items()) base[k] = v;
    return base;
  };
  const Case cases[] = {
      {"rejected for margin, nothing filled", {with(margin_rest, {{"fldQty", 0}})}, {"300", "225"}},
      {"acknowledged, then rejected for margin",
       {{{"ordSt", "put order req received"}, {"fldQty", 0}}, with(margin_rest, {{"fldQty", 0}})},
       {"300", "225"}},
      {"open, then rejected for margin",
       {{{"ordSt", "open"}, {"fldQty", 0}}, with(margin_rest, {{"fldQty", 0}})},
       {"300", "225"}},
      {"150 of 300 filled, the rest rejected for margin",
       {with(margin_rest, {{"fldQty", 150}})},
       {"300"}},
      {"open, 150 filled, then the rest rejected for margin",
       {{{"ordSt", "open"}, {"fldQty", 0}},
        {{"ordSt", "partially filled"}, {"fldQty", 150}},
        with(margin_rest, {{"fldQty", "150"}})},
       {"300"}},
      {"complete, then a stray rejection",
       {{{"ordSt", "complete"}, {"fldQty", 300}}, with(margin_rest, {{"fldQty", 0}})},
       {"300"}},
  };
  install_instruments();
  int case_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's orders have numbers of their own: "<case>-1" for the batch's, then its retries.
    const std::string prefix = std::to_string(++case_number) + "-";
    auto count = std::make_shared<std::atomic<int>>(0);
    fk::script_place_orders(kotak_, [prefix, count](const json&) {
      return fk::place_accepted(prefix + std::to_string(++*count));
    });
    const auto before = placed().size();
    auto reply = run(body_of({leg(1, kBuy, 300)}));
    ASSERT_TRUE(reply);
    ASSERT_EQ(entry_of(*reply, 0)["order_id"], prefix + "1");
    for (const auto& r : c.reports) {
      json data = r;
      data["nOrdNo"] = prefix + "1";
      publish_order_event(std::move(data));
    }
    const auto quantities = [&] {
      const auto all = placed_quantities();
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    ASSERT_TRUE(eventually([&] { return quantities().size() >= c.placed.size(); }));
    // Long enough for a retry to have been sent (its first attempt has no pause).
    rt_.block_on(rt::sleep(300ms));
    EXPECT_EQ(quantities(), c.placed);
  }
}

TEST_F(OrderBatchTest, TheWatcherStopsReadingAtTheEndOfItsWindow) {
  install_instruments();
  fk::script_place_orders(kotak_, [](const json&) { return fk::place_accepted("N-R"); });
  auto state = backend().state;
  auto watch = std::make_shared<batch::MarginWatchMap>();
  watch->entries["N-1"] = batch::MarginWatchEntry{{"1", {}, 0, kBuy, false}, 0};
  watch->entries["N-1"].leg.order.qt = "300";
  watch->entries["N-1"].leg.order.es = "nse_fo";
  watch->entries["N-2"] = watch->entries["N-1"];
  auto registry = state->market->kotak_registry_snapshot();
  auto watcher = rt::spawn(rt_.executor(), batch::watch_order_feed_for_margin_rejection(
                                               state->trading_events.subscribe(), watch, registry,
                                               state->order_submitter, 300ms));
  publish_order_event(
      {{"nOrdNo", "N-1"}, {"ordSt", "rejected"}, {"fldQty", 0}, {"rejRsn", "RMS:Blocked"}});
  ASSERT_TRUE(eventually([&] { return placed().size() == 1; }));
  rt_.block_on(rt::sleep(400ms));
  EXPECT_TRUE(watcher.is_finished());
  publish_order_event(
      {{"nOrdNo", "N-2"}, {"ordSt", "rejected"}, {"fldQty", 0}, {"rejRsn", "RMS:Blocked"}});
  rt_.block_on(rt::sleep(200ms));
  EXPECT_EQ(placed_quantities(), std::vector<std::string>{"225"});
  // The retried order is watched again, at the round that placed it.
  auto guard = rt_.block_on(watch->mutex.lock());
  ASSERT_EQ(watch->entries.count("N-R"), 1u);
  EXPECT_EQ(watch->entries["N-R"].attempt, 1u);
  EXPECT_EQ(watch->entries["N-R"].leg.order.qt, "300");
}

// --- the batch outlives its caller

TEST_F(OrderBatchTest, ACallerThatGoesAwayDropsItsAwaitNotTheBatch) {
  install_instruments();
  std::map<std::string, FakeReply> replies;
  for (int n = 1; n <= 4; ++n) {
    replies["S" + std::to_string(n)] = fk::late(fk::place_accepted("N" + std::to_string(n)), 300ms);
  }
  answer(std::move(replies));
  auto batch_task = rt::spawn(
      rt_.executor(),
      batch::kotak_execute_order_batch(
          backend().state, body_of({leg(1, kBuy), leg(2, kBuy), leg(3, kSell), leg(4, kSell)})));
  auto caller = rt::spawn(rt_.executor(), [batch_task]() -> rt::Task<void> {
    auto joined = co_await batch_task.join();
    (void)joined;
  });
  ASSERT_TRUE(eventually([&] { return placed().size() == 2; }));
  caller.abort();
  auto done = rt_.block_on(batch_task.join());
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done);
  EXPECT_EQ((**done)["data"]["succeeded"], 4);
  EXPECT_EQ(placed().size(), 4u);
  ASSERT_EQ(summaries().size(), 1u);
  EXPECT_EQ(summaries()[0].level, flog::Level::Info);
}

TEST_F(OrderBatchTest, AStoppingBackEndRefusesTheUnsentSlicesAndTheBatchStillAnswers) {
  install_instruments();
  answer({});
  std::vector<PlaceOrderRouteRequest> legs;
  for (int n = 1; n <= 12; ++n) legs.push_back(leg(n, kBuy));
  auto batch_task = rt::spawn(
      rt_.executor(), batch::kotak_execute_order_batch(backend().state, body_of(std::move(legs))));
  // Ten slots in the first second; the other two wait for the limiter when the stop comes.
  ASSERT_TRUE(eventually([&] { return placed().size() == 10; }));
  front_token_.cancel();
  auto done = rt_.block_on(batch_task.join());
  ASSERT_TRUE(done);
  ASSERT_TRUE(*done);
  EXPECT_EQ((**done)["data"]["succeeded"], 10);
  EXPECT_EQ((**done)["data"]["failed"], 2);
  EXPECT_EQ(placed().size(), 10u);
  int stopped = 0;
  for (const auto& e : (**done)["data"]["results"]) {
    if (e["success"] == false) {
      ++stopped;
      EXPECT_EQ(e["error"],
                "authentication error: The active broker is stopping. The queued order was not "
                "sent.");
      EXPECT_EQ(e["state"], "rejected");
    }
  }
  EXPECT_EQ(stopped, 2);
  ASSERT_EQ(summaries().size(), 1u);
  EXPECT_EQ(summaries()[0].level, flog::Level::Warn);
}

// --- the stop with an order on the wire

// A batch whose caller went away while its order was on the wire, then the back end stopped: the
// order runs on in the back end's group. An answer that comes during the stop is logged as
// answered; one that would come after the mutation's own stop grace (the stop deadline less
// half a second) is logged as failed with an unknown outcome. Either way the order ends before
// the stop deadline, so the stop aborts nothing.
TEST_F(OrderBatchTest, AnOrderOnTheWireAtTheStopHasItsOutcomeLogged) {
  struct Case {
    const char* name;
    rt::Duration stop_deadline;
    FakeReply reply;
    const char* logged_as;
  };
  FakeReply stalled = fk::place_accepted("N-2");
  stalled.stall = true;
  const Case cases[] = {
      {"answered during the stop", 5s, fk::late(fk::place_accepted("N-1"), 400ms),
       "Kotak order request answered"},
      {"no answer before the grace ran out", 1s, stalled, "Kotak order request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->clear();
    // A limiter of the case's own: a stop shuts its back end's limiter down.
    limiter_ = broker_core::limiter::RateLimiter(rt::CancellationToken());
    auto cfg = config();
    cfg.stop_deadline = c.stop_deadline;
    lib::KotakBrokerRuntime runtime = std::move(started(cfg));
    running_.pop_back();
    store_trade_session(runtime);
    std::vector<reg::KotakInstrument> rows{instrument(1)};
    runtime.state->market->kotak_install_registry(reg::kotak_build_registry(std::move(rows)));
    const std::size_t before = placed().size();
    fk::script_place_orders(kotak_, [reply = c.reply](const json&) { return reply; });

    auto batch = rt::spawn(
        rt_.executor(), batch::kotak_execute_order_batch(runtime.state, body_of({leg(1, kBuy)})));
    ASSERT_TRUE(kotak_test::eventually([&] { return placed().size() == before + 1; }));
    batch.abort();  // the caller goes away with its order on the wire
    (void)rt_.block_on(batch.join());

    const auto began = std::chrono::steady_clock::now();
    auto report = rt_.block_on(broker_core::runtime::stop_backend(std::move(runtime)));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(report.aborted.empty());
    EXPECT_LT(took, c.stop_deadline);
    EXPECT_EQ(logged(c.logged_as).size(), 1u);
    EXPECT_EQ(placed().size(), before + 1);  // sent once
  }
}

}  // namespace
