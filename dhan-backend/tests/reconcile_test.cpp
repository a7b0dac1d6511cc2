// The reconciliation, its commit, the trading gate and the coalesced reconciliations, against the
// fake Dhan's account over real sockets, with the rig's manual clocks.
#include "dhan-backend/src/state/reconcile.h"
#include "dhan-backend/src/client/client.h"
#include "dhan-backend/src/client/login.h"
#include "dhan-backend/src/normalize/orders.h"
#include "dhan-backend/src/normalize/positions.h"
#include "dhan-backend/src/state/fills.h"
#include "dhan-backend/src/state/orders.h"
#include "dhan-backend/tests/backend_rig.h"
#include "dhan-backend/tests/fixtures.h"
#include "foundation/src/json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dhan_backend::tests {
namespace {

using nlohmann::json;
using testing::fakes::dhan::FakeDhanAccountFaults;
using testing::fakes::dhan::FakeDhanBookKind;
using testing::fakes::dhan::FakeDhanOrderSeed;
using Outcome = std::expected<void, std::string>;

// An event copied out of the receiver, so that it can be compared after the queue has been
// drained.
struct Seen {
  std::string name;
  json data;
};

// Builds the payload of a sync_status event. Comparing whole objects also catches an extra or a
// missing member.
json status(bool synced, bool synchronizing, std::string error) {
  return json{{"error", std::move(error)}, {"synced", synced}, {"synchronizing", synchronizing}};
}

// Runs the backend against the fake Dhan account with manual clocks. A test signs in with
// start_signed_in, shapes the fake's books, sets the feed flags, reconciles, and then looks at the
// events, the book or the gate. The receiver collects events until events() is called, so a test
// drains it first when it wants to see just those of one run.
class DhanReconcile : public DhanFakeRig {
 protected:
  // The feeds stay away (their upgrades are never answered), so that only the test reconciles and
  // sets the feed flags.
  void start_signed_in(std::string_view pin = "123456") {
    feeds_at_fake_ = false;
    fake_.book().new_day();  // without the published sample order
    // Thirty days outlast the 20 hours by which a test moves the wall clock, so the session does
    // not expire on the way.
    fake_.set_token_lifetime(std::chrono::hours(24 * 30));
    auto started = start_over_fake(pin);
    ASSERT_TRUE(started.has_value()) << started.error();
    runtime_state_.emplace(std::move(*started));
    state_ = runtime_state_->state;
    // The subscription is made once the backend is up, so the expected lists do not rely on
    // anything published before that.
    receiver_ =
        std::make_unique<broker_core::events::EventReceiver>(state_->trading_events.subscribe());
    // Waits for a sign-in to have been tried, not for its success: the tests with another PIN come
    // through here as well and go on without a session.
    ASSERT_TRUE(eventually([&] { return !sign_ins().empty(); }));
  }
  void TearDown() override {
    // An ASSERT in start_signed_in can end a test before the backend exists, hence the check.
    if (runtime_state_) (void)stop(std::move(*runtime_state_));
  }

  // Each a second after the last, so that the read buckets (20 a second) never hold one back.
  Outcome reconcile() {
    monotonic_->advance(1s);
    return runtime_.block_on(state::dhan_reconcile_snapshot(state_));
  }
  // Returns at once, so a test can change the account while the reports are on their way. The
  // caller joins the handle or aborts it.
  rt::JoinHandle<Outcome> reconcile_in_background() {
    monotonic_->advance(1s);
    return rt::spawn(runtime_.executor(), state::dhan_reconcile_snapshot(state_));
  }
  std::expected<std::uint64_t, std::string> gate() {
    return runtime_.block_on(state::dhan_trading_gate(state_));
  }
  // Stores a new session, which also raises the session generation by one; the gate test counts on
  // exactly that step.
  void relogin() {
    std::lock_guard lock(relogin_mutex_);
    ASSERT_TRUE(runtime_.block_on(client::dhan_login(state_->client)).has_value());
  }

  std::vector<Seen> events() {
    std::vector<Seen> out;
    while (auto e = receiver_->try_recv()) out.push_back({(*e)->event, (*e)->data});
    return out;
  }
  static std::vector<std::string> names(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.name);
    return out;
  }
  void set_feeds(bool order_feed, bool market_feed) {
    state_->order_feed_connected = order_feed;
    state_->market_feed_connected = market_feed;
  }
  // Copies the book under the lock, so its fields belong to one moment. The positions are a shared
  // constant document, so the copy still shows the old rows after a later commit.
  lib::DhanTradingBook book() const {
    std::lock_guard lock(state_->trading_mutex);
    return state_->book;
  }
  // Lists the cache in the order of its container, the order in which the snapshot event is
  // expected to list it too.
  json cached_orders() const {
    json out = json::array();
    std::lock_guard lock(state_->trading_mutex);
    for (const auto& [id, order] : state_->book.orders) out.push_back(*order);
    return out;
  }
  // The normalised REST row of one of the fake's orders, as an alert would merge it.
  json normalised(const std::string& id) {
    // value() throws if the row cannot be normalised, so a bad seed ends the test here and does
    // not reach the merge.
    return normalize::dhan_normalize_order(*fake_.book().order(id), fake_.account().client_id)
        .value();
  }

  std::optional<lib::DhanBrokerRuntime> runtime_state_;
  lib::SharedDhanState state_;
  std::unique_ptr<broker_core::events::EventReceiver> receiver_;
  std::mutex relogin_mutex_;
};

// A filled buy of five and a working sell of two.
void seed_two_orders(testing::fakes::dhan::FakeDhan& fake) {
  // This seed is filled in full and so leaves an order, a trade and a position; the working one
  // leaves just an order.
  FakeDhanOrderSeed bought;
  bought.quantity = 5;
  bought.price = 100.5;
  fake.book().fill(fake.book().seed(bought));
  FakeDhanOrderSeed working;
  working.transaction_type = "SELL";
  working.quantity = 2;
  working.price = 120.0;
  (void)fake.book().seed(working);
}

struct BookCase {
  const char* name;
  std::function<void(testing::fakes::dhan::FakeDhan&)> setup;
  bool order_feed;
  std::string error;  // empty: the reconciliation succeeds
};

TEST_F(DhanReconcile, PublishesItsEventsInOrderWithTheirExactData) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  // Wraps a fault as a setup step. The fault is captured by value because the step runs long after
  // this argument is gone, and the orders are seeded first so that there is something to go wrong.
  const auto faults = [](FakeDhanAccountFaults f) {
    return [f](testing::fakes::dhan::FakeDhan& fake) {
      seed_two_orders(fake);
      fake.book().set_faults(f);
    };
  };
  const std::vector<BookCase> cases = {
      {"agreeing books, order feed up", seed_two_orders, true, ""},
      {"agreeing books, order feed down", seed_two_orders, false, ""},
      {"empty books", [](auto&) {}, true, ""},
      {"one execution reported twice", faults({.duplicate_execution = true}), true, ""},
      {"orders answered as an object", faults({.object_reply = FakeDhanBookKind::Orders}), true,
       "Dhan order snapshot was not an array"},
      {"positions answered as an object", faults({.object_reply = FakeDhanBookKind::Positions}),
       true, "Dhan position snapshot was not an array"},
      {"trades answered as an object", faults({.object_reply = FakeDhanBookKind::Trades}), true,
       "Dhan trade snapshot was not an array"},
      {"rows of another client", faults({.other_client = true}), true,
       "Dhan order belongs to a different client account"},
      {"positions lagging the trades", faults({.positions_lag = true}), true,
       "Dhan positions are missing an executed trade; waiting for reconciliation"},
      {"a trade of an order missing from the book", faults({.orphan_trade = true}), true,
       "Dhan trade book contains fills missing from the order snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one backend, so the fake's book, its faults and the cached orders are all
    // reset. Orders left in the cache would add to the expected events of the next case.
    fake_.book().new_day();
    fake_.book().set_faults({});
    {
      std::lock_guard lock(state_->trading_mutex);
      state_->book.orders.clear();
    }
    c.setup(fake_);
    set_feeds(c.order_feed, true);
    const auto before = book();
    // Read counts add up over the cases, so the counts before the run are kept and compared by
    // difference.
    const std::size_t reads[3] = {fake_.book_reads(FakeDhanBookKind::Orders),
                                  fake_.book_reads(FakeDhanBookKind::Positions),
                                  fake_.book_reads(FakeDhanBookKind::Trades)};
    (void)events();

    const Outcome outcome = reconcile();
    const auto seen = events();
    const auto after = book();
    // The three books are read once each, whatever fails.
    EXPECT_EQ(fake_.book_reads(FakeDhanBookKind::Orders), reads[0] + 1);
    EXPECT_EQ(fake_.book_reads(FakeDhanBookKind::Positions), reads[1] + 1);
    EXPECT_EQ(fake_.book_reads(FakeDhanBookKind::Trades), reads[2] + 1);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().name, "sync_status");
    // The start of a run is announced as unsynchronised before any result is known, which keeps a
    // client from relying on the old positions meanwhile.
    EXPECT_EQ(seen.front().data, status(false, true, ""));
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), c.error);
      EXPECT_EQ(seen.back().name, "sync_status");
      EXPECT_EQ(seen.back().data, status(false, false, c.error));
      // A failing run may have merged orders before the fault was found, so order events are
      // allowed between the first and the last status. A snapshot or a position event is not.
      for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
        EXPECT_TRUE(seen[i].name == "order" || seen[i].name == "sync_status") << seen[i].name;
      }
      EXPECT_FALSE(after.synced);
      // A failed run leaves the last good positions and their revision in place, and withdraws
      // only the synced flag.
      EXPECT_EQ(after.positions_revision, before.positions_revision);
      EXPECT_EQ(*after.positions, *before.positions);
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const json orders = cached_orders();
    // One "order" per merged row (with the fill's "sync_status" after a new fill), then the
    // snapshot, the positions and the final status.
    std::vector<std::string> expected = {"sync_status"};
    for (const json& order : orders) {
      expected.push_back("order");
      // The case starts from an empty cache, so an order that arrives with a filled quantity is a
      // new fill. It makes the positions outdated and so brings a status of its own.
      if (order.value("filled_quantity", 0) > 0) expected.push_back("sync_status");
    }
    for (const char* tail : {"orders_snapshot", "position", "sync_status"}) {
      expected.push_back(tail);
    }
    EXPECT_EQ(names(seen), expected);
    const std::size_t n = seen.size();
    // The last three events are addressed from the end because the number of order events differs
    // from case to case.
    EXPECT_EQ(seen[n - 3].data, orders);
    EXPECT_EQ(seen[n - 2].data,
              (json{{"positions", *after.positions}, {"revision", after.positions_revision}}));
    // With the order feed down the books are committed all the same, but the status stays at
    // synchronizing and synced is false: fills could be missed from then on.
    EXPECT_EQ(seen[n - 1].data, status(c.order_feed, !c.order_feed, ""));
    EXPECT_EQ(after.synced, c.order_feed);
    // The process-wide sequence: never repeated, also not across back-end starts.
    EXPECT_GT(after.positions_revision, before.positions_revision);
    EXPECT_EQ(after.positions->size(), fake_.book().positions().size());
  }
}

TEST_F(DhanReconcile, ARequestFailureEndsWithItsText) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  // The queued reply takes the place of the next answer to /trades; the other two books answer as
  // usual.
  fake_.enqueue_rest("GET", "/trades",
                     testing::fakes::dhan::FakeDhan::error_reply(500, "DH-908", "Internal error"));
  (void)events();
  const Outcome outcome = reconcile();
  ASSERT_FALSE(outcome.has_value());
  const auto seen = events();
  // Two events and no order event between them: nothing is merged when one of the three requests
  // fails.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].data, status(false, false, outcome.error()));
  EXPECT_EQ(outcome.error(), "Dhan API rejected request (500): Internal error");
}

TEST_F(DhanReconcile, WithoutASessionNothingIsPublishedAndSyncedIsUntouched) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in("654321"));
  {
    // The flag is set by hand because a run that got as far as its first status would clear it.
    // Finding it still true shows that the session is checked before that.
    std::lock_guard lock(state_->trading_mutex);
    state_->book.synced = true;
  }
  (void)events();
  const Outcome outcome = reconcile();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "Dhan session expired or unavailable. Check saved PIN/TOTP and reconnect.");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(book().synced);
  // No report is asked for either, since without a session there is nothing to ask with.
  EXPECT_EQ(fake_.book_reads(FakeDhanBookKind::Orders), 0u);
}

TEST_F(DhanReconcile, TheFirstReconciliationOfANewIndianDayEmptiesTheOrderCache) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  FakeDhanOrderSeed working;
  (void)fake_.book().seed(working);
  (void)fake_.book().seed(working);
  ASSERT_TRUE(reconcile().has_value());
  // The trading day is the date in India, which is UTC plus 5:30, and it is recorded when the run
  // commits.
  EXPECT_EQ(book().trading_day, "2027-01-20");
  EXPECT_EQ(cached_orders().size(), 2u);
  // The fake's book is now empty, so the two orders found below can come from nowhere but the
  // cache.
  fake_.book().new_day();
  // Still the same day: orders Dhan no longer lists stay.
  clock_->advance(std::chrono::hours(1));
  ASSERT_TRUE(reconcile().has_value());
  EXPECT_EQ(cached_orders().size(), 2u);
  // 04:00 UTC on the 20th plus 19 h is 04:30 on the 21st in India.
  clock_->advance(std::chrono::hours(19));
  (void)events();
  // 23:00 UTC plus 5:30 is 04:30 of the next day, while the UTC date is still the 20th. A day
  // taken from UTC would leave the cache as it was.
  ASSERT_TRUE(reconcile().has_value());
  EXPECT_EQ(book().trading_day, "2027-01-21");
  EXPECT_TRUE(cached_orders().empty());
  const auto seen = events();
  ASSERT_EQ(names(seen), (std::vector<std::string>{"sync_status", "orders_snapshot", "position",
                                                   "sync_status"}));
  // The cleared orders bring no events of their own; a client learns of them from the empty
  // snapshot.
  EXPECT_EQ(seen[1].data, json::array());
}

TEST_F(DhanReconcile, ASignInRenewedWhileTheReportsAreFetchedIsNotCommitted) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  seed_two_orders(fake_);
  const auto before = book();
  // The delay keeps one read open long enough for the sign-in to fall between the start of the run
  // and its commit.
  fake_.delay_book(FakeDhanBookKind::Positions, std::chrono::milliseconds(400));
  auto running = reconcile_in_background();
  ASSERT_TRUE(eventually([&] { return fake_.book_reads(FakeDhanBookKind::Positions) == 1; }));
  // The new session waits for the read in flight, then is stored before the next one.
  relogin();
  const auto outcome = runtime_.block_on(running.join()).value();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "Dhan session changed during reconciliation");
  // Neither the revision nor the reconciled generation moves, so the gate stays shut for the new
  // session until a run of its own succeeds.
  EXPECT_EQ(book().positions_revision, before.positions_revision);
  EXPECT_EQ(book().reconciled_generation, before.reconciled_generation);
}

// A fill merged while the reports are fetched: filled at Dhan before the reconciliation began
// (every book shows it), or after the order and position books were read (the cache, moved by
// its alert, is ahead of them: still the fills-changed refusal, not a fill-check failure).
TEST_F(DhanReconcile, AFillMergedWhileTheReportsAreFetchedRefusesTheCommit) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  set_feeds(true, true);
  // The two rounds share one account, so the second starts from the first round's position of
  // three.
  for (const bool filled_first : {true, false}) {
    SCOPED_TRACE(filled_first ? "filled before the reconciliation" : "filled after two books");
    FakeDhanOrderSeed seed;
    seed.quantity = 3;
    seed.price = 50.0;
    const std::string id = fake_.book().seed(seed);
    ASSERT_TRUE(reconcile().has_value());
    const auto revision = book().positions_revision;
    const auto trade_reads = fake_.book_reads(FakeDhanBookKind::Trades);

    // Filled before the run starts, the trade is in all three books, and the books agree with each
    // other. The refusal must then come from the merge during the run.
    if (filled_first) ASSERT_TRUE(fake_.book().fill(id));
    fake_.delay_book(FakeDhanBookKind::Trades, std::chrono::milliseconds(300));
    auto running = reconcile_in_background();
    // The wait is for the /trades request to arrive. Its answer is held back, so the fill and the
    // alert below fall inside the run.
    ASSERT_TRUE(
        eventually([&] { return fake_.book_reads(FakeDhanBookKind::Trades) == trade_reads + 1; }));
    if (!filled_first) ASSERT_TRUE(fake_.book().fill(id));
    // The alert of the fill arrives while /trades is on its way.
    EXPECT_TRUE(state::dhan_apply_order_update(*state_, normalised(id)));
    const auto outcome = runtime_.block_on(running.join()).value();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(),
              "Dhan fills changed while positions were being reconciled; refresh reports again");
    EXPECT_FALSE(book().synced);
    // The refused run leaves the revision alone, so no client takes the old positions for new
    // ones.
    EXPECT_EQ(book().positions_revision, revision);

    // The next one commits.
    fake_.delay_book(FakeDhanBookKind::Trades, std::chrono::milliseconds(0));
    ASSERT_TRUE(reconcile().has_value());
    EXPECT_TRUE(book().synced);
    ASSERT_EQ(book().positions->size(), 1u);
    // Both orders buy three: the first round ends at a net of 3, the second at 3 + 3 = 6.
    EXPECT_EQ(book().positions->at(0).value("net_qty", 0), filled_first ? 3 : 6);
  }
}

// The epoch tells whether fills or positions changed, and the revision counts commits. A run that
// finds nothing new therefore moves the second and not the first.
TEST_F(DhanReconcile, TheProjectionDecidesTheEpochAndEveryCommitTakesTheNextRevision) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  set_feeds(true, true);
  FakeDhanOrderSeed seed;
  seed.quantity = 4;
  seed.price = 10.0;
  const std::string id = fake_.book().seed(seed);
  // Half of the four are filled now, so that the same order can bring a second fill later on.
  fake_.book().fill(id, 2);
  ASSERT_TRUE(reconcile().has_value());
  const auto first = book();
  ASSERT_TRUE(reconcile().has_value());
  const auto second = book();
  EXPECT_EQ(second.book_epoch, first.book_epoch);
  EXPECT_EQ(second.positions_revision, first.positions_revision + 1);
  // A second fill: the merge moves the epoch once, the changed positions once more.
  fake_.book().fill(id);
  ASSERT_TRUE(reconcile().has_value());
  // Two steps in one run: the order's filled quantity goes from 2 to 4, and then the net quantity
  // of the positions does the same.
  EXPECT_EQ(book().book_epoch, second.book_epoch + 2);
  EXPECT_EQ(book().positions_revision, second.positions_revision + 1);
}

// An order report read again: a row that reads as its order's row of the last report, while the
// cache holds the record it left, is neither normalised nor merged; every other row takes the
// whole path. Each step runs twice from the same book: with the memo the last step left and with
// an empty one; both give the same events, cache and epoch.
TEST_F(DhanReconcile, AnUnchangedOrderRowIsRepeatedAndAChangedOneTakesTheWholePath) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  set_feeds(true, true);
  seed_two_orders(fake_);
  const json base = fake_.book().orders();
  ASSERT_EQ(base.size(), 2u);
  // Positions and trades are kept as fixed texts, so the steps differ in their order rows and in
  // what an alert did to the cache.
  const std::string positions = fake_.book().positions().dump();
  const std::string trades = fake_.book().trades().dump();
  // The fake's order of rows is not taken for granted; the working order is the one with nothing
  // filled.
  const std::size_t working = base[0].value("filledQty", 0) == 0 ? 0 : 1;
  const auto with = [&](const std::function<void(json&)>& change) {
    json rows = base;
    change(rows);
    return rows;
  };
  const json repriced = with([&](json& rows) { rows[working]["price"] = 121.0; });
  // Two rows for one order: the repriced one in its place and the first version at the end.
  const json twice = with([&](json& rows) {
    rows[working] = repriced[working];
    rows.push_back(base[working]);
  });
  json added_row = base[working];
  added_row["orderId"] = "5200000999";
  struct Step {
    const char* name;
    json rows;
    std::size_t repeats;  // rows the memo holds as they read (before the cache is looked at)
    std::function<void()> before = [] {};
  };
  // The count is of rows equal to the memo of the step before. A removed row also leaves the memo,
  // so "the row back" finds just the filled order, 1 and not 2. "A row added" knows the filled and
  // the repriced row but not the new one, which makes 2.
  const std::vector<Step> steps = {
      {"the first report", base, 0},
      {"the same report", base, 2},
      {"one member changed", repriced, 1},
      {"the same again", repriced, 2},
      {"a row removed", with([&](json& rows) { rows.erase(rows.begin() + working); }), 1},
      {"the row back", repriced, 1},
      {"a row added", with([&](json& rows) {
         rows[working] = repriced[working];
         rows.push_back(added_row);
       }),
       2},
      {"the cache changed by an alert meanwhile", with([&](json& rows) {
         rows[working] = repriced[working];
         rows.push_back(added_row);
       }),
       3,
       [&] {
         json alert =
             normalize::dhan_normalize_order(repriced[working], fake_.account().client_id).value();
         // The alert changes the cached record but not the report, so all three rows still match
         // the memo. The working order must take the whole path all the same, because the cache no
         // longer holds what the memo left there.
         alert["price"] = 122.0;
         (void)state::dhan_apply_order_update(*state_, alert);
       }},
      // Then its first row changed and its second as last time: that one's update still goes
      // by the record the memo held before the first changed it.
      {"one order twice, changed the second time", twice, 2},
      {"one order twice again", twice, 2},
  };
  // These runs hand over finished replies and fetch nothing, so the session generation that the
  // commit checks has to be supplied by the test.
  const std::uint64_t generation =
      runtime_.block_on(client::dhan_current_session(state_->client)).value().session_generation;
  struct Result {
    std::vector<Seen> seen;
    json cache;
    std::uint64_t epoch = 0;
  };
  // Does one reconciliation and gathers what can be seen of it. The epoch is read here, after the
  // step's own change, so an alert from that step does not count as a fill that came in during the
  // run.
  const auto run = [&](const json& rows) {
    const std::uint64_t epoch = book().book_epoch;
    const auto members = state::dhan_order_report_members();
    state::DhanReconcileReplies replies(
        foundation::json::parse_rows(rows.dump(), members).value(),
        foundation::json::parse_rows(positions, state::dhan_position_report_members()).value(),
        foundation::json::parse_rows(trades, state::dhan_trade_report_members()).value());
    (void)events();
    const Outcome outcome = runtime_.block_on(
        state::dhan_reconcile_replies(state_, generation, epoch, std::move(replies)));
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    Result out{events(), cached_orders(), book().book_epoch};
    // The revision is the process's next either way.
    for (auto& s : out.seen) {
      // The two runs of a step commit one after the other and so get different revisions. Setting
      // both to 0 lets the rest of the event be compared as text.
      if (s.name == "position") s.data["revision"] = 0;
    }
    return out;
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    const lib::DhanTradingBook start = book();
    // The memo and the book are both saved before the first run, because that run changes both and
    // the second must start from the same point.
    const broker_core::orders::OrderReportMemo kept = state_->order_report_memo;
    const json parsed =
        foundation::json::parse_rows(step.rows.dump(), state::dhan_order_report_members()).value();
    // Counts matches with the memo alone, asking for one row at a time. What the cache holds plays
    // no part here, so the count can be higher than the number of rows that are really skipped.
    std::size_t repeats = 0;
    for (const json& row : parsed) {
      const json* read = &row;
      repeats += state_->order_report_memo.repeat(row.at("orderId").get<std::string>(), {&read, 1})
                     ? 1
                     : 0;
    }
    EXPECT_EQ(repeats, step.repeats);

    // An empty memo matches nothing, which sends every row down the whole path and gives the
    // result to measure against.
    state_->order_report_memo.clear();
    const Result whole = run(step.rows);
    {
      std::lock_guard lock(state_->trading_mutex);
      // Putting the whole book back restores the cache, the epoch and the positions, so the second
      // run sees the same changes as the first.
      state_->book = start;
    }
    state_->order_report_memo = kept;
    const Result memo = run(step.rows);
    // The names are compared with an ASSERT because the loop below indexes both lists by the
    // length of one.
    ASSERT_EQ(names(memo.seen), names(whole.seen));
    for (std::size_t i = 0; i < memo.seen.size(); ++i) {
      EXPECT_EQ(memo.seen[i].data.dump(), whole.seen[i].data.dump()) << memo.seen[i].name;
    }
    EXPECT_EQ(memo.cache.dump(), whole.cache.dump());
    EXPECT_EQ(memo.epoch, whole.epoch);
  }
}

// The reports read again through the client: a row whose text is as in the last report, handed
// back by the reconciliation that was done with it (an order row it merged went into the order
// memo instead), is not read again; the book ends as a reconciliation from empty memos leaves it.
TEST_F(DhanReconcile, AReportRowOfTheSameTextIsNotReadAgain) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  set_feeds(true, true);
  seed_two_orders(fake_);
  const json base = fake_.book().orders();
  ASSERT_EQ(base.size(), 2u);
  const std::string working =
      base[base[0].value("filledQty", 0) == 0 ? 0 : 1].at("orderId").get<std::string>();
  struct Step {
    const char* name;
    std::size_t orders;  // rows taken from the memos
    std::size_t positions;
    std::size_t trades;
    std::function<void()> before = [] {};
  };
  // An order row needs one report more than a position or trade row before it is reused: the first
  // run merges it, the second repeats it and hands it back, the third takes it from the memo.
  // Filling the working order changes its row and the single position row, giving 1 and 0, while
  // the earlier trade row stays at 1. The new trade row counts from the next step, hence 2.
  const std::vector<Step> steps = {
      {"the first reports: every order row merged", 0, 0, 0},
      {"the same reports: every order row repeated and handed back", 0, 1, 1},
      {"the same reports again", 2, 1, 1},
      {"the working order filled", 1, 0, 1, [&] { fake_.book().fill(working); }},
      {"the filled row repeated", 1, 1, 2},
      {"the same reports once more", 2, 1, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    ASSERT_TRUE(reconcile().has_value());
    // reused() speaks of the last read alone and does not add up over the steps.
    EXPECT_EQ(state_->report_rows.orders.reused(), step.orders);
    EXPECT_EQ(state_->report_rows.positions.reused(), step.positions);
    EXPECT_EQ(state_->report_rows.trades.reused(), step.trades);
    EXPECT_TRUE(book().synced);
  }
  const json cache = cached_orders();
  const json positions = *book().positions;
  EXPECT_EQ(cache.size(), 2u);
  // With the row memos and the order memo all empty, the next run reads and normalises everything.
  // Its book must match the one the memos led to.
  for (auto* memo :
       {&state_->report_rows.orders, &state_->report_rows.positions, &state_->report_rows.trades}) {
    memo->clear();
  }
  state_->order_report_memo.clear();
  ASSERT_TRUE(reconcile().has_value());
  EXPECT_EQ(state_->report_rows.orders.reused(), 0u);
  EXPECT_EQ(cached_orders().dump(), cache.dump());
  EXPECT_EQ(book().positions->dump(), positions.dump());
}

// The fill check passes again without a look only for rows the reader kept unchanged and the
// very cached records of the last check that passed: a changed row or record is checked.
TEST_F(DhanReconcile, TheFillCheckIsMadeAgainWhenARowOrACachedRecordChanges) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  set_feeds(true, true);
  seed_two_orders(fake_);
  const json base = fake_.book().orders();
  const std::string working =
      base[base[0].value("filledQty", 0) == 0 ? 0 : 1].at("orderId").get<std::string>();
  const auto faults = [&](FakeDhanAccountFaults f) {
    // f is copied into the step, because the parameter is gone by the time the step runs.
    return [&, f] { fake_.book().set_faults(f); };
  };
  const std::string lagging =
      "Dhan positions are missing an executed trade; waiting for reconciliation";
  const std::string differ =
      "Dhan order fills and trade book differ; waiting for authoritative reconciliation";
  struct Step {
    const char* name;
    std::function<void()> before;
    std::string error;  // empty: the reconciliation commits
  };
  // The steps without a change are there to let the reader keep its rows, so that the following
  // change meets a check that could be passed over. The lagging report comes twice, since a failed
  // check must not be remembered as one that passed.
  const std::vector<Step> steps = {
      {"the first reports", [] {}, ""},
      {"the same reports", [] {}, ""},
      {"every row taken unchanged", [] {}, ""},
      {"a position row changed", faults({.positions_lag = true}), lagging},
      {"the same lagging rows", [] {}, lagging},
      {"the books agree again", faults({}), ""},
      {"a trade row added", faults({.duplicate_execution = true}), ""},
      {"the rows as before", faults({}), ""},
      {"the same rows again", [] {}, ""},
      {"a fill the trade book lacks merged from an alert",
       [&] {
         json alert = normalised(working);
         alert["filled_quantity"] = 1;
         // The far date makes the alert newer than any row of the report. Without it the next
         // order report could put the filled quantity back to 0 and the books would agree again.
         alert["exchange_update_timestamp"] = "9999-12-31 23:59:59";
         EXPECT_TRUE(state::dhan_apply_order_update(*state_, std::move(alert)));
       },
       differ},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    const Outcome outcome = reconcile();
    if (step.error.empty()) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_TRUE(book().synced);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), step.error);
      EXPECT_FALSE(book().synced);
    }
  }
  // In the last, failing run both the position row and the trade row came unchanged from the
  // memos. What forced the check was the cached record alone.
  EXPECT_EQ(state_->report_rows.positions.reused(), 1u);
  EXPECT_EQ(state_->report_rows.trades.reused(), 1u);
}

// The projection is the part of the positions that decides whether the epoch moves. A price tick
// must leave it as it is, or every reconciliation would look like a change of holdings.
TEST(DhanPositionProjection, KeysAndValuesOfTheRows) {
  const json rows = json::parse(R"([
    {"exchange_segment":"NSE_EQ","exchange_instrument_id":"11536","product_type":"MIS",
     "net_qty":5,"buy_qty":5,"sell_qty":0,"entry_price":100.5,"ltp":101},
    {"exchange_segment":"NSE_FNO","exchange_instrument_id":42,"net_qty":-1}])");
  const auto projection = state::dhan_position_projection(rows);
  // The key joins the JSON texts of segment, id and product with colons, so the id "11536" as text
  // and 42 as a number stay distinct, and a missing product reads null. The values are net,
  // bought, sold and entry price, in that order, with null for a missing one.
  const state::DhanPositionProjection expected = {
      {R"("NSE_EQ":"11536":"MIS")", json::parse("[5,5,0,100.5]")},
      {R"("NSE_FNO":42:null)", json::parse("[-1,null,null,null]")},
  };
  EXPECT_EQ(projection, expected);
  json moved = rows;
  moved[0]["ltp"] = 140;
  EXPECT_EQ(state::dhan_position_projection(moved), projection);
  // The entry price is part of the projection, so a change of a quarter is enough to make the rows
  // differ.
  moved[0]["entry_price"] = 100.25;
  EXPECT_NE(state::dhan_position_projection(moved), projection);
}

TEST_F(DhanReconcile, JournalEntriesAreSettledByTheOrdersTags) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  set_feeds(true, true);
  {
    std::lock_guard lock(state_->trading_mutex);
    // Entries are put straight into the book, as if two orders had been sent and their answers
    // never came.
    state_->book.pending_intents.emplace("corr-1", json{{"correlation_id", "corr-1"}});
    state_->book.pending_intents.emplace("corr-2", json{{"correlation_id", "corr-2"}});
  }
  ASSERT_TRUE(reconcile().has_value());
  // The reconciliation itself succeeds; finding no order with these tags settles nothing, so the
  // entries stay and hold back trading.
  EXPECT_EQ(gate().error(),
            "A Dhan order outcome is unknown. Reconcile the order book before sending more "
            "orders.");
  FakeDhanOrderSeed seed;
  seed.correlation_id = "corr-1";
  (void)fake_.book().seed(seed);
  ASSERT_TRUE(reconcile().has_value());
  // The seeded order carries the tag corr-1, which proves that the order reached Dhan. corr-2 is
  // still unknown.
  EXPECT_EQ(lib::dhan_pending_unknown_ids(*state_), std::vector<std::string>{"corr-2"});
  const auto file = account_dir() / std::string(broker_core::orders::kPendingIntentsFileName);
  std::ifstream in(file);
  // The file is read back as well, because a settled entry that stayed on disk would return after
  // a restart.
  const json saved = json::parse(in);
  EXPECT_EQ(saved.dump().find("corr-1"), std::string::npos);
  EXPECT_NE(saved.dump().find("corr-2"), std::string::npos);
}

TEST_F(DhanReconcile, AFailedJournalSaveLeavesTheBookUnsynced) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  set_feeds(true, true);
  {
    std::lock_guard lock(state_->trading_mutex);
    state_->book.pending_intents.emplace("corr-1", json{{"correlation_id", "corr-1"}});
  }
  // A folder where the file goes: the journal cannot be put in place.
  const auto file = account_dir() / std::string(broker_core::orders::kPendingIntentsFileName);
  fs::remove(file);
  // The folder is not empty, so the journal file cannot replace it by a rename either.
  fs::create_directories(file / "held");
  FakeDhanOrderSeed seed;
  seed.correlation_id = "corr-1";
  (void)fake_.book().seed(seed);
  (void)events();
  const Outcome outcome = reconcile();
  ASSERT_FALSE(outcome.has_value());
  // The order was found and its entry could be settled, yet a failed save must end the run as an
  // error. Otherwise the book and the journal on disk would tell different stories.
  EXPECT_EQ(outcome.error(), "Unable to commit Dhan pending intents");
  EXPECT_FALSE(book().synced);
  EXPECT_EQ(events().back().data, status(false, false, "Unable to commit Dhan pending intents"));
}

TEST_F(DhanReconcile, ACallerThatGoesAwayLeavesTheReconciliationToFinish) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  set_feeds(true, true);
  fake_.delay_book(FakeDhanBookKind::Trades, std::chrono::milliseconds(300));
  (void)events();
  auto running = reconcile_in_background();
  ASSERT_TRUE(eventually([&] { return fake_.book_reads(FakeDhanBookKind::Trades) == 1; }));
  // Aborting drops the waiting caller only. The run was started by that call but does not live in
  // it, so the delayed trades are still taken in and committed.
  running.abort();
  // There is no handle left to join, so the end of the run is seen by its effect on the book.
  ASSERT_TRUE(eventually([&] { return book().synced; }));
  const auto seen = events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().name, "sync_status");
  EXPECT_EQ(seen.back().data, status(true, false, ""));
}

TEST_F(DhanReconcile, TheGateChecksItsConditionsInOrder) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  const std::string wait =
      "Wait for Dhan feeds, data subscription and position/order reconciliation before trading.";
  set_feeds(true, true);
  ASSERT_TRUE(reconcile().has_value());
  const auto generation = book().reconciled_generation;
  // An open gate answers with the session generation it was checked for, not with a plain yes.
  ASSERT_EQ(gate(), generation);

  struct Breaker {
    const char* name;
    std::function<void()> apply;
  };
  // Each breaker spoils one condition while the others hold, so a gate that left that condition
  // out would be caught.
  const std::vector<Breaker> breakers = {
      {"order feed down", [&] { state_->order_feed_connected = false; }},
      {"book not synced",
       [&] {
         std::lock_guard lock(state_->trading_mutex);
         state_->book.synced = false;
       }},
      {"older reconciled generation",
       [&] {
         std::lock_guard lock(state_->trading_mutex);
         state_->book.reconciled_generation = generation - 1;
       }},
      {"market feed down", [&] { state_->market_feed_connected = false; }},
  };
  for (const auto& b : breakers) {
    SCOPED_TRACE(b.name);
    b.apply();
    // An unknown outcome does not change the text while the book is not ready.
    {
      std::lock_guard lock(state_->trading_mutex);
      // With the book not ready as well as an outcome unknown, the waiting text must win; this
      // shows which condition is asked first.
      state_->book.pending_intents.emplace("corr-9", json::object());
    }
    EXPECT_EQ(gate().error(), wait);
    {
      std::lock_guard lock(state_->trading_mutex);
      state_->book.pending_intents.clear();
    }
    // Feeds and book are both put back, so the next breaker again starts from an open gate.
    set_feeds(true, true);
    ASSERT_TRUE(reconcile().has_value());
    EXPECT_EQ(gate(), generation);
  }

  // A reconciliation while a feed is down does not arm it.
  set_feeds(true, false);
  // The market feed plays no part in the commit: the book is synced without it, and the gate opens
  // as soon as the feed is back.
  ASSERT_TRUE(reconcile().has_value());
  set_feeds(true, true);
  EXPECT_TRUE(gate().has_value());
  // The order feed does count at the time of the commit. The run succeeds but leaves the book
  // unsynced, and the feed's return alone does not change that; another reconciliation is needed.
  set_feeds(false, true);
  ASSERT_TRUE(reconcile().has_value());
  set_feeds(true, true);
  EXPECT_EQ(gate().error(), wait);

  // A new sign-in needs a reconciliation of its own.
  ASSERT_TRUE(reconcile().has_value());
  ASSERT_TRUE(gate().has_value());
  ASSERT_NO_FATAL_FAILURE(relogin());
  EXPECT_EQ(gate().error(), wait);
  ASSERT_TRUE(reconcile().has_value());
  // One new sign-in is one generation more, and the gate gives the new number once a run has been
  // done under it.
  EXPECT_EQ(gate(), generation + 1);

  // The data plan, as the sign-in's profile gives it.
  for (const auto& [plan, open] : std::vector<std::pair<std::string, bool>>{
           {"ACTIVE", true}, {"Inactive", false}, {"active", true}}) {
    SCOPED_TRACE(plan);
    auto account = fake_.account();
    account.data_plan = plan;
    fake_.set_account(account);
    // The plan is read at sign-in, so changing the account has no effect until the session is
    // renewed, and the renewed session then needs a reconciliation.
    ASSERT_NO_FATAL_FAILURE(relogin());
    ASSERT_TRUE(reconcile().has_value());
    if (open) {
      EXPECT_TRUE(gate().has_value());
    } else {
      EXPECT_EQ(gate().error(), wait);
    }
  }
}

TEST_F(DhanReconcile, TheGateWithoutASessionAnswersTheSessionText) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in("654321"));
  set_feeds(true, true);
  // The feeds are up, so the missing session is the reason given and not the general text about
  // waiting.
  EXPECT_EQ(gate().error(),
            "Dhan session expired or unavailable. Check saved PIN/TOTP and reconnect.");
}

// The probe gives the book's epoch while trading is open and nothing otherwise, so a change of the
// epoch between two probes shows that the book has moved.
TEST_F(DhanReconcile, TheProbeFollowsTheFeedsAndTheBook) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  set_feeds(true, true);
  ASSERT_TRUE(reconcile().has_value());
  EXPECT_EQ(state_->client->probe_order_gate(), book().book_epoch);
  set_feeds(true, false);
  EXPECT_EQ(state_->client->probe_order_gate(), std::nullopt);
}

// Requests coalesce: one runs, the rest leave a single follow-up.
TEST_F(DhanReconcile, RequestsWhileOneRunsLeaveASingleFollowUp) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  set_feeds(true, true);
  std::mutex mu;
  std::vector<Outcome> results;
  // The callback runs on the runtime's executor while the test reads the list, hence the mutex
  // round both.
  auto runs = state::dhan_reconcile_requests(state_, runtime_.executor(), [&](Outcome r) {
    std::lock_guard lock(mu);
    results.push_back(std::move(r));
  });
  const auto count = [&] {
    std::lock_guard lock(mu);
    return results.size();
  };
  fake_.delay_book(FakeDhanBookKind::Trades, std::chrono::milliseconds(200));
  // The first request starts a run, and the delay keeps it busy while the other 19 arrive. They
  // merge into one further run, so 20 requests end in 2 results and 2 reads of the trades.
  for (int i = 0; i < 20; ++i) runs->request();
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  EXPECT_EQ(runs->started(), 2u);
  EXPECT_EQ(fake_.book_reads(FakeDhanBookKind::Trades), 2u);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(results[0].has_value());
    EXPECT_TRUE(results[1].has_value());
    results.clear();
  }

  // An alert's fill during a run: its refusal is left to the follow-up the alert asked for.
  FakeDhanOrderSeed seed;
  const std::string id = fake_.book().seed(seed);
  fake_.book().fill(id);
  runs->request();
  // The third read of the trades belongs to this run. Its answer is still held back, so the alert
  // comes in too late for the reports and in time to refuse the commit.
  ASSERT_TRUE(eventually([&] { return fake_.book_reads(FakeDhanBookKind::Trades) == 3; }));
  EXPECT_TRUE(state::dhan_apply_order_update(*state_, normalised(id)));
  runs->request();
  // Run 3 is refused and run 4 follows it. Waiting for running() to be false as well makes sure
  // that no further result is on its way before they are counted.
  ASSERT_TRUE(eventually([&] { return runs->started() == 4u && !runs->running(); }));
  // Two runs but one result: a refusal caused by a fill is not passed on when a follow-up is
  // already asked for.
  ASSERT_EQ(count(), 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(results[0].has_value());
    results.clear();
  }
  EXPECT_TRUE(book().synced);

  // A failed read counts.
  fake_.delay_book(FakeDhanBookKind::Trades, std::chrono::milliseconds(0));
  fake_.enqueue_rest("GET", "/trades",
                     testing::fakes::dhan::FakeDhan::error_reply(500, "DH-908", "Internal error"));
  runs->request();
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(results[0].error(), "Dhan API rejected request (500): Internal error");
  }
  // The callback refers to locals of this test, so the runs have to be stopped before those go out
  // of scope.
  runtime_.block_on(runs->stop());
}

// The reports are read keeping only the members of their rows that the reconciliation reads; a
// member missing, null or of the wrong type, or one the reconciliation never reads, ends as it
// ends when the whole report is read.
TEST(DhanReconcileReports, ReadForTheirRowsTheyEndAsTheWholeReports) {
  const auto clock = foundation::runtime::ManualClock(foundation::runtime::SystemTime{});
  // A cached order with the given filled quantity. The trade check compares it with the trade
  // report, so the id and the 40 used below have to fit the trade fixture.
  const auto filled = [](std::string id, std::int64_t quantity) {
    return std::vector<lib::SharedJson>{std::make_shared<const json>(
        json{{"filled_quantity", quantity}, {"order_id", std::move(id)}})};
  };
  // What the reconciliation makes of one report: the normalised rows or the fill check's verdict.
  const auto orders_end = [](const json& report) {
    std::string out;
    for (const json& row : report) {
      auto order = normalize::dhan_normalize_order(row, "1000000003");
      if (!order) return order.error();
      out += foundation::json::write(*order);
    }
    return out;
  };
  const auto positions_end = [&](const json& report) {
    std::string out;
    for (const json& row : report) {
      auto position = normalize::dhan_normalize_position(row, "1000000009", {}, {}, clock);
      if (!position) return position.error();
      out += foundation::json::write(*position);
    }
    // The positions are also passed to the fill check without trades or cached orders, since that
    // check reads members of its own and would notice one that the reader had dropped.
    auto agreed = state::dhan_reconcile_fills(report, json::array(), {}, "1000000009");
    return out + (agreed ? std::string(" agree") : " " + agreed.error());
  };
  const auto trades_end = [&](const json& report) {
    // The position list is empty on purpose. A trade that passes the checks on its own members
    // ends with the text about missing positions, which is how the unreadable price is shown to do
    // no harm.
    auto agreed = state::dhan_reconcile_fills(json::array(), report, filled("112111182045", 40),
                                              "1000000009");
    return agreed ? std::string("agree") : agreed.error();
  };
  const json order = fixture_json("order.json");
  const json position = fixture_json("positions.json")[0];
  const json trade = fixture_json("trades.json")[0];
  const auto with = [](json row, const char* key, json value) {
    // A discarded value stands for removing the member. It differs from null, which stays in the
    // row as a member.
    if (value.is_discarded()) {
      row.erase(key);
    } else {
      row[key] = std::move(value);
    }
    return json::array({std::move(row)});
  };
  const json gone = json::value_t::discarded;
  enum Report { kOrders, kPositions, kTrades };
  struct Case {
    Report report;
    json rows;
    std::string ends;  // the outcome's start: an error text, or what the rows begin with
  };
  // The cases cover members that decide the outcome, spoiled or missing, and members that do not
  // matter, such as legName and drvStrikePrice. The order with OrderNo and TradedQty shows that
  // the other spelling of the members has to be kept by the reader too.
  const Case cases[] = {
      {kOrders, with(order, "legName", "EXIT_LEG"), R"({"account_id":"1000000003")"},
      {kOrders, with(order, "filledQty", "x"), "Invalid whole quantity in Dhan response"},
      {kOrders, with(order, "orderId", gone), "Dhan order ID missing"},
      {kOrders, with(order, "orderId", nullptr), "Dhan order ID missing"},
      {kOrders, with(order, "dhanClientId", 1000000004),
       "Dhan order belongs to a different client account"},
      {kOrders, with(order, "securityId", json::array()), "Invalid Dhan security ID"},
      {kOrders, json::array({json{{"legName", "ENTRY_LEG"}}}), "Dhan order ID missing"},
      {kOrders,
       json::array({json{{"OrderNo", "7"},
                         {"Exchange", "NSE"},
                         {"Segment", "D"},
                         {"SecurityId", "35000"},
                         {"TradedQty", 75}}}),
       R"({"account_id":"1000000003","exchange":"NFO","filled_quantity":75)"},
      {kPositions, with(position, "drvStrikePrice", "x"), R"({"account_id":"1000000009")"},
      {kPositions, with(position, "netQty", "x"), "Invalid whole quantity in Dhan response"},
      {kPositions, with(position, "dhanClientId", gone),
       "Dhan position belongs to another account"},
      {kPositions, with(position, "buyQty", gone), "Invalid whole quantity in Dhan response"},
      {kPositions, with(position, "sellQty", 40),
       "Dhan net position differs from its cumulative buy/sell quantities"},
      {kTrades, with(trade, "tradedPrice", "x"),
       "Dhan positions are missing an executed trade; waiting for reconciliation"},
      {kTrades, with(trade, "tradedQuantity", "x"), "Invalid whole quantity in Dhan response"},
      {kTrades, with(trade, "exchangeTradeId", gone), "Dhan trade identity missing"},
      {kTrades, with(trade, "dhanClientId", nullptr),
       "Dhan trade belongs to another client account"},
  };
  for (const Case& c : cases) {
    // Both readings start from the same text, so the list of members to keep is the one difference
    // between them.
    const std::string text = foundation::json::write(c.rows);
    const auto members = c.report == kOrders      ? state::dhan_order_report_members()
                         : c.report == kPositions ? state::dhan_position_report_members()
                                                  : state::dhan_trade_report_members();
    auto whole = foundation::json::parse(text);
    auto rows = foundation::json::parse_rows(text, members);
    ASSERT_TRUE(whole && rows) << text;
    // The three functions have different types, so the choice between them is held as a
    // std::function.
    const auto end = c.report == kOrders ? orders_end
                     : c.report == kPositions
                         ? std::function<std::string(const json&)>(positions_end)
                         : std::function<std::string(const json&)>(trades_end);
    const std::string expected = end(*whole);
    // The expected text is compared as a start only, because the successful cases name just the
    // beginning of the row.
    EXPECT_EQ(expected.substr(0, c.ends.size()), c.ends) << text;
    // The outcome of the trimmed rows must equal that of the whole report in full. A member
    // missing from the list of those to keep would show here as another error or another row.
    EXPECT_EQ(end(*rows), expected) << text;
  }
}

}  // namespace
}  // namespace dhan_backend::tests
