// Order placement on the Dhan back end against the fake Dhan's order engine over real sockets:
// fetch and cancel, the dispatch through the journal, the batch and its trader's cases, and the
// account, funds and margin routes.
#include "broker-core/src/orders/replan.h"
#include "dhan-backend/src/client/orders.h"
#include "dhan-backend/src/execution/batch.h"
#include "dhan-backend/src/execution/dispatch.h"
#include "dhan-backend/src/execution/intent.h"
#include "dhan-backend/src/execution/modify.h"
#include "dhan-backend/src/normalize/orders.h"
#include "dhan-backend/src/state/orders.h"
#include "dhan-backend/src/state/reconcile.h"
#include "dhan-backend/tests/backend_rig.h"
#include "foundation/src/fs/fs_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace dhan_backend::tests {
namespace {

using nlohmann::json;
using testing::fakes::dhan::FakeDhanOrderSeed;
using testing::fakes::dhan::FakeLookup;
using testing::fakes::dhan::FakePlaceFault;
using BatchReply = std::expected<json, broker_core::routes::RouteError>;

// Expected error of a slice held back because an earlier one was refused, left unknown or never
// filled. The tests compare it whole, so the dispatcher's wording and this text have to change
// together.
constexpr std::string_view kDependent =
    "Earlier order leg failed, is uncertain, or has not filled; dependent order was not sent";

// Fixture that starts a back end over the fake, picks one NIFTY call option and leaves the trading
// gate open. The tests change the fake's book or script its replies, act through batch() or
// call(), then compare the fake's records with the back end's own book and journal. The members
// are public because coroutine lambdas reach them through a DhanTrading pointer, which protected
// access from a derived test class would not allow.
class DhanTrading : public DhanFakeRig {
 public:
  void SetUp() override {
    // Has to be set before the start. The two feed flags that the gate looks at are raised by hand
    // further down.
    feeds_at_fake_ = false;
    fake_.book().new_day();
    fake_.set_token_lifetime(std::chrono::hours(24 * 30));
    auto started = start_over_fake();
    ASSERT_TRUE(started.has_value()) << started.error();
    // The runtime is moved into the optional so that TearDown can tell whether a start succeeded.
    // state_ is then the handle through which the tests read and alter the same state the back end
    // works on.
    backend_.emplace(std::move(*started));
    state_ = backend_->state;
    ASSERT_TRUE(eventually([&] { return !sign_ins().empty(); }));
    // The limits run on the rig's manual clock: it runs here ten times faster than real time.
    ticker_ = std::thread([this] {
      // Each 2 ms sleep moves the clock by 20 ms, which gives the factor of ten. A sleep may last
      // longer than asked, so the factor is an upper bound and no test should count on an exact
      // ratio.
      while (!stop_ticker_) {
        monotonic_->advance(20ms);
        std::this_thread::sleep_for(2ms);
      }
    });
    // The catalog arrives some time after the start, so the option cannot be looked up until it
    // holds at least one instrument.
    ASSERT_TRUE(eventually([&] { return lib::dhan_catalog_size(*state_) > 0; }, 20s));
    const auto catalog = lib::dhan_catalog_snapshot(*state_);
    for (const auto& i : catalog->instruments) {
      if (i.underlying == "NIFTY" && i.segment == "NSE_FNO" && i.option == "CE") {
        option_ = i;
        break;
      }
    }
    // A token of 0 means the loop found no NIFTY call. Without this stop, each leg built later
    // would name no instrument and the tests would fail with misleading texts.
    ASSERT_NE(option_.token, 0u);
    // The gate asks for connected feeds and a reconciled book, as its refusal text in the
    // held-trading test says. All of it is put in place here, so a test that wants the gate shut
    // has to undo one part itself.
    state_->order_feed_connected = true;
    state_->market_feed_connected = true;
    ASSERT_TRUE(reconcile().has_value());
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that failed half-way, hence the two checks: the ticker may
    // never have started or may already have been joined by fill_rate_window(), and the back end
    // may never have come up. The thread captures this fixture, so it has to end before the
    // fixture does.
    stop_ticker_ = true;
    if (ticker_.joinable()) ticker_.join();
    if (backend_) (void)stop(std::move(*backend_));
  }

  // Runs one reconciliation to its end and returns its error text. The back end's book is a copy,
  // so a change made directly at the fake is not in it until something such as this reads it
  // again.
  std::expected<void, std::string> reconcile() {
    return runtime_.block_on(state::dhan_reconcile_snapshot(state_));
  }
  // A canonical order leg, in the form the routes take: exchange NFO and product NRML, where the
  // fake's orders say NSE_FNO and MARGIN. The option's lot is 75, so quantities are multiples of
  // 75 unless a test wants the lot rule to refuse them.
  json leg(std::string side, std::int64_t quantity, bool exit = false) const {
    return json{{"exchange", "NFO"},
                {"exit_position", exit},
                {"instrument_token", option_.token},
                {"order_type", "LIMIT"},
                {"price", 100.0},
                {"product", "NRML"},
                {"quantity", quantity},
                {"transaction_type", std::move(side)}};
  }
  // Calls the batch directly rather than through the router, so a refusal keeps its separate text
  // and order_ids. Tests shorten the waits by passing their own timings.
  BatchReply batch(json body, execution::DhanBatchTimings timings = {}) {
    return runtime_.block_on(execution::dhan_place_order_batch(state_, std::move(body), timings));
  }
  // Sends a request through the back end's router, for the tests that compare the HTTP status and
  // the JSON body a client would get.
  RouteReply call(std::string method, std::string target, std::string body = {}) {
    return route_call(runtime_, *backend_, std::move(method), std::move(target), std::move(body));
  }
  // Sides in the order in which the placements reached the fake, which is how the tests see the
  // dispatch order. A body without a side gives an empty text and so a readable mismatch instead
  // of an exception.
  std::vector<std::string> sides_placed() {
    std::vector<std::string> out;
    for (const auto& p : fake_.orders().placements()) out.push_back(p.value("transactionType", ""));
    return out;
  }
  // Counts the entries in memory, not on disk. It takes trading_mutex itself, so call it without
  // holding that mutex.
  std::size_t journal_size() {
    std::lock_guard lock(state_->trading_mutex);
    return state_->book.pending_intents.size();
  }
  // A file that does not exist reads as an empty text, so the result tells two cases apart: ""
  // means the journal was never written, "{}" means it was written and has been emptied since.
  std::string journal_file() const {
    std::ifstream in(state_->settings().data_dir / "pending-intents.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // An order of the option at the fake, product MARGIN (the quantity, price and side set by the
  // caller).
  FakeDhanOrderSeed option_seed() const {
    // MARGIN here is what the legs call NRML. With another product the seeded position would not
    // be the one an exit leg is checked against.
    FakeDhanOrderSeed seed;
    seed.exchange_segment = "NSE_FNO";
    seed.security_id = std::to_string(option_.security);
    seed.trading_symbol = option_.symbol;
    seed.product_type = "MARGIN";
    return seed;
  }
  // A long position of `quantity` at the fake in the option, reconciled.
  void hold_long(std::int64_t quantity) {
    // The seeded order is filled at the fake and only then read by the reconciliation, in that
    // order, since the exit check works on the back end's copy of the positions. The assertions
    // leave only this helper, so callers that must stop as well wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    FakeDhanOrderSeed seed = option_seed();
    seed.quantity = quantity;
    seed.price = 100.0;
    ASSERT_TRUE(fake_.book().fill(fake_.book().seed(seed)));
    ASSERT_TRUE(reconcile().has_value());
  }

  // From here the manual clock moves only when the test moves it, and the order rate window is
  // full but for one slot: nine grants 100 ms apart in the last second, the tenth the batch's
  // first slice's. Every later slot waits for a move of 100 ms.
  void fill_rate_window() {
    // The ticker has to be joined, not just told to stop, or one more advance could slip in after
    // the window is filled. The join is unconditional, so this can be called once in a test.
    stop_ticker_ = true;
    ticker_.join();
    monotonic_->advance(1s);  // empty buckets
    const auto limiter = state_->client->limits.order_slot_limiter;
    // Counted from the first grant, the nine fall at 0, 100 and so on to 800 ms, and the clock
    // ends at 900. The batch's first slice takes the tenth slot there. The grant at 0 leaves the
    // one-second window at 1000, so the second slice needs exactly one more move of 100 ms.
    for (int i = 0; i < 9; ++i) {
      ASSERT_TRUE(runtime_.block_on(broker_core::limiter::acquire_rate_slot(limiter)));
      monotonic_->advance(100ms);
    }
  }
  // Waits until a slice after the first placement waits in the order queue, journalled under a
  // correlation id not in `seen` (which it joins): a new plan of it.
  bool queued_again(std::set<std::string>& seen) {
    // Three things must hold at once: one placement has arrived, the order queue is held by a
    // waiting slice, and the journal has a single entry with an unseen id. A caller that moved the
    // clock earlier could let the slice go before it is really waiting.
    return eventually([&] {
      const auto placed = fake_.orders().placements();
      if (placed.size() != 1 || !state_->client->limits.order_queue.mutex.is_locked()) {
        return false;
      }
      // The first order's own id is added before the journal is read. Otherwise its entry, still
      // there for a moment while its answer is taken, would pass for the plan of the second slice.
      seen.insert(placed[0]["correlationId"].get<std::string>());
      std::lock_guard lock(state_->trading_mutex);
      const auto& journal = state_->book.pending_intents;
      // The insert succeeds once per id, so a later call with the same set returns true only when
      // the slice has been planned again under a new correlation id.
      return journal.size() == 1 && seen.insert(journal.begin()->first).second;
    });
  }
  // Fills `quantity` of the fake's order and reports it as the order feed does.
  void report_fill(const std::string& id, std::int64_t quantity) {
    // The fake's order is filled before the update is applied. The reconciliation that follows
    // then reads the same fill from the fake and does not take it back.
    ASSERT_TRUE(fake_.orders().fill(id, quantity));
    auto row = normalize::dhan_normalize_order(*fake_.book().order(id), fake_.account().client_id);
    ASSERT_TRUE(row.has_value()) << row.error();
    ASSERT_TRUE(state::dhan_apply_order_update(*state_, std::move(*row)));
  }
  // Finds the fake's id of the first order through its correlation id, because the batch has not
  // replied yet when this is needed. At least one placement must have arrived.
  std::string first_placed_order() {
    return fake_.book()
        .find_by_correlation(fake_.orders().placements()[0]["correlationId"].get<std::string>())
        .value();
  }

  std::optional<lib::DhanBrokerRuntime> backend_;
  lib::SharedDhanState state_;
  // The one contract that every leg and option seed of the fixture trades; copied, so it stays as
  // it was when a test installs an altered catalog.
  catalog::Instrument option_;
  // Atomic because the ticker thread reads it while the test thread sets it.
  std::atomic<bool> stop_ticker_{false};
  std::thread ticker_;
};

TEST_F(DhanTrading, AnOrderIdIsCheckedBeforeAnyRequest) {
  const std::size_t before = fake_.rest_requests();
  // One id for each way to fail: empty, one character over the length limit, and a slash, a space
  // and a dot as characters outside the allowed set.
  for (const std::string id : {std::string(), std::string(65, 'a'), std::string("12/34"),
                               std::string("12 34"), std::string("12.34")}) {
    SCOPED_TRACE(id);
    auto fetched = runtime_.block_on(client::dhan_fetch_order(state_, id));
    EXPECT_EQ(fetched.error(), "Invalid Dhan order ID");
    auto cancelled = runtime_.block_on(client::dhan_cancel_order(state_, id));
    EXPECT_EQ(cancelled.error(), "Invalid Dhan order ID");
  }
  // An unchanged count shows that the ids were refused locally. An id with a slash would otherwise
  // become part of a request path and address something else.
  EXPECT_EQ(fake_.rest_requests(), before);
  // The parts add up to 32 + 16 + 8 + 8 = 64 characters, the longest length accepted, and cover
  // letters, digits, hyphens and underscores.
  EXPECT_TRUE(client::dhan_valid_order_id(std::string(32, 'a') + std::string(16, '9') +
                                          std::string(8, '-') + std::string(8, '_')));
}

TEST_F(DhanTrading, FetchAnswersTheCachedRecordAndCancelRefusesAnEndedOrder) {
  FakeDhanOrderSeed seed;
  const std::string working = fake_.book().seed(seed);
  const std::string traded = fake_.book().seed(seed);
  ASSERT_TRUE(fake_.book().fill(traded));

  // The order was seeded after the reconciliation in SetUp, so the book does not hold it yet. The
  // fetch has to read it, store it and return the same record.
  auto fetched = runtime_.block_on(client::dhan_fetch_order(state_, working));
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  {
    std::lock_guard lock(state_->trading_mutex);
    EXPECT_EQ(*fetched, *state_->book.orders.at(working));
  }
  auto refused = runtime_.block_on(client::dhan_cancel_order(state_, traded));
  EXPECT_EQ(refused.error(), "Dhan order is already terminal");
  // One request to the order's path is the read that shows it has ended. A DELETE on the same path
  // would make it two.
  EXPECT_TRUE(fake_.requests_to("/v2/orders/" + traded).size() == 1);

  auto cancelled = runtime_.block_on(client::dhan_cancel_order(state_, working));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_EQ(*cancelled, (json{{"appOrderID", working},
                              {"message", "Cancellation request accepted"},
                              {"order_id", working},
                              {"success", true}}));
  EXPECT_TRUE(fake_.book().ended(working));
}

TEST_F(DhanTrading, ACancellationGoesOutWhileTradingIsHeld) {
  FakeDhanOrderSeed seed;
  const std::string working = fake_.book().seed(seed);
  // Dropping one feed flag is enough to shut the gate for placements. The cancellation below has
  // to go out all the same, since otherwise a lost feed would leave working orders that could not
  // be withdrawn.
  state_->market_feed_connected = false;
  auto refused = batch(json{{"orders", {leg("BUY", 75)}}});
  EXPECT_EQ(refused.error().text,
            "Wait for Dhan feeds, data subscription and position/order reconciliation before "
            "trading.");
  auto cancelled = runtime_.block_on(client::dhan_cancel_order(state_, working));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_TRUE(fake_.book().ended(working));
  EXPECT_TRUE(fake_.orders().placements().empty());
}

TEST_F(DhanTrading, ACancellationWhoseAnswerIsLostIsOfUnknownOutcome) {
  FakeDhanOrderSeed seed;
  const std::string working = fake_.book().seed(seed);
  testing::fakes::FakeReply drop;
  // The scripted reply closes the exchange without an answer, so the back end cannot know whether
  // the cancellation was carried out.
  drop.drop = true;
  fake_.enqueue_rest("DELETE", "/orders/" + working, drop);
  auto cancelled = runtime_.block_on(client::dhan_cancel_order(state_, working));
  EXPECT_EQ(cancelled.error(),
            "Dhan order outcome unknown after network failure; reconcile before retrying.");
  std::lock_guard lock(state_->trading_mutex);
  // The cached order stays OPEN. Marking it cancelled on a lost answer would stop it from
  // reserving its quantity although it may still trade.
  EXPECT_EQ(state_->book.orders.at(working)->value("status", ""), "OPEN");
}

TEST_F(DhanTrading, CancelAllStopsAtTheFirstRefusalAndSaysWhatItCancelled) {
  FakeDhanOrderSeed seed;
  const std::string first = fake_.book().seed(seed);
  const std::string second = fake_.book().seed(seed);
  const std::string third = fake_.book().seed(seed);
  fake_.enqueue_rest(
      "DELETE", "/orders/" + second,
      testing::fakes::dhan::FakeDhan::error_reply(400, "DH-906", "Order cannot be cancelled"));
  // Nothing was reconciled after seeding, so the sweep has to find the open orders by itself. It
  // takes them in the order first, second, third, and the refusal of the second ends it before the
  // third is tried.
  auto swept = runtime_.block_on(execution::dhan_cancel_open_orders(state_));
  ASSERT_FALSE(swept.has_value());
  EXPECT_EQ(swept.error().text, "Dhan API rejected request (400): Order cannot be cancelled");
  // The error carries the ids already cancelled, because those cancellations stand even though the
  // sweep as a whole failed.
  EXPECT_EQ(swept.error().order_ids, std::vector<std::string>{first});
  EXPECT_TRUE(fake_.book().ended(first));
  EXPECT_FALSE(fake_.book().ended(third));
  // The scripted refusal was used up by the first sweep. This one therefore cancels the two orders
  // that were left and does not name the first again.
  auto all = runtime_.block_on(execution::dhan_cancel_open_orders(state_));
  ASSERT_TRUE(all.has_value()) << all.error().text;
  EXPECT_EQ(*all, (json{{"order_ids", {second, third}}, {"success", true}}));
}

TEST_F(DhanTrading, TheJournalEntryIsOnDiskBeforeThePlacementArrives) {
  // The gate keeps the fake's answer back after the request has arrived. That opens a moment in
  // which the order is sent but unanswered, which is when the journal file has to hold it already.
  auto gate = std::make_shared<testing::fakes::FakeGate>();
  auto held = testing::fakes::FakeReply::json(R"({"orderId":"4242","orderStatus":"TRANSIT"})");
  held.gate = gate;
  fake_.enqueue_rest("POST", "/orders", held);
  // Spawned rather than run with block_on, which would wait for an answer that this same thread
  // has yet to let through.
  auto running = rt::spawn(runtime_.executor(), execution::dhan_place_order_batch(
                                                    state_, json{{"orders", {leg("BUY", 75)}}}));
  ASSERT_TRUE(gate->wait_for_held(1, 5s));
  std::vector<std::string> bodies;
  for (const auto& r : fake_.requests_to("/v2/orders")) {
    if (r.request.method == "POST") bodies.push_back(r.request.body);
  }
  ASSERT_EQ(bodies.size(), 1u);
  const std::string tag = json::parse(bodies[0])["correlationId"];
  // The entry holds the very bytes that were sent.
  EXPECT_EQ(journal_file(), "{\"" + tag + "\":" + bodies[0] + "}");
  gate->open();
  auto reply = runtime_.block_on(running.join());
  // Two layers are checked: the outer value says the task ran to its end, the inner one that the
  // batch itself gave a reply.
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  EXPECT_EQ((**reply)["order_ids"], json::array({"4242"}));
  // The answer settled the order, so its entry is gone from the file as well. An entry left behind
  // would count as an unknown outcome and refuse the next order.
  EXPECT_EQ(journal_file(), "{}");
}

TEST_F(DhanTrading, WhenTheJournalCannotBeSavedNothingIsSent) {
  // The slice is built by hand and given straight to the dispatch, which is the call that accepts
  // a file system to inject faults into.
  execution::DhanOrderSlice slice;
  slice.order = execution::dhan_order_intent_from_json(leg("BUY", 75)).value();
  slice.instrument = option_;
  const struct {
    int step;
    std::string text;
  } cases[] = {{0, "Unable to save Dhan pending intents"},
               {4, "Unable to commit Dhan pending intents"}};
  // The two fault steps fail the write at different points, as the two texts show: 0 while the
  // entry is being saved, 4 when it is being committed. In either case the order must not go out,
  // since after a crash nothing on disk would tell of it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    foundation::fs::FaultInjectionFileSystem faults;
    faults.fail_step(c.step);
    const auto generation = runtime_.block_on(state::dhan_trading_gate(state_)).value();
    auto sent =
        runtime_.block_on(execution::dhan_dispatch_slice(state_, slice, generation, faults));
    EXPECT_EQ(sent.outcome, execution::DhanDispatchOutcome::Failed);
    EXPECT_EQ(sent.result.state, "rejected");
    EXPECT_EQ(sent.result.error, c.text);
    // The entry has to be taken out of memory again as well. Nothing was sent, so leaving it would
    // hold trading for an order that does not exist.
    EXPECT_EQ(journal_size(), 0u);
  }
  EXPECT_TRUE(fake_.orders().placements().empty());
}

TEST_F(DhanTrading, BuyingSlicesGoFirstAndSellsWaitForTheirFills) {
  // The delay makes the buy fill only after it has been accepted, so the sells really have to wait
  // for a fill and not just for an answer.
  fake_.orders().set_fill_delay(50ms);
  auto reply = batch(json{{"orders", {leg("SELL", 75), leg("BUY", 150), leg("SELL", 75)}}});
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(sides_placed(), (std::vector<std::string>{"BUY", "SELL", "SELL"}));
  const auto& results = (*reply)["data"]["results"];
  ASSERT_EQ(results.size(), 3u);
  // Results come in dispatch order, and source_index leads back to the leg in the request. The
  // legs were SELL, BUY, SELL, so the buy with index 1 comes first and the sells follow in their
  // own order as 0 and 2.
  EXPECT_EQ(results[0]["source_index"], 1);
  EXPECT_EQ(results[1]["source_index"], 0);
  EXPECT_EQ(results[2]["source_index"], 2);
  for (const auto& r : results) EXPECT_EQ(r["state"], "accepted") << r.dump();
  EXPECT_EQ((*reply)["message"], "3 accepted, 0 failed or uncertain");
  // Every body named the catalog's security and segment, and every correlation id went once.
  for (const auto& p : fake_.orders().placements()) {
    EXPECT_EQ(p["securityId"], std::to_string(option_.security));
    EXPECT_EQ(p["exchangeSegment"], "NSE_FNO");
    const std::string tag = p["correlationId"];
    EXPECT_EQ(tag.size(), 30u);
    EXPECT_EQ(tag.substr(0, 2), "kq");
    // Index 14 is the thirteenth character after the two of the prefix, the place where a version
    // 4 UUID written without hyphens has its version digit.
    EXPECT_EQ(tag[14], '4');
    EXPECT_EQ(fake_.orders().placements_of(tag), 1u);
  }
  EXPECT_EQ(journal_size(), 0u);
  EXPECT_EQ(journal_file(), "{}");
}

TEST_F(DhanTrading, ALegIsCutAtTheFreezeQuantityInWholeLots) {
  // 3975 is 53 lots of 75. The cut falls at 1800, which is 24 lots, so the leg becomes 1800 + 1800
  // + 375 and the rest of 375 is still 5 whole lots.
  auto reply = batch(json{{"orders", {leg("SELL", 3975)}}});
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  std::vector<std::int64_t> sizes;
  for (const auto& p : fake_.orders().placements()) sizes.push_back(p["quantity"]);
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{1800, 1800, 375}));
}

TEST_F(DhanTrading, BatchErrorsAnswerTheirTextsAndSendNothing) {
  // Token of the first index in the catalog, or 0 if there is none; with 0 the index case below
  // would fail on its text instead of passing by accident.
  auto index_token = [&] {
    for (const auto& i : lib::dhan_catalog_snapshot(*state_)->instruments) {
      if (i.segment == "IDX_I") return i.token;
    }
    return 0u;
  }();
  json bad_type = leg("BUY", 75);
  // A quantity as text is refused as a malformed order; the batch does not convert it to a number.
  bad_type["quantity"] = "75";
  json unknown = leg("BUY", 75);
  // The value still fits an unsigned 32-bit integer, so the leg is read without complaint and
  // fails at the catalog lookup, not at the parsing.
  unknown["instrument_token"] = 4000000000u;
  json index = leg("BUY", 75);
  index["instrument_token"] = index_token;
  index["exchange"] = "NSE";
  // 70 is not a multiple of the lot of 75, so this leg is well formed and breaks only the lot
  // rule.
  json odd_lot = leg("BUY", 70);
  json freeze = leg("BUY", 75);
  // The limits in a leg are keyed by underlying. Whole lots of 75 do not fit under 50, so a slice
  // would have a size of zero; the batch has to refuse this before it starts cutting.
  freeze["freeze_limits"] = {{"NIFTY", 50}};
  json huge = leg("BUY", 75 * 501);
  // With a limit of one lot, a leg of 501 lots becomes 501 slices. One leg stays under the cap and
  // two give 1002, so the case also shows that slices are counted over the whole batch and not per
  // leg.
  huge["freeze_limits"] = {{"NIFTY", 75}};
  const struct {
    const char* name;
    json body;
    std::string text;
  } cases[] = {
      {"another client", json{{"client_id", "1000000001"}, {"orders", {leg("BUY", 75)}}},
       "Only the authenticated Dhan client account is supported"},
      {"no orders", json{{"orders", json::array()}},
       "An order batch must contain 1\u20131000 orders"},
      {"not an object", json::array(), "An order batch must contain 1\u20131000 orders"},
      {"1,001 legs", json{{"orders", json(std::vector<json>(1001, leg("BUY", 75)))}},
       "An order batch must contain 1\u20131000 orders"},
      {"wrong type", json{{"orders", {bad_type}}}, "Invalid canonical Dhan order"},
      {"absent", json{{"orders", {unknown}}}, "Dhan instrument is absent from the current catalog"},
      {"index", json{{"orders", {index}}}, "An index cannot be traded directly"},
      {"freeze below a lot", json{{"orders", {freeze}}},
       "Freeze limit must allow at least one lot"},
      {"1,001 slices", json{{"orders", {huge, huge}}}, "Order batch exceeds 1,000 slices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = batch(c.body);
    ASSERT_FALSE(reply.has_value()) << reply->dump();
    EXPECT_EQ(reply.error().text, c.text);
  }
  auto lot = batch(json{{"orders", {odd_lot}}});
  EXPECT_EQ(lot.error().text, "Quantity must be a positive multiple of the instrument lot size");
  // A hand-edited catalog: a lot below one, or a tick that cannot price a protected order.
  auto records = lib::dhan_catalog_snapshot(*state_)->instruments;
  // The loop edits a copy of the catalog, which only takes effect when install_catalog puts it in
  // place of the current one.
  for (auto& r : records) {
    if (r.token == option_.token) r.tick = 0.0;
  }
  install_catalog(*state_, records);
  // A market order with protection is sent at a price derived from the market and rounded to
  // ticks, so a tick of 0 gives no usable price. It is refused with a text that points to the
  // catalog and not to the order.
  json protected_leg = leg("BUY", 75);
  protected_leg["order_type"] = "MARKET";
  protected_leg["price"] = 0.0;
  protected_leg["market_protection_pct"] = 2.0;
  EXPECT_EQ(batch(json{{"orders", {protected_leg}}}).error().text,
            "Dhan catalog lot or tick size is invalid; refresh the Dhan catalog");
  // A lot of 0 has to be caught before a quantity is tested as a multiple of it, which would
  // divide by zero.
  for (auto& r : records) {
    if (r.token == option_.token) r.lot = 0;
  }
  install_catalog(*state_, records);
  EXPECT_EQ(batch(json{{"orders", {leg("BUY", 75)}}}).error().text,
            "Dhan catalog lot or tick size is invalid; refresh the Dhan catalog");
  EXPECT_TRUE(fake_.orders().placements().empty());
  EXPECT_EQ(journal_size(), 0u);
  // The text is empty and not "{}": no case got as far as the dispatch, so the journal file was
  // never created.
  EXPECT_EQ(journal_file(), "");
}

TEST_F(DhanTrading, TheExitCheckReadsThePositionAndWhatWorkingOrdersReserve) {
  // Only the fields the exit check needs are filled in. Quantities are not held to whole lots at
  // this point, so the position of 200 below is usable although the lot is 75.
  const auto exit_slice = [&](std::string side, std::int64_t quantity) {
    execution::DhanOrderSlice slice;
    slice.order.instrument_token = option_.token;
    slice.order.product = "NRML";
    slice.order.transaction_type = std::move(side);
    slice.order.quantity = quantity;
    slice.order.exit_position = true;
    return slice;
  };
  // The net quantity is passed as JSON because the rows may carry it as a number or as text, and
  // both have to be read. The list is replaced as a whole, never edited in place, since the book
  // shares it as an immutable value.
  const auto positions = [&](json net) {
    std::lock_guard lock(state_->trading_mutex);
    state_->book.positions = std::make_shared<const json>(json::array(
        {{{"exchange_instrument_id", option_.token}, {"net_qty", net}, {"product_type", "NRML"}}}));
  };
  const auto resting = [&](bool present) {
    std::lock_guard lock(state_->trading_mutex);
    // The order is removed first, so a case without a resting order does not inherit the one from
    // the case before.
    state_->book.orders.erase("7");
    if (present) {
      state_->book.orders["7"] =
          std::make_shared<const json>(json{{"filled_quantity", 0},
                                            {"instrument_token", option_.token},
                                            {"order_id", "7"},
                                            {"product", "NRML"},
                                            {"quantity", 75},
                                            {"status", "OPEN"},
                                            {"transaction_type", "SELL"}});
    }
  };
  const struct {
    const char* name;
    json net;
    bool resting;
    std::string side;
    std::int64_t quantity;
    std::optional<std::string> refusal;
  } cases[] = {
      {"long, resting exit", 200, true, "SELL", 150,
       "Exit quantity exceeds the unreserved open position"},
      {"long", 200, false, "SELL", 150, std::nullopt},
      {"long, buying", 200, false, "BUY", 75, "Exit side must oppose the current net position"},
      {"flat", 0, false, "SELL", 75, "Exit side must oppose the current net position"},
      {"short as text", "-75", false, "BUY", 75, std::nullopt},
      {"short as text, too much", "-75", false, "BUY", 150,
       "Exit quantity exceeds the unreserved open position"},
  };
  // With 200 held and the resting sell of 75 unfilled, 125 are unreserved, so an exit of 150 is
  // refused; without the resting order the same 150 fits into 200. For the short of 75 the sides
  // are turned round: buying 75 closes it and buying 150 would go past flat.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    positions(c.net);
    resting(c.resting);
    EXPECT_EQ(execution::dhan_check_exit_quantity(*state_, exit_slice(c.side, c.quantity)),
              c.refusal);
  }
  // The order being modified does not reserve against itself.
  positions(200);
  resting(true);
  // Naming order 7 leaves its 75 out of the reserved amount, so the full 200 is open to an exit of
  // 150, the very request refused in the first case.
  EXPECT_EQ(execution::dhan_check_exit_quantity(*state_, exit_slice("SELL", 150), "7"),
            std::nullopt);
  {
    std::lock_guard lock(state_->trading_mutex);
    state_->book.positions = std::make_shared<const json>(json::array());
  }
  // No row at all is answered differently from a row with a net of 0, which was refused for its
  // side.
  EXPECT_EQ(execution::dhan_check_exit_quantity(*state_, exit_slice("SELL", 75)),
            "Position no longer exists");
}

TEST_F(DhanTrading, ASessionLostMidBatchKeepsTheAcceptedSlices) {
  // Faults are used up in the order they were queued: the first placement is answered with a
  // numeric order id, which still counts as accepted, and the second meets the expired session.
  fake_.orders().fault_next_place(testing::fakes::dhan::FakePlaceFault::NumericOrderId);
  fake_.orders().fault_next_place(testing::fakes::dhan::FakePlaceFault::SessionExpired);
  auto reply = batch(json{{"orders", {leg("BUY", 75), leg("BUY", 75), leg("BUY", 75)}}});
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  const auto& results = (*reply)["data"]["results"];
  const std::string expired = "Dhan authentication expired. Reconnect using saved credentials.";
  EXPECT_EQ(results[0]["state"], "accepted");
  EXPECT_EQ(results[1]["state"], "rejected");
  EXPECT_EQ(results[1]["error"], expired);
  EXPECT_EQ(results[2]["error"], kDependent);
  // The reply is still a value and not an error, because one order is live and its id must reach
  // the caller. The expiry is repeated at the top level so that it is not lost among the slices.
  EXPECT_EQ((*reply)["error"], expired);
  EXPECT_EQ((*reply)["order_ids"].size(), 1u);
  // The fake counts the placement it refused, so two arrived and the third was never sent. The
  // refusal is a definite answer, which is why the journal is empty below.
  EXPECT_EQ(fake_.orders().placements().size(), 2u);
  EXPECT_EQ(journal_size(), 0u);
}

TEST_F(DhanTrading, TwoSquareOffsFiftyMillisecondsApartSellOnce) {
  ASSERT_NO_FATAL_FAILURE(hold_long(75));
  json exit{{"orders", {leg("SELL", 75, true)}}};
  auto first = rt::spawn(runtime_.executor(), execution::dhan_place_order_batch(state_, exit));
  // The pause gives the first exit time to start, so it is the second that has to find the
  // position already spoken for.
  std::this_thread::sleep_for(50ms);
  auto second = runtime_.block_on(execution::dhan_place_order_batch(state_, exit));
  auto one = runtime_.block_on(first.join());
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(one->has_value()) << one->error().text;
  EXPECT_EQ((**one)["data"]["results"][0]["state"], "accepted");
  ASSERT_TRUE(second.has_value()) << second.error().text;
  // The first sell is accepted but unfilled, so the position still shows 75. Its open 75 is
  // reserved, which leaves 75 - 75 = 0 for the second exit. A check on the position alone would
  // let both through.
  EXPECT_EQ((*second)["data"]["results"][0]["error"],
            "Exit quantity exceeds the unreserved open position");
  EXPECT_EQ(sides_placed(), (std::vector<std::string>{"SELL"}));
  // The sell fills: flat, not short.
  ASSERT_TRUE(fake_.orders().fill(
      fake_.orders().placements().size() == 1
          ? *fake_.book().find_by_correlation(
                fake_.orders().placements()[0]["correlationId"].get<std::string>())
          : ""));
  // Reads the filled sell back. A second sale would have left a net quantity of -75 here.
  ASSERT_TRUE(reconcile().has_value());
  EXPECT_EQ(fake_.book().positions()[0]["netQty"], 0);
}

// The first slice's fill reported while the second waits in the order queue: the queue refuses
// the second unsent, and the batch plans it again on the reconciled book. Fills that keep coming
// (one before each plan, as many as the limit allows) leave the refusal standing, nothing more
// sent.
struct QueuedFills {
  const char* name;
  // Number of fills reported, each while the second slice waits on a fresh plan.
  int fills;
  // Placements expected in all, the first slice included.
  std::size_t placed;
  std::string_view error;  // the second slice's; empty when accepted
};

// Adds the parameter to the trading fixture, so each case gets its own back end, fake and rate
// window.
class DhanQueuedFills : public DhanTrading, public ::testing::WithParamInterface<QueuedFills> {};

TEST_P(DhanQueuedFills, AFillWhileASliceWaitsInTheQueuePlansItAgain) {
  const auto& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(fill_rate_window());
  // Runs on the executor because the test thread has to report fills and move the clock while the
  // batch waits.
  auto running = rt::spawn(runtime_.executor(),
                           execution::dhan_place_order_batch(
                               state_, json{{"orders", {leg("BUY", 75), leg("BUY", 75)}}}));
  std::set<std::string> seen;
  // Each round waits for a plan under a new id and only then spoils it. With one fill the part is
  // 75 / 2 = 37; with n fills it is 75 / (n + 1), rounded down, so the parts together stay below
  // 75 and the first order never ends.
  for (int i = 0; i < c.fills; ++i) {
    ASSERT_TRUE(queued_again(seen)) << "plan " << i + 1;
    // A part fill each time: the first order of 75 has room for one per plan.
    ASSERT_NO_FATAL_FAILURE(report_fill(first_placed_order(), 75 / (c.fills + 1)));
    // Frees the next slot only after the fill has been applied. In the other order the slice could
    // leave the queue before its plan was out of date, and the case would test nothing.
    monotonic_->advance(100ms);
  }
  // The ticker is stopped, so nothing else moves the clock. Without these steps the batch would
  // wait for its next slot until the test gave up.
  ASSERT_TRUE(advance_until(
      *monotonic_, 100ms, [&] { return running.is_finished(); }, 50, 200ms));
  auto reply = runtime_.block_on(running.join());
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  const auto& results = (**reply)["data"]["results"];
  EXPECT_EQ(results[0]["state"], "accepted");
  if (c.error.empty()) {
    EXPECT_EQ(results[1]["state"], "accepted") << results[1].dump();
  } else {
    EXPECT_EQ(results[1]["state"], "rejected");
    EXPECT_EQ(results[1]["error"], c.error);
  }
  ASSERT_EQ(fake_.orders().placements().size(), c.placed);
  // A plan made again gets a new correlation id, so no id may reach the fake twice.
  for (const auto& p : fake_.orders().placements()) {
    EXPECT_EQ(fake_.orders().placements_of(p["correlationId"].get<std::string>()), 1u);
  }
  EXPECT_EQ(journal_size(), 0u);
  EXPECT_EQ(journal_file(), "{}");
}

// The second case takes its number of fills from the limit on plans itself, so every permitted
// plan is spoiled and only the first slice is placed, whatever that limit is set to.
INSTANTIATE_TEST_SUITE_P(
    Reports, DhanQueuedFills,
    ::testing::Values(QueuedFills{"OneFill", 1, 2, ""},
                      QueuedFills{"FillsKeepComing", broker_core::orders::kSlicePlanAttempts, 1,
                                  "Dhan feeds or positions changed while queued; order was not "
                                  "sent. Reconcile before retrying."}),
    [](const auto& info) { return std::string(info.param.name); });

// An exit of 150 in two slices; while the second waits in the queue, 75 of the position is sold
// elsewhere. Planned again, the second meets the exit check on the reconciled book: the position
// is never oversold.
TEST_F(DhanTrading, AnExitPlannedAgainIsCheckedAgainstTheShrunkPosition) {
  ASSERT_NO_FATAL_FAILURE(hold_long(150));
  ASSERT_NO_FATAL_FAILURE(fill_rate_window());
  json exit = leg("SELL", 150, true);
  // The limit of 75 is what cuts the exit of 150 into two slices, so that one can be working while
  // the other waits.
  exit["freeze_limits"] = {{option_.underlying, 75}};
  auto running = rt::spawn(runtime_.executor(),
                           execution::dhan_place_order_batch(state_, json{{"orders", {exit}}}));
  std::set<std::string> seen;
  ASSERT_TRUE(queued_again(seen));
  // This sale is put straight into the fake's book and not placed through the back end, so it
  // shows in the position but not among the placements counted below.
  FakeDhanOrderSeed sold = option_seed();
  sold.transaction_type = "SELL";
  sold.quantity = 75;
  sold.price = 100.0;
  ASSERT_NO_FATAL_FAILURE(report_fill(fake_.book().seed(sold), 75));
  ASSERT_TRUE(advance_until(
      *monotonic_, 100ms, [&] { return running.is_finished(); }, 50, 200ms));
  auto reply = runtime_.block_on(running.join());
  ASSERT_TRUE(reply.has_value() && reply->has_value());
  const auto& results = (**reply)["data"]["results"];
  EXPECT_EQ(results[0]["state"], "accepted");
  EXPECT_EQ(results[1]["state"], "rejected");
  // The outside sale leaves 150 - 75 = 75, and the first slice, accepted but unfilled, reserves
  // all of it. Nothing remains for the second, although both were within the position when the
  // batch began.
  EXPECT_EQ(results[1]["error"], "Exit quantity exceeds the unreserved open position");
  EXPECT_EQ(sides_placed(), (std::vector<std::string>{"SELL"}));
  // Still 75 long, because the first slice has not filled. When it does, the position comes to 0
  // and not to -75.
  EXPECT_EQ(fake_.book().positions()[0]["netQty"], 75);
  EXPECT_EQ(journal_size(), 0u);
}

TEST_F(DhanTrading, ALostAnswerIsLookedUpAndNeverSentAgain) {
  // The fake books the order and then drops the answer. The back end looks it up by its
  // correlation id, finds it and reports it accepted, so one placement is all the fake may see.
  fake_.orders().fault_next_place(FakePlaceFault::DropAfterPlaced);
  auto found = batch(json{{"orders", {leg("BUY", 75)}}});
  ASSERT_TRUE(found.has_value()) << found.error().text;
  EXPECT_EQ(found->at("data").at("results")[0]["state"], "accepted");
  EXPECT_EQ(fake_.orders().placements().size(), 1u);
  EXPECT_EQ(journal_size(), 0u);

  // Lost and not found: held as unknown, the entry on disk, the gate shut.
  fake_.orders().fault_next_place(FakePlaceFault::DropAfterPlaced);
  // Makes the lookup answer that there is no such order, though the fake has it. The back end must
  // not take that as proof and send again; it keeps the outcome as unknown.
  fake_.orders().lookup_next(FakeLookup::Nothing);
  auto lost = batch(json{{"orders", {leg("BUY", 75), leg("SELL", 75)}}});
  ASSERT_TRUE(lost.has_value()) << lost.error().text;
  const auto& results = (*lost)["data"]["results"];
  const std::string tag = fake_.orders().placements().back()["correlationId"];
  EXPECT_EQ(results[0]["state"], "unknown");
  EXPECT_EQ(results[0]["error"],
            "Dhan order outcome unknown (" + tag + "). Reconcile the order book before retrying.");
  EXPECT_EQ(results[1]["state"], "rejected");
  EXPECT_EQ(results[1]["error"], kDependent);
  EXPECT_EQ(fake_.orders().placements().size(), 2u);
  EXPECT_EQ(journal_size(), 1u);
  EXPECT_NE(journal_file().find(tag), std::string::npos);
  // The entry left in the journal is what shuts the gate: the new batch is refused as a whole and
  // the number of placements stays at two.
  auto refused = batch(json{{"orders", {leg("BUY", 75)}}});
  EXPECT_EQ(refused.error().text,
            "A Dhan order outcome is unknown. Reconcile the order book before sending more "
            "orders.");
  EXPECT_EQ(fake_.orders().placements().size(), 2u);
  // A reconciliation finds the order by its tag and opens the gate.
  ASSERT_TRUE(reconcile().has_value());
  EXPECT_EQ(journal_size(), 0u);
  EXPECT_TRUE(runtime_.block_on(state::dhan_trading_gate(state_)).has_value());
}

TEST_F(DhanTrading, AnswersThatSettleNothingKeepTheEntryAsUnknown) {
  // kept is the number of journal entries that must remain. An answer that leaves open whether the
  // order exists keeps one; a refusal, a rejection or an acceptance settles it and keeps none.
  const struct {
    const char* name;
    FakePlaceFault fault;
    std::string state;
    std::string text_start;
    std::size_t kept;
  } cases[] = {
      {"no order id", FakePlaceFault::NoOrderId, "unknown", "Dhan order outcome unknown (kq", 1},
      {"5xx JSON", FakePlaceFault::ServerErrorJson, "unknown", "Dhan order outcome unknown (kq", 1},
      {"5xx HTML", FakePlaceFault::ServerErrorHtml, "unknown", "Dhan order outcome unknown (kq", 1},
      {"refused", FakePlaceFault::Refused, "rejected", "Dhan API rejected request (400)", 0},
      {"rejected", FakePlaceFault::Rejected, "rejected", "Dhan rejected order ", 0},
      {"numeric id", FakePlaceFault::NumericOrderId, "accepted", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(state_->trading_mutex);
      // Starts each case with an open gate. An entry left in memory would refuse the next batch
      // before its fault was ever met.
      state_->book.pending_intents.clear();
    }
    fake_.orders().fault_next_place(c.fault);
    // Without this a lookup could find the order by its tag and settle the outcome, and the
    // unsettled answers could not be told from the others.
    fake_.orders().lookup_next(FakeLookup::Nothing);
    auto reply = batch(json{{"orders", {leg("BUY", 75)}}});
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    const auto& r = (*reply)["data"]["results"][0];
    EXPECT_EQ(r["state"], c.state) << r.dump();
    if (!c.text_start.empty()) {
      EXPECT_EQ(r["error"].get<std::string>().substr(0, c.text_start.size()), c.text_start);
    } else {
      EXPECT_TRUE(r["order_id"].is_string());
    }
    EXPECT_EQ(journal_size(), c.kept);
    {
      std::lock_guard lock(state_->trading_mutex);
      // The entry is dropped by hand so that the next case does not depend on whether the
      // reconciliation below finds an order under this tag; a fault may or may not have left one
      // at the fake.
      state_->book.pending_intents.clear();
    }
    ASSERT_TRUE(reconcile().has_value());
  }
  // The REJECTED acknowledgement gives its reason.
  fake_.orders().fault_next_place(FakePlaceFault::Rejected);
  auto reply = batch(json{{"orders", {leg("BUY", 75), leg("SELL", 75)}}});
  ASSERT_TRUE(reply.has_value());
  const std::string id = *fake_.book().find_by_correlation(
      fake_.orders().placements().back()["correlationId"].get<std::string>());
  EXPECT_EQ((*reply)["data"]["results"][0]["error"], "Dhan rejected order " + id + ".");
  EXPECT_EQ((*reply)["data"]["results"][1]["error"], kDependent);
  // No slice was accepted, so success is false, yet the reply is still a value that lists what
  // became of each slice.
  EXPECT_EQ((*reply)["success"], false);
}

TEST_F(DhanTrading, APartlyFilledOrderRefusedForMarginIsNeverPlacedAgain) {
  // The buy fills in part and is then rejected for margin. Sending 150 again would buy the filled
  // part twice, and the sells rely on the whole buy, so the batch has to stop here.
  fake_.orders().fault_next_place(FakePlaceFault::MarginAfterPartFill);
  execution::DhanBatchTimings timings;
  // A short poll lets the wait for the buy's fill notice the rejection soon.
  timings.fill_poll = 20ms;
  auto reply =
      batch(json{{"orders", {leg("BUY", 150), leg("SELL", 75), leg("SELL", 75)}}}, timings);
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  // A single BUY shows both things at once: no second attempt at the buy, and no sell without its
  // cover.
  EXPECT_EQ(sides_placed(), (std::vector<std::string>{"BUY"}));
  const auto& results = (*reply)["data"]["results"];
  EXPECT_EQ(results[1]["error"], kDependent);
  EXPECT_EQ(results[2]["error"], kDependent);
  EXPECT_EQ(results[1]["state"], "rejected");
  const std::string id = results[0]["order_id"];
  std::lock_guard lock(state_->trading_mutex);
  // The rejection has reached the back end's own book, so the sells were held back on the order's
  // final status and not just because a wait ran out.
  EXPECT_EQ(state_->book.orders.at(id)->value("status", ""), "REJECTED");
}

TEST_F(DhanTrading, CancelFirstPlacesNothingUntilTheCancellationsAreFinal) {
  FakeDhanOrderSeed stop_loss;
  stop_loss.order_type = "STOP_LOSS";
  const std::string working = fake_.book().seed(stop_loss);
  // Cancellations are accepted at once but take effect a second later. A batch that trusted the
  // acceptance would place its order while the old one could still trade.
  fake_.orders().set_cancel_delay(1000ms);
  auto reply = batch(json{{"cancel_all_orders_first", true}, {"orders", {leg("SELL", 75)}}});
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  const auto ended = fake_.orders().cancelled_at(working);
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(fake_.orders().placement_times().size(), 1u);
  // Compares the fake's own times, so the order of events is judged where both happen.
  EXPECT_GT(fake_.orders().placement_times()[0], *ended);

  // Never final: nothing placed.
  const std::string second = fake_.book().seed(stop_loss);
  // With no delay set the cancellation never takes effect, and the shorter limit below keeps the
  // wait for it brief.
  fake_.orders().set_cancel_delay(std::nullopt);
  execution::DhanBatchTimings timings;
  timings.cancel_limit = 600ms;
  auto stuck =
      batch(json{{"cancel_all_orders_first", true}, {"orders", {leg("SELL", 75)}}}, timings);
  EXPECT_EQ(stuck.error().text,
            "Dhan cancellations are not terminal; replacement orders were not sent.");
  // order_ids is left unset when the wait runs out. It is filled when a cancellation is refused
  // part-way, as in the next test.
  EXPECT_FALSE(stuck.error().order_ids) << "no cancellation failed";
  EXPECT_EQ(fake_.orders().placements().size(), 1u);
  EXPECT_FALSE(fake_.book().ended(second));

  // "true" as a text cancels nothing.
  auto text = batch(json{{"cancel_all_orders_first", "true"}, {"orders", {leg("SELL", 75)}}});
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(fake_.book().ended(second));
}

// A cancellation refused part-way ends the batch before anything is placed; its error names the
// orders cancelled before the refusal, directly and through the router.
TEST_F(DhanTrading, ACancelFirstRefusedPartWayAnswersTheIdsItCancelled) {
  FakeDhanOrderSeed seed;
  const std::string first = fake_.book().seed(seed);
  const std::string second = fake_.book().seed(seed);
  const std::string third = fake_.book().seed(seed);
  const std::string refused = "Dhan API rejected request (400): Order cannot be cancelled";
  // Scripts one refusal for the given order. It is used up by the first cancellation that meets
  // it.
  auto refuse = [&](const std::string& id) {
    fake_.enqueue_rest(
        "DELETE", "/orders/" + id,
        testing::fakes::dhan::FakeDhan::error_reply(400, "DH-906", "Order cannot be cancelled"));
  };
  refuse(second);
  auto reply = batch(json{{"cancel_all_orders_first", true}, {"orders", {leg("SELL", 75)}}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().text, refused);
  EXPECT_EQ(reply.error().order_ids, std::vector<std::string>{first});
  EXPECT_TRUE(fake_.orders().placements().empty());

  // On this second run the first order has ended and the refusal for the second is spent, so the
  // second is cancelled and the third refuses. The reply names only the second: the ids are those
  // of this run, not of the run before.
  refuse(third);
  const std::string body =
      json{{"cancel_all_orders_first", true}, {"orders", {leg("SELL", 75)}}}.dump();
  auto routed = call("POST", "/api/trading/orders", body);
  EXPECT_EQ(routed.status, 400);
  EXPECT_EQ(routed.body, (json{{"error", refused}, {"order_ids", {second}}, {"success", false}}));
  EXPECT_TRUE(fake_.orders().placements().empty());
  EXPECT_FALSE(fake_.book().ended(third));
}

TEST_F(DhanTrading, ABatchWhoseClientGoesAwayRunsToItsEnd) {
  // The coroutine takes the fixture as a parameter and captures nothing. The lambda object dies at
  // the end of this statement while the coroutine lives on; parameters are copied into its frame,
  // whereas captures would be left dangling.
  auto running = rt::spawn(runtime_.executor(), [](DhanTrading* self) -> rt::Task<void> {
    foundation::net::Request request("POST", "/api/trading/orders");
    request.body =
        json{{"orders", {self->leg("SELL", 75), self->leg("SELL", 75), self->leg("SELL", 75)}}}
            .dump();
    (void)co_await self->backend_->router(std::move(request));
  }(this));
  ASSERT_TRUE(eventually([&] { return !fake_.orders().placements().empty(); }));
  // Aborting the task stands for the client that disconnects. One slice has arrived by now, so a
  // batch tied to its request would leave the other two unsent.
  running.abort();
  ASSERT_TRUE(eventually([&] { return fake_.orders().placements().size() == 3; }));
  // A lock that can be taken means the batch has finished its work. Only then is the journal's
  // size final, as the last answer may still have been on its way when the third placement
  // arrived.
  ASSERT_TRUE(eventually([&] { return state_->order_mutation_lock.try_lock().has_value(); }));
  EXPECT_EQ(journal_size(), 0u);
}

TEST_F(DhanTrading, TheOrderBookAndPositionsRoutesReconcileFirst) {
  FakeDhanOrderSeed seed;
  const std::string first = fake_.book().seed(seed);
  const std::string second = fake_.book().seed(seed);
  hold_long(75);

  auto orders = call("GET", "/api/trading/orders");
  ASSERT_EQ(orders.status, 200) << orders.body.dump();
  EXPECT_EQ(orders.body["success"], true);
  std::vector<std::string> ids;
  for (const auto& order : orders.body["orders"]) ids.push_back(order["order_id"]);
  // The ids are in ascending order as text, so the reply does not depend on the order in which the
  // orders were read.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_NE(std::find(ids.begin(), ids.end(), first), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), second), ids.end());
  {
    std::lock_guard lock(state_->trading_mutex);
    EXPECT_EQ(ids.size(), state_->book.orders.size());
  }

  // Counted just before the call, so the difference of one shows that this route read the
  // positions anew and did so once.
  const std::size_t position_reads = fake_.requests_to("/v2/positions").size();
  auto positions = call("GET", "/api/trading/positions");
  ASSERT_EQ(positions.status, 200) << positions.body.dump();
  EXPECT_EQ(fake_.requests_to("/v2/positions").size(), position_reads + 1);
  ASSERT_EQ(positions.body["positions"].size(), 1u);
  EXPECT_EQ(positions.body["positions"][0]["net_qty"], 75);
  EXPECT_EQ(positions.body["data"], positions.body["positions"]);
  EXPECT_EQ(positions.body["synced"], true);
  EXPECT_EQ(positions.body["synchronizing"], false);

  const std::size_t before = fake_.rest_requests();
  // The local route gives the same body from memory without a single request.
  auto local = call("GET", "/api/trading/positions/local");
  EXPECT_EQ(local.body, positions.body);
  EXPECT_EQ(fake_.rest_requests(), before);

  // A failed reconciliation's text is the reply: each of the three reports in turn.
  for (const auto* route : {"/api/trading/orders", "/api/trading/positions"}) {
    // A reconciliation needs all three reports, so the failure of any one has to fail the route.
    // The client gets status 400 with the reason, not Dhan's own 500 and not the old book.
    for (const auto* report : {"/orders", "/positions", "/trades"}) {
      SCOPED_TRACE(std::string(route) + " " + report);
      fake_.enqueue_rest(
          "GET", report,
          testing::fakes::dhan::FakeDhan::error_reply(500, "DH-908", "Internal server error"));
      auto failed = call("GET", route);
      EXPECT_EQ(failed.status, 400);
      EXPECT_EQ(failed.body["error"], "Dhan API rejected request (500): Internal server error");
    }
  }
}

TEST_F(DhanTrading, HistoryIsTheOneCurrentRecordOfTheOrder) {
  FakeDhanOrderSeed seed;
  const std::string working = fake_.book().seed(seed);
  auto history = call("GET", "/api/trading/orders/" + working + "/history");
  ASSERT_EQ(history.status, 200) << history.body.dump();
  json cached;
  {
    std::lock_guard lock(state_->trading_mutex);
    // The route's fetch has put the record into the book, so the cached copy is what the
    // one-element history must equal.
    cached = *state_->book.orders.at(working);
  }
  EXPECT_EQ(history.body, (json{{"data", json::array({cached})}, {"success", true}}));

  // The error text is taken from a direct fetch, so the test says only that the route passes it on
  // unchanged.
  auto direct = runtime_.block_on(client::dhan_fetch_order(state_, "999999"));
  ASSERT_FALSE(direct.has_value());
  auto unknown = call("GET", "/api/trading/orders/999999/history");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body["error"], direct.error());
}

TEST_F(DhanTrading, TheOrderIdOfAPathIsCheckedBeforeAnyRequest) {
  const std::size_t before = fake_.rest_requests();
  // The empty id and the one with a slash also change the shape of the path. They still have to
  // reach the id check and its text instead of missing the route.
  for (const std::string id : {std::string(), std::string("12/34"), std::string(65, '1')}) {
    for (const auto& [method, action] :
         {std::pair{"GET", "history"}, {"POST", "cancel"}, {"POST", "modify"}}) {
      SCOPED_TRACE(id + " " + action);
      auto refused = call(method, "/api/trading/orders/" + id + "/" + action);
      EXPECT_EQ(refused.status, 400);
      EXPECT_EQ(refused.body, (json{{"error", "Invalid Dhan order ID"}, {"success", false}}));
    }
  }
  EXPECT_EQ(fake_.rest_requests(), before);
}

TEST_F(DhanTrading, AModificationSendsTheRemainingQuantityOfTheMergedOrder) {
  FakeDhanOrderSeed seed = option_seed();
  seed.quantity = 225;
  seed.price = 100.0;
  const std::string partly = fake_.book().seed(seed);
  ASSERT_TRUE(fake_.book().fill(partly, 150));
  const std::string cancelled = fake_.book().seed(seed);
  ASSERT_TRUE(fake_.book().finish(cancelled, "CANCELLED"));
  // The fill reaches the positions first, as the order feed's reconciliation would bring it.
  ASSERT_TRUE(reconcile().has_value());
  // Sends only the changed fields, as a client would. All others have to come from the order as it
  // stands.
  const auto modify = [&](const std::string& id, json changes) {
    return call("POST", "/api/trading/orders/" + id + "/modify", changes.dump());
  };
  // Picks the PUT bodies, because reading an order goes to the same path and would be counted with
  // them.
  const auto puts = [&](const std::string& id) {
    std::vector<json> bodies;
    for (const auto& r : fake_.requests_to("/v2/orders/" + id)) {
      if (r.request.method == "PUT") bodies.push_back(json::parse(r.request.body));
    }
    return bodies;
  };

  auto priced = modify(partly, json{{"price", 101.5}});
  ASSERT_EQ(priced.status, 200) << priced.body.dump();
  EXPECT_EQ(priced.body, (json{{"appOrderID", partly},
                               {"message", "Modification request accepted"},
                               {"order_id", partly},
                               {"success", true}}));
  auto sent = puts(partly);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["orderId"], partly);
  // Dhan is sent what is still open, while the quantity a client gives is the total. Sending 225
  // here would leave 225 open on top of the 150 already filled.
  EXPECT_EQ(sent[0]["quantity"], 75);  // 225 ordered, 150 filled
  EXPECT_EQ(sent[0]["price"], 101.5);
  EXPECT_EQ(sent[0]["orderType"], "LIMIT");
  EXPECT_EQ(sent[0]["productType"], "MARGIN");
  EXPECT_EQ(sent[0]["transactionType"], "BUY");
  EXPECT_EQ(sent[0]["correlationId"], "");
  EXPECT_EQ(fake_.book().order(partly)->at("price"), 101.5);

  const struct {
    const char* name;
    std::string id;
    json changes;
    std::string refusal;
  } refusals[] = {
      {"below the filled quantity", partly, json{{"quantity", 75}},
       "Modified Dhan quantity cannot be less than already filled quantity"},
      {"not a leg", partly, json{{"quantity", "150"}}, "Invalid order modification"},
      {"a body that is no object", partly, json::array({json{{"price", 99.0}}}),
       "Invalid order modification"},
      {"against the shared rules", partly, json{{"quantity", 100}},
       "Quantity must be a positive multiple of the instrument lot size"},
      {"terminal", cancelled, json{{"price", 99.0}}, "Dhan order is already terminal"},
      {"an id with a slash", "1/2", json{{"price", 99.0}}, "Invalid Dhan order ID"},
  };
  // The quantity of 100 is both under the 150 filled and no multiple of 75, and the lot text shows
  // which rule answers first. The 75 is a whole lot and so reaches the check against the fills.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto refused = modify(c.id, c.changes);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["error"], c.refusal);
  }
  // Only the first, accepted change was sent. The lock can be taken afterwards, so no refusal kept
  // hold of it.
  EXPECT_EQ(puts(partly).size(), 1u);
  EXPECT_TRUE(puts(cancelled).empty());
  EXPECT_TRUE(state_->order_mutation_lock.try_lock().has_value());
}

TEST_F(DhanTrading, AModifiedExitLeavesItsOwnOpenQuantityOut) {
  hold_long(150);
  FakeDhanOrderSeed seed = option_seed();
  seed.transaction_type = "SELL";
  seed.quantity = 75;
  seed.price = 120.0;
  const std::string exit = fake_.book().seed(seed);
  const auto modify = [&](std::int64_t quantity) {
    return call("POST", "/api/trading/orders/" + exit + "/modify",
                json{{"quantity", quantity}}.dump());
  };
  // The position is 150 and this order's own 75 rests against it. Counted in, it would leave room
  // for 75 only; left out, the new total of 150 just fits. The 225 that follows is more than the
  // position itself.
  auto within = modify(150);
  EXPECT_EQ(within.status, 200) << within.body.dump();
  auto beyond = modify(225);
  EXPECT_EQ(beyond.body["error"], "Exit quantity exceeds the unreserved open position");
}

// Uses no fixture, since the function works on the rows and the intent alone. Rows it cannot match
// or read, and a list that is no list, have to answer false rather than throw.
TEST(DhanIntentClosesPosition, ASideOpposingTheRowOfItsTokenAndProduct) {
  broker_core::orders::OrderIntent intent;
  intent.instrument_token = 42;
  intent.product = "NRML";
  // All three values are JSON so that a case can give them the wrong type. Text is accepted for
  // the net quantity but not for the token, as the cases with "-75" and "42" show.
  const auto row = [](json id, json product, json net) {
    return json{{"exchange_instrument_id", std::move(id)},
                {"net_qty", std::move(net)},
                {"product_type", std::move(product)}};
  };
  const struct {
    const char* name;
    json rows;
    std::string side;
    bool closes;
  } cases[] = {
      {"long, selling", json::array({row(42, "NRML", 75)}), "SELL", true},
      {"long, buying", json::array({row(42, "NRML", 75)}), "BUY", false},
      {"short as text, buying", json::array({row(42, "NRML", "-75")}), "BUY", true},
      {"flat", json::array({row(42, "NRML", 0)}), "SELL", false},
      {"other product", json::array({row(42, "MIS", 75)}), "SELL", false},
      {"token as text", json::array({row("42", "NRML", 75)}), "SELL", false},
      {"negative token", json::array({row(-42, "NRML", 75)}), "SELL", false},
      {"unparsable net", json::array({row(42, "NRML", "many")}), "SELL", false},
      {"second row", json::array({row(7, "NRML", 75), row(42, "NRML", 75)}), "SELL", true},
      {"side in lower case", json::array({row(42, "NRML", 75)}), "sell", false},
      {"not a list", json::object(), "SELL", false},
  };
  // The intent is shared by the cases and only its side changes; the token 42 and the product NRML
  // stay, so the rows decide the rest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    intent.transaction_type = c.side;
    EXPECT_EQ(execution::dhan_intent_closes_position(c.rows, intent), c.closes);
  }
}

TEST_F(DhanTrading, AModificationWaitsForTheHoldButACancellationGoesOut) {
  FakeDhanOrderSeed seed;
  const std::string working = fake_.book().seed(seed);
  {
    std::lock_guard lock(state_->trading_mutex);
    // An entry made by hand stands for an order of unknown outcome. It is put in memory only,
    // which is enough to shut the gate.
    state_->book.pending_intents["held-correlation"] = json::object();
  }
  const std::size_t before = fake_.requests_to("/v2/orders/" + working).size();
  auto refused = call("POST", "/api/trading/orders/" + working + "/modify", R"({"price":1})");
  EXPECT_EQ(refused.body["error"],
            "A Dhan order outcome is unknown. Reconcile the order book before sending more "
            "orders.");
  // The modification is refused before anything is asked about the order, not even its current
  // state. The cancellation below passes with the same entry in place.
  EXPECT_EQ(fake_.requests_to("/v2/orders/" + working).size(), before);
  auto cancelled = call("POST", "/api/trading/orders/" + working + "/cancel");
  EXPECT_EQ(cancelled.status, 200) << cancelled.body.dump();
  EXPECT_TRUE(fake_.book().ended(working));
}

TEST_F(DhanTrading, AModificationWhoseClientGoesAwayRunsToItsEnd) {
  FakeDhanOrderSeed seed = option_seed();
  seed.quantity = 75;
  seed.price = 100.0;
  const std::string working = fake_.book().seed(seed);
  // Holds back the answer to the PUT, so the client can be made to leave at the one point where
  // the request is out and its result unknown.
  auto gate = std::make_shared<testing::fakes::FakeGate>();
  auto answer = testing::fakes::FakeReply::json(
      json{{"orderId", working}, {"orderStatus", "TRANSIT"}}.dump());
  answer.gate = gate;
  fake_.enqueue_rest("PUT", "/orders/" + working, answer);
  auto running =
      rt::spawn(runtime_.executor(), [](DhanTrading* self, std::string id) -> rt::Task<void> {
        foundation::net::Request request("POST", "/api/trading/orders/" + id + "/modify");
        request.body = R"({"price":101.5})";
        (void)co_await self->backend_->router(std::move(request));
      }(this, working));
  ASSERT_TRUE(gate->wait_for_held(1, 10s));
  running.abort();
  // The client is gone but the PUT is out: the modification still holds the lock ...
  std::this_thread::sleep_for(200ms);
  // The pause before this gives a modification that ended with its client time to let go of the
  // lock. Had it done so, another order change could start while the fate of this PUT was still
  // open.
  EXPECT_FALSE(state_->order_mutation_lock.try_lock().has_value());
  // ... until Dhan's answer has been taken.
  gate->open();
  ASSERT_TRUE(eventually([&] { return state_->order_mutation_lock.try_lock().has_value(); }));
  std::size_t puts = 0;
  for (const auto& r : fake_.requests_to("/v2/orders/" + working)) {
    if (r.request.method == "PUT") ++puts;
  }
  // Losing the client must not lead to a second PUT either.
  EXPECT_EQ(puts, 1u);
}

TEST_F(DhanTrading, TheHoldIsClearedOnlyForTheReviewedIds) {
  // Here the order never comes into being, so a reconciliation has nothing to find under the tag.
  // The entry stays until a caller names its id, which is the way out that this test covers.
  fake_.orders().fault_next_place(FakePlaceFault::DropBeforePlaced);
  fake_.orders().lookup_next(FakeLookup::Nothing);
  auto lost = batch(json{{"orders", {leg("BUY", 75)}}});
  ASSERT_TRUE(lost.has_value()) << lost.error().text;
  ASSERT_EQ((*lost)["data"]["results"][0]["state"], "unknown");
  const std::string tag = fake_.orders().placements().back()["correlationId"];
  ASSERT_EQ(journal_size(), 1u);
  // The route both reconciles and clears, and it answers with the positions. An id is given up
  // only after a fresh book has been read.
  const auto clear = [&](json body) {
    return call("POST", "/api/trading/positions/refresh", body.dump());
  };

  const std::size_t before = fake_.rest_requests();
  const struct {
    const char* name;
    json body;
    std::string refusal;
  } unread[] = {
      {"no body", nullptr,
       "Refresh and review Dhan orders before clearing an uncertain order hold"},
      {"not an array", json{{"reviewed_correlations", tag}},
       "Refresh and review Dhan orders before clearing an uncertain order hold"},
      {"a number among the ids", json{{"reviewed_correlations", {tag, 7}}},
       "Invalid reviewed Dhan correlation ID"},
  };
  for (const auto& c : unread) {
    SCOPED_TRACE(c.name);
    auto refused = clear(c.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["error"], c.refusal);
  }
  // A body that cannot be read is refused before the reconciliation starts, so it costs no
  // request.
  EXPECT_EQ(fake_.rest_requests(), before);

  // Reviewed nothing (or other ids): the reconciliation runs, the hold stays.
  for (const json& reviewed : {json::array(), json::array({"someone-else"})}) {
    auto changed = clear(json{{"reviewed_correlations", reviewed}});
    EXPECT_EQ(changed.status, 400);
    EXPECT_EQ(changed.body["error"],
              "The Dhan uncertain order hold changed. Refresh and review the new orders before "
              "clearing it.");
    EXPECT_EQ(journal_size(), 1u);
  }
  // The calls with the wrong ids did reach the fake: the ids are compared with the journal after
  // the reconciliation, which may itself settle an entry or find it changed.
  EXPECT_GT(fake_.rest_requests(), before);

  // A failed reconciliation leaves the journal as it was.
  fake_.enqueue_rest(
      "GET", "/positions",
      testing::fakes::dhan::FakeDhan::error_reply(500, "DH-908", "Internal server error"));
  // The right id is given this time, so the failed report alone is what keeps the entry, both in
  // memory and in the file.
  auto failed = clear(json{{"reviewed_correlations", {tag}}});
  EXPECT_EQ(failed.body["error"], "Dhan API rejected request (500): Internal server error");
  EXPECT_EQ(journal_size(), 1u);
  EXPECT_NE(journal_file().find(tag), std::string::npos);

  // A foreign id among the named ones does no harm. What counts is that every held entry is named,
  // so that none is dropped unseen.
  auto cleared = clear(json{{"reviewed_correlations", {"someone-else", tag}}});
  ASSERT_EQ(cleared.status, 200) << cleared.body.dump();
  EXPECT_EQ(cleared.body, call("GET", "/api/trading/positions/local").body);
  EXPECT_EQ(cleared.body["success"], true);
  EXPECT_EQ(journal_size(), 0u);
  EXPECT_EQ(journal_file(), "{}");
  EXPECT_TRUE(runtime_.block_on(state::dhan_trading_gate(state_)).has_value());
  // Places a real order to show that the hold is gone for the whole path and not only for the gate
  // asked above.
  auto next = batch(json{{"orders", {leg("BUY", 75)}}});
  ASSERT_TRUE(next.has_value()) << next.error().text;
  EXPECT_EQ((*next)["data"]["results"][0]["state"], "accepted");
}

TEST_F(DhanTrading, AccountFundsAndMarginRoutes) {
  auto account = call("GET", "/api/trading/account");
  EXPECT_EQ(
      account.body,
      (json{{"account",
             {{"account_type", "client"}, {"user_id", "1000000001"}, {"user_name", "1000000001"}}},
            {"account_type", "client"},
            {"success", true},
            {"user_id", "1000000001"}}));
  // Net is 5000.5 + 1000 = 6000.5, the free amount together with the margin in use. The reply
  // gives amounts as text without needless zeros, hence "1000" and "0".
  fake_.orders().set_funds({5000.5, 0.0, 0.0, 1000.0});
  auto funds = call("GET", "/api/trading/balance");
  ASSERT_EQ(funds.status, 200) << funds.body.dump();
  EXPECT_EQ(funds.body["data"]["Net"], "6000.5");
  EXPECT_EQ(funds.body["data"]["MarginUsed"], "1000");
  EXPECT_EQ(funds.body["data"]["CollateralValue"], "0");
  EXPECT_EQ(funds.body["data"]["NotionalCash"], "0");
  EXPECT_EQ(funds.body["data"]["Category"], "DHAN");
  // The funds now name another client. They must be refused, or the balance of a different account
  // would be shown as this one's.
  fake_.orders().report_other_client(true);
  auto other = call("GET", "/api/trading/balance");
  EXPECT_EQ(other.body["error"], "Dhan balance belongs to a different account");

  const std::size_t before = fake_.requests_to("/v2/margincalculator").size();
  // Each leg is asked for by itself and the results keep the order of the legs. The total is span
  // plus exposure, 12000 + 3000 = 15000, with brokerage listed apart; the second leg is twice the
  // size and gives 24000 + 6000 = 30000.
  auto margin = call("POST", "/api/trading/margin",
                     json{{"orders", {leg("BUY", 75), leg("SELL", 150)}}}.dump());
  ASSERT_EQ(margin.status, 200) << margin.body.dump();
  EXPECT_EQ(
      margin.body["data"],
      (json{{{"brokerage", 20.0}, {"exposure", 3000.0}, {"span", 12000.0}, {"total", 15000.0}},
            {{"brokerage", 20.0}, {"exposure", 6000.0}, {"span", 24000.0}, {"total", 30000.0}}}));
  auto bad = call("POST", "/api/trading/margin",
                  json{{"orders", {leg("BUY", 75), leg("BUY", 70), leg("BUY", 75)}}}.dump());
  EXPECT_EQ(bad.status, 400);
  // Two requests came from the first call and one from the second: its first leg is asked for, the
  // 70 breaks the lot rule, and the third leg is not reached. The call fails as a whole and the
  // estimate already made is not returned.
  EXPECT_EQ(fake_.requests_to("/v2/margincalculator").size(), before + 3);
  // One leg over the limit of 100, which is well below the 1000 orders a batch may hold.
  auto many = call("POST", "/api/trading/margin",
                   json{{"orders", json(std::vector<json>(101, leg("BUY", 75)))}}.dump());
  EXPECT_EQ(many.body["error"], "Margin estimates require 1\u2013100 orders");
}

}  // namespace
}  // namespace dhan_backend::tests
