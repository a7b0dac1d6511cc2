// Fetching one order, cancelling one and cancelling all, against the fake Fyers' account model:
// the id check before any request, the book's later state, the terminal orders left alone, and a
// cancel-all that stops part-way naming the orders already gone.
#include "fyers-backend/src/execution/order_lookup.h"

#include "fyers-backend/src/execution/mutation.h"
#include "fyers-backend/tests/backend_rig.h"
#include "testing/fakes/fyers/fake_fyers_book.h"

#include <gtest/gtest.h>

#include <mutex>

namespace fyers_test {
namespace {

using fyers_backend::execution::fyers_cancel_all_orders;
using fyers_backend::execution::fyers_cancel_order;
using fyers_backend::execution::fyers_fetch_order;
using nlohmann::json;
namespace fake = testing::fakes::fyers;

using fake::kFakeOrderBookPath;
using fake::kFakeOrderSyncPath;

// Drives the lookup and cancel calls against one in-memory order model served by the rig's fake
// broker. Each test sets up orders in `book_`, runs a coroutine to its end with `block_on`, then
// compares the reply with the model's records and the counted requests.
class OrderLookupTest : public FyersRig {
 protected:
  OrderLookupTest() : book_(fake_.account().client_id) {
    store_session();
    book_.serve(fake_);
  }
  // Returns the id the model gave. The order starts in status 6, which `status_of` reports for
  // orders that no cancellation reached.
  std::string open_order(std::int64_t qty = 75) {
    return book_.place(fake::FakeFyersOrder{"NSE:SBIN-EQ", qty, 1, 1, "INTRADAY", 100.0, ""});
  }
  // Filters by method as well as path, because cancellations (DELETE) and modifications (PATCH)
  // share the same path.
  std::size_t calls(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& call : fake_.rest_calls(path)) n += call.method == method ? 1 : 0;
    return n;
  }
  std::size_t cancels() const { return calls("DELETE", kFakeOrderSyncPath); }
  // Gives the status code as decimal text, or an empty string when no record has the id. In these
  // tests "6" is open, "1" cancelled and "5" rejected. An id stored as a JSON number would not
  // match the string.
  std::string status_of(const std::string& id) {
    // Held in a local so the records stay alive during the loop; iterating over a member of a
    // temporary would leave the range dangling.
    const json book = book_.order_book();
    for (const auto& order : book["orderBook"]) {
      if (order["id"] == id) return std::to_string(order["status"].get<int>());
    }
    return {};
  }

  // Initialised after the base class, so `fake_` already exists when the constructor reads its
  // client id.
  fake::FakeFyersBook book_;
};

TEST_F(OrderLookupTest, ABadOrderIdMakesNoRequest) {
  // One id each for too long, empty, slash, space and tab. Each goes through both the fetch and
  // the cancel, ten calls in all.
  for (const std::string& id : {std::string(65, '1'), std::string(), std::string("12/34"),
                                std::string("12 34"), std::string("12\t34")}) {
    SCOPED_TRACE(id);
    const auto fetched = rt_.block_on(fyers_fetch_order(state_, id));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "Invalid Fyers order ID");
    const auto cancelled = rt_.block_on(fyers_cancel_order(state_, id));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Invalid Fyers order ID");
  }
  // Without a path this covers every request, so neither the book read nor the DELETE went out.
  EXPECT_TRUE(fake_.rest_calls().empty());
  EXPECT_EQ(journal_json(), json::object());
}

TEST_F(OrderLookupTest, AReplyWithoutAnOrderBookIsRefused) {
  book_.answer_next(std::string(kFakeOrderBookPath), fake::fyers_ok({{"orders", json::array()}}));
  const auto fetched = rt_.block_on(fyers_fetch_order(state_, "26121901000000"));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "Invalid Fyers order book");
  // Queued again because the fetch above used up the first prepared reply.
  book_.answer_next(std::string(kFakeOrderBookPath), fake::fyers_ok({{"orders", json::array()}}));
  const auto all = rt_.block_on(fyers_cancel_all_orders(state_));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().error, "Invalid Fyers order snapshot");
  // The bad snapshot fails before any order is cancelled, so there is no id to name.
  EXPECT_TRUE(all.error().order_ids.empty());
  EXPECT_EQ(cancels(), 0u);
}

TEST_F(OrderLookupTest, AFetchAsksForTheOneOrderAndMatchesANumericId) {
  const auto id = open_order();
  open_order();
  // Turns the first id into a JSON number, while the fetch below still asks with the string. Ids
  // as long as 26121901000000 do not fit in 32 bits, hence `stoll`.
  book_.edit_orders(
      [](json& orders) { orders[0]["id"] = std::stoll(orders[0]["id"].get<std::string>()); });
  const auto fetched = rt_.block_on(fyers_fetch_order(state_, id));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ((*fetched)["order_id"], id);
  EXPECT_EQ((*fetched)["status"], "OPEN");
  const auto asked = fake_.rest_calls(kFakeOrderBookPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked.front().query, "id=" + id);

  // Well formed, so it passes the id check, and the failure comes from the book having no such
  // record.
  const auto absent = rt_.block_on(fyers_fetch_order(state_, "26121909999999"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "Fyers order absent from broker book");
}

TEST_F(OrderLookupTest, TheBooksLaterStateIsReturned) {
  const auto id = open_order(150);
  // Differs from the model, where nothing of the 150 is filled: here 75 are, with an exchange
  // update time.
  const json later{{"exchange_update_timestamp", "2026-12-19 09:20:00"},
                   {"filled_quantity", 75},
                   {"order_id", id},
                   {"status", "OPEN"}};
  {
    // The enclosing braces release the lock before the fetch, which needs the same orders and
    // could otherwise wait forever.
    std::lock_guard lock(state().trading_mu);
    state().trading.orders[id] = shared(later);
  }
  const auto fetched = rt_.block_on(fyers_fetch_order(state_, id));
  ASSERT_TRUE(fetched) << fetched.error();
  // Compares the whole object, so the stored state must come back as it is, not merged with the
  // broker's record.
  EXPECT_EQ(*fetched, later);
}

TEST_F(OrderLookupTest, CancellingSendsOnceForALiveOrderAndNothingForAnEndedOne) {
  const auto live = open_order();
  const auto done = open_order();
  ASSERT_TRUE(book_.fill(done, 75, 100.0));
  const auto cancelled = rt_.block_on(fyers_cancel_order(state_, live));
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, json({{"appOrderID", live},
                              {"message", "Cancellation request accepted"},
                              {"order_id", live},
                              {"success", true}}));
  EXPECT_EQ(status_of(live), "1");
  EXPECT_EQ(journal_json(), json::object());

  const auto terminal = rt_.block_on(fyers_cancel_order(state_, done));
  ASSERT_FALSE(terminal);
  EXPECT_EQ(terminal.error(), "Fyers order is already terminal");
  // Still the one DELETE sent for the live order; the filled one was turned down before a request.
  EXPECT_EQ(cancels(), 1u);
}

TEST_F(OrderLookupTest, CancelAllCancelsTheLiveOrdersInBookOrder) {
  const auto cancelled = open_order();
  const auto first = open_order();
  const auto rejected = open_order();
  const auto second = open_order();
  // Cancelled directly in the model, so it adds nothing to the DELETE count checked below.
  ASSERT_TRUE(book_.cancel(cancelled));
  // Index 2 is `rejected`, the third order placed. With the first already cancelled, the second
  // and fourth remain to cancel.
  book_.edit_orders([&](json& orders) { orders[2]["status"] = 5; });
  const auto all = rt_.block_on(fyers_cancel_all_orders(state_));
  ASSERT_TRUE(all) << all.error().error;
  EXPECT_EQ(*all, json({{"order_ids", {first, second}}, {"success", true}}));
  EXPECT_EQ(cancels(), 2u);
  EXPECT_EQ(status_of(first), "1");
  EXPECT_EQ(status_of(second), "1");
  EXPECT_EQ(status_of(rejected), "5");

  const auto none = rt_.block_on(fyers_cancel_all_orders(state_));
  ASSERT_TRUE(none);
  // Compared as text to pin an empty array, not null, when nothing is left to cancel.
  EXPECT_EQ(none->dump(), R"({"order_ids":[],"success":true})");
  EXPECT_EQ(cancels(), 2u);
}

TEST_F(OrderLookupTest, AnOrderOfAnotherAccountStopsCancelAllNamingWhatIsGone) {
  const auto first = open_order();
  open_order();
  const auto after = open_order();
  // Puts the foreign order in the middle: the one before it is cancelled, and the one after it
  // must stay open.
  book_.edit_orders([](json& orders) { orders[1]["clientId"] = "ZZ99999"; });
  const auto all = rt_.block_on(fyers_cancel_all_orders(state_));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().error, "Fyers order belongs to another account");
  EXPECT_EQ(all.error().order_ids, std::vector<std::string>{first});
  EXPECT_EQ(status_of(after), "6");
  // The foreign order stops the run before a DELETE is sent for it.
  EXPECT_EQ(cancels(), 1u);
}

TEST_F(OrderLookupTest, ARefusedThirdCancellationAnswersTheFirstTwo) {
  const auto first = open_order();
  const auto second = open_order();
  const auto third = open_order();
  // When the second cancellation arrives, the next one is refused in the model's place.
  book_.before_next(std::string(kFakeOrderSyncPath), [](fake::FakeFyersBook&) {});
  // The empty hook above is spent on the first cancellation, so this one runs on the second. The
  // refusal it queues then meets the third.
  book_.before_next(std::string(kFakeOrderSyncPath), [](fake::FakeFyersBook& model) {
    model.answer_next(std::string(kFakeOrderSyncPath), fake::fyers_error(-50, "RMS check failed"));
  });
  const auto all = rt_.block_on(fyers_cancel_all_orders(state_));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().error, "Fyers rejected request (-50): RMS check failed");
  EXPECT_EQ(all.error().order_ids, (std::vector<std::string>{first, second}));
  EXPECT_EQ(status_of(third), "6");
  // The refused cancellation was sent too, so it counts.
  EXPECT_EQ(cancels(), 3u);
  EXPECT_EQ(journal_json(), json::object());
}

// A modification reaches the account model: its quantity and prices change, its status does not;
// one Fyers refuses changes nothing and leaves no journal entry.
TEST_F(OrderLookupTest, AModificationChangesTheOrderInTheAccount) {
  const auto id = open_order(75);
  // A part fill makes the remaining quantity differ from the total: after the change to 100, 100 -
  // 25 = 75 remain.
  ASSERT_TRUE(book_.fill(id, 25, 100.0));
  auto modify = [&](json body) {
    return rt_.block_on(fyers_backend::execution::fyers_send_order_mutation(
        state_, "PATCH", id, std::move(body), std::nullopt));
  };
  // Returns a copy of the record, since the local book ends with the call, or null when the id is
  // absent.
  auto order = [&] {
    const json book = book_.order_book();
    for (const auto& record : book["orderBook"]) {
      if (record["id"] == id) return record;
    }
    return json();
  };
  const json payload{{"disclosedQty", 0},    {"id", id},  {"limitPrice", 99.5}, {"qty", 100},
                     {"stopPrice", nullptr}, {"type", 1}, {"validity", "IOC"}};
  const auto outcome = modify(payload);
  ASSERT_TRUE(outcome.is_acknowledged()) << (outcome.error() ? *outcome.error() : "");
  EXPECT_EQ(outcome.order_id(), std::optional(id));
  // Kept as the baseline that the refused modification must leave untouched.
  json now = order();
  EXPECT_EQ(now["qty"], 100);
  EXPECT_EQ(now["remainingQuantity"], 75);
  EXPECT_EQ(now["filledQty"], 25);
  EXPECT_EQ(now["limitPrice"], 99.5);
  EXPECT_EQ(now["stopPrice"], 0);
  EXPECT_EQ(now["orderValidity"], "IOC");
  EXPECT_EQ(status_of(id), "6");
  EXPECT_EQ(journal_json(), json::object());

  json below = payload;
  // Below the 25 already filled, so the broker refuses it.
  below["qty"] = 20;
  const auto refused = modify(below);
  ASSERT_TRUE(refused.is_refused());
  EXPECT_EQ(*refused.error(), "Fyers rejected request (-50): Invalid order quantity");
  EXPECT_EQ(order(), now);

  ASSERT_TRUE(book_.cancel(id));
  // The same payload was accepted earlier, so this refusal comes from the order's cancelled state.
  const auto ended = modify(payload);
  ASSERT_TRUE(ended.is_refused());
  EXPECT_EQ(*ended.error(), "Fyers rejected request (-52): Order is not in open state");
  EXPECT_EQ(journal_json(), json::object());
  // One accepted and two refused: all three reached the broker.
  EXPECT_EQ(calls("PATCH", kFakeOrderSyncPath), 3u);
}

}  // namespace
}  // namespace fyers_test
