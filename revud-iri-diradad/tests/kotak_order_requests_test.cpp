// The Kotak order requests against the fake Kotak's order book over loopback sockets: the jData
// texts, the order book and history reads, modify and cancel as queued mutations, cancel-all.

#include "revud-iri-diradad/src/trading/orders/orders.h"
#include "revud-iri-diradad/src/trading/position_context/position_context.h"
#include "revud-iri-diradad/tests/backend_rig.h"
#include "revud-iri-diradad/tests/chain_fixture.h"

#include "broker-core/src/limiter/rate_limiter.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_kotak_trading.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace fk = testing::fakes::kotak;
using namespace std::chrono_literals;
using namespace revud_iri_diradad;
using namespace revud_iri_diradad::trading;
using broker_core::limiter::RateLimiter;
using nlohmann::json;
using testing::fakes::FakeReply;
using Kind = KotakError::Kind;
using kotak_test::eventually;

// Closing text of every unknown-outcome message checked here. The leading ". " joins it to the
// cause, so a 502 reads as the cause, then this text, in one string.
constexpr const char* kUnknown =
    ". Kotak order outcome unknown after a network or reply failure; reconcile before retrying.";

// Builds the smallest record that counts as a regular order: `ordGenTp` is "NA", so it has no
// after-market marker and its cancel leaves the symbol out. Tests use it both to fill the book and
// as the expected value of a read.
json regular(std::string number, std::string status = "open") {
  return {{"nOrdNo", std::move(number)},
          {"ordSt", std::move(status)},
          {"trdSym", "IDEA-EQ"},
          {"ordGenTp", "NA"},
          {"qty", 1}};
}

// Joins one fake Kotak, its order book and a real REST client over a shared session cell. Member
// order matters: `book` is built from `kotak`, and destruction runs in reverse, so the client and
// the book go before the fake, and the runtime goes last.
class OrderRequestsTest : public ::testing::Test {
 protected:
  // The client is given the session cell, not a fixed session, so a test that stores another
  // session later changes what the next request sends. The token and sid accepted by the book must
  // match the ones stored here, or requests are refused as an invalid session.
  void SetUp() override {
    session = new_kotak_session_cell();
    runtime.block_on(session->store(filled("trade-sid-1")));
    auto c = kotak::kotak_build_rest_client(session, KotakTimeouts{5s, 5s, 5s});
    ASSERT_TRUE(c);
    rest = std::move(*c);
    book.accept_session("trade-token-1", "trade-sid-1");
  }

  // Only the sid varies. Storing `filled("trade-sid-2")` is therefore a session change in which
  // token, key and base URL stay equal.
  KotakSession filled(std::string sid) const {
    KotakSession s;
    s.consumer_key = "ck-1";
    s.token = "trade-token-1";
    s.sid = std::move(sid);
    s.neo_fin_key = "neotradeapi";
    s.base_url = kotak.base_url();
    return s;
  }
  // Each call makes a new limiter with an empty window, so two `submitter()` calls do not compete
  // for slots. A test about the rate has to keep one submitter and pass it to all its requests.
  // With the default steady clock, waiting takes real time; a manual clock puts the window under
  // the test's control.
  orders::KotakOrderSubmitter submitter(
      std::shared_ptr<const rt::MonotonicClock> clock = rt::steady_monotonic_clock()) {
    return {rest, RateLimiter(stop, std::move(clock))};
  }
  std::vector<fk::RestCall> calls(std::string_view path) const { return kotak.rest_calls(path); }

  rt::Runtime runtime{3};
  fk::FakeKotak kotak;
  fk::FakeOrderBook book{kotak};
  SharedKotakSession session;
  kotak::KotakRestClient rest;
  // Shared by the limiters that `submitter()` makes. Tests here leave it uncancelled; the stop
  // cases build a limiter on a token of their own.
  rt::CancellationToken stop;
};

// The positions stand for `no`, `am`, `mp`, `pt`, `dq`, `pr`, `qt`, `vd`, `tp`. The price "101.5"
// is what tests later look for in the book's `prc`.
orders::KotakModifyPayload modify_of(std::string number) {
  return {std::move(number), "NO", "0", "L", "0", "101.5", "75", "DAY", "0"};
}

// --- payload texts

TEST(KotakPayloadTexts, CompactAndInDeclaredOrder) {
  using namespace orders;
  KotakPlacePayload place;
  // Filled in another order than the keys are written in.
  place.tt = "B";
  place.ts = "NIFTY26MAR22000CE";
  place.qt = "75";
  place.am = "NO";
  place.pr = "0";
  place.pt = "MKT";
  place.dq = "0";
  place.es = "nse_fo";
  place.rt = "DAY";
  place.mp = "0";
  place.pc = "NRML";
  place.pf = "N";
  place.tp = "0";
  struct Case {
    const char* name;
    // An ordered record keeps the keys as inserted. A plain `nlohmann::json` would sort them, and
    // the modify text, which starts with `no` before `am`, could not be checked.
    nlohmann::ordered_json record;
    const char* text;
  };
  // The place keys happen to be alphabetical, so the modify, margin and limits rows are the ones
  // that tell declared order from sorted order. The modify row sets `tp` to "99" because `mp` and
  // `dq` are both "0" and a swap with them would not show. The regular cancel has an empty symbol,
  // and `ts` is then left out, not written as "".
  const Case cases[] = {
      {"place", kotak_place_payload_record(place),
       R"({"am":"NO","dq":"0","es":"nse_fo","mp":"0","pc":"NRML","pf":"N","pr":"0","pt":"MKT",)"
       R"("qt":"75","rt":"DAY","tp":"0","ts":"NIFTY26MAR22000CE","tt":"B"})"},
      {"modify",
       kotak_modify_payload_record({"2601", "NO", "0", "L", "0", "101.5", "75", "DAY", "99"}),
       R"({"no":"2601","am":"NO","mp":"0","pt":"L","dq":"0","pr":"101.5","qt":"75","vd":"DAY",)"
       R"("tp":"99"})"},
      {"cancel, regular", kotak_cancel_payload_record({"NO", "2601", ""}),
       R"({"am":"NO","on":"2601"})"},
      {"cancel, after market", kotak_cancel_payload_record({"YES", "2601", "IDEA-EQ"}),
       R"({"am":"YES","on":"2601","ts":"IDEA-EQ"})"},
      {"history", kotak_history_payload_record({"2601"}), R"({"nOrdNo":"2601"})"},
      {"margin",
       kotak_margin_payload_record(
           {"KOTAK", "HO", "nse_cm", "100", "MKT", "CNC", "1", "19084", "B"}),
       R"({"brkName":"KOTAK","brnchId":"HO","exSeg":"nse_cm","prc":"100","prcTp":"MKT",)"
       R"("prod":"CNC","qty":"1","tok":"19084","trnsTp":"B"})"},
      {"limits", kotak_limits_payload_record({"ALL", "ALL", "ALL"}),
       R"({"seg":"ALL","exch":"ALL","prod":"ALL"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the written text byte for byte, so an added space or a moved key fails as much as a
    // wrong value.
    EXPECT_EQ(foundation::json::write(c.record), c.text);
  }
}

TEST_F(OrderRequestsTest, ModifyAndCancelSendTheirTextsWithTheTradingHeaders) {
  // `add` hands back the order's number, which the modify and the cancel then name. The modify
  // goes first, while the order is still open.
  const auto open = book.add(regular("2601"));
  auto modified = runtime.block_on(orders::kotak_modify_order(submitter(), modify_of(open)));
  ASSERT_TRUE(modified) << kotak_error_debug(modified.error());
  EXPECT_EQ((*modified)["nOrdNo"], "2601");
  auto cancelled = runtime.block_on(orders::kotak_cancel_order(submitter(), {"NO", open, ""}));
  ASSERT_TRUE(cancelled) << kotak_error_debug(cancelled.error());
  EXPECT_EQ(book.order(open)->at("ordSt"), "cancelled");
  const auto m = calls(fk::kModifyOrderPath);
  const auto c = calls(fk::kCancelOrderPath);
  // The counts are asserted before `m[0]` and `c[0]` are used. They also show that each mutation
  // was sent once.
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(fk::sent_jdata_text(m[0]),
            R"({"no":"2601","am":"NO","mp":"0","pt":"L","dq":"0","pr":"101.5","qt":"75",)"
            R"("vd":"DAY","tp":"0"})");
  EXPECT_EQ(fk::sent_jdata_text(c[0]), R"({"am":"NO","on":"2601"})");
  for (const auto* call : {&m[0], &c[0]}) {
    EXPECT_EQ(call->method, "POST");
    EXPECT_EQ(call->headers.get("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(call->headers.get("sid"), "trade-sid-1");
    EXPECT_EQ(call->headers.get("auth"), "trade-token-1");
    EXPECT_EQ(call->headers.get("neo-fin-key"), "neotradeapi");
  }
  // Checked after the cancel: the new price reached the book, and cancelling changed the status
  // without undoing it.
  EXPECT_EQ(book.order(open)->at("prc"), "101.5");
}

// --- status tables

TEST(KotakOrderStatus, TerminalStatuses) {
  struct Case {
    json status;  // null: no `ordSt`
    bool terminal;
  };
  // The match ignores case and accepts both spellings of cancelled, but it takes the whole string:
  // "cancelled " with a trailing space is not terminal. A missing, empty or non-string status also
  // counts as not terminal, so cancel-all tries such an order instead of passing over it.
  const Case cases[] = {
      {"COMPLETE", true},
      {"Completed", true},
      {"complete", true},
      {"CANCELED", true},
      {"cancelled", true},
      {"Rejected", true},
      {"PARTIALLY FILLED", false},
      {"open pending", false},
      {"", false},
      {"open", false},
      {nullptr, false},
      {5, false},
      {"cancelled ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.dump());
    json order = {{"nOrdNo", "1"}};
    // A null row leaves the key out, so it tests an order without `ordSt`, not one whose `ordSt`
    // is JSON null.
    if (!c.status.is_null()) order["ordSt"] = c.status;
    EXPECT_EQ(orders::kotak_order_is_terminal(order), c.terminal);
  }
}

TEST(KotakOrderStatus, AfterMarketMarkers) {
  struct Case {
    json order;
    bool amo;
  };
  // One positive marker is enough, whatever the others say: `amo` "N" with `amoFlg` "Y" is
  // after-market. Case is ignored, spaces are not trimmed, and the JSON boolean `true` does not
  // count because the flags are read as strings.
  const Case cases[] = {
      {{{"ordGenTp", "AMO"}}, true},
      {{{"ordGenTp", "amo"}}, true},
      {{{"ordGenTp", "AMO "}}, false},
      {{{"ordGenTp", "NA"}}, false},
      {{{"ordSt", "After Market Order Req Received"}}, true},
      {{{"ordSt", "open"}}, false},
      {{{"amo", "Y"}}, true},
      {{{"am", "yes"}}, true},
      {{{"amoFlg", "True"}}, true},
      {{{"amoFlg", "yes"}}, true},
      {{{"amo", "N"}, {"am", "NO"}, {"amoFlg", "false"}}, false},
      {{{"amo", true}}, false},
      {{{"amo", "N"}, {"amoFlg", "Y"}}, true},
      {json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order.dump());
    EXPECT_EQ(orders::kotak_order_is_amo(c.order), c.amo);
  }
}

TEST(KotakCancelPayload, FromTheOrder) {
  using orders::KotakCancelPayload;
  // The order does carry `trdSym` "IDEA-EQ", yet the payload's symbol stays empty: a regular
  // cancel is sent without one. The number comes from the second argument, which is why the orders
  // below can lack `nOrdNo`.
  EXPECT_EQ(orders::kotak_cancel_payload_for_order(regular("7"), "7"),
            (KotakCancelPayload{"NO", "7", ""}));
  EXPECT_EQ(orders::kotak_cancel_payload_for_order(
                {{"ordGenTp", "AMO"}, {"trdSym", "NIFTY26MARFUT"}}, "8"),
            (KotakCancelPayload{"YES", "8", "NIFTY26MARFUT"}));
  // A symbol that is not a string becomes empty while the after-market flag stays "YES".
  // `kotak_cancel_order` refuses that pair before sending, so the bad value does not reach Kotak.
  EXPECT_EQ(orders::kotak_cancel_payload_for_order({{"amoFlg", "yes"}, {"trdSym", 5}}, "9"),
            (KotakCancelPayload{"YES", "9", ""}));
}

// --- reads

TEST_F(OrderRequestsTest, AnOrderBookWithoutRecordsReadsAsAnEmptyList) {
  // Nothing has been added to the book. The "no records" answer is turned into an empty `data`
  // list here, so callers such as cancel-all need no special case for an empty day.
  auto reply = runtime.block_on(orders::kotak_fetch_order_book(rest));
  ASSERT_TRUE(reply) << kotak_error_debug(reply.error());
  EXPECT_EQ(foundation::json::write(*reply), R"({"data":[]})");
  auto list = orders::kotak_order_book_list(*reply);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // Other errors stay errors.
  book.fault_next("GET", fk::kOrderBookPath, fk::http_status(500));
  auto failed = runtime.block_on(orders::kotak_fetch_order_book(rest));
  ASSERT_FALSE(failed);
  EXPECT_EQ(error::kotak_error_display(failed.error()),
            "kotak api error: Kotak API returned HTTP 500 Internal Server Error");
}

TEST(KotakOrderBookList, Shapes) {
  const json a = regular("1");
  const json b = regular("2");
  // Both elements are objects, not pairs starting with a string, so nlohmann reads the inner
  // braces as an array. Below, `json::array` is spelled out because a single value in braces may
  // be taken as a copy of that value.
  auto data = orders::kotak_order_book_list({{"data", {a, b}}, {"stat", "Ok"}});
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (std::vector<json>{a, b}));
  auto bare = orders::kotak_order_book_list(json::array({b}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (std::vector<json>{b}));
  // An object under `data` is refused here, although `kotak_fetch_order` accepts one for a single
  // order. A missing `data`, a string and a null are errors as well, so an unreadable book is not
  // mistaken for an empty one.
  for (const json& odd : {json{{"data", a}}, json{{"stat", "Ok"}}, json("orders"), json()}) {
    auto r = orders::kotak_order_book_list(odd);
    ASSERT_FALSE(r) << odd.dump();
    EXPECT_EQ(error::kotak_error_display(r.error()),
              "kotak api error: Unexpected Kotak order book response");
  }
}

TEST_F(OrderRequestsTest, FetchOrderRefusesAnOrderNumberThatIsNotLettersAndDigits) {
  // The number becomes part of the request path, so a slash, dots or a percent escape could name
  // another resource. Bytes outside ASCII are refused too, even where they might encode digits in
  // some script.
  for (const char* bad : {"12-9", "12 9", "", "12/9", "..", "12%2F9", "\xD9\xA1\xD9\xA2"}) {
    SCOPED_TRACE(bad);
    auto r = runtime.block_on(orders::kotak_fetch_order(rest, bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Input);
    EXPECT_EQ(error::kotak_error_display(r.error()), "Invalid Kotak order ID");
  }
  // The refusals come from the check before the request: the fake has seen no call on any path.
  EXPECT_TRUE(kotak.rest_calls().empty());
  book.add(regular("12A9"));
  auto ok = runtime.block_on(orders::kotak_fetch_order(rest, "12A9"));
  ASSERT_TRUE(ok) << kotak_error_debug(ok.error());
  EXPECT_EQ((*ok)["nOrdNo"], "12A9");
  // Shows where the number ends up, as the last segment of the path.
  EXPECT_EQ(calls("/quick/user/orders/12A9").size(), 1u);
}

TEST_F(OrderRequestsTest, FetchOrderFindsTheOrderInOneOrderAndInTheWholeBook) {
  book.add(regular("2601"));
  book.add(regular("2602", "complete"));
  // This order's number is a JSON number, not a string. It is here for the absent cases below,
  // where asking for "2603" must not match it.
  book.add({{"nOrdNo", 2603}, {"ordSt", "open"}});
  // The single-order path may be answered with that order alone or with the entire book. The
  // second form must be searched for the number: taking the first record would return 2601 when
  // 2602 was asked for.
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole book" : "one order");
    book.answer_one_order_with_book(whole);
    auto found = runtime.block_on(orders::kotak_fetch_order(rest, "2602"));
    ASSERT_TRUE(found) << kotak_error_debug(found.error());
    EXPECT_EQ(*found, regular("2602", "complete"));
  }
  // The whole book without the number, and a number Kotak keeps as a JSON number.
  for (const char* absent : {"2699", "2603"}) {
    // The loop ended with `whole` true, so the book still answers with all its orders. Both
    // lookups therefore get a good reply and fail in the search, which gives NotFound and not an
    // API error.
    auto r = runtime.block_on(orders::kotak_fetch_order(rest, absent));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::NotFound);
    EXPECT_EQ(error::kotak_error_display(r.error()), "not found");
  }
}

TEST_F(OrderRequestsTest, FetchOrderReadsAnObjectAnswer) {
  // These two routes are answered directly, without the book, to cover an object under `data` and
  // a bare order object. Number 79 has no such route and falls through to the empty book.
  kotak.on_rest("GET", "/quick/user/orders/77",
                FakeReply::json(R"({"data":{"nOrdNo":"77","ordSt":"open"},"stat":"Ok"})"));
  kotak.on_rest("GET", "/quick/user/orders/78", FakeReply::json(R"({"nOrdNo":"78"})"));
  auto one = runtime.block_on(orders::kotak_fetch_order(rest, "77"));
  ASSERT_TRUE(one) << kotak_error_debug(one.error());
  EXPECT_EQ((*one)["ordSt"], "open");
  auto bare = runtime.block_on(orders::kotak_fetch_order(rest, "78"));
  ASSERT_TRUE(bare) << kotak_error_debug(bare.error());
  // Kotak's "no records" for an unknown number stays its own error.
  auto other = runtime.block_on(orders::kotak_fetch_order(rest, "79"));
  ASSERT_FALSE(other);
  // Differs from the "not found" of a searched book: here Kotak itself reported that it has no
  // records, and its message is kept.
  EXPECT_EQ(error::kotak_error_display(other.error()), "No Kotak records found");
}

TEST_F(OrderRequestsTest, HistoryPostsTheOrderNumber) {
  const auto n = book.add(regular("2601", "complete"));
  auto h = runtime.block_on(orders::kotak_order_history(rest, n));
  ASSERT_TRUE(h) << kotak_error_debug(h.error());
  // The history reply is passed on as received, with its list two `data` levels down.
  EXPECT_EQ((*h)["data"]["data"][0]["ordSt"], "complete");
  const auto c = calls(fk::kOrderHistoryPath);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(fk::sent_jdata_text(c[0]), R"({"nOrdNo":"2601"})");
  EXPECT_EQ(c[0].headers.get("auth"), "trade-token-1");
}

TEST_F(OrderRequestsTest, ReadsAndHistoryTakeNoSlot) {
  auto clock = std::make_shared<rt::ManualMonotonicClock>();
  auto s = submitter(clock);
  // Ten grants use up the window at one instant. The manual clock does not move by itself, so the
  // window stays full until the test advances it.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(runtime.block_on(broker_core::limiter::acquire_rate_slot(s.limiter)));
  const auto n = book.add(regular("2601"));
  // A mutation now waits for the window; the reads go by.
  auto waiting = rt::spawn(runtime.executor(), orders::kotak_cancel_order(s, {"NO", n, ""}));
  // Waits until the cancel is really asleep on the clock. Without this the reads could run before
  // the cancel asked for its slot, and would prove nothing.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5000ms));
  EXPECT_TRUE(runtime.block_on(orders::kotak_fetch_order_book(s.rest)));
  EXPECT_TRUE(runtime.block_on(orders::kotak_fetch_order(s.rest, n)));
  EXPECT_TRUE(runtime.block_on(orders::kotak_order_history(s.rest, n)));
  EXPECT_TRUE(calls(fk::kCancelOrderPath).empty());
  // One second after the ten grants they leave the window, and the waiting cancel gets its slot.
  clock->advance(1s);
  auto done = runtime.block_on(waiting.join());
  // The first test is for the task, which must have finished without being aborted; the second is
  // for the cancel's own result.
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(calls(fk::kCancelOrderPath).size(), 1u);
}

// --- the queued mutations

TEST_F(OrderRequestsTest, AtMostTenStartsInAnyRollingSecondAcrossPlaceModifyAndCancel) {
  std::vector<std::string> modified, cancelled;
  // Eight orders for modifies and eight for cancels, apart from each other so that neither kind
  // depends on the other finishing first. With eight places this makes 24 mutations.
  for (int i = 0; i < 8; ++i) {
    modified.push_back(book.add(regular("30" + std::to_string(i))));
    cancelled.push_back(book.add(regular("40" + std::to_string(i))));
  }
  // The limiter's clock moves only when the test moves it: its grants say which second each
  // request went out in, however late the requests arrive.
  auto clock = std::make_shared<rt::ManualMonotonicClock>();
  const auto t0 = clock->now();
  // One submitter for all three kinds of request, so they draw on the same window. A submitter for
  // each kind would let 24 out at once.
  auto s = submitter(clock);
  std::vector<rt::JoinHandle<std::expected<json, KotakError>>> running;
  for (int i = 0; i < 8; ++i) {
    orders::KotakPlacePayload p{"NO",  "0", "nse_cm", "0", "CNC",     "N", "0",
                                "MKT", "1", "DAY",    "0", "IDEA-EQ", "B"};
    running.push_back(rt::spawn(runtime.executor(), orders::kotak_place_order(s, p)));
    running.push_back(
        rt::spawn(runtime.executor(), orders::kotak_modify_order(s, modify_of(modified[i]))));
    running.push_back(
        rt::spawn(runtime.executor(), orders::kotak_cancel_order(s, {"NO", cancelled[i], ""})));
  }
  // Counts POSTs only. Orders put in with `book.add` are not requests and do not show up here.
  const auto posts = [&] {
    std::size_t n = 0;
    for (const auto& c : kotak.rest_calls()) n += c.method == "POST";
    return n;
  };
  // Ten go out in each second of the limiter's clock; the next one waits for the window.
  for (int second = 0; second < 2; ++second) {
    SCOPED_TRACE(second);
    // A sleeper means that the window is full and at least one request is waiting for the next
    // second.
    ASSERT_TRUE(clock->wait_for_sleepers(1, 5000ms));
    // A grant comes before its request arrives at the fake, so the arrivals need a wait in real
    // time. The wait accepts ten or more; the equality below then catches an eleventh.
    ASSERT_TRUE(eventually([&] { return posts() >= 10u * (second + 1); }, 5000ms));
    // `granted()` holds the grants still inside the window. In the second round it is ten times
    // `t0 + 1s`, not twenty entries, because the grants at `t0` expire exactly one second later.
    EXPECT_EQ(s.limiter.granted(), std::vector<RateLimiter::TimePoint>(10, t0 + second * 1s));
    EXPECT_EQ(posts(), 10u * (second + 1));
    clock->advance(1s);
  }
  for (auto& r : running) {
    auto done = runtime.block_on(r.join());
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done) << kotak_error_debug(done->error());
  }
  // 24 requests less two full seconds of ten leaves four, all granted at `t0 + 2s`.
  EXPECT_EQ(s.limiter.granted(), std::vector<RateLimiter::TimePoint>(4, t0 + 2s));
  EXPECT_EQ(posts(), 24u);
}

TEST_F(OrderRequestsTest, NothingIsSentAfterAStopOrASessionChangeDuringTheWait) {
  const auto n = book.add(regular("2601"));
  struct Case {
    const char* name;
    bool modify;
    bool relog;  // else the back end stops
    const char* display;
  };
  const Case cases[] = {
      {"modify, stop", true, false,
       "authentication error: The active broker is stopping. The queued order was not sent."},
      {"cancel, stop", false, false,
       "authentication error: The active broker is stopping. The queued order was not sent."},
      {"modify, new session", true, true,
       "authentication error: The broker session changed while the order was queued"},
      {"cancel, new session", false, true,
       "authentication error: The broker session changed while the order was queued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh token, since the stop cases cancel theirs, and a fresh limiter whose
    // window starts out empty.
    rt::CancellationToken own_stop;
    auto clock = std::make_shared<rt::ManualMonotonicClock>();
    orders::KotakOrderSubmitter s{rest, RateLimiter(own_stop, clock)};
    // Fills the window so that the mutation below has to queue. The stop or the new session must
    // come while it waits.
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(runtime.block_on(broker_core::limiter::acquire_rate_slot(s.limiter)));
    auto waiting =
        c.modify ? rt::spawn(runtime.executor(), orders::kotak_modify_order(s, modify_of(n)))
                 : rt::spawn(runtime.executor(), orders::kotak_cancel_order(s, {"NO", n, ""}));
    ASSERT_TRUE(clock->wait_for_sleepers(1, 5000ms));
    // The two cases wake the waiter in different ways. After a new session the clock moves on, the
    // slot is granted, and the session check then refuses the send. After a stop the clock stands
    // still, so the cancelled token alone must end the wait.
    if (c.relog) {
      // The new session has to be stored before the clock advances. In the other order the
      // mutation could get its slot and go out under the old session.
      runtime.block_on(session->store(filled("trade-sid-2")));
      clock->advance(1s);
    } else {
      own_stop.cancel();
    }
    auto done = runtime.block_on(waiting.join());
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error().kind(), Kind::Auth);
    EXPECT_EQ(error::kotak_error_display(done->error()), c.display);
    EXPECT_EQ(error::kotak_error_response(done->error()).status, 401);
    // Puts the first session back, so that the next case queues under the sid that its relog then
    // replaces.
    runtime.block_on(session->store(filled("trade-sid-1")));
  }
  EXPECT_TRUE(calls(fk::kModifyOrderPath).empty());
  EXPECT_TRUE(calls(fk::kCancelOrderPath).empty());
}

TEST_F(OrderRequestsTest, AnAfterMarketCancelNeedsTheTradingSymbol) {
  const auto n =
      book.add({{"nOrdNo", "2601"}, {"ordSt", "open"}, {"ordGenTp", "AMO"}, {"trdSym", "IDEA-EQ"}});
  // Only two forms pass: exactly "NO", or exactly "YES" with a symbol. Lower-case "yes" and the
  // short "Y" are refused even though a symbol is present, and so is "no". All of them get the
  // same message.
  const orders::KotakCancelPayload refused[] = {
      {"YES", n, ""}, {"yes", n, "IDEA-EQ"}, {"", n, ""}, {"Y", n, "IDEA-EQ"}, {"no", n, ""}};
  for (const auto& p : refused) {
    SCOPED_TRACE(p.am + "/" + p.ts);
    auto r = runtime.block_on(orders::kotak_cancel_order(submitter(), p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Input);
    EXPECT_EQ(error::kotak_error_display(r.error()),
              "A Kotak AMO cancellation requires the order's trading symbol");
  }
  // The payload is checked before anything is sent, so none of the five refusals reached Kotak.
  EXPECT_TRUE(calls(fk::kCancelOrderPath).empty());
  auto ok = runtime.block_on(orders::kotak_cancel_order(submitter(), {"YES", n, "IDEA-EQ"}));
  ASSERT_TRUE(ok) << kotak_error_debug(ok.error());
  ASSERT_EQ(calls(fk::kCancelOrderPath).size(), 1u);
  EXPECT_EQ(fk::sent_jdata_text(calls(fk::kCancelOrderPath)[0]),
            R"({"am":"YES","on":"2601","ts":"IDEA-EQ"})");
}

TEST_F(OrderRequestsTest, CancellingACompletedOrderIsARefusal) {
  const auto n = book.add(regular("2601", "complete"));
  auto r = runtime.block_on(orders::kotak_cancel_order(submitter(), {"NO", n, ""}));
  ASSERT_FALSE(r);
  // Kotak gave a definite answer, so this is a refusal and not an unknown outcome. Its text is
  // passed on as it is, without the "kotak api error" prefix, and the HTTP status is 400.
  EXPECT_EQ(r.error().kind(), Kind::Rejected);
  const auto response = error::kotak_error_response(r.error());
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, R"({"error":"order is completed","success":false})");
  auto m = runtime.block_on(orders::kotak_modify_order(submitter(), modify_of(n)));
  ASSERT_FALSE(m);
  EXPECT_EQ(error::kotak_error_display(m.error()), "order is completed");
}

TEST_F(OrderRequestsTest, NoDefiniteAnswerAfterTheSendSaysTheOutcomeIsUnknown) {
  const auto n = book.add(regular("2601"));
  struct Case {
    const char* name;
    FakeReply reply;
    std::string cause;  // empty: only the ending is fixed
  };
  // In all three the request has been sent, but the reply does not tell whether Kotak acted on it.
  // A 502 belongs here although it has a status: it does not say what became of the order.
  const Case cases[] = {
      {"dropped connection", fk::dropped_after_request(), ""},
      {"502", fk::http_status(502), "Kotak API returned HTTP 502 Bad Gateway"},
      {"HTML body", fk::html_page(200), ""},
  };
  for (const auto& c : cases) {
    for (bool modify : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (modify ? ", modify" : ", cancel"));
      // The fault covers just the next request on that path, so it is set again for each mutation.
      book.fault_next("POST", modify ? fk::kModifyOrderPath : fk::kCancelOrderPath, c.reply);
      auto r = modify ? runtime.block_on(orders::kotak_modify_order(submitter(), modify_of(n)))
                      : runtime.block_on(orders::kotak_cancel_order(submitter(), {"NO", n, ""}));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::UnknownOutcome);
      const auto shown = error::kotak_error_display(r.error());
      if (!c.cause.empty()) {
        EXPECT_EQ(shown, "kotak api error: " + c.cause + kUnknown);
      } else {
        EXPECT_TRUE(shown.starts_with("kotak api error: ")) << shown;
        EXPECT_TRUE(shown.ends_with(kUnknown)) << shown;
        // The text must be longer than prefix and ending together, so that some cause stands
        // between them even where its wording is left open.
        EXPECT_GT(shown.size(), std::string("kotak api error: ").size() + std::strlen(kUnknown));
      }
    }
  }
  // Three cases, three requests on each path: a mutation with an unknown outcome is not sent
  // again, since a repeat could act twice.
  EXPECT_EQ(calls(fk::kModifyOrderPath).size(), 3u);
  EXPECT_EQ(calls(fk::kCancelOrderPath).size(), 3u);
  // The injected replies took the place of the book's own handling, so the order was not touched.
  EXPECT_EQ(book.order(n)->at("ordSt"), "open");
}

TEST_F(OrderRequestsTest, DefiniteAnswersOfAModifyAreReadAsEveryReplyIs) {
  const auto n = book.add(regular("2601"));
  struct Case {
    const char* name;
    FakeReply reply;
    Kind kind;
    std::string display;
  };
  // A 429, a 401 and a refusal with a message each settle that the order was not changed, so they
  // keep their own kinds. With or without Retry-After, the 429 reads the same. An empty body with
  // status 200 settles nothing, and it alone gets the unknown-outcome ending.
  const Case cases[] = {
      {"429 with Retry-After", fk::too_many_requests("2"), Kind::RateLimited,
       "Kotak API rate limit reached. Wait before retrying."},
      {"429", fk::too_many_requests(std::nullopt), Kind::RateLimited,
       "Kotak API rate limit reached. Wait before retrying."},
      {"401", fk::http_status(401), Kind::Auth,
       "authentication error: Kotak rejected the current credentials or session"},
      {"refused with emsg", fk::refused_emsg("Price out of range"), Kind::Rejected,
       "Price out of range"},
      {"refused with errMsg", fk::place_refused("Order not found"), Kind::Rejected,
       "Order not found"},
      {"the published error envelope", fk::error_envelope(), Kind::Rejected, "Error description"},
      {"empty body", fk::empty_body(200), Kind::UnknownOutcome, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    book.fault_next("POST", fk::kModifyOrderPath, c.reply);
    auto r = runtime.block_on(orders::kotak_modify_order(submitter(), modify_of(n)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    const auto shown = error::kotak_error_display(r.error());
    if (c.display.empty()) {
      EXPECT_TRUE(shown.ends_with(kUnknown)) << shown;
    } else {
      EXPECT_EQ(shown, c.display);
    }
  }
  // Seven cases and seven requests: not even the rate limit replies lead to a retry.
  EXPECT_EQ(calls(fk::kModifyOrderPath).size(), 7u);
}

TEST_F(OrderRequestsTest, TheFakeRefusesAnotherSession) {
  const auto n = book.add(regular("2601"));
  // The session is replaced before the cancel is queued, so the check for a change during the wait
  // has nothing to find. The request goes out with the other sid and the book refuses it.
  runtime.block_on(session->store(filled("trade-sid-other")));
  auto r = runtime.block_on(orders::kotak_cancel_order(submitter(), {"NO", n, ""}));
  ASSERT_FALSE(r);
  EXPECT_EQ(error::kotak_error_display(r.error()),
            "authentication error: Kotak session is no longer valid. Reconnect and try again.");
  EXPECT_EQ(book.order(n)->at("ordSt"), "open");
}

TEST_F(OrderRequestsTest, ASentCancelRunsToItsEndWithoutItsCaller) {
  // The task that awaited the cancel is gone by the time it is answered, so the captured log is
  // how the test sees that the reply was still read to its end.
  auto logs = std::make_shared<flog::CaptureSink>();
  flog::logger().install(logs, flog::Filter(flog::Level::Debug));
  const auto n = book.add(regular("2601"));
  // Must be set before the cancel is spawned. The fake then keeps the request unanswered, which
  // leaves it on its way for as long as the test needs.
  book.hold_next(fk::kCancelOrderPath);
  auto caller =
      rt::spawn(runtime.executor(), orders::kotak_cancel_order(submitter(), {"NO", n, ""}));
  ASSERT_TRUE(eventually([&] { return book.held() == 1; }, 5000ms));
  // No new session is stored while the order is on its way.
  auto relog = rt::spawn(runtime.executor(), session->store(filled("trade-sid-2")));
  // Aborting ends only the caller's wait. Once sent, the request goes on by itself, and the
  // session stays locked against a new store until it is answered.
  caller.abort();
  EXPECT_FALSE(runtime.block_on(caller.join()));
  // Gives the session store time to finish if it were not blocked. Without the pause the next
  // check could pass merely because the store had not started.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(relog.is_finished());
  book.release_held();
  // The store completes only after the held answer is released, which shows that the running
  // request was what it waited for.
  ASSERT_TRUE(runtime.block_on(relog.join()));
  ASSERT_TRUE(eventually([&] { return book.order(n)->at("ordSt") == "cancelled"; }, 5000ms));
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : logs->events()) {
      if (e.message == "Kotak order request answered" &&
          e.field("path") == std::optional<std::string>(fk::kCancelOrderPath)) {
        return true;
      }
    }
    return false;
  }));
  // Takes the capture sink out of the shared logger, so later tests do not write to it.
  flog::logger().reset();
}

TEST_F(OrderRequestsTest, AModifyWaitingForASlotEndsWithItsCallerAndSendsNothing) {
  auto clock = std::make_shared<rt::ManualMonotonicClock>();
  auto s = submitter(clock);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(runtime.block_on(broker_core::limiter::acquire_rate_slot(s.limiter)));
  }
  const auto n = book.add(regular("2601"));
  auto caller = rt::spawn(runtime.executor(), orders::kotak_modify_order(s, modify_of(n)));
  // The modify must be queued before it is aborted; otherwise the test could end a task that had
  // not yet reached the limiter.
  ASSERT_TRUE(clock->wait_for_sleepers(1, 5000ms));
  caller.abort();
  EXPECT_FALSE(runtime.block_on(caller.join()));
  // Two seconds clear the full window. Had the modify outlived its caller it would be granted a
  // slot now, and the pause below leaves time for it to arrive.
  clock->advance(2s);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(calls(fk::kModifyOrderPath).empty());
}

TEST_F(OrderRequestsTest, TheFakeTakesTheBrokerClientsOwnForm) {
  const auto n = book.add(regular("2601"));
  // Kotak's published modify jData: another key order, an extra "os".
  const std::string text =
      R"({"mp":"0","dq":"0","vd":"DAY","pr":"2","pt":"L","am":"NO","tp":"0","qt":"1","no":")" + n +
      R"(","os":"NEOTRADEAPI"})";
  // The ordered parse keeps Kotak's key order, which is what lets the sent text be compared with
  // `text` as a whole further down.
  auto record = foundation::json::parse_ordered(text);
  ASSERT_TRUE(record);
  // Posts straight through the REST client, past the payload structs and the limiter, because the
  // structs could produce neither this key order nor the extra `os`.
  auto reply =
      runtime.block_on(kotak::kotak_post_form(rest, fk::kModifyOrderPath, std::move(*record)));
  ASSERT_TRUE(reply) << kotak_error_debug(reply.error());
  EXPECT_EQ(book.order(n)->at("prc"), "2");
  EXPECT_EQ(fk::sent_jdata_text(calls(fk::kModifyOrderPath)[0]), text);
  // A place without "pf", with "os".
  auto place = foundation::json::parse_ordered(
      R"({"tt":"B","ts":"IDEA-EQ","am":"NO","dq":"0","es":"nse_cm","mp":"0","pc":"CNC",)"
      R"("pr":"0","pt":"MKT","qt":"1","rt":"DAY","tp":"0","os":"NEOTRADEAPI"})");
  ASSERT_TRUE(place);
  auto placed = runtime.block_on(kotak::kotak_post_form(rest, fk::kPlaceOrderPath, *place));
  ASSERT_TRUE(placed) << kotak_error_debug(placed.error());
  const std::string number = (*placed)["nOrdNo"];
  EXPECT_EQ(book.order(number)->at("trdSym"), "IDEA-EQ");
  // The order added at the start and the one just placed; the modify made no new one.
  EXPECT_EQ(book.orders().size(), 2u);
}

// --- cancel-all

TEST_F(OrderRequestsTest, CancelAllSweepsTheOpenOrdersAndRecordsEachFailure) {
  book.add(regular("2601"));                                                         // cancelled
  book.add(regular("2602", "COMPLETE"));                                             // skipped
  book.add({{"nOrdNo", "2603"}, {"ordGenTp", "AMO"}, {"trdSym", "NIFTY26MARFUT"}});  // no ordSt
  book.add({{"nOrdNo", "2604"}, {"ordSt", "open"}, {"amoFlg", "yes"}});  // no trdSym: refused
  book.add(regular("2605", "cancelled"));                                // skipped
  book.add({{"nOrdNo", 2606}, {"ordSt", "open"}});                       // numeric number: skipped
  book.add(regular("2607", "PARTIALLY FILLED"));  // Kotak says it is complete by now
  book.add(regular("2608"));                      // cancelled after the failures
  // The book read shows 2607 open; by the time its cancel arrives Kotak has filled it.
  kotak.enqueue_rest("POST", fk::kCancelOrderPath, fk::place_accepted("2601"));
  // The prepared replies are used up in order of arrival. 2604 is refused before sending and takes
  // none, so the three go to 2601, 2603 and 2607, and 2608 is answered by the book itself.
  kotak.enqueue_rest("POST", fk::kCancelOrderPath, fk::place_accepted("2603"));
  kotak.enqueue_rest("POST", fk::kCancelOrderPath, fk::refused_already_complete());
  auto summary = runtime.block_on(orders::kotak_cancel_all_open_orders(submitter()));
  ASSERT_TRUE(summary) << kotak_error_debug(summary.error());
  // Each failure is recorded with its number and the sweep goes on. Skipped orders appear in
  // neither list: eight orders give three cancelled, two failed and three skipped.
  EXPECT_EQ(
      foundation::json::write(*summary),
      R"({"cancelled":[{"nOrdNo":"2601","stCode":200,"stat":"Ok"},)"
      R"({"nOrdNo":"2603","stCode":200,"stat":"Ok"},)"
      R"({"nOrdNo":"2608","stCode":200,"stat":"Ok"}],"cancelled_count":3,)"
      R"("failed":[{"error":"A Kotak AMO cancellation requires the order's trading symbol",)"
      R"("nOrdNo":"2604"},{"error":"order is completed","nOrdNo":"2607"}],"failed_count":2})");
  const auto sent = calls(fk::kCancelOrderPath);
  // Three cancels that succeeded and the one Kotak refused. The refusal for 2604 was local and
  // sent nothing.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(fk::sent_jdata_text(sent[0]), R"({"am":"NO","on":"2601"})");
  EXPECT_EQ(fk::sent_jdata_text(sent[1]), R"({"am":"YES","on":"2603","ts":"NIFTY26MARFUT"})");
  EXPECT_EQ(fk::sent_jdata_text(sent[2]), R"({"am":"NO","on":"2607"})");
  EXPECT_EQ(fk::sent_jdata_text(sent[3]), R"({"am":"NO","on":"2608"})");
  // Only 2608 is checked in the book, since it is the one cancel that the book handled.
  EXPECT_EQ(book.order("2608")->at("ordSt"), "cancelled");
  // One at a time: each cancel arrives after the previous one was answered.
  for (std::size_t i = 1; i < sent.size(); ++i) {
    ASSERT_TRUE(sent[i - 1].answered);
    // `arrived` and `answered` are taken at the fake, so an overlap between two cancels would show
    // as an arrival before the previous answer.
    EXPECT_GE(sent[i].arrived, *sent[i - 1].answered);
  }
}

TEST_F(OrderRequestsTest, CancelAllOfAnEmptyBookAndOfAnUnreadableOne) {
  auto empty = runtime.block_on(orders::kotak_cancel_all_open_orders(submitter()));
  ASSERT_TRUE(empty) << kotak_error_debug(empty.error());
  EXPECT_EQ(foundation::json::write(*empty),
            R"({"cancelled":[],"cancelled_count":0,"failed":[],"failed_count":0})");
  // An object under `data` fails the whole sweep. Reading it as an empty list would report success
  // while orders might still be open.
  book.fault_next("GET", fk::kOrderBookPath, FakeReply::json(R"({"data":{"x":1},"stat":"Ok"})"));
  auto odd = runtime.block_on(orders::kotak_cancel_all_open_orders(submitter()));
  ASSERT_FALSE(odd);
  EXPECT_EQ(error::kotak_error_display(odd.error()),
            "kotak api error: Unexpected Kotak order book response");
  book.fault_next("GET", fk::kOrderBookPath, fk::http_status(401));
  auto denied = runtime.block_on(orders::kotak_cancel_all_open_orders(submitter()));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), Kind::Auth);
  // Without a readable book there is nothing to sweep, so a failed read ends the call before any
  // cancel.
  EXPECT_TRUE(calls(fk::kCancelOrderPath).empty());
}

// --- the fake's book trading at its prices, as the fake broker program runs it

orders::KotakPlacePayload placement(std::string symbol, std::string side, std::string type,
                                    std::string price) {
  // Everything but symbol, side, type and price is fixed. The quantity of 75 equals the `lotSz` of
  // the instrument used below, so each order is one lot.
  orders::KotakPlacePayload p;
  p.am = "NO";
  p.dq = "0";
  p.es = "nse_fo";
  p.mp = "0";
  p.pc = "NRML";
  p.pf = "N";
  p.pr = std::move(price);
  p.pt = std::move(type);
  p.qt = "75";
  p.rt = "DAY";
  p.tp = "0";
  p.ts = std::move(symbol);
  p.tt = std::move(side);
  return p;
}

TEST_F(OrderRequestsTest, ATradingBookNumbersEveryOrderFillsAtItsPriceAndHoldsThePosition) {
  // The call's chain row: token "228001", symbol NIFTY27MAR2025CE22800.
  chain_fixture::Market market;
  market.install(chain_fixture::chain_rows({22800}));
  double last = 120.5;
  // Guards `last`, which the test changes while the book's callback may read it from another
  // thread.
  std::mutex price_mu;
  book.trade_at([&](const std::string& segment,
                    const std::string& symbol) -> std::optional<fk::FakeKotakInstrument> {
    // No instrument for an unknown symbol. The order is still accepted and numbered when placed,
    // and is rejected at the next `fill_due`.
    if (segment != "nse_fo" || symbol != "NIFTY27MAR2025CE22800") return std::nullopt;
    std::lock_guard lk(price_mu);
    return fk::FakeKotakInstrument{"228001", last, {{"lotSz", "75"}, {"sym", "NIFTY"}}};
  });
  // Returns an empty string on failure, because gtest's fatal assertions cannot be used in a
  // function that returns a value. The checks on the numbers below catch that case.
  auto place = [&](orders::KotakPlacePayload p) {
    auto reply = runtime.block_on(orders::kotak_place_order(submitter(), std::move(p)));
    EXPECT_TRUE(reply) << (reply ? "" : kotak_error_debug(reply.error()));
    return reply ? reply->value("nOrdNo", std::string()) : std::string();
  };
  const auto bought = place(placement("NIFTY27MAR2025CE22800", "B", "MKT", "0"));
  const auto resting = place(placement("NIFTY27MAR2025CE22800", "B", "L", "100.00"));
  const auto unknown = place(placement("NIFTY27MAR2025PE99999", "B", "MKT", "0"));
  // Three distinct numbers, the unknown symbol's order included. A set alone would allow one of
  // them to be empty, hence the next check.
  EXPECT_EQ(std::set<std::string>({bought, resting, unknown}).size(), 3u);
  EXPECT_FALSE(bought.empty());
  EXPECT_EQ(book.order(bought)->at("ordSt"), "open");  // filled when the market next moves

  // At 120.50 the market order fills and the unknown symbol is rejected. The buy limit of 100.00
  // is below the price, so it rests and is not among the changes. Changes come in the order of
  // placing.
  auto changed = book.fill_due();
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].at("nOrdNo"), bought);
  EXPECT_EQ(changed[0].at("ordSt"), "complete");
  EXPECT_EQ(changed[0].at("fldQty"), 75);
  EXPECT_EQ(changed[0].at("avgPrc"), "120.50");
  EXPECT_EQ(changed[0].at("tok"), "228001");
  EXPECT_EQ(changed[1].at("nOrdNo"), unknown);
  EXPECT_EQ(changed[1].at("ordSt"), "rejected");
  EXPECT_EQ(book.order(resting)->at("ordSt"), "open");

  // The limit order fills once the price comes down to it.
  {
    // The lock is held only for the assignment. `fill_due` calls the price callback, which takes
    // the same mutex, so holding it across that call would deadlock.
    std::lock_guard lk(price_mu);
    last = 99.95;
  }
  changed = book.fill_due();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].at("nOrdNo"), resting);
  // The fill is at the market's 99.95, not at the limit of 100.00: a buy limit sets the highest
  // price, and a lower one is taken.
  EXPECT_EQ(changed[0].at("avgPrc"), "99.95");

  // The position both fills make, read by the back end's position reader.
  auto rows = runtime.block_on(position_context::kotak_fetch_positions(rest, market.state));
  ASSERT_TRUE(rows) << kotak_error_debug(rows.error());
  // Both fills are in the same instrument, so they are merged into one row.
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  EXPECT_EQ(row.instrument_token, "228001");
  EXPECT_EQ(row.trading_symbol, "NIFTY27MAR2025CE22800");
  // Two fills of 75 give 150. The amount below is 9037.50 + 7496.25 = 16533.75, the sum of both
  // fills at their own prices.
  EXPECT_EQ(row.net_qty, 150);
  EXPECT_DOUBLE_EQ(row.buy_amount, 75 * 120.5 + 75 * 99.95);
}

TEST_F(OrderRequestsTest, ATradingBookAnswersPlacementsWithAReplyItIsGivenAndBooksNothing) {
  book.trade_at([](const std::string&, const std::string&) {
    return std::optional(fk::FakeKotakInstrument{"228001", 120.5, {}});
  });
  // This reply answers placements until it is cleared with `nullopt`. The book does not record an
  // order meanwhile.
  book.answer_places_with(fk::place_accepted_published());
  auto reply = runtime.block_on(
      orders::kotak_place_order(submitter(), placement("NIFTY27MAR2025CE22800", "B", "MKT", "0")));
  ASSERT_TRUE(reply) << kotak_error_debug(reply.error());
  // A reply with an empty order number still counts as a successful placement, so a caller cannot
  // take success to mean that it has a number.
  EXPECT_EQ((*reply)["nOrdNo"], "");
  EXPECT_TRUE(book.orders().empty());
  book.answer_places_with(std::nullopt);
  reply = runtime.block_on(
      orders::kotak_place_order(submitter(), placement("NIFTY27MAR2025CE22800", "B", "MKT", "0")));
  ASSERT_TRUE(reply) << kotak_error_debug(reply.error());
  EXPECT_NE((*reply)["nOrdNo"], "");
  // Only the second placement is in the book; the first was answered without being recorded.
  EXPECT_EQ(book.orders().size(), 1u);
}

// --- through a started back end

class OrderRequestsBackendTest : public kotak_test::KotakBackendTest {};

TEST_F(OrderRequestsBackendTest, TheBackEndsSubmitterSweepsAndItsStopRefusesQueuedOrders) {
  // The book attaches to the fixture's fake and accepts the trade session before the back end
  // starts, so it is ready for the back end's first request.
  fk::FakeOrderBook book(kotak_);
  book.accept_session("trade-token-1", "trade-sid-1");
  auto& backend = started(config());
  store_trade_session(backend);
  // Takes the submitter that the started back end built, so the test covers its limiter and stop
  // token and not ones made by the test.
  const auto submitter = backend.state->order_submitter;
  book.add(regular("2601"));
  book.add(regular("2602", "complete"));
  auto summary = rt_.block_on(orders::kotak_cancel_all_open_orders(submitter));
  ASSERT_TRUE(summary) << kotak_error_debug(summary.error());
  // One, not two: 2602 is already complete and is skipped.
  EXPECT_EQ((*summary)["cancelled_count"], 1);
  EXPECT_EQ(book.order("2601")->at("ordSt"), "cancelled");
  // The front door's stop token is the limiter's: a stopping service sends nothing more.
  front_token_.cancel();
  const auto open = book.add(regular("2603"));
  // The sweep used a single slot, so this modify would not have to wait. It is refused all the
  // same, which shows that the stop is checked even when a slot is free.
  auto refused = rt_.block_on(orders::kotak_modify_order(submitter, modify_of(open)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error::kotak_error_display(refused.error()),
            "authentication error: The active broker is stopping. The queued order was not sent.");
  EXPECT_TRUE(kotak_.rest_calls(fk::kModifyOrderPath).empty());
}

}  // namespace
