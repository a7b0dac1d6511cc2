// Order placement and the margin retry against the fake Kotak over loopback sockets.

#include "revud-iri-diradad/src/trading/batch/batch.h"
#include "revud-iri-diradad/src/trading/orders/orders.h"
#include "revud-iri-diradad/tests/backend_rig.h"

#include "broker-core/src/limiter/rate_limiter.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/url.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_kotak_trading.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace flog = foundation::log;
namespace fk = testing::fakes::kotak;
using namespace std::chrono_literals;
using namespace revud_iri_diradad;
using namespace revud_iri_diradad::trading;
using broker_core::limiter::RateLimiter;
using nlohmann::json;
using orders::KotakPlacePayload;
using testing::fakes::FakeReply;
using Kind = KotakError::Kind;

// Sends orders, order lists and margin retries to a scripted fake broker, then checks the requests
// that reached it, the results handed back and the log events captured. PlacementTest stores a
// session, builds the REST client over it and makes submitters that pair the client with a rate
// limiter; the margin tests build on it with a script that refuses and then accepts. Replies are
// scripted before a request starts. Where timing matters the limiter runs on a manual clock, and a
// test waits until an order sleeps in the limiter before it changes the session, cancels or moves
// the clock.
constexpr const char* kUnknown =
    ". Kotak order outcome unknown after a network or reply failure; reconcile before retrying.";

// The values are positional, in the key order am, dq, es, mp, pc, pf, pr, pt, qt, rt, tp, ts, tt.
// All are strings, so a field moved in the payload type would still compile and shift the values
// without a sign.
KotakPlacePayload order(std::string symbol, std::string qty = "75") {
  return {"NO",  "0", "nse_fo",          "0", "NRML", "N", "0", "MKT", std::move(qty),
          "DAY", "0", std::move(symbol), "B"};
}

// Gives the decoded text and not the parsed JSON, so that a test can compare the order of the
// keys. A body without jData gives an empty string.
std::string jdata_text(const fk::RestCall& call) {
  for (const auto& [k, v] : net::parse_query(call.body)) {
    if (k == "jData") return net::form_decode(v);
  }
  return {};
}

using kotak_test::eventually;

class PlacementTest : public ::testing::Test {
 protected:
  // The capture sink goes in first so that later steps are logged into it. The client is built
  // over the shared session cell, which is why a later store of another session reaches requests
  // made through the same client.
  void SetUp() override {
    logs = std::make_shared<flog::CaptureSink>();
    flog::logger().install(logs, flog::Filter(flog::Level::Debug));
    session = new_kotak_session_cell();
    runtime.block_on(session->store(filled("trade-sid-1")));
    auto c = kotak::kotak_build_rest_client(session, KotakTimeouts{5s, 5s, 5s});
    ASSERT_TRUE(c);
    rest = std::move(*c);
  }
  // The logger is reached through a global accessor and outlives the fixture, so the sink is taken
  // out again after each test.
  void TearDown() override { flog::logger().reset(); }

  // Two results with different sids differ in nothing else, so storing a second one stands for a
  // new login at the same server.
  KotakSession filled(std::string sid) const {
    KotakSession s;
    s.consumer_key = "ck-1";
    s.token = "trade-token-1";
    s.sid = std::move(sid);
    s.neo_fin_key = "neotradeapi";
    s.base_url = kotak.base_url();
    return s;
  }
  // A submitter whose limiter runs on `clock` (the steady clock when none).
  orders::KotakOrderSubmitter submitter(
      std::shared_ptr<const rt::MonotonicClock> clock = rt::steady_monotonic_clock()) {
    // Each call makes a new limiter with its own slots, while copies of one submitter share
    // theirs. A test that fills the limiter beforehand must therefore keep one submitter and pass
    // that on; a second call here would start with free slots. The stop token is common to them
    // all.
    return {rest, RateLimiter(stop, std::move(clock))};
  }
  std::vector<fk::RestCall> placed() const { return kotak.rest_calls(fk::kPlaceOrderPath); }
  std::vector<flog::CaptureSink::Event> logged(std::string_view message) const {
    std::vector<flog::CaptureSink::Event> out;
    for (auto& e : logs->events())
      if (e.message == message) out.push_back(e);
    return out;
  }

  // Declared first and so destroyed last: the fake, the session cell and the client are gone
  // before the runtime that ran their work.
  rt::Runtime runtime{3};
  fk::FakeKotak kotak;
  SharedKotakSession session;
  kotak::KotakRestClient rest;
  // Goes into each limiter made by submitter(); cancelling it ends the wait of orders queued
  // there.
  rt::CancellationToken stop;
  std::shared_ptr<flog::CaptureSink> logs;
};

// --- the place request

TEST_F(PlacementTest, TheRequestCarriesTheTradingHeadersAndThirteenKeysInOrder) {
  fk::script_place_orders(kotak, [](const json&) { return fk::place_accepted("N1"); });
  // A limit sell with a trigger-free price, so that mp, pr, pt and tt carry values that order()
  // never gives them and a swap of two fields shows.
  KotakPlacePayload p{"NO",    "0", "nse_fo", "5",   "NRML", "N",
                      "101.5", "L", "75",     "DAY", "0",    "NIFTY26MAR22000CE",
                      "S"};
  auto reply = runtime.block_on(orders::kotak_place_order(submitter(), p));
  ASSERT_TRUE(reply) << kotak_error_debug(reply.error());
  EXPECT_EQ((*reply)["nOrdNo"], "N1");
  const auto calls = placed();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].headers.get("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(calls[0].headers.get("accept"), "application/json");
  EXPECT_EQ(calls[0].headers.get("sid"), "trade-sid-1");
  EXPECT_EQ(calls[0].headers.get("auth"), "trade-token-1");
  EXPECT_EQ(calls[0].headers.get("neo-fin-key"), "neotradeapi");
  // Compared as text because a parsed nlohmann object sorts its keys and would hide a wrong order.
  const std::string expected =
      R"({"am":"NO","dq":"0","es":"nse_fo","mp":"5","pc":"NRML","pf":"N","pr":"101.5",)"
      R"("pt":"L","qt":"75","rt":"DAY","tp":"0","ts":"NIFTY26MAR22000CE","tt":"S"})";
  EXPECT_EQ(jdata_text(calls[0]), expected);
  ASSERT_TRUE(calls[0].jdata && calls[0].jdata->is_object());
  EXPECT_EQ(calls[0].jdata->size(), 13u);
  // Prices and quantities travel as JSON strings too, so a number anywhere in the object fails
  // here.
  for (const auto& [key, value] : calls[0].jdata->items()) EXPECT_TRUE(value.is_string()) << key;
  // The buffer starts with a character of its own to show that the writer appends and leaves what
  // was there before.
  std::string text = "x";
  ASSERT_TRUE(orders::kotak_place_payload_json(p, text));
  EXPECT_EQ(text, "x" + expected);
}

// The batch writes the place request's text straight from the fields: the same text as the
// record through the JSON writer, whatever the values hold.
TEST(KotakPlacePayloadText, TheSameTextAsTheRecord) {
  // Covers an empty value, the characters that JSON must escape, control characters, a multi-byte
  // UTF-8 sign, a byte that is never valid in UTF-8, and a slash, which needs no escape. Two
  // separate writers must agree on each.
  const std::vector<std::string> values = {
      "",
      "NIFTY26MAR22000CE",
      "say \"hi\"",
      "back\\slash",
      "line\nfeed\ttab\x01",
      "\xe2\x82\xb9 100",
      "bad \xff byte",
      "/slash",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    KotakPlacePayload p{"NO", "0", "nse_fo", "0", "NRML", "N", "1", "L", "75", "DAY", "0", v, "B"};
    // The value already sits in ts, near the end; putting it in pr as well tests a field in the
    // middle, followed by others.
    p.pr = v;
    std::string text = "x";
    ASSERT_TRUE(orders::kotak_place_payload_json(p, text));
    EXPECT_EQ(text, "x" + foundation::json::write(orders::kotak_place_payload_record(p)));
  }
}

// Sorts failures by whether an order may exist at the broker. A 401, a 429 and a refusal are
// definite answers. After a 500 or a connection dropped once the request was read, the order may
// stand, so the kind is UnknownOutcome and the message tells the user to reconcile first.
TEST_F(PlacementTest, RepliesAndFailures) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<Kind> kind;  // none: success
    std::string display;
  };
  const Case cases[] = {
      {"accepted without an order number", fk::place_accepted_without_number(), {}, ""},
      {"the published sample", fk::place_accepted_published(), {}, ""},
      {"401", fk::http_status(401), Kind::Auth,
       "authentication error: Kotak rejected the current credentials or session"},
      {"500", fk::http_status(500), Kind::UnknownOutcome,
       std::string("kotak api error: Kotak API returned HTTP 500 Internal Server Error") +
           kUnknown},
      {"429", fk::http_status(429), Kind::RateLimited,
       "Kotak API rate limit reached. Wait before retrying."},
      {"refused for margin", fk::place_refused("RMS:Margin Exceeds"), Kind::Rejected,
       "RMS:Margin Exceeds"},
      {"dropped after the request", fk::dropped_after_request(), Kind::UnknownOutcome, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted anew in each round, so the request that follows gets the reply of this case.
    kotak.on_rest("POST", fk::kPlaceOrderPath, c.reply);
    auto reply = runtime.block_on(orders::kotak_place_order(submitter(), order("A")));
    if (!c.kind) {
      EXPECT_TRUE(reply) << kotak_error_debug(reply.error());
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), *c.kind) << kotak_error_debug(reply.error());
    const auto shown = error::kotak_error_display(reply.error());
    // An empty display marks a network failure, whose first part is not fixed here; just the
    // ending that asks for reconciling is compared.
    if (c.display.empty()) {
      EXPECT_TRUE(shown.ends_with(kUnknown)) << shown;
    } else {
      EXPECT_EQ(shown, c.display);
    }
  }
}

// --- lists

TEST_F(PlacementTest, AnEmptyListSendsNothing) {
  // An accepting script is in place, so an order sent by mistake would be answered and counted and
  // not lost in an error.
  fk::script_place_orders(kotak, [](const json&) { return fk::place_accepted("N"); });
  auto results = runtime.block_on(orders::kotak_place_orders_concurrently(submitter(), {}));
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(placed().empty());
}

// Two limits hold the list back: ten orders unfinished at once, and ten limiter slots a second.
// The test lets the second one pass so that the first can be seen alone.
TEST_F(PlacementTest, TwentyFiveOrdersKeepTenUnfinishedAndReportEachOnce) {
  // Each answer is held until the test lets it go, and the limiter runs on the test's clock: the
  // test decides when each order finishes and when a second has passed, so what it sees does
  // not depend on how fast the requests travel.
  std::map<std::string, std::shared_ptr<testing::fakes::FakeGate>> gates;
  for (int i = 0; i < 25; ++i) {
    gates["S" + std::to_string(i)] = std::make_shared<testing::fakes::FakeGate>();
  }
  // The script keeps a copy of the map, made now, so the gates must exist before this line. The
  // copy points at the same gates, and opening one later releases the answer held in the script.
  fk::script_place_orders(kotak, [gates](const json& jdata) {
    const std::string symbol = jdata.value("ts", "");
    auto reply = fk::place_accepted("N-" + symbol);
    reply.gate = gates.at(symbol);
    return reply;
  });
  auto clock = std::make_shared<rt::ManualMonotonicClock>();
  std::vector<KotakPlacePayload> list;
  for (int i = 0; i < 25; ++i) list.push_back(order("S" + std::to_string(i)));
  auto running = rt::spawn(runtime.executor(),
                           orders::kotak_place_orders_concurrently(submitter(clock), std::move(list)));
  const auto sent = [&]() -> std::size_t { return placed().size(); };
  const auto arrived = [&](std::size_t n) { return kotak_test::reached_on_clock(*clock, n, sent); };
  ASSERT_TRUE(arrived(10));
  // With the limiter's second over, the eleventh still waits for one of the ten to finish.
  EXPECT_EQ(kotak_test::count_after_the_window(*clock, sent), 10u);
  // The orders finish in this order: 12 as the fourth, 3 as the last.
  std::vector<std::size_t> finish = {0, 1, 2, 12};
  for (std::size_t p = 4; p < 25; ++p) {
    if (p != 12) finish.push_back(p);
  }
  // Order 3 stays unfinished through the whole run and keeps one of the ten places, so the list
  // has to move on through the other nine.
  finish.push_back(3);
  for (std::size_t i = 0; i < finish.size(); ++i) {
    gates.at("S" + std::to_string(finish[i]))->open();
    // Each answer lets the next order go, until every order is sent: ten unfinished again.
    if (10 + i + 1 <= 25) {
      ASSERT_TRUE(arrived(10 + i + 1)) << i;
      EXPECT_EQ(placed().size(), 10 + i + 1) << i;
    }
  }
  auto results = runtime.block_on(running.join());
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 25u);
  // A multiset, because a plain set would hide an order that was reported twice.
  std::multiset<std::size_t> positions;
  for (std::size_t i = 0; i < results->size(); ++i) {
    const auto& r = (*results)[i];
    positions.insert(r.position);
    ASSERT_TRUE(r.outcome);
    // The position is the index in the list given, not in the results: the symbol made from that
    // index comes back in the order number.
    EXPECT_EQ((*r.outcome)["nOrdNo"], "N-S" + std::to_string(r.position));
    // Up to the last order sent, each finished before the next was let go: in that order.
    if (i < 15) EXPECT_EQ(r.position, finish[i]) << i;
  }
  for (std::size_t p = 0; p < 25; ++p) EXPECT_EQ(positions.count(p), 1u) << p;
  EXPECT_EQ(placed().size(), 25u);
}

// An order belongs to the session it was queued under. If the login changes while it waits for a
// slot, it is refused and not sent under the new session, yet the submitter itself stays usable.
TEST_F(PlacementTest, ARelogInDuringTheSlotWaitRefusesThatOrderAndNotTheNextOne) {
  auto clock = std::make_shared<rt::ManualMonotonicClock>();
  auto s = submitter(clock);
  fk::script_place_orders(kotak, [](const json&) { return fk::place_accepted("N"); });
  std::vector<KotakPlacePayload> list;
  for (int i = 0; i < 11; ++i) list.push_back(order("S" + std::to_string(i)));
  auto running = rt::spawn(runtime.executor(), orders::kotak_place_orders_concurrently(s, list));
  // Ten went out; the eleventh sleeps in the limiter's window.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5000ms));
  // A sleeper alone is not enough: the eleventh gets to the limiter as soon as one of the ten has
  // finished, while others may still be on their way.
  ASSERT_TRUE(eventually([&] { return placed().size() == 10; }, 5000ms));
  runtime.block_on(session->store(filled("trade-sid-2")));
  // Frees the slot the eleventh waits for, so that it wakes and meets the changed session.
  clock->advance(1s);
  auto results = runtime.block_on(running.join());
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 11u);
  // Results come in the order of finishing, so the refused order is looked up by its position.
  auto refused = std::find_if(results->begin(), results->end(),
                              [](const auto& r) { return r.position == 10; });
  ASSERT_FALSE(refused->outcome);
  EXPECT_EQ(refused->outcome.error(),
            KotakError::auth("The broker session changed while the order was queued"));
  EXPECT_EQ(placed().size(), 10u);
  // Opens another window, so the next order finds a slot whatever the refused one used up.
  clock->advance(1s);
  // Uses the same submitter, and with it the same limiter and client; the sid seen below shows
  // that the client reads the session afresh.
  auto after = runtime.block_on(orders::kotak_place_order(s, order("S11")));
  ASSERT_TRUE(after) << kotak_error_debug(after.error());
  ASSERT_EQ(placed().size(), 11u);
  EXPECT_EQ(placed().back().headers.get("sid"), "trade-sid-2");
}

// With 16 orders and ten sent, positions 10 to 15 are left, which makes six refusals. They are
// reported as results, so the caller still gets one entry for each order in the list.
TEST_F(PlacementTest, StoppingTheBackEndRefusesEveryUnsentOrderOfAList) {
  auto clock = std::make_shared<rt::ManualMonotonicClock>();
  fk::script_place_orders(kotak, [](const json&) { return fk::place_accepted("N"); });
  std::vector<KotakPlacePayload> list;
  for (int i = 0; i < 16; ++i) list.push_back(order("S" + std::to_string(i)));
  auto running = rt::spawn(runtime.executor(),
                           orders::kotak_place_orders_concurrently(submitter(clock), list));
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5000ms));
  ASSERT_TRUE(eventually([&] { return placed().size() == 10; }, 5000ms));
  // The clock is not moved, so it is the cancellation that ends the wait in the limiter; an order
  // that waited for time alone would hang the join below.
  stop.cancel();
  auto results = runtime.block_on(running.join());
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 16u);
  std::size_t refused = 0;
  for (const auto& r : *results) {
    if (r.outcome) continue;
    ++refused;
    EXPECT_GE(r.position, 10u);
    EXPECT_EQ(r.outcome.error(),
              KotakError::auth("The active broker is stopping. The queued order was not sent."));
  }
  EXPECT_EQ(refused, 6u);
  EXPECT_EQ(placed().size(), 10u);
}

// Aborting the task that runs a list cannot take back what has been sent. The answers still arrive
// after the caller has gone, and the log is the place where their order numbers survive.
TEST_F(PlacementTest, ACancelledListSendsNoFurtherOrderAndLogsTheOutcomesOfThoseSent) {
  fk::script_place_orders(kotak, [](const json& jdata) {
    // The delay keeps ten orders unfinished, so the other four are not started when the abort
    // comes.
    return fk::late(fk::place_accepted("N-" + jdata.value("ts", "")), 600ms);
  });
  std::vector<KotakPlacePayload> list;
  for (int i = 0; i < 14; ++i) list.push_back(order("S" + std::to_string(i)));
  auto running =
      rt::spawn(runtime.executor(), orders::kotak_place_orders_concurrently(submitter(), list));
  ASSERT_TRUE(eventually([&] { return placed().size() == 10; }, 5000ms));
  running.abort();
  auto joined = runtime.block_on(running.join());
  EXPECT_FALSE(joined);
  // The ten sent are answered and their outcomes kept in the log; nothing else goes out.
  ASSERT_TRUE(eventually(
      [&] { return logged("order answered after its list was stopped").size() == 10; }, 5000ms));
  // That nothing more is sent cannot be waited for, so real time has to pass. With the 600 ms of
  // the answers this makes more than a second since the sends, so the limiter no longer holds
  // anything back either.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(placed().size(), 10u);
  const auto stopped = logged("order list stopped before its end");
  ASSERT_EQ(stopped.size(), 1u);
  // Started and not started add up to the 14 orders of the list.
  EXPECT_EQ(stopped[0].field("started"), "10");
  EXPECT_EQ(stopped[0].field("not_started"), "4");
  // Ten events could name one order twice; ten distinct positions show that each sent order was
  // logged.
  std::set<std::string> positions;
  for (const auto& e : logged("order answered after its list was stopped")) {
    positions.insert(*e.field("position"));
    // Ties the logged reply to the logged position: the order number holds the symbol, which was
    // made from the position.
    EXPECT_NE(e.field("reply")->find("\"nOrdNo\":\"N-S" + *e.field("position") + "\""),
              std::string::npos);
  }
  EXPECT_EQ(positions.size(), 10u);
}

TEST_F(PlacementTest, AStoppedListRefusesItsOrdersBeforeTheSend) {
  fk::script_place_orders(kotak, [](const json&) { return fk::place_accepted("N"); });
  const KotakError halted =
      KotakError::auth("The order list was stopped. The queued order was not sent.");
  rt::CancellationToken before;
  // The limiter is empty here, so the refusal comes from the token and not from a lack of slots.
  before.cancel();
  auto at_once = runtime.block_on(orders::kotak_place_order(submitter(), order("A"), before));
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error(), halted);
  // Stopped while it waits for a slot of a full limiter.
  auto clock = std::make_shared<rt::ManualMonotonicClock>();
  auto s = submitter(clock);
  // Takes the ten slots straight from the limiter. It is then full without a single request, and
  // placed() can still be expected to be empty at the end.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(runtime.block_on(broker_core::limiter::acquire_rate_slot(s.limiter)));
  }
  rt::CancellationToken during;
  auto waiting = rt::spawn(runtime.executor(), orders::kotak_place_order(s, order("B"), during));
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5000ms));
  // Cancelled before the clock moves. The other way round, the order could take the freed slot and
  // be sent before the cancellation.
  during.cancel();
  clock->advance(1s);
  auto got = runtime.block_on(waiting.join());
  // Two layers: the outer result says that the task ran to its end, the inner one is the outcome
  // of the order.
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), halted);
  EXPECT_TRUE(placed().empty());
}

// --- the margin retry

namespace reg = revud_iri_diradad::market::registry;

// The token and symbol are those that leg() uses, so the retry can find the lot size. An empty lot
// gives an instrument that is registered without one.
std::shared_ptr<const reg::InstrumentRegistry> registry_with(std::optional<std::int64_t> lot) {
  reg::KotakInstrument i;
  i.instrument_token = "43210";
  i.exchange_segment = "nse_fo";
  i.trading_symbol = "NIFTY26MAR22000CE";
  i.lot_size = lot;
  return std::make_shared<const reg::InstrumentRegistry>(reg::kotak_build_registry({i}));
}

// The quantity is that of the whole leg; the retry works out its own smaller quantities from it.
batch::KotakBatchLeg leg(std::string qty) {
  return {"43210", order("NIFTY26MAR22000CE", std::move(qty))};
}

class MarginRetryTest : public PlacementTest {
 protected:
  // Refuses the first `refusals` requests with `text`, then accepts with "N-<count>".
  void refuse_then_accept(int refusals, std::string text = "RMS:Margin Exceeds") {
    // The count sits behind a shared pointer, so copies of the script go on with one numbering.
    // With refusals = 2 the third request is accepted as "N-3". Calling the function again starts
    // from 1.
    auto count = std::make_shared<std::atomic<int>>(0);
    fk::script_place_orders(kotak, [=](const json&) {
      const int n = ++*count;
      if (n <= refusals) return fk::place_refused(text);
      return fk::place_accepted("N-" + std::to_string(n));
    });
  }
  // Makes a new submitter, and so a fresh limiter, in each call: slots used by one retry never
  // delay the next one in the same test.
  std::expected<batch::KotakRetryPlacement, KotakError> retry(
      batch::KotakBatchLeg l, std::shared_ptr<const reg::InstrumentRegistry> r,
      std::uint32_t start = 1) {
    return runtime.block_on(
        batch::place_order_with_margin_retry(std::move(l), std::move(r), submitter(), start));
  }
  // Quantities in the order the requests arrived, over the whole test and not just the last retry.
  std::vector<std::string> quantities() const {
    std::vector<std::string> out;
    for (const auto& c : placed())
      out.push_back(c.jdata ? (*c.jdata)["qt"].get<std::string>() : "");
    return out;
  }
};

// The attempts ask for three quarters, a half and a quarter of the leg, in whole lots and at least
// one. With 300 and a lot of 75 that is 225, 150, 75. With 130 and a lot of 65, 97.5 is one and a
// half lots and becomes 130, and 32.5 becomes 65. A missing or zero lot, or no registry, counts as
// a lot of 1: 7.5 becomes 8.
TEST_F(MarginRetryTest, WorkedQuantitiesInWholeLots) {
  struct Case {
    const char* qty;
    std::optional<std::int64_t> lot;
    bool registered;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"300", 75, true, {"225", "150", "75"}}, {"75", 75, true, {"75", "75", "75"}},
      {"10", {}, false, {"8", "5", "3"}},      {"130", 65, true, {"130", "65", "65"}},
      {"10", 0, true, {"8", "5", "3"}},        {"10", 1, true, {"8", "5", "3"}},
      {"10", {}, true, {"8", "5", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.qty) + " lot " + (c.lot ? std::to_string(*c.lot) : "none"));
    // The fake keeps the requests of earlier cases, so this count marks where those of the present
    // case begin.
    const auto before = placed().size();
    refuse_then_accept(2);
    auto got = retry(leg(c.qty), c.registered ? registry_with(c.lot) : nullptr);
    ASSERT_TRUE(got) << kotak_error_debug(got.error());
    EXPECT_EQ(got->attempt, 3u);
    EXPECT_EQ(got->order_id, "N-3");
    auto sent = quantities();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(sent, c.sent);
    const auto calls = placed();
    // Starts at the second request of the case, so that a gap is measured between two attempts and
    // never across cases. The pause runs from the answer to one attempt to the arrival of the
    // next.
    for (std::size_t i = before + 1; i < calls.size(); ++i) {
      ASSERT_TRUE(calls[i - 1].answered);
      EXPECT_GE(calls[i].arrived - *calls[i - 1].answered, 100ms);
    }
  }
}

// A refused round and a successful one leave one event each, with the quantity sent in that round,
// 225 and then 150, and not the 300 of the leg.
TEST_F(MarginRetryTest, EventsCarryTheRoundQuantityAndToken) {
  refuse_then_accept(1, "Insufficient funds");
  auto got = retry(leg("300"), registry_with(75));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->attempt, 2u);
  struct Event {
    const char* message;
    flog::Level level;
    std::vector<std::pair<const char*, const char*>> fields;
  };
  const Event events[] = {
      {"margin retry failed",
       flog::Level::Warn,
       {{"round", "1"},
        {"qty", "225"},
        {"error", "Insufficient funds"},
        {"instrument_token", "43210"}}},
      {"margin retry succeeded",
       flog::Level::Info,
       {{"order_id", "N-2"}, {"round", "2"}, {"qty", "150"}, {"instrument_token", "43210"}}},
  };
  for (const auto& want : events) {
    SCOPED_TRACE(want.message);
    const auto seen = logged(want.message);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, want.level);
    EXPECT_EQ(seen[0].target, "revud_iri_diradad::trading::batch");
    for (const auto& [key, value] : want.fields) EXPECT_EQ(seen[0].field(key), value) << key;
  }
}

TEST_F(MarginRetryTest, QuantityTexts) {
  refuse_then_accept(0);
  // A leading plus sign is read as part of the number. Without a registry the lot is 1, so three
  // quarters of 150, 112.5, is sent as 113.
  auto plus = retry(leg("+150"), nullptr);
  ASSERT_TRUE(plus);
  EXPECT_EQ(quantities(), std::vector<std::string>{"113"});
  // The last text is one above the largest 64-bit signed integer, so it must fail as overflow and
  // not wrap round. A sign without digits and a leading space fail as well.
  for (const char* bad : {"", "+", "-", "1a", " 1", "9223372036854775808"}) {
    SCOPED_TRACE(bad);
    auto got = retry(leg(bad), registry_with(75));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), KotakError::kotak("invalid quantity in retry request"));
  }
  // The one request is that of "+150": a quantity that cannot be read is refused before anything
  // is sent or logged.
  EXPECT_EQ(placed().size(), 1u);
  EXPECT_EQ(logged("margin retry failed").size(), 0u);
}

TEST_F(MarginRetryTest, StartAttemptsBeyondTheFirst) {
  // Five refusals are more than the attempts made here, so no request in this test is accepted.
  refuse_then_accept(5);
  // There are three attempts, so a start at 4 has nothing left to try: the error comes without a
  // request or an event.
  auto late = retry(leg("300"), registry_with(75), 4);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), KotakError::kotak("margin retry exhausted"));
  EXPECT_TRUE(placed().empty());
  EXPECT_TRUE(logged("margin retry failed").empty());
  EXPECT_TRUE(logged("margin retry succeeded").empty());

  // Attempt 3 is still allowed and asks for a quarter, 75. Its refusal ends the retry with the
  // same error as a start that was too late.
  auto last = retry(leg("300"), registry_with(75), 3);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), KotakError::kotak("margin retry exhausted"));
  EXPECT_EQ(quantities(), std::vector<std::string>{"75"});
}

TEST_F(MarginRetryTest, AWatchedOrderGoesOnFromTheAttemptAfterTheOneThatPlacedIt) {
  // Accepted at attempt 1, then refused for margin on the feed: the next retry is at one half
  // of the original leg, not at three quarters again.
  refuse_then_accept(0);
  auto first = retry(leg("300"), registry_with(75), 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->attempt, 1u);
  const batch::MarginWatchEntry watched{leg("300"), first->attempt};
  // The start is one more than the attempt recorded, so 1 leads to 2. The leg passed on is still
  // the whole 300, hence 150; taking half of the 225 already placed would shrink the order twice.
  auto second =
      retry(watched.leg, registry_with(75), batch::kotak_margin_retry_start_attempt(watched));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->attempt, 2u);
  // A third attempt recorded gives a start of 4, which is beyond the last one, and so sends
  // nothing.
  const batch::MarginWatchEntry again{leg("300"), 3};
  auto none = retry(again.leg, registry_with(75), batch::kotak_margin_retry_start_attempt(again));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), KotakError::kotak("margin retry exhausted"));
  EXPECT_EQ(quantities(), (std::vector<std::string>{"225", "150"}));
  EXPECT_EQ(batch::kotak_margin_retry_start_attempt({leg("1"), 0}), 1u);
}

// Another attempt is right only if the broker surely did not take the order. After a 500 or a
// dropped connection it may have done so, and a retry could leave two orders standing; the error
// goes back to the caller at once.
TEST_F(MarginRetryTest, OnlyABrokerRefusalForMarginLeadsToAnotherAttempt) {
  struct Case {
    const char* name;
    FakeReply reply;
    Kind kind;
    bool outcome_unknown;
  };
  const Case cases[] = {
      {"500", fk::http_status(500), Kind::UnknownOutcome, true},
      {"dropped", fk::dropped_after_request(), Kind::UnknownOutcome, true},
      {"refused without a margin word", fk::place_refused("Price out of band"), Kind::Rejected,
       false},
      {"401", fk::http_status(401), Kind::Auth, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = placed().size();
    // The reply stays in place for further requests, so a wrong second attempt would be recorded
    // and break the count below.
    kotak.on_rest("POST", fk::kPlaceOrderPath, c.reply);
    auto got = retry(leg("300"), registry_with(75));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind) << kotak_error_debug(got.error());
    EXPECT_EQ(error::kotak_error_display(got.error()).ends_with(kUnknown), c.outcome_unknown);
    EXPECT_EQ(placed().size(), before + 1);
  }
}

TEST(KotakMarginRefusal, OnlyARejectionReadsAsOne) {
  // The kind has to be a rejection before the text matters: an input error saying "margin" is not
  // a refusal, though the same word in a rejection is.
  const std::pair<KotakError, bool> cases[] = {
      {KotakError::rejected("RMS:Margin Exceeds"), true},
      {KotakError::rejected("Insufficient funds"), true},
      {KotakError::rejected("Price out of band"), false},
      // A failure after the send: the first order may stand, whatever the text says.
      {KotakError::unknown_outcome("Insufficient funds"), false},
      {KotakError::auth("risk check unavailable"), false},
      {KotakError::input("margin"), false},
      {KotakError::rate_limited(), false},
  };
  for (const auto& [error, refusal] : cases) {
    EXPECT_EQ(batch::kotak_is_margin_refusal(error), refusal) << kotak_error_debug(error);
  }
}

// The session check in the queue also covers retries. Its auth error is handed back as it is, not
// turned into "margin retry exhausted", and no second attempt follows.
TEST_F(MarginRetryTest, ASessionChangeInTheFirstRetryEndsIt) {
  auto clock = std::make_shared<rt::ManualMonotonicClock>();
  auto s = submitter(clock);
  // A full limiter makes the first attempt wait, which gives the test a moment to change the
  // session.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(runtime.block_on(broker_core::limiter::acquire_rate_slot(s.limiter)));
  }
  refuse_then_accept(0);
  auto running = rt::spawn(runtime.executor(), batch::place_order_with_margin_retry(
                                                   leg("300"), registry_with(75), s, 1));
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5000ms));
  runtime.block_on(session->store(filled("trade-sid-2")));
  clock->advance(1s);
  auto got = runtime.block_on(running.join());
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(),
            KotakError::auth("The broker session changed while the order was queued"));
  EXPECT_TRUE(placed().empty());
}

// An accepted order without a number still counts as placed, since trying again could place it
// twice. The caller gets no order number, and the event says "none".
TEST_F(MarginRetryTest, AnAcceptedReplyWithAnEmptyOrderNumberHasNone) {
  kotak.on_rest("POST", fk::kPlaceOrderPath, fk::place_accepted_published());
  auto got = retry(leg("300"), registry_with(75));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->order_id, std::nullopt);
  EXPECT_EQ(got->attempt, 1u);
  EXPECT_EQ(logged("margin retry succeeded")[0].field("order_id"), "none");
}

// Keys inside a data object come before those at the top level. The first key found settles the
// matter even if its value is empty or not a string: 5 in nOrdNo gives no number although order_id
// holds "9". A data value that is an array is passed over.
TEST(KotakReplyOrderId, FirstKeyPresentDecides) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"stat":"Ok","nOrdNo":"","stCode":200})", std::nullopt},
      {R"({"nOrdNo":"N1"})", "N1"},
      {R"({"data":{"nOrdNo":"1"},"nOrdNo":"2"})", "1"},
      {R"({"data":{"order_id":"7"},"nOrdNo":"2"})", "7"},
      {R"({"data":[],"order_id":"8"})", "8"},
      {R"({"nOrdNo":5,"order_id":"9"})", std::nullopt},
      {R"({"nOrdNo":"","order_id":"9"})", std::nullopt},
      {R"(["N1"])", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [reply, want] : cases) {
    EXPECT_EQ(batch::kotak_reply_order_id(*foundation::json::parse(reply)), want) << reply;
  }
}

// Either the reason or the status is enough, and case does not matter. The letters rms count just
// as a word of their own: "RMS:Blocked" matches, while "terms", "norms" and "RMS2" do not.
TEST(KotakMarginRejection, MarkersAndTheWordRms) {
  struct Case {
    std::optional<std::string> reason;
    std::optional<std::string> status;
    bool margin;
  };
  const Case cases[] = {
      {"RMS:Blocked for the client", {}, true},
      {"RMS", {}, true},
      {"Order rejected by rms", {}, true},
      {"Insufficient", "rejected", true},
      {"INSUFFICIENT FUNDS", {}, true},
      {"", "Margin", true},
      {"risk limits", {}, true},
      {{}, "rms", true},
      {"Price is outside the price band", "rejected", false},
      {"terms", {}, false},
      {"as per exchange norms", "rejected", false},
      {"RMS2", {}, false},
      {{}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(batch::kotak_is_margin_rejection(c.reason, c.status), c.margin)
        << c.reason.value_or("<none>") << " / " << c.status.value_or("<none>");
  }
}

}  // namespace
