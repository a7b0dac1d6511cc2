// POST /api/trading/orders/{id}/modify through the dispatcher against the fake Fyers' account:
// the whole leg rebuilt from Fyers' view of the order, validated like a new order, the exit check
// on what is still to fill, the payload Fyers receives, the fill generation read before the
// fetch, and a change that settles after its client has gone.
#include "fyers-backend/src/routes/modify.h"

#include "fyers-backend/src/state/reconcile.h"
#include "fyers-backend/tests/trading_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace fyers_test {
namespace {

using nlohmann::json;
namespace fake = testing::fakes::fyers;
using fake::kFakeOrderSyncPath;

// Lot 1, tick 0.05: quantities of any size.
constexpr std::string_view kLotOne = "NSE:NIFTY103CE";
// The tests place orders of 75 on this symbol. A change to 100 is refused as no multiple of its
// lot, which makes it the symbol for the lot check.
constexpr std::string_view kLots = "NSE:NIFTY101CE";

// Changes go in through the dispatcher, and the results are read back from three places: the PATCH
// bodies the fake received, the fake's own order, and the journal, which must be empty again once
// a change has settled or been refused.
class ModifyRoutesTest : public TradingRig {
 protected:
  // The catalogue has to be in place before a change is sent, because an order whose symbol it
  // lacks is refused. The positions probe supplies the current fill generation that the sender
  // compares with the one a change was planned on.
  ModifyRoutesTest() {
    // With a tick of 0.5, the prices the tests send for this symbol (91.0, 92.0, 95.0 and 95.5)
    // all lie on the tick, so no case is refused for its price by accident.
    auto call = option_record(101, "NIFTY", "2026-03-26", 22000);
    call.tick = 0.5;
    call.freeze = 1000;
    auto index = option_record(102, "NIFTY", "", 0);
    index.segment = "IDX_I";
    auto lot_one = option_record(103, "NIFTY", "2026-03-26", 22100);
    lot_one.lot = 1;
    install_catalog({call, index, lot_one});
    rt_.block_on(fyers_backend::state::fyers_install_positions_probe(state_));
  }

  // An open limit order at the fake, at 90.0, product MARGIN (NRML).
  std::string open_order(std::string_view symbol, std::int64_t qty, int side = 1) {
    // Side 1 buys and -1 sells. The returned id is what the route's path and fake_order() take.
    return book_.place(fake::FakeFyersOrder{std::string(symbol), qty, side, 1, "MARGIN", 90.0, ""});
  }
  // Takes the fills made so far into the backend's view. A test that fills an order and skips this
  // has its change refused as planned on other fills. The assertion leaves only this helper, so
  // after a failure the test body still runs on.
  void reconcile() {
    auto done = with_clock_running(
        [&] { return rt_.block_on(fyers_backend::state::fyers_reconcile_snapshot(state_)); });
    ASSERT_TRUE(done) << done.error();
  }
  // The id goes into the path as given, so a test can pass one that is already percent-encoded.
  // Without a body argument the request body is empty.
  RouteReply modify(const std::string& id, std::string body = {}) {
    return with_clock_running(
        [&] { return call("POST", "/api/trading/orders/" + id + "/modify", std::move(body)); });
  }
  // The PATCH bodies the fake received, as sent.
  std::vector<std::string> patches() const {
    // Filtering on the method keeps other requests to the same path out of the count. The bodies
    // stay raw strings so that a test can compare key order and number format too.
    std::vector<std::string> out;
    for (const auto& c : fake_.rest_calls(kFakeOrderSyncPath)) {
      if (c.method == "PATCH") out.push_back(c.body);
    }
    return out;
  }
  // An unknown id gives JSON null, so a check against an expected field fails and cannot pass by
  // chance.
  json fake_order(const std::string& id) const {
    const json book = book_.order_book();
    for (const auto& order : book["orderBook"]) {
      if (order["id"] == id) return order;
    }
    return nullptr;
  }
  // The route's whole success reply, with the order id under both appOrderID and order_id.
  // Comparing complete objects also catches an extra or a missing key.
  static json accepted(const std::string& id) {
    return json{{"appOrderID", id},
                {"message", "Modification request accepted"},
                {"order_id", id},
                {"success", true}};
  }
};

TEST_F(ModifyRoutesTest, AnEmptyBodyRepeatsTheOrder) {
  const auto id = open_order(kLots, 75);
  // Compared byte for byte: the keys come out in alphabetical order, and 90.0 and 0.0 keep their
  // decimal point because they are floating-point values.
  const std::string repeated = R"({"disclosedQty":0,"id":")" + id +
                               R"(","limitPrice":90.0,"qty":75,"stopPrice":0.0,"type":1,)"
                               R"("validity":"DAY"})";
  for (const std::string body : {"", "{}"}) {
    SCOPED_TRACE(body);
    const auto reply = modify(id, body);
    EXPECT_EQ(reply.status, 200) << reply.text;
    EXPECT_EQ(reply.body, accepted(id));
  }
  // The second request changes nothing either and is still sent: a change equal to the present
  // order is not dropped.
  EXPECT_EQ(patches(), (std::vector<std::string>{repeated, repeated}));
  EXPECT_EQ(journal_json(), json::object());
  EXPECT_EQ(fake_order(id)["status"], 6);
}

TEST_F(ModifyRoutesTest, ThePriceTypeAndValidityChangeWhileTheSideAndProductStay) {
  const auto id = open_order(kLots, 75);
  // The body mixes fields that may change with three that must have no effect: exit_position,
  // product and transaction_type. Each of the three contradicts the open order, a MARGIN buy, so
  // honouring one would show.
  const auto reply =
      modify(id, R"({"disclosed_quantity":75,"exit_position":true,"order_type":"SL",)"
                 R"("price":95.5,"product":"MIS","transaction_type":"SELL",)"
                 R"("trigger_price":95.0,"validity":"IOC"})");
  ASSERT_EQ(reply.status, 200) << reply.text;
  // Taken as an exit, the BUY would meet no position; a SELL or MIS would show in the order.
  ASSERT_EQ(patches().size(), 1u);
  // The order type SL becomes type 4, and the limit and trigger prices travel as limitPrice and
  // stopPrice. The quantity was not in the request, so the 75 comes from the order itself.
  EXPECT_EQ(patches()[0], R"({"disclosedQty":75,"id":")" + id +
                              R"(","limitPrice":95.5,"qty":75,"stopPrice":95.0,"type":4,)"
                              R"("validity":"IOC"})");
  // The payload carries neither side nor product, so only the fake's own order can show that they
  // stayed as they were.
  const auto order = fake_order(id);
  EXPECT_EQ(order["limitPrice"], 95.5);
  EXPECT_EQ(order["stopPrice"], 95.0);
  EXPECT_EQ(order["orderValidity"], "IOC");
  EXPECT_EQ(order["side"], 1);
  EXPECT_EQ(order["productType"], "MARGIN");
  EXPECT_EQ(order["status"], 6);
}

// A long 40 being sold by an order of 40 with 20 filled: Fyers gets the new total, the exit check
// what is left to sell. The flag comes from the opposing position row.
TEST_F(ModifyRoutesTest, TheTotalGoesToFyersWhileTheExitCheckSeesWhatIsLeft) {
  // Buying 60 and selling 20 of them leaves the long 40, while the selling order still has 20 of
  // its 40 to fill.
  const auto bought = open_order(kLotOne, 60);
  ASSERT_TRUE(book_.fill(bought, 60, 90.0));
  const auto selling = open_order(kLotOne, 40, -1);
  ASSERT_TRUE(book_.fill(selling, 20, 91.0));
  // This must follow both fills. Otherwise the fetch inside modify() would reveal them and each
  // change would be refused for that reason, before the quantities under test mattered.
  reconcile();

  struct Case {
    const char* body;
    int status;
    json reply;
    std::optional<std::int64_t> qty;  // what Fyers was sent
  };
  // The cases share one order and run in sequence, so each starts from the last accepted total:
  // 40, then 50, still 50 after the refusal, then 20. A total of 20 equals what is filled, leaves
  // 20 - 20 = 0 to sell and is accepted; 10 would lie below the filled 20.
  const std::vector<Case> cases{
      // 30 left of 50 fits in the 40 held.
      {R"({"quantity":50})", 200, accepted(selling), 50},
      // 50 left of 70 does not.
      {R"({"quantity":70})", 400, error_body("Exit quantity exceeds the unreserved open position"),
       std::nullopt},
      {R"({"quantity":20})", 200, accepted(selling), 20},
      {R"({"quantity":10})", 400,
       error_body("Modified Fyers quantity cannot be less than already filled quantity"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto before = patches().size();
    const auto reply = modify(selling, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.text;
    EXPECT_EQ(reply.body, c.reply);
    // An accepted case adds exactly one PATCH and a refused one adds none, so the refusals are
    // shown to happen before anything is sent.
    ASSERT_EQ(patches().size(), before + (c.qty ? 1 : 0));
    if (c.qty) EXPECT_EQ(json::parse(patches().back())["qty"], *c.qty);
  }
  EXPECT_EQ(fake_order(selling)["qty"], 20);
  EXPECT_EQ(fake_order(selling)["remainingQuantity"], 0);

  // A BUY adds to the long: no exit, so no limit from the position.
  const auto adding = open_order(kLotOne, 10);
  // 500 is far more than the 40 held, so this would fail if the exit check were applied to a buy.
  // The order was placed after the reconciliation but has no fills, so the fill generation still
  // matches.
  EXPECT_EQ(modify(adding, R"({"quantity":500})").body, accepted(adding));
  EXPECT_EQ(journal_json(), json::object());
}

TEST_F(ModifyRoutesTest, ABodyOfTheWrongShapeSendsNothing) {
  const auto id = open_order(kLots, 75);
  struct Case {
    const char* body;
    const char* error;
  };
  // The first six fail on their JSON types, before any value is judged: 150.0 is refused because
  // it is a floating-point number, although its value is whole. The last two are well formed and
  // get as far as the lot check, where zero is refused along with 100.
  const std::vector<Case> cases{
      {R"({"quantity":"150"})", "Invalid order modification"},
      {R"({"price":null})", "Invalid order modification"},
      {R"({"quantity":150.0})", "Invalid order modification"},
      {R"({"validity":7})", "Invalid order modification"},
      {R"([{"quantity":150}])", "Invalid order modification"},
      {R"("quantity=150")", "Invalid order modification"},
      {R"({"quantity":100})", "Quantity must be a positive multiple of the instrument lot size"},
      {R"({"quantity":0})", "Quantity must be a positive multiple of the instrument lot size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = modify(id, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, error_body(c.error));
  }
  EXPECT_TRUE(patches().empty());
  EXPECT_EQ(journal_json(), json::object());
  // The order at the fake still has its first quantity, so no case got through in part.
  EXPECT_EQ(fake_order(id)["qty"], 75);
}

TEST_F(ModifyRoutesTest, AnOrderThatCannotBeChangedSendsNothing) {
  const auto cancelled = open_order(kLots, 75);
  ASSERT_TRUE(book_.cancel(cancelled));
  const auto filled = open_order(kLots, 75);
  ASSERT_TRUE(book_.fill(filled, 75, 90.0));
  // Takes in the fill of 75, so that the filled order is refused for being terminal and not for a
  // changed fill generation.
  reconcile();
  // This symbol is not in the fixture's catalogue, so the order exists at Fyers but its leg cannot
  // be rebuilt.
  const auto elsewhere = open_order("NSE:SBIN-EQ", 10);
  struct Case {
    std::string id;
    const char* error;
  };
  // The fourth id is well formed but was never placed, so it is missed only when the book is
  // searched. The last decodes to "12 34", and the space makes it invalid as an id.
  const std::vector<Case> cases{
      {cancelled, "Fyers order is already terminal"},
      {filled, "Fyers order is already terminal"},
      {elsewhere, "Missing order instrument"},
      {"26121909999999", "Fyers order absent from broker book"},
      {"12%2034", "Invalid Fyers order ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto reply = modify(c.id, R"({"price":91.0})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, error_body(c.error));
  }
  EXPECT_TRUE(patches().empty());
  EXPECT_EQ(journal_json(), json::object());
}

// The fill generation is read before the fetch: fills the book has seen let the change through;
// fills the fetch reveals refuse it before it leaves.
TEST_F(ModifyRoutesTest, AFillTheFetchRevealsRefusesTheChange) {
  // Filled first and reconciled afterwards: the generation read before the fetch already counts
  // these 10, so the fetch brings nothing new.
  const auto seen = open_order(kLotOne, 40);
  ASSERT_TRUE(book_.fill(seen, 10, 90.0));
  reconcile();
  EXPECT_EQ(modify(seen, R"({"price":89.0})").body, accepted(seen));

  // The opposite order: the reconciliation sees no fill on this order, and the 10 filled
  // afterwards first come to light in the fetch that modify() makes. The generation it read before
  // is then out of date.
  const auto unseen = open_order(kLotOne, 40);
  reconcile();
  ASSERT_TRUE(book_.fill(unseen, 10, 90.0));
  const auto reply = modify(unseen, R"({"price":89.0})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, error_body("Fyers positions changed while queued; order was not sent"));
  // The one PATCH is the accepted change to the first order.
  EXPECT_EQ(patches().size(), 1u);
  EXPECT_EQ(fake_order(unseen)["limitPrice"], 90.0);
  EXPECT_EQ(journal_json(), json::object());
}

TEST_F(ModifyRoutesTest, TheTradingGateHoldsTheChangeBeforeTheOrderIsRead) {
  const auto id = open_order(kLots, 75);
  // Counted before the refusals, so that the check at the end shows neither of them fetched the
  // order book.
  const auto fetches = fake_.rest_calls(fake::kFakeOrderBookPath).size();
  state().order_feed_live.store(false);
  EXPECT_EQ(modify(id, R"({"price":91.0})").body,
            error_body("Wait for Fyers feeds, data subscription and position/order "
                       "reconciliation before trading."));
  // The feed is restored so that the next refusal can come only from the pending entry.
  state().order_feed_live.store(true);
  {
    // The lock is held only for the insertion and released before modify() runs. The entry has no
    // in-flight mark, which makes it count as an unknown outcome, and it holds back this change
    // although it names order 1.
    std::lock_guard lock(state().trading_mu);
    state().trading.pending_intents.insert_or_assign("modify-1-x", json{{"id", "1"}});
  }
  EXPECT_EQ(modify(id, R"({"price":91.0})").body,
            error_body("A Fyers order outcome is unknown. Reconcile the order book before "
                       "sending more orders."));
  EXPECT_EQ(fake_.rest_calls(fake::kFakeOrderBookPath).size(), fetches);
  EXPECT_TRUE(patches().empty());
}

// The client goes away while Fyers holds the answer: the change still settles, journal and all.
TEST_F(ModifyRoutesTest, AChangeWhoseClientGoesAwayStillSettles) {
  const auto id = open_order(kLots, 75);
  // The test and the held reply share the gate: the fake receives the PATCH but does not answer
  // until the gate opens.
  auto gate = std::make_shared<testing::fakes::FakeGate>();
  testing::fakes::FakeReply held = fake::fyers_ok();
  held.gate = gate;
  book_.answer_next(std::string(kFakeOrderSyncPath), held, true);
  net::Request request("POST", "/api/trading/orders/" + id + "/modify");
  request.body = R"({"price":92.0})";
  // The handler is called directly, since modify() would wait for the reply. The timeout gives up
  // after 300 ms while the gate is still closed, which stands for the client leaving, so no reply
  // comes back.
  const auto gone = rt_.block_on(
      rt::timeout(300ms, fyers_backend::routes::handle_fyers_request(state_, std::move(request))));
  EXPECT_FALSE(gone);
  ASSERT_TRUE(eventually([&] { return patches().size() == 1u; }));
  EXPECT_EQ(journal_json().size(), 1u);  // journalled before it left
  // The change runs as a tracked task named after its method and path. It is still listed after
  // the handler was abandoned, which is why the change can finish.
  const auto running = tasks_.running();
  EXPECT_NE(
      std::find(running.begin(), running.end(), "route POST /api/trading/orders/" + id + "/modify"),
      running.end());
  gate->open();
  // The lock, the journal and the order are checked only after the last task has ended; sooner,
  // the settling could still be under way.
  ASSERT_TRUE(eventually([&] { return tasks_.size() == 0; }));
  EXPECT_FALSE(state().execution_lock.is_locked());
  EXPECT_EQ(journal_json(), json::object());
  EXPECT_EQ(patches().size(), 1u);
  EXPECT_EQ(fake_order(id)["limitPrice"], 92.0);
}

TEST(FyersModificationPayload, EveryKeyIsThereAndAMissingOneIsNull) {
  const json body{{"disclosedQty", 0}, {"limitPrice", 90.0}, {"orderTag", ""}, {"qty", 30},
                  {"side", -1},        {"symbol", "NSE:X"},  {"type", 1}};
  // The quantity comes from the argument, so 50 replaces the 30 in the body. orderTag, side and
  // symbol are left out, and the absent stopPrice is written as null.
  EXPECT_EQ(fyers_backend::routes::fyers_modification_payload("42", 50, body, "DAY"),
            json({{"disclosedQty", 0},
                  {"id", "42"},
                  {"limitPrice", 90.0},
                  {"qty", 50},
                  {"stopPrice", nullptr},
                  {"type", 1},
                  {"validity", "DAY"}}));
}

}  // namespace
}  // namespace fyers_test
