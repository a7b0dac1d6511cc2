// The order batch against the fake Fyers' account: BUY slices first and the SELLs only after
// their fills, the journal on disk before each POST, every way a slice can end, the hold an
// unknown outcome leaves, cancel-first waiting for confirmed cancellations, and that no order
// ever reaches Fyers twice.
#include "fyers-backend/src/execution/batch.h"
#include "broker-core/src/orders/replan.h"

#include "foundation/src/fs/fs_testing.h"
#include "fyers-backend/src/feeds/order_socket.h"
#include "fyers-backend/src/routes/positions_refresh.h"
#include "fyers-backend/src/state/reconcile.h"
#include "fyers-backend/tests/trading_rig.h"
#include "testing/fakes/fyers/fake_order_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

namespace fyers_test {
namespace {

using fyers_backend::execution::fyers_place_order_batch;
using nlohmann::json;
using testing::fakes::FakeReply;
namespace fake = testing::fakes::fyers;
using fake::kFakeOrderBookPath;
using fake::kFakeOrderSyncPath;
using fake::kFakePositionsPath;

using Result = std::expected<json, std::string>;

constexpr std::string_view kEarlier =
    "Earlier order leg failed, is uncertain, or has not filled; dependent order was not sent";
constexpr std::string_view kHold =
    "A Fyers order outcome is unknown. Reconcile the order book before sending more orders.";
constexpr std::string_view kFilledText =
    "Original Fyers order filled while cancellation was pending; replacement was not sent. "
    "Reconcile positions.";
constexpr std::string_view kSymbol = "NSE:NIFTY101CE";

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BatchTest : public TradingRig {
 protected:
  // Never written twice: no order body, and no correlation id, reached the fake twice.
  void TearDown() override {
    std::set<std::string> bodies;
    std::set<std::string> tags;
    for (const auto& call : fake_.rest_calls(kFakeOrderSyncPath)) {
      EXPECT_TRUE(bodies.insert(call.method + call.body).second) << call.body;
      if (call.method == "POST") {
        EXPECT_TRUE(tags.insert(json::parse(call.body)["orderTag"]).second) << call.body;
      }
    }
  }

  static json leg(std::string side, std::int64_t quantity = 75, json extra = json::object()) {
    json out{{"exchange", "NFO"},       {"instrument_token", 101}, {"order_type", "LIMIT"},
             {"price", 100.0},          {"product", "NRML"},       {"quantity", quantity},
             {"transaction_type", side}};
    out.update(extra);
    return out;
  }
  static json batch(std::vector<json> legs, bool cancel_first = false) {
    json body{{"orders", std::move(legs)}};
    if (cancel_first) body["cancel_all_orders_first"] = true;
    return body;
  }

  // Runs the batch on a thread of its own while this one moves the monotonic clock on by 250 ms
  // whenever the batch sleeps; `each_step` runs after every move with the time moved so far.
  Result place(json body, foundation::fs::FileSystem& files = foundation::fs::real_file_system(),
               const std::function<void(rt::Duration)>& each_step = {}) {
    std::atomic<bool> done{false};
    Result out;
    std::thread runner([&] {
      out = rt_.block_on(fyers_place_order_batch(state_, std::move(body), files));
      done = true;
    });
    rt::Duration moved{0};
    while (!done) {
      if (steady_->wait_for_sleepers(1, 5ms) && !done) {
        steady_->advance(250ms);
        moved += 250ms;
        if (each_step) each_step(moved);
      }
    }
    runner.join();
    return out;
  }

  // The POST bodies the fake received, in order.
  std::vector<json> posts() const {
    std::vector<json> out;
    for (const auto& call : fake_.rest_calls(kFakeOrderSyncPath)) {
      if (call.method == "POST") out.push_back(json::parse(call.body));
    }
    return out;
  }
  std::size_t deletes() const {
    std::size_t n = 0;
    for (const auto& call : fake_.rest_calls(kFakeOrderSyncPath)) n += call.method == "DELETE";
    return n;
  }
  fs::path journal_file() const { return account_dir() / "pending-intents.json"; }
  static const json& result(const Result& r, std::size_t i) { return (*r)["data"]["results"][i]; }
  // An open order of the fake's account on the batch's instrument.
  std::string open_order(int side = 1, std::int64_t qty = 75) {
    return book_.place(
        fake::FakeFyersOrder{std::string(kSymbol), qty, side, 4, "MARGIN", 90.0, ""});
  }
  int fake_status(const std::string& id) const {
    const json book = book_.order_book();
    for (const auto& order : book["orderBook"]) {
      if (order["id"] == id) return order["status"].get<int>();
    }
    return 0;
  }
  // The id of the fake's newest order.
  std::string last_id() const {
    const auto orders = book_.order_book()["orderBook"];
    return orders.empty() ? std::string() : orders.back()["id"].get<std::string>();
  }
};

TEST_F(BatchTest, TheBuyGoesFirstAndTheSellWaitsForItsFill) {
  // The fill lands while the batch reads the book for the SELL's wait.
  book_.before_next(std::string(kFakeOrderBookPath), [](fake::FakeFyersBook& model) {
    const auto orders = model.order_book()["orderBook"];
    ASSERT_FALSE(orders.empty());
    EXPECT_TRUE(model.fill(orders.back()["id"].get<std::string>(), 75, 100.0));
  });
  const auto done = place(batch({leg("SELL"), leg("BUY")}));
  ASSERT_TRUE(done) << done.error();
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["side"], 1);
  EXPECT_EQ(sent[1]["side"], -1);
  EXPECT_EQ(result(done, 0)["source_index"], 1);
  EXPECT_EQ(result(done, 1)["source_index"], 0);
  EXPECT_EQ((*done)["data"]["succeeded"], 2);
  EXPECT_EQ(journal_json(), json::object());
}

TEST_F(BatchTest, ASellWaitsInVainForARejectedBuy) {
  book_.before_next(std::string(kFakeOrderBookPath), [](fake::FakeFyersBook& model) {
    model.edit_orders([](json& orders) { orders.back()["status"] = 5; });
  });
  const auto done = place(batch({leg("SELL"), leg("BUY")}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(result(done, 0)["state"], "accepted");
  EXPECT_EQ(result(done, 1)["error"], kEarlier);
  EXPECT_EQ(result(done, 1)["state"], "rejected");
}

TEST_F(BatchTest, ASellOnlyBatchSendsWithoutWaiting) {
  const auto books = book_.served(kFakeOrderBookPath);
  const auto done = place(batch({leg("SELL")}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(book_.served(kFakeOrderBookPath), books);
  ASSERT_EQ(posts().size(), 1u);
  const std::string id = last_id();
  const json want = {{"data",
                      {{"failed", 0},
                       {"results",
                        {{{"appOrderID", id},
                          {"error", nullptr},
                          {"order_id", id},
                          {"quantity", 75},
                          {"requested_quantity", 75},
                          {"retry_attempts", 0},
                          {"slice_index", 0},
                          {"source_index", 0},
                          {"state", "accepted"},
                          {"success", true},
                          {"warning", nullptr}}}},
                       {"succeeded", 1},
                       {"total", 1}}},
                     {"error", nullptr},
                     {"message", "1 accepted, 0 failed or uncertain"},
                     {"order_ids", {id}},
                     {"success", true}};
  EXPECT_EQ(*done, want);
  EXPECT_EQ(done->dump().find("\"data\""), 1u);
  std::lock_guard lock(state().trading_mu);
  ASSERT_TRUE(state().trading.orders.contains(id));
  EXPECT_EQ((*state().trading.orders.at(id))["transaction_type"], "SELL");
}

TEST_F(BatchTest, ARejectedBuyStopsEveryLaterSlice) {
  book_.answer_next(std::string(kFakeOrderSyncPath), fake::fyers_error(-50, "RMS check failed"));
  const auto done = place(batch({leg("BUY"), leg("SELL"), leg("BUY")}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(result(done, 0)["state"], "rejected");
  EXPECT_EQ(result(done, 0)["error"], "Fyers rejected request (-50): RMS check failed");
  for (std::size_t i : {1u, 2u}) EXPECT_EQ(result(done, i)["error"], kEarlier);
  EXPECT_EQ(journal_json(), json::object());
  EXPECT_EQ(file_bytes(journal_file()), "{}");
}

// No answer: the slice is unknown, its entry stays on disk, and the gate holds until review.
TEST_F(BatchTest, AnUnknownOutcomeHoldsTradingUntilReviewed) {
  FakeReply dropped;
  dropped.drop = true;
  book_.answer_next(std::string(kFakeOrderSyncPath), dropped);
  const auto done = place(batch({leg("BUY"), leg("BUY")}));
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(posts().size(), 1u);
  const std::string cid = posts()[0]["orderTag"];
  EXPECT_EQ(result(done, 0)["state"], "unknown");
  EXPECT_EQ(result(done, 0)["error"],
            "Fyers order outcome unknown (" + cid +
                "). Review orders before clearing the hold; do not retry automatically.");
  EXPECT_EQ(result(done, 1)["error"], kEarlier);
  ASSERT_TRUE(journal_json().contains(cid));
  EXPECT_TRUE(json::parse(file_bytes(journal_file())).contains(cid));

  EXPECT_EQ(place(batch({leg("BUY")})).error(), kHold);
  EXPECT_EQ(posts().size(), 1u);

  auto refreshed = rt_.block_on(fyers_backend::routes::fyers_positions_refresh(
      state_, json{{"reviewed_correlations", {cid}}}));
  ASSERT_TRUE(refreshed) << refreshed.error();
  const auto again = place(batch({leg("BUY")}));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(result(again, 0)["state"], "accepted");
  EXPECT_EQ(posts().size(), 2u);
}

TEST_F(BatchTest, AnAcknowledgementWithoutAnIdIsUnknown) {
  book_.answer_next(std::string(kFakeOrderSyncPath),
                    fake::fyers_ok({{"message", "Order submitted successfully"}}));
  const auto done = place(batch({leg("BUY")}));
  ASSERT_TRUE(done) << done.error();
  const std::string cid = posts().at(0)["orderTag"];
  EXPECT_EQ(result(done, 0)["state"], "unknown");
  EXPECT_EQ(result(done, 0)["error"], "Fyers order outcome unknown (" + cid +
                                          "): broker acknowledgement omitted the order ID");
  EXPECT_TRUE(journal_json().contains(cid));
}

// Each POST finds its own slice on disk already; the tag is the slice's correlation id.
TEST_F(BatchTest, EverySliceIsOnDiskBeforeItsPostAndTaggedWithItsId) {
  auto seen = std::make_shared<std::vector<json>>();
  for (int i = 0; i < 3; ++i) {
    book_.before_next(std::string(kFakeOrderSyncPath),
                      [seen, file = journal_file()](fake::FakeFyersBook&) {
                        seen->push_back(json::parse(file_bytes(file)));
                      });
  }
  const auto done = place(batch({leg("BUY", 1200), leg("BUY", 75)}));
  ASSERT_TRUE(done) << done.error();
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_EQ(seen->size(), 3u);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::string cid = sent[i]["orderTag"];
    EXPECT_EQ(cid.size(), 20u);
    EXPECT_EQ(cid.substr(0, 2), "zq");
    EXPECT_EQ(cid[14], '4');
    ASSERT_EQ((*seen)[i].size(), 1u);
    ASSERT_TRUE((*seen)[i].contains(cid));
    EXPECT_EQ((*seen)[i][cid]["qty"], sent[i]["qty"]);
    ids.insert(cid);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(file_bytes(journal_file()), "{}");
}

TEST_F(BatchTest, AProtectedSlicesJournalCopyCarriesThePolicyNotAPrice) {
  broker_core::market::Tick tick;
  tick.instrument_token = 101;
  tick.last_price = 101.0;
  {
    std::lock_guard lock(state().quotes_mu);
    state().quotes.store_tick(tick);
  }
  client().protection_hook.value =
      [](const json& body) -> std::expected<std::optional<json>, std::string> {
    json priced = body;
    priced.erase("_halvex_protection");
    priced["limitPrice"] = 102.0;
    return priced;
  };
  auto seen = std::make_shared<json>();
  book_.before_next(std::string(kFakeOrderSyncPath),
                    [seen, file = journal_file()](fake::FakeFyersBook&) {
                      *seen = json::parse(file_bytes(file));
                    });
  const auto done = place(batch(
      {leg("BUY", 75, {{"order_type", "MARKET"}, {"price", 0}, {"market_protection_pct", 1}})}));
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(seen->size(), 1u);
  const json& entry = seen->begin().value();
  EXPECT_FALSE(entry.contains("limitPrice"));
  EXPECT_EQ(entry["price_policy"],
            "Limit computed from a fresh quote at dispatch; consult broker reports for the actual "
            "limit.");
  EXPECT_EQ(entry["_halvex_protection"], json({{"percent", 1.0}, {"token", 101}}));
  EXPECT_EQ(posts().at(0)["limitPrice"], 102.0);
  EXPECT_FALSE(posts().at(0).contains("_halvex_protection"));
}

TEST_F(BatchTest, AJournalThatFailsAfterAcceptanceWarnsAndStops) {
  foundation::fs::FaultInjectionFileSystem faults;
  // The first save's six steps pass; the second save's first step fails.
  faults.fail_step(6);
  const auto done = place(batch({leg("BUY"), leg("BUY")}), faults);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(result(done, 0)["state"], "accepted");
  EXPECT_EQ(result(done, 0)["warning"],
            "Fyers accepted this order, but its local journal could not be updated. Review broker "
            "reports before further trading.");
  EXPECT_EQ(result(done, 1)["error"], kEarlier);
  EXPECT_EQ(journal_json().size(), 1u);
}

// A session gone after the first slice fails the rest with its text; the first's result stays.
TEST_F(BatchTest, ASessionLostMidBatchKeepsTheEarlierResults) {
  book_.before_next(std::string(kFakeOrderSyncPath),
                    [this](fake::FakeFyersBook&) { wall_->advance(9h); });
  const auto done = place(batch({leg("BUY"), leg("BUY"), leg("BUY")}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(result(done, 0)["state"], "accepted");
  EXPECT_EQ(result(done, 0)["order_id"], last_id());
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(result(done, i)["error"],
              "Fyers session expired or unavailable. Sign in through Fyers again.");
  }
}

TEST_F(BatchTest, BadInputIsRefusedBeforeAnythingIsCancelledOrSent) {
  const std::string open = open_order();
  struct Case {
    std::string name;
    json body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not an object", json::array({leg("BUY")}),
       "An order batch must contain 1\u20131000 orders"},
      {"a leg that cannot be read",
       json{{"cancel_all_orders_first", true}, {"orders", {leg("BUY"), {{"quantity", "x"}}}}},
       "Invalid canonical Fyers order"},
      {"cancel first not a boolean",
       json{{"cancel_all_orders_first", "true"}, {"orders", {leg("BUY")}}},
       "`cancel_all_orders_first` must be true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(place(c.body).error(), c.text);
  }
  EXPECT_EQ(fake_.rest_calls(kFakeOrderSyncPath).size(), 0u);
  EXPECT_EQ(fake_status(open), 6);
}

TEST_F(BatchTest, CancelFirstWithNothingOpenStillReconciles) {
  const auto positions = book_.served(kFakePositionsPath);
  const auto done = place(batch({leg("BUY")}, true));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(book_.served(kFakePositionsPath), positions + 1);
  EXPECT_EQ(posts().size(), 1u);
}

// Fyers takes both cancellations but confirms them two seconds later; nothing is placed before.
TEST_F(BatchTest, CancelFirstPlacesNothingBeforeEveryCancellationIsConfirmed) {
  const std::string first = open_order(-1);
  const std::string second = open_order(-1);
  for (const auto& id : {first, second}) {
    book_.answer_next(std::string(kFakeOrderSyncPath), fake::fyers_ok({{"id", id}}));
  }
  // The third request of the path is the placement: it finds both cancelled.
  auto seen = std::make_shared<std::vector<int>>();
  book_.before_next(std::string(kFakeOrderSyncPath), [seen](fake::FakeFyersBook& model) {
    const json book = model.order_book();
    for (const auto& order : book["orderBook"]) seen->push_back(order["status"].get<int>());
  });
  bool cancelled = false;
  const auto done =
      place(batch({leg("BUY")}, true), foundation::fs::real_file_system(), [&](rt::Duration moved) {
        if (moved >= 2s && !cancelled) {
          EXPECT_EQ(posts().size(), 0u);
          cancelled = book_.cancel(first) && book_.cancel(second);
        }
      });
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(deletes(), 2u);
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(*seen, std::vector<int>({1, 1}));
}

// What the cancelled order turns into while the batch waits, and the batch's answer.
TEST_F(BatchTest, CancelFirstStopsWhenACancellationDoesNotEndCancelled) {
  struct Case {
    std::string name;
    std::function<void(fake::FakeFyersBook&, const std::string&)> turn;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"filled", [](fake::FakeFyersBook& m, const std::string& id) { m.fill(id, 75, 90.0); },
       std::string(kFilledText)},
      {"cancelled with 25 filled",
       [](fake::FakeFyersBook& m, const std::string& id) {
         m.fill(id, 25, 90.0);
         m.cancel(id);
       },
       std::string(kFilledText)},
      {"rejected",
       [](fake::FakeFyersBook& m, const std::string&) {
         m.edit_orders([](json& orders) { orders.back()["status"] = 5; });
       },
       "Fyers cancellation did not confirm CANCELLED; replacement was not sent."},
      {"still open", [](fake::FakeFyersBook&, const std::string&) {},
       "Fyers cancellations are not terminal; replacement orders were not sent."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = open_order();
    book_.answer_next(std::string(kFakeOrderSyncPath), fake::fyers_ok({{"id", id}}));
    // The cancel-all's read of the book and the cancellation's own fetch come first.
    for (int i = 0; i < 2; ++i) {
      book_.before_next(std::string(kFakeOrderBookPath), [](fake::FakeFyersBook&) {});
    }
    book_.before_next(std::string(kFakeOrderBookPath),
                      [turn = c.turn, id](fake::FakeFyersBook& m) { turn(m, id); });
    EXPECT_EQ(place(batch({leg("BUY")}, true)).error(), c.text);
    EXPECT_EQ(posts().size(), 0u);
    // Out of the way of the next case.
    book_.edit_orders([](json& orders) { orders.back()["status"] = 1; });
    EXPECT_TRUE(rt_.block_on(fyers_backend::state::fyers_reconcile_snapshot(state_)));
  }
}

// The order socket reports the cancellation while the batch waits: the next confirmation round
// comes at once, with the clock standing still, not after the 250 ms pause.
TEST_F(BatchTest, AnOrderSocketReportOfACancellationEndsThePauseAtOnce) {
  fake::FakeOrderSocket socket(fake_, book_);
  auto running = rt::spawn(rt_.executor(), fyers_backend::feeds::fyers_run_order_socket(state_));
  ASSERT_TRUE(socket.wait_for_subscribed(1, 5s));
  ASSERT_TRUE(eventually([&] { return book_.served(kFakePositionsPath) >= 2; }, 5s));
  // A fresh second of the request bucket; the socket then idles in its timers.
  steady_->advance(1s);
  std::this_thread::sleep_for(50ms);
  const std::size_t idle = steady_->sleepers();
  const std::string id = open_order(-1);
  book_.answer_next(std::string(kFakeOrderSyncPath), fake::fyers_ok({{"id", id}}));
  const auto fetches = [this] {
    std::size_t n = 0;
    for (const auto& call : fake_.rest_calls(kFakeOrderBookPath)) {
      n += call.query && call.query->find("id=") != std::string::npos;
    }
    return n;
  };
  std::atomic<bool> done{false};
  Result out;
  std::thread runner([&] {
    out = rt_.block_on(fyers_place_order_batch(state_, batch({leg("BUY")}, true)));
    done = true;
  });
  // The cancellation's own fetch and the first round's, then the pause.
  ASSERT_TRUE(eventually([&] { return fetches() == 2; }, 5s));
  ASSERT_TRUE(steady_->wait_for_sleepers(idle + 1, 5000ms));
  const auto paused_at = steady_->now();
  ASSERT_TRUE(book_.cancel(id));
  EXPECT_EQ(socket.push_order(id), 1u);
  EXPECT_TRUE(eventually([&] { return fetches() == 3; }, 5s));
  EXPECT_EQ(steady_->now(), paused_at);
  EXPECT_EQ(posts().size(), 0u);
  // The rest of the batch waits for the request bucket's next second.
  while (!done) {
    if (steady_->wait_for_sleepers(1, 5ms) && !done) steady_->advance(250ms);
  }
  runner.join();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(result(out, 0)["state"], "accepted");
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(fake_status(id), 1);
  stop_.cancel();
  EXPECT_TRUE(rt_.block_on(rt::timeout(5s, running.join())));
}

TEST_F(BatchTest, AStopDuringConfirmationPlacesNothing) {
  const std::string id = open_order();
  book_.answer_next(std::string(kFakeOrderSyncPath), fake::fyers_ok({{"id", id}}));
  const auto done = place(batch({leg("BUY")}, true), foundation::fs::real_file_system(),
                          [this](rt::Duration) { stop_.cancel(); });
  EXPECT_EQ(done.error(), "Fyers replacement cancelled before confirmed cancellations");
  EXPECT_EQ(posts().size(), 0u);
}

TEST_F(BatchTest, ACancelAllThatFailsPartWayPlacesNothing) {
  open_order();
  open_order();
  book_.before_next(std::string(kFakeOrderSyncPath), [](fake::FakeFyersBook&) {});
  book_.answer_next(std::string(kFakeOrderSyncPath), fake::fyers_error(-50, "RMS check failed"));
  EXPECT_EQ(place(batch({leg("BUY")}, true)).error(),
            "Fyers rejected request (-50): RMS check failed");
  EXPECT_EQ(deletes(), 2u);
  EXPECT_EQ(posts().size(), 0u);
}

// A BUY of 75 fills 25 and is then refused for margin: it is never placed again, and the SELL
// that depends on it is not sent.
TEST_F(BatchTest, APartlyFilledOrderRefusedForMarginIsNeverReplaced) {
  book_.before_next(std::string(kFakeOrderBookPath), [](fake::FakeFyersBook& model) {
    const std::string id = model.order_book()["orderBook"].back()["id"];
    EXPECT_TRUE(model.fill(id, 25, 100.0));
    model.edit_orders([](json& orders) {
      orders.back()["status"] = 5;
      orders.back()["message"] = "RMS:Margin Exceeds";
    });
  });
  const auto done = place(batch({leg("BUY"), leg("SELL")}));
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(result(done, 1)["error"], kEarlier);
  const std::string id = result(done, 0)["order_id"];
  std::lock_guard lock(state().trading_mu);
  EXPECT_EQ((*state().trading.orders.at(id))["status"], "REJECTED");
  EXPECT_EQ((*state().trading.orders.at(id))["filled_quantity"], 25);
  EXPECT_EQ((*state().trading.orders.at(id))["status_message"], "RMS:Margin Exceeds");
}

// Two exits for the whole of one long position, 50 ms apart: the second waits for the first and
// then finds its SELL reserving the position.
TEST_F(BatchTest, TwoSquareOffsFiftyMillisecondsApartSellOnce) {
  const std::string bought = open_order(1);
  ASSERT_TRUE(book_.fill(bought, 75, 100.0));
  ASSERT_TRUE(rt_.block_on(fyers_backend::state::fyers_reconcile_snapshot(state_)));
  const json exit = batch({leg("SELL", 75, {{"exit_position", true}})});
  auto gate = std::make_shared<testing::fakes::FakeGate>();
  FakeReply held = fake::fyers_ok();
  held.gate = gate;
  book_.answer_next(std::string(kFakeOrderSyncPath), held, true);
  Result first;
  std::thread one([&] { first = place(exit); });
  std::this_thread::sleep_for(50ms);
  Result second;
  std::thread two([&] { second = rt_.block_on(fyers_place_order_batch(state_, exit)); });
  std::this_thread::sleep_for(50ms);
  gate->open();
  one.join();
  two.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(result(first, 0)["state"], "accepted");
  if (second) {
    EXPECT_EQ(result(second, 0)["error"], "Exit quantity exceeds the unreserved open position");
  } else {
    EXPECT_EQ(second.error(),
              "Wait for Fyers feeds, data subscription and position/order reconciliation before "
              "trading.");
  }
  EXPECT_EQ(posts().size(), 1u);
}

// The caller goes away while the batch waits for Fyers: the batch still settles every slice.
TEST_F(BatchTest, ACallerThatGoesAwayLeavesTheBatchToSettle) {
  auto gate = std::make_shared<testing::fakes::FakeGate>();
  FakeReply held = fake::fyers_ok();
  held.gate = gate;
  book_.answer_next(std::string(kFakeOrderSyncPath), held, true);
  auto waited = rt_.block_on(rt::timeout(
      200ms, fyers_place_order_batch(state_, batch({leg("BUY"), leg("BUY"), leg("SELL")}))));
  EXPECT_FALSE(waited);
  EXPECT_EQ(posts().size(), 1u);
  gate->open();
  // The SELL's wait for the fills sleeps on the test clock; let it run out.
  EXPECT_TRUE(eventually(
      [&] {
        if (steady_->wait_for_sleepers(1, 1ms)) steady_->advance(500ms);
        return !state().execution_lock.is_locked();
      },
      10s));
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_EQ(journal_json(), json::object());
  std::lock_guard lock(state().trading_mu);
  EXPECT_EQ(state().trading.orders.size(), 2u);
}

// The back end stops while the first slice is at Fyers: that slice still settles, and no later
// slice leaves.
TEST_F(BatchTest, AStopDuringTheBatchSettlesWhatWasSentAndSendsNoMore) {
  book_.before_next(std::string(kFakeOrderSyncPath),
                    [this](fake::FakeFyersBook&) { stop_.cancel(); });
  const auto done = place(batch({leg("BUY"), leg("BUY"), leg("BUY")}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(result(done, 0)["state"], "accepted");
  EXPECT_EQ(result(done, 1)["error"], "Fyers request cancelled before dispatch");
  EXPECT_EQ(result(done, 2)["error"], kEarlier);
  EXPECT_EQ(journal_json(), json::object());
}

// The first BUY's fill reported on the order socket while the second BUY is journalled: the
// sender refuses the second, planned before the fill, and the batch plans it again on the
// reconciled book. A report that only moves the fill counter, one that also unsyncs the book, and
// fills that keep coming (the refusal stands after the last plan allowed, nothing more is sent).
struct FillReported {
  const char* name;
  bool unsyncs;
  int reports;
  std::size_t posts;
  std::string_view error;  // the second slice's; empty when accepted
};

// With the sender's positions check in place, as a started back end has it.
class BatchFillTest : public BatchTest, public ::testing::WithParamInterface<FillReported> {
 protected:
  BatchFillTest() { rt_.block_on(fyers_backend::state::fyers_install_positions_probe(state_)); }
};

TEST_P(BatchFillTest, AFillReportedWhileASliceIsJournalledPlansItAgain) {
  const auto& c = GetParam();
  foundation::fs::FaultInjectionFileSystem faults;
  int reported = 0;
  faults.on_step([&](std::string_view step) {
    if (step != "open" || posts().size() != 1 || reported >= c.reports) return;
    std::lock_guard lock(state().trading_mu);
    if (state().trading.pending_intents.empty()) return;
    ++reported;
    ++state().trading.fill_generation;
    if (c.unsyncs) state().trading.synced = false;
  });
  const auto done = place(batch({leg("BUY"), leg("BUY")}), faults);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(reported, c.reports);
  EXPECT_EQ(posts().size(), c.posts);
  EXPECT_EQ(result(done, 0)["state"], "accepted");
  if (c.error.empty()) {
    EXPECT_EQ(result(done, 1)["state"], "accepted") << result(done, 1).dump();
  } else {
    EXPECT_EQ(result(done, 1)["state"], "rejected");
    EXPECT_EQ(result(done, 1)["error"], c.error);
  }
  EXPECT_EQ(journal_json(), json::object());
}

INSTANTIATE_TEST_SUITE_P(
    Reports, BatchFillTest,
    ::testing::Values(
        FillReported{"CounterMoved", false, 1, 2, ""}, FillReported{"BookUnsynced", true, 1, 2, ""},
        FillReported{"FillsKeepComing", false, broker_core::orders::kSlicePlanAttempts, 1,
                     "Fyers positions changed while queued; order was not sent"},
        FillReported{"UnsyncedEachTime", true, broker_core::orders::kSlicePlanAttempts, 1,
                     "Fyers feeds or positions are not ready; order was not sent"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fyers_test
