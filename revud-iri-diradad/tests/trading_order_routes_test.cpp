// The Kotak order routes (order book, one order, history, cancel, cancel-all, modify with the
// working-exit rule) and the trading router's table, sent into the router of a real start with
// the fake Kotak's order book behind it.
#include "revud-iri-diradad/src/app/router.h"
#include "revud-iri-diradad/src/trading/routes/orders.h"
#include "revud-iri-diradad/tests/backend_rig.h"

#include "foundation/src/json/json.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "testing/fakes/kotak/fake_kotak_portfolio.h"
#include "testing/fakes/kotak/fake_kotak_trading.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iterator>
#include <limits>

namespace {

using namespace kotak_test;
using nlohmann::json;
namespace fk = testing::fakes::kotak;
namespace routes = revud_iri_diradad::trading::routes;
using broker_core::limiter::RateLimiter;
using testing::fakes::FakeReply;

// An unparsable reply becomes a JSON string that starts with "unreadable: " and carries the raw
// body, so a comparison fails with the text on show instead of dereferencing an empty parse
// result.
json body_of(const net::Response& r) {
  auto v = foundation::json::parse(r.body);
  return v ? *v : json("unreadable: " + r.body);
}

// The route's error envelope. Tests compare the whole object, so an extra member beside `success`
// and `error` fails them just as a wrong text does.
json refusal(std::string text) {
  return {{"success", false}, {"error", std::move(text)}};
}

// `qty` is text by default, "75", but is taken as json so that the exit quantity cases can book a
// number, a null or a malformed text. Callers that book through add_fresh pass an empty number,
// because it is dropped there.
json open_order(std::string number, json qty = "75") {
  return {{"nOrdNo", std::move(number)},   {"ordSt", "open"},
          {"trdSym", "NIFTY26MAR22000CE"}, {"ordGenTp", "NA"},
          {"qty", std::move(qty)},         {"exSeg", "nse_fo"}};
}

// Kotak's acceptance of a modify or cancel of order `n`.
json accepted(const std::string& n) {
  return {{"success", true}, {"data", {{"nOrdNo", n}, {"stCode", 200}, {"stat", "Ok"}}}};
}

// `jdata` with the order number in place of its "%".
std::string numbered(std::string jdata, const std::string& n) {
  // Replaces the first "%" and no other. A template without one makes `find` return npos, and
  // `replace` then throws std::out_of_range, so every expected text has to contain the mark.
  return jdata.replace(jdata.find('%'), 1, n);
}

// Differs from a regular order in `ordGenTp` and the symbol. Both matter to the cancel route: with
// an empty body it reads this order and sends "am":"YES" with "ts":"IDEA-EQ", where a regular
// order gives "am":"NO" and no `ts`.
json after_market_order(std::string number) {
  json o = open_order(std::move(number));
  o["ordGenTp"] = "AMO";
  o["trdSym"] = "IDEA-EQ";
  return o;
}

// Requests go through the started back end's router and end at `book_`, which holds the orders and
// plays Kotak's part. Tests then look at three places: the reply to the caller, the calls recorded
// by `kotak_`, and the order's state in the book. A refusal is proved by the second of these, not
// by the reply alone.
class KotakOrderRoutesTest : public KotakBackendTest {
 protected:
  KotakOrderRoutesTest() {
    book_.accept_session("trade-token-1", "trade-sid-1");
    fk::serve_portfolio_samples(kotak_);
  }

  // Started on first use with a signed-in session; `manual_slots_` set before that times the
  // order limiter by slot_clock_ instead of the steady clock.
  KotakBrokerRuntime& backend() {
    // Later calls return the same back end, so options such as `manual_slots_` have no effect once
    // anything has called backend(), including send(), cancel() and mark_working_exit().
    if (backend_) return *backend_;
    KotakStartOptions options;
    options.clock = clock_;
    options.sockets.ping_period = 200ms;
    // Both limiters are built on `front_token_`, so cancelling that token turns away orders
    // whichever clock times the slots.
    RateLimiter limiter =
        manual_slots_ ? RateLimiter(front_token_, slot_clock_) : RateLimiter(front_token_);
    auto r = rt_.block_on(kotak_start_backend(config(), limiter, nullptr, options));
    if (!r) ADD_FAILURE() << r.error().message;
    running_.push_back(std::move(*r));
    // `backend_` only points at the element that `running_` owns, so that element must stay where
    // it is for the rest of the test.
    backend_ = &running_.back();
    store_trade_session(*backend_);
    return *backend_;
  }

  // The content type goes with the body: a request built without `json_body` has neither, which is
  // how the cancel helper gets its bare request.
  static net::Request request(std::string method, std::string target,
                              std::optional<std::string> json_body = std::nullopt) {
    net::Request r(std::move(method), std::move(target));
    if (json_body) {
      r.headers.set("Content-Type", "application/json");
      r.body = std::move(*json_body);
    }
    return r;
  }
  net::Response send(std::string method, std::string target,
                     std::optional<std::string> json_body = std::nullopt) {
    return call(backend(), request(std::move(method), std::move(target), std::move(json_body)));
  }
  // A cancel with a raw body and no content type, as the route reads it.
  net::Response cancel(const std::string& number, std::string raw) {
    // The raw text is set after the request is built, so no Content-Type header is added.
    // Malformed bodies such as "{} x" therefore reach the route's own reading of the fields.
    auto r = request("POST", "/api/trading/orders/" + number + "/cancel");
    r.body = std::move(raw);
    return call(backend(), std::move(r));
  }
  net::Response modify(const std::string& number, std::string body) {
    return send("POST", "/api/trading/orders/" + number + "/modify", std::move(body));
  }
  // The request as a task of its own, for the tests that hold or abandon it.
  rt::JoinHandle<net::Response> spawn_call(net::Request r) {
    // backend() runs on the calling thread, so a first start happens before the task is spawned.
    // The returned handle lets a test check that the request is still pending, abort it as a
    // vanished caller would, or join it for the reply.
    return rt::spawn(rt_.executor(), backend().router(std::move(r)));
  }

  // Books `order` under a fresh number.
  std::string add_fresh(json order) {
    // The number is erased so that the book assigns one. A table can then reuse the same order for
    // many cases, and per-number counts such as one_order_reads start from zero for each.
    order.erase("nOrdNo");
    return book_.add(std::move(order));
  }

  // Enters the number in the registry the modify route consults, under the registry's own mutex.
  // The lock ends with this function; were it kept, the modify that follows would wait for it
  // forever.
  void mark_working_exit(const std::string& number) {
    auto& registry = backend().state->trading->exit_registry;
    auto held = rt_.block_on(registry.mutex.lock());
    registry.value.order_ids.insert(number);
  }
  // Probes without waiting. A lock gained here is released on return, so the probe leaves the
  // registry as it found it and can be polled.
  bool exit_registry_free() {
    auto held = backend().state->trading->exit_registry.mutex.try_lock();
    return static_cast<bool>(held);
  }

  // The `jdata` texts in the order the calls were recorded, so `back()` is the latest. They are
  // compared as text, which makes the order of the keys part of the expectation.
  std::vector<std::string> sent(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& c : kotak_.rest_calls(path)) out.push_back(fk::sent_jdata_text(c));
    return out;
  }
  // Counts reads of a single order by its own path. Reads of the whole book use the path without a
  // number and are a separate matter.
  std::size_t one_order_reads(const std::string& number) const {
    return kotak_.rest_calls(std::string(fk::kOrderBookPath) + "/" + number).size();
  }
  // Counts the calls under "/quick/" whatever their kind, so a refusal test can show that nothing
  // but the expected read went out.
  std::size_t order_requests() const {
    std::size_t n = 0;
    for (const auto& c : kotak_.rest_calls()) n += c.path.starts_with("/quick/") ? 1 : 0;
    return n;
  }

  fk::FakeOrderBook book_{kotak_};
  bool manual_slots_ = false;
  // Moves only when a test advances it, so a request waiting for a slot stays queued until the
  // test lets it go.
  std::shared_ptr<rt::ManualMonotonicClock> slot_clock_ =
      std::make_shared<rt::ManualMonotonicClock>();
  KotakBrokerRuntime* backend_ = nullptr;
};

// --- reads

TEST_F(KotakOrderRoutesTest, TheOrderBookIsKotaksListInItsOrder) {
  backend();
  EXPECT_EQ(body_of(send("GET", "/api/trading/orders")),
            (json{{"success", true}, {"data", json::array()}}));

  book_.add(open_order("2603"));
  book_.add(open_order("2601"));
  // Booked last, with a numeric `nOrdNo` and a finished status. The expected list is 2603, 2601,
  // 2602 as booked, so sorting, dropping finished orders or turning the number into text would
  // each show up.
  book_.add({{"nOrdNo", 2602}, {"ordSt", "complete"}});
  auto listed = send("GET", "/api/trading/orders");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(body_of(listed), (json{{"success", true}, {"data", book_.orders()}}));

  // Two failures that must stay apart: an "Ok" reply whose `data` is an object instead of a list
  // is a 500, while Kotak's own 401 is passed on as a 401 with an authentication text.
  const std::pair<FakeReply, std::pair<int, std::string>> failures[] = {
      {FakeReply::json(R"({"data":{"x":1},"stat":"Ok"})"),
       {500, "kotak api error: Unexpected Kotak order book response"}},
      {fk::http_status(401),
       {401, "authentication error: Kotak rejected the current credentials or session"}},
  };
  for (const auto& [reply, expected] : failures) {
    book_.fault_next("GET", fk::kOrderBookPath, reply);
    auto failed = send("GET", "/api/trading/orders");
    EXPECT_EQ(failed.status, expected.first);
    EXPECT_EQ(body_of(failed), refusal(expected.second));
  }
}

TEST_F(KotakOrderRoutesTest, OneOrderIsReadByANumberOfLettersAndDigits) {
  backend();
  const auto n = book_.add(open_order("12A9"));
  auto one = send("GET", "/api/trading/orders/12A9");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(body_of(one), (json{{"success", true}, {"data", *book_.order(n)}}));

  // Refused before any request; the path parameter is checked once URL-decoded.
  for (const char* bad : {"12-9", "12%209", "12%2F9", "%E0%A4%85", "12."}) {
    // The escapes decode to a space, a slash and a Devanagari letter. The last shows that only
    // ASCII letters count, and "12%2F9" shows that the decoded slash stays inside the parameter
    // rather than starting another path segment.
    SCOPED_TRACE(bad);
    const auto before = kotak_.rest_calls().size();
    auto r = send("GET", std::string("/api/trading/orders/") + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r), refusal("Invalid Kotak order ID"));
    EXPECT_EQ(kotak_.rest_calls().size(), before);
  }

  // From here the fake answers a one-order read with the book. The book has no 2699, so the route
  // has to notice the absence itself and answer 404 instead of handing over some other order.
  book_.answer_one_order_with_book(true);
  auto missing = send("GET", "/api/trading/orders/2699");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing), refusal("not found"));
}

TEST_F(KotakOrderRoutesTest, HistoryPassesKotaksReplyAndSendsTheNumberUnchecked) {
  backend();
  const auto n = book_.add(open_order("2601"));
  auto history = send("GET", "/api/trading/orders/2601/history");
  ASSERT_EQ(history.status, 200) << history.body;
  // The fake answers like the published sample: the records under data.data.
  const json kotak_reply = {
      {"data", {{"data", json::array({*book_.order(n)})}, {"stCode", 200}, {"stat", "Ok"}}}};
  // Kotak's reply is wrapped whole, not unpacked: the route's `data` holds Kotak's `data`, which
  // holds the records in a further `data`. A client finds the first record at /data/data/data/0.
  EXPECT_EQ(body_of(history), (json{{"success", true}, {"data", kotak_reply}}));

  // The same number gets a 400 from the one-order, cancel and modify routes. Here it is sent to
  // Kotak as it stands, and the 404 reports that Kotak had no records for it.
  auto odd = send("GET", "/api/trading/orders/12-9/history");
  EXPECT_EQ(odd.status, 404);
  EXPECT_EQ(body_of(odd), refusal("No Kotak records found"));
  EXPECT_EQ(sent(fk::kOrderHistoryPath),
            (std::vector<std::string>{R"({"nOrdNo":"2601"})", R"({"nOrdNo":"12-9"})"}));
}

// --- cancel

TEST_F(KotakOrderRoutesTest, CancelReadsTheOrderOnlyWhenTheBodyNamesNoField) {
  backend();
  struct Case {
    const char* name;
    json order;
    std::string body;
    std::size_t reads;
    std::string jdata;  // "%" stands for the order number
  };
  // The after-market flag and symbol come from the body if it names either, otherwise from a read
  // of the order. Empty strings count as not named, so "both empty" costs one read like the empty
  // body, while "NO" alone costs none. Whitespace around the JSON object is allowed.
  const Case cases[] = {
      {"empty body, regular order", open_order(""), "", 1, R"({"am":"NO","on":"%"})"},
      {"empty body, after-market order", after_market_order(""), "", 1,
       R"({"am":"YES","on":"%","ts":"IDEA-EQ"})"},
      {"flag NO", open_order(""), R"({"after_market": "NO"})", 0, R"({"am":"NO","on":"%"})"},
      {"flag YES with symbol", after_market_order(""),
       " \t{\"after_market\": \"YES\", \"trading_symbol\": \"IDEA-EQ\"}\r\n", 0,
       R"({"am":"YES","on":"%","ts":"IDEA-EQ"})"},
      {"both empty", open_order(""), R"({"after_market": "", "trading_symbol": ""})", 1,
       R"({"am":"NO","on":"%"})"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto n = add_fresh(c.order);
    auto r = cancel(n, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r), accepted(n));
    EXPECT_EQ(one_order_reads(n), c.reads);
    const auto texts = sent(fk::kCancelOrderPath);
    // Each case sends exactly one cancel and the fake's record is never reset, so case `i` leaves
    // `i + 1` texts, and the last one belongs to it.
    ASSERT_EQ(texts.size(), i + 1);
    EXPECT_EQ(texts.back(), numbered(c.jdata, n));
    EXPECT_EQ(book_.order(n)->at("ordSt"), "cancelled");
  }
}

TEST_F(KotakOrderRoutesTest, CancelRefusalsSendNothing) {
  backend();
  const auto regular = book_.add(open_order("2601"));
  json bare = after_market_order("2602");
  // With an empty body the route reads this order, finds it after-market and has no symbol to
  // send, so it must refuse after the read but before the cancel.
  bare.erase("trdSym");
  const auto no_symbol = book_.add(bare);
  const std::string amo_text = "A Kotak AMO cancellation requires the order's trading symbol";
  struct Case {
    std::string number;
    std::string body;
    int status;
    std::string error;
  };
  // Naming one field rules out the read, so a symbol without a flag is refused rather than
  // completed from the order. The flag is matched exactly: "yes" is not "YES", even with a symbol
  // beside it. A null, a number, a repeated key, trailing text or an array is a malformed body,
  // not a missing field.
  const Case cases[] = {
      {regular, R"({"trading_symbol": "X"})", 400, amo_text},
      {regular, R"({"after_market": "YES"})", 400, amo_text},
      {regular, R"({"after_market": "yes", "trading_symbol": "X"})", 400, amo_text},
      {regular, R"({"after_market": "NOPE"})", 400, amo_text},
      {no_symbol, "", 400, amo_text},
      {regular, "{", 400, "Invalid cancellation fields"},
      {regular, "{} x", 400, "Invalid cancellation fields"},
      {regular, R"({"after_market": null})", 400, "Invalid cancellation fields"},
      {regular, R"({"trading_symbol": 5})", 400, "Invalid cancellation fields"},
      {regular, R"({"after_market": "NO", "after_market": "NO"})", 400,
       "Invalid cancellation fields"},
      {regular, "[1]", 400, "Invalid cancellation fields"},
      {"12-9", "", 400, "Invalid Kotak order ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number + " " + c.body);
    auto r = cancel(c.number, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), refusal(c.error));
  }
  EXPECT_TRUE(kotak_.rest_calls(fk::kCancelOrderPath).empty());
  // Only the read of the after-market order without a symbol went out.
  EXPECT_EQ(one_order_reads(no_symbol), 1u);
  // None of this order's cases may fall back to a read: the body either named a field or was
  // refused as malformed.
  EXPECT_EQ(one_order_reads(regular), 0u);
  EXPECT_EQ(book_.order(regular)->at("ordSt"), "open");
}

// --- cancel-all

TEST_F(KotakOrderRoutesTest, CancelAllSucceedsOnlyWhenNoCancelFailed) {
  backend();
  // An empty book is a success with zero counts, and both lists are present as empty arrays rather
  // than left out.
  EXPECT_EQ(body_of(send("DELETE", "/api/trading/orders")), (json{{"success", true},
                                                                  {"data",
                                                                   {{"cancelled", json::array()},
                                                                    {"cancelled_count", 0},
                                                                    {"failed", json::array()},
                                                                    {"failed_count", 0}}}}));

  const auto first = book_.add(open_order("2601"));
  const auto second = book_.add(open_order("2602"));
  // A finished order, with its status in capitals here, appears in neither list: it is skipped,
  // not tried and reported as failed.
  book_.add({{"nOrdNo", "2603"}, {"ordSt", "COMPLETE"}});
  // The fault meets the first cancel sent. Orders are cancelled in book order, so that is 2601,
  // and the run must still go on to 2602.
  book_.fault_next("POST", fk::kCancelOrderPath, fk::place_refused("Order cannot be cancelled"));
  auto partly = send("DELETE", "/api/trading/orders");
  ASSERT_EQ(partly.status, 200) << partly.body;
  // A partial failure is still HTTP 200; `success` turns false as soon as one cancel failed. The
  // failed entry pairs Kotak's text with the order number, so the caller knows which order is
  // still open.
  EXPECT_EQ(body_of(partly),
            (json{{"success", false},
                  {"data",
                   {{"cancelled", {{{"nOrdNo", second}, {"stCode", 200}, {"stat", "Ok"}}}},
                    {"cancelled_count", 1},
                    {"failed", {{{"error", "Order cannot be cancelled"}, {"nOrdNo", first}}}},
                    {"failed_count", 1}}}}));
  // One line for the run over the empty book and one for this run.
  EXPECT_EQ(logged("Kotak cancel-all finished").size(), 2u);

  // Repeating the call is how the leftovers are dealt with: 2602 is already cancelled, so only
  // 2601 is tried and the count is 1.
  auto rest = send("DELETE", "/api/trading/orders");
  ASSERT_EQ(rest.status, 200);
  EXPECT_EQ(body_of(rest)["success"], true);
  EXPECT_EQ(body_of(rest)["data"]["cancelled_count"], 1);
  EXPECT_EQ(book_.order(first)->at("ordSt"), "cancelled");

  // If the book cannot be read there is nothing to work through, so the whole request fails with
  // Kotak's error instead of reporting zero cancels as a success.
  book_.fault_next("GET", fk::kOrderBookPath, fk::http_status(401));
  auto unread = send("DELETE", "/api/trading/orders");
  EXPECT_EQ(unread.status, 401);
  EXPECT_EQ(body_of(unread),
            refusal("authentication error: Kotak rejected the current credentials or session"));
}

// --- modify

TEST_F(KotakOrderRoutesTest, ModifySendsItsNineTextsInOrder) {
  backend();
  struct Case {
    const char* name;
    json order;
    std::string body;
    std::string jdata;  // "%" stands for the order number
  };
  // Every value is sent as text, and fields the body leaves out get defaults: "0" for `mp`, `dq`,
  // `pr` and `tp`, and "DAY" for `vd`. Prices lose a needless fraction, so 250.0 becomes "250"
  // while 100.25 stays. `am` follows the order that was read, which is why a body saying "NO"
  // still sends "YES" for an after-market order.
  const Case cases[] = {
      {"whole price, no trigger", open_order(""),
       R"({"quantity": 50, "order_type": "L", "price": 250})",
       R"({"no":"%","am":"NO","mp":"0","pt":"L","dq":"0","pr":"250","qt":"50","vd":"DAY","tp":"0"})"},
      {"every field", open_order(""),
       R"({"quantity": 75, "order_type": "SL", "after_market": "NO", "price": 101.5, )"
       R"("disclosed_quantity": 10, "trigger_price": 100.25, "validity": "IOC"})",
       R"({"no":"%","am":"NO","mp":"0","pt":"SL","dq":"10","pr":"101.5","qt":"75","vd":"IOC",)"
       R"("tp":"100.25"})"},
      {"market, price left out", open_order(""), R"({"quantity": 75, "order_type": "MKT"})",
       R"({"no":"%","am":"NO","mp":"0","pt":"MKT","dq":"0","pr":"0","qt":"75","vd":"DAY","tp":"0"})"},
      {"stop-loss market, trigger 250.0", open_order(""),
       R"({"quantity": 75, "order_type": "SL-M", "trigger_price": 250.0, "price": 0.05})",
       R"({"no":"%","am":"NO","mp":"0","pt":"SL-M","dq":"0","pr":"0.05","qt":"75","vd":"DAY",)"
       R"("tp":"250"})"},
      {"after-market order, body says NO", after_market_order(""),
       R"({"quantity": 75, "order_type": "L", "after_market": "NO", "price": 2})",
       R"({"no":"%","am":"YES","mp":"0","pt":"L","dq":"0","pr":"2","qt":"75","vd":"DAY","tp":"0"})"},
      // Not a working exit: no quantity rule, even without a readable `qty`.
      {"larger than a regular order", open_order("", nullptr),
       R"({"quantity": 1000, "order_type": "L", "price": 2})",
       R"({"no":"%","am":"NO","mp":"0","pt":"L","dq":"0","pr":"2","qt":"1000","vd":"DAY",)"
       R"("tp":"0"})"},
  };
  std::size_t modifies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = add_fresh(c.order);
    auto r = modify(n, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r), accepted(n));
    // Every modify reads its order once, even when the body states `after_market`, because the
    // order decides that field.
    EXPECT_EQ(one_order_reads(n), 1u);
    const auto texts = sent(fk::kModifyOrderPath);
    ASSERT_EQ(texts.size(), ++modifies);
    EXPECT_EQ(texts.back(), numbered(c.jdata, n));
  }
}

TEST_F(KotakOrderRoutesTest, AWorkingExitMayNotGrow) {
  backend();
  const std::string larger = "Cancel the working exit before submitting a larger exit quantity.";
  const std::string unreadable = "Unable to reconcile the existing Kotak exit quantity";
  struct Case {
    json qty;  // absent when discarded
    std::int64_t quantity;
    std::optional<std::string> refused;
  };
  // The new quantity may equal the booked one but not exceed it: 75 to 75 passes, 75 to 76 is
  // refused. "-5" is readable as minus five, so even a quantity of 1 is larger. A quantity that
  // cannot be read as a 64-bit integer refuses the change outright, even a decrease to 50, since
  // there is nothing to compare with.
  const Case cases[] = {
      {"75", 75, std::nullopt},  {"75", 50, std::nullopt},
      {"75", 76, larger},        {75, 75, std::nullopt},
      {75, 76, larger},          {"+75", 75, std::nullopt},
      {"-5", 1, larger},         {"75.0", 50, unreadable},
      {75.0, 50, unreadable},    {json(json::value_t::discarded), 50, unreadable},
      {"", 50, unreadable},      {"+", 50, unreadable},
      {"7 5", 50, unreadable},   {"99999999999999999999", 50, unreadable},
      {nullptr, 50, unreadable},
  };
  std::size_t modifies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qty.dump() + " -> " + std::to_string(c.quantity));
    json order = open_order("", c.qty);
    // A discarded json value only marks the case in the table. Erasing the member gives the book
    // an order with no `qty` at all, which differs from the null case.
    if (c.qty.is_discarded()) order.erase("qty");
    const auto n = add_fresh(order);
    // Without this entry the order is an ordinary one and the quantity rule does not apply, so the
    // refusals below would not occur.
    mark_working_exit(n);
    auto r = modify(
        n, R"({"order_type": "L", "price": 2, "quantity": )" + std::to_string(c.quantity) + "}");
    if (c.refused) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(body_of(r), refusal(*c.refused));
    } else {
      ++modifies;
      EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(kotak_.rest_calls(fk::kModifyOrderPath).size(), modifies);
    // The registry has to be released after a refusal as well as after a success. If it were not,
    // the next round's mark_working_exit would block.
    EXPECT_TRUE(exit_registry_free());
  }
}

TEST_F(KotakOrderRoutesTest, ModifyRefusalsBeforeTheBroker) {
  backend();
  const auto n = book_.add(open_order("2601"));
  // Body refusals come from the JSON body reader, before the exit registry is even asked for.
  auto held = rt_.block_on(backend().state->trading->exit_registry.mutex.lock());
  // The column counts to the end of the offending value: the closing quote of "50" is the 17th
  // character of the body.
  auto unread = modify(n, R"({"quantity": "50", "order_type": "L"})");
  EXPECT_EQ(unread.status, 422);
  EXPECT_EQ(unread.body,
            "Failed to deserialize the JSON body into the target type: quantity: invalid type: "
            "string \"50\", expected i64 at line 1 column 17");
  auto missing = modify(n, R"({"quantity": 50})");
  EXPECT_EQ(missing.status, 422);
  auto plain = call(backend(), net::Request("POST", "/api/trading/orders/2601/modify"));
  EXPECT_EQ(plain.status, 415);
  // Released before the modify of 2699, which passes the body and number checks and then needs the
  // registry before it can read the order.
  held.unlock();

  auto bad_id = modify("12-9", R"({"quantity": 50, "order_type": "L"})");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(body_of(bad_id), refusal("Invalid Kotak order ID"));
  book_.answer_one_order_with_book(true);
  auto unknown = modify("2699", R"({"quantity": 50, "order_type": "L"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_of(unknown), refusal("not found"));
  EXPECT_EQ(order_requests(), 1u);  // the read of 2699
  EXPECT_TRUE(exit_registry_free());
}

TEST_F(KotakOrderRoutesTest, AModifyWaitsForARunningBatch) {
  backend();
  const auto n = book_.add(open_order("2601"));
  // A place-orders batch holds the exit registry for its whole run.
  auto batch = rt_.block_on(backend().state->trading->exit_registry.mutex.lock());
  auto waiting = spawn_call(request("POST", "/api/trading/orders/2601/modify",
                                    R"({"quantity": 50, "order_type": "L", "price": 2})"));
  // Gives the modify time to reach the lock. That no read was made by then shows that the order is
  // read under the lock, so the quantity checked cannot be one from before the batch ended.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(one_order_reads(n), 0u);
  batch.unlock();
  auto done = rt_.block_on(waiting.join());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(book_.order(n)->at("qty"), 50);
}

// --- mutations and their callers

TEST_F(KotakOrderRoutesTest, AModifyKeepsTheExitRegistryUntilItsOutcomeIsIn) {
  backend();
  const auto n = book_.add(open_order("2601"));
  book_.hold_next(fk::kModifyOrderPath);
  auto caller = spawn_call(request("POST", "/api/trading/orders/2601/modify",
                                   R"({"quantity": 50, "order_type": "L", "price": 2})"));
  // Waits until the fake holds the modify, so the abort below falls while the request is with the
  // broker and not before it was sent.
  ASSERT_TRUE(eventually([&] { return book_.held() == 1; }, 5000ms));
  caller.abort();
  // An aborted task joins without a response. The work it started must carry on by itself.
  EXPECT_FALSE(rt_.block_on(caller.join()));
  // Leaves time for a lock tied to the caller to be let go. Finding it still taken shows that the
  // registry belongs to the running modify: another exit change must not start while this one's
  // outcome is unknown.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(exit_registry_free());
  book_.release_held();
  // Polled because the registry is released some time after the fake's reply, once the back end
  // has taken in the outcome. The log line shows that the outcome was recorded although no one was
  // left to receive it.
  ASSERT_TRUE(eventually([&] { return exit_registry_free(); }, 5000ms));
  EXPECT_EQ(book_.order(n)->at("qty"), 50);
  EXPECT_EQ(logged("Kotak order request answered").size(), 1u);
}

TEST_F(KotakOrderRoutesTest, ACancelAllGoesOnWithoutItsCaller) {
  backend();
  const auto first = book_.add(open_order("2601"));
  const auto second = book_.add(open_order("2602"));
  // Stops the run at its first cancel, with the second order still to come. The second can then be
  // cancelled only if the loop outlives its caller.
  book_.hold_next(fk::kCancelOrderPath);
  auto caller = spawn_call(request("DELETE", "/api/trading/orders"));
  ASSERT_TRUE(eventually([&] { return book_.held() == 1; }, 5000ms));
  caller.abort();
  EXPECT_FALSE(rt_.block_on(caller.join()));
  book_.release_held();
  ASSERT_TRUE(eventually([&] { return book_.order(second)->at("ordSt") == "cancelled"; }, 5000ms));
  EXPECT_EQ(book_.order(first)->at("ordSt"), "cancelled");
  // The summary follows the last cancel, so it may not be there yet when the book already shows
  // both orders cancelled.
  ASSERT_TRUE(eventually([&] { return logged("Kotak cancel-all finished").size() == 1; }));
  EXPECT_EQ(logged("Kotak cancel-all finished")[0].field("cancelled"),
            std::optional<std::string>("2"));
}

TEST_F(KotakOrderRoutesTest, AStoppingBackEndSendsNoCancelOrModify) {
  backend();
  const auto n = book_.add(open_order("2601"));
  // The limiter was built on this token, so orders are turned away at the queue while the router
  // still answers.
  front_token_.cancel();
  const std::string stopping =
      "authentication error: The active broker is stopping. The queued order was not sent.";
  auto cancelled = cancel(n, "");
  EXPECT_EQ(cancelled.status, 401);
  EXPECT_EQ(body_of(cancelled), refusal(stopping));
  auto modified = modify(n, R"({"quantity": 50, "order_type": "L"})");
  EXPECT_EQ(modified.status, 401);
  EXPECT_EQ(body_of(modified), refusal(stopping));
  // Only the two mutation paths are checked. A read of the order made before the refusal does not
  // matter here.
  EXPECT_TRUE(kotak_.rest_calls(fk::kCancelOrderPath).empty());
  EXPECT_TRUE(kotak_.rest_calls(fk::kModifyOrderPath).empty());
  EXPECT_TRUE(exit_registry_free());
}

TEST_F(KotakOrderRoutesTest, ASessionChangedWhileQueuedSendsNothing) {
  // Must come before backend(), which picks the limiter's clock on its first call.
  manual_slots_ = true;
  auto& r = backend();
  const auto n = book_.add(open_order("2601"));
  // The fake now accepts both sessions, so a 401 below cannot come from Kotak rejecting a token.
  // It has to be the back end noticing that the session is no longer the one the order was queued
  // under.
  book_.accept_session("trade-token-2", "trade-sid-2");
  const std::pair<const char*, std::optional<std::string>> requests[] = {
      {"cancel", std::nullopt},
      {"modify", R"({"quantity": 50, "order_type": "L"})"},
  };
  int round = 0;
  for (const auto& [name, body] : requests) {
    SCOPED_TRACE(name);
    // Every slot of this second taken.
    slot_clock_->advance(2s);
    // Ten acquisitions with the clock standing still use up the second, so the request's own order
    // has to sleep. The advance above frees the slots taken in the previous round, otherwise these
    // acquisitions would wait.
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(
          rt_.block_on(broker_core::limiter::acquire_rate_slot(r.state->order_submitter.limiter)));
    }
    auto req = request("POST", "/api/trading/orders/2601/" + std::string(name), body);
    auto queued = spawn_call(std::move(req));
    // The session may be swapped only once the order is asleep in the queue. Swapped earlier, the
    // request could start under the new session and would then go through.
    ASSERT_TRUE(slot_clock_->wait_for_sleepers(1, 5000ms));
    KotakSession next;
    // Round 0 stores session 2 and round 1 goes back to session 1, so each round replaces the
    // current session with a different one.
    next.token = "trade-token-" + std::to_string(round % 2 == 0 ? 2 : 1);
    next.sid = "trade-sid-" + std::to_string(round % 2 == 0 ? 2 : 1);
    next.neo_fin_key = "neotradeapi";
    next.base_url = kotak_.base_url();
    rt_.block_on(r.state->session->store(next));
    // Wakes the queued order. It now has its slot, and the session check after the wait is what
    // stops it.
    slot_clock_->advance(2s);
    auto done = rt_.block_on(queued.join());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 401);
    EXPECT_EQ(body_of(*done),
              refusal("authentication error: The broker session changed while the order was "
                      "queued"));
    ++round;
  }
  EXPECT_TRUE(kotak_.rest_calls(fk::kCancelOrderPath).empty());
  EXPECT_TRUE(kotak_.rest_calls(fk::kModifyOrderPath).empty());
  EXPECT_EQ(book_.order(n)->at("ordSt"), "open");
}

// --- the parts

TEST(KotakExistingExitQuantity, SignedIntegersAndDecimalTexts) {
  // Accepts a JSON integer or a text of digits with at most one leading sign; leading zeros do no
  // harm, so "007" is 7. Both ends of the 64-bit range are readable, and one past the maximum is
  // not, as text or as an unsigned number. Floats, exponents, spaces and booleans are refused
  // rather than converted. No other member stands in for `qty`, and a value that is not an object
  // gives nothing instead of throwing.
  const std::pair<json, std::optional<std::int64_t>> cases[] = {
      {json{{"qty", 75}}, 75},
      {json{{"qty", -75}}, -75},
      {json{{"qty", "75"}}, 75},
      {json{{"qty", "+75"}}, 75},
      {json{{"qty", "-75"}}, -75},
      {json{{"qty", "007"}}, 7},
      {json{{"qty", "9223372036854775807"}}, std::numeric_limits<std::int64_t>::max()},
      {json{{"qty", "-9223372036854775808"}}, std::numeric_limits<std::int64_t>::min()},
      {json{{"qty", std::numeric_limits<std::int64_t>::max()}},
       std::numeric_limits<std::int64_t>::max()},
      {json{{"qty", "9223372036854775808"}}, std::nullopt},
      {json{{"qty", std::uint64_t{9223372036854775808ULL}}}, std::nullopt},
      {json{{"qty", 75.0}}, std::nullopt},
      {json{{"qty", "75.0"}}, std::nullopt},
      {json{{"qty", "1e2"}}, std::nullopt},
      {json{{"qty", ""}}, std::nullopt},
      {json{{"qty", "+"}}, std::nullopt},
      {json{{"qty", "-"}}, std::nullopt},
      {json{{"qty", "+-5"}}, std::nullopt},
      {json{{"qty", "--5"}}, std::nullopt},
      {json{{"qty", " 75"}}, std::nullopt},
      {json{{"qty", "75 "}}, std::nullopt},
      {json{{"qty", true}}, std::nullopt},
      {json{{"qty", nullptr}}, std::nullopt},
      {json{{"unFldSz", "75"}}, std::nullopt},
      {json::array({75}), std::nullopt},
  };
  for (const auto& [order, expected] : cases) {
    EXPECT_EQ(routes::kotak_existing_exit_quantity(order), expected) << order.dump();
  }
}

TEST(KotakPriceText, ShortestPlainDecimal) {
  // The text is the shortest plain decimal that reads back as the same double. Small values are
  // written out, so 1e-7 is "0.0000001", and negative zero loses its sign. Nothing is rounded to a
  // price step: 0.1 + 0.2 keeps all its digits.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {250.0, "250"},
      {250.5, "250.5"},
      {0.05, "0.05"},
      {101.25, "101.25"},
      {1e-7, "0.0000001"},
      {123456789.0, "123456789"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [price, text] : cases) EXPECT_EQ(routes::kotak_price_text(price), text);
}

// --- the router's table

TEST_F(KotakOrderRoutesTest, EveryRowAnswersWithItsOwnHandler) {
  backend();
  fk::serve_positions(kotak_, fk::positions_reply(fk::PositionsShape::DataArray, {}));
  const auto n = book_.add(open_order("2601"));
  const auto other = book_.add(open_order("2602"));
  const std::string leg =
      R"({"instrument_token": "501", "exchange_segment": "nse_fo", "product_type": "NRML", )"
      R"("order_type": "MKT", "quantity": 75, "transaction_type": "B"})";
  struct Row {
    const char* method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string pointer;  // a member the handler's own reply has
    json value;
  };
  // The rows share one book and run in this order. The modify comes before the history, which
  // therefore shows 50. Order `n` is cancelled by its own row before the cancel-all, which leaves
  // `other` as the first entry of the cancelled list.
  const Row rows[] = {
      {"GET", "/api/trading/health", {}, 200, "/connected", false},
      {"GET", "/api/trading/account", {}, 200, "/data/environment", "prod"},
      {"GET",
       "/api/trading/balance",
       {},
       200,
       "/data",
       *foundation::json::parse(fk::fixture("limits.json"))},
      {"GET", "/api/trading/orders", {}, 200, "/data/0/nOrdNo", n},
      {"GET", "/api/trading/orders/" + n, {}, 200, "/data/nOrdNo", n},
      {"POST", "/api/trading/orders/" + n + "/modify",
       R"({"quantity": 50, "order_type": "L", "price": 2})", 200, "/data/nOrdNo", n},
      {"GET", "/api/trading/orders/" + n + "/history", {}, 200, "/data/data/data/0/qty", 50},
      {"POST", "/api/trading/orders/" + n + "/cancel", {}, 200, "/data/nOrdNo", n},
      {"DELETE", "/api/trading/orders", {}, 200, "/data/cancelled/0/nOrdNo", other},
      {"GET",
       "/api/trading/trades",
       {},
       200,
       "/data",
       *foundation::json::parse(fk::fixture("trade_book.json"))},
      {"GET", "/api/trading/positions", {}, 200, "/data", json::array()},
      {"GET", "/api/trading/positions/local", {}, 200, "/data", json::array()},
      {"GET",
       "/api/trading/holdings",
       {},
       200,
       "/data",
       *foundation::json::parse(fk::fixture("holdings.json"))},
      {"POST", "/api/trading/margin", leg, 200, "/data",
       *foundation::json::parse(fk::fixture("check_margin.json"))},
      {"GET",
       "/api/trading/payoff?underlying=NIFTY",
       {},
       500,
       "/error",
       "payoff error: Market registry not loaded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    auto answer = send(row.method, row.target, row.body);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    const json reply = body_of(answer);
    const json::json_pointer at(row.pointer);
    // Required before the lookup below, since reading a missing member of a const json value is
    // not allowed. On failure the whole reply is printed, which shows which handler answered
    // instead.
    ASSERT_TRUE(reply.contains(at)) << reply.dump();
    EXPECT_EQ(reply[at], row.value);
  }
}

TEST_F(KotakOrderRoutesTest, OtherMethodsOfAKnownPathAre405NamingItsMethods) {
  backend();
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  // HEAD is named wherever GET is served, and a path with several methods lists them as GET, HEAD,
  // POST, DELETE. HEAD on a POST-only path is refused as well, so it cannot set off a cancel.
  const Case cases[] = {
      {"PUT", "/api/trading/orders/2601/history", "GET, HEAD"},
      {"PATCH", "/api/trading/orders/2601", "GET, HEAD"},
      {"GET", "/api/trading/margin", "POST"},
      {"HEAD", "/api/trading/orders/2601/cancel", "POST"},
      {"DELETE", "/api/trading/orders/2601/modify", "POST"},
      {"POST", "/api/trading/health", "GET, HEAD"},
      {"OPTIONS", "/api/trading/payoff", "GET, HEAD"},
      {"PUT", "/api/trading/orders", "GET, HEAD, POST, DELETE"},
      {"GET", "/api/trading/positions/exit", "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = send(c.method, c.target);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers.get("Allow"), std::optional<std::string>(c.allow));
    EXPECT_TRUE(r.body.empty());
  }
  // The method is refused before any handler runs, so nothing reaches Kotak.
  EXPECT_TRUE(kotak_.rest_calls().empty());
}

TEST_F(KotakOrderRoutesTest, UnknownPathsFallThroughAndHeadServesGet) {
  backend();
  for (const char* target : {"/api/trading/nothing", "/api/trading/orders/2601/history/",
                             "/api/trading/orders/2601/other", "/api/trading"}) {
    SCOPED_TRACE(target);
    auto r = send("GET", target);
    EXPECT_EQ(r.status, 404);
    // The missing Allow header separates an unknown path from a known one with the wrong method. A
    // trailing slash is enough to make the path unknown.
    EXPECT_EQ(r.headers.get("Allow"), std::nullopt);
  }
  auto head = send("HEAD", "/api/trading/health");
  EXPECT_EQ(head.status, 200);
  // At router level a HEAD reply still carries the GET handler's body, so it can be compared in
  // full.
  EXPECT_EQ(body_of(head),
            (json{{"success", true}, {"connected", false}, {"market_feed_connected", false}}));
}

// The table's method handling on its own: a path served by GET, POST and DELETE, a POST-only
// path, registered in another order than the Allow field names them.
TEST(KotakRouteTable, MethodsOfEachPathWhateverTheRegistrationOrder) {
  rt::Runtime runtime{1};
  // Each handler answers with its own status and nothing else, so the status alone tells which row
  // was reached.
  const auto answering = [](int status) -> net::Handler {
    return [status](net::Request) -> rt::Task<net::Response> {
      co_return net::Response::empty(status);
    };
  };
  // POST is registered before GET for "/orders", and that path's rows are merged under one entry.
  // The Allow field must still begin with GET.
  std::vector<revud_iri_diradad::app::KotakRoute> table = {
      {"POST", "/orders", answering(201)},   {"GET", "/orders", answering(200)},
      {"DELETE", "/orders", answering(202)}, {"POST", "/positions/exit", answering(203)},
      {"GET", "/positions", answering(204)},
  };
  net::Router outer;
  outer.nest("/api/trading", revud_iri_diradad::app::kotak_route_table(std::move(table)));
  // 418 is used by no row, so seeing it proves that an unmatched path under the prefix leaves the
  // nested table and reaches the outer fallback.
  outer.fallback(
      [](net::Request) -> rt::Task<net::Response> { co_return net::Response::empty(418); });
  ASSERT_TRUE(outer.errors().empty());
  const auto handler = outer.handler();
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::optional<std::string> allow;
  };
  // HEAD on "/orders" gives 200, the GET row's status. A known path with an unserved method stops
  // at 405 and does not fall through to 418.
  const Case cases[] = {
      {"POST", "/api/trading/orders", 201, std::nullopt},
      {"GET", "/api/trading/orders", 200, std::nullopt},
      {"HEAD", "/api/trading/orders", 200, std::nullopt},
      {"DELETE", "/api/trading/orders", 202, std::nullopt},
      {"PUT", "/api/trading/orders", 405, "GET, HEAD, POST, DELETE"},
      {"POST", "/api/trading/positions/exit", 203, std::nullopt},
      {"GET", "/api/trading/positions/exit", 405, "POST"},
      {"HEAD", "/api/trading/positions/exit", 405, "POST"},
      {"POST", "/api/trading/positions", 405, "GET, HEAD"},
      {"GET", "/api/trading/positions/other", 418, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = runtime.block_on(handler(net::Request(c.method, c.path)));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("Allow"), c.allow);
  }
}

}  // namespace
