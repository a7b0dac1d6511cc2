// The engine trading through the runtime loop against the fake local API and its simulated broker
// book: a stop that fires becomes one exit order, written to the journal before it leaves; its
// completion clears the protection; outcomes that cannot be proved stop the engine; every check
// between the evaluation and the send can drop the plan.
#include <gtest/gtest.h>

#include <cctype>

#include "app/src/automation/clear_unknown.h"
#include "app/src/automation/commands.h"
#include "app/src/automation/model/position.h"
#include "app/src/automation/runtime_pass.h"
#include "app/tests/automation_loop_fixture.h"
#include "foundation/src/log/log.h"

namespace app::automation {
namespace {

using namespace loop_testing;

constexpr std::uint32_t kToken = 41422;
constexpr std::string_view kOrdersPost = "POST /api/trading/orders";

model::Position position_of(const json& row) {
  auto read = model::read_positions(json::array({row}));
  EXPECT_TRUE(read.has_value());
  return read ? read->front() : model::Position{};
}

class EngineTrades : public RuntimeLoop {
 protected:
  void SetUp() override {
    api_.set_orders(json::array());
    api_.simulate_book(true);
  }

  // A short option position of 150 units with a stop at 100 and a target at 50.
  Settings stop_settings(const json& row, double fraction = 1.0) {
    const std::string key = model::position_key(position_of(row));
    Settings s = row_protection(key, 100.0, 50.0);
    if (fraction != 1.0) s.rows.rowSlExitFractions[key] = fraction;
    return s;
  }
  // A stop, a target and a trailing stop on the row of `key`, confirmed by one tick.
  static Settings row_protection(const std::string& key, double stop, double target) {
    Settings s;
    s.rows.rowSls[key] = stop;
    s.rows.rowTargets[key] = target;
    Trailing trailing;
    trailing.mode = "profit";
    trailing.ratio = "1:2";
    s.rows.rowTrailingConfigs[key] = trailing;
    s.execution = json{{"triggerTicks", 1}};
    return s;
  }
  void save_journal(Journal journal) { write_document(journal); }

  Journal journal() {
    std::lock_guard lk(automation_->mu);
    return automation_->state.journal;
  }
  json view() {
    std::lock_guard lk(automation_->mu);
    return automation_view(automation_->state);
  }
  std::optional<ArmedSession> session() {
    std::lock_guard lk(automation_->mu);
    return automation_->state.session;
  }
  void arm() {
    auto armed = automation_arm(*automation_, "main", kAccount, true);
    ASSERT_TRUE(armed.has_value()) << armed.error();
  }
  // A last price of `token` on the engine's stream, waited for until the price state holds it.
  void tick(std::uint32_t token, double price) {
    api_.push_event("market_data", {{"instrument_id", token}, {"price", price}});
    ASSERT_TRUE(wait_until([&] {
      auto p = prices();
      if (!p) return false;
      std::lock_guard lk(p->mu);
      auto it = p->ticks.find(token);
      return it != p->ticks.end() && it->second.price == price;
    }));
  }
  std::size_t order_posts() { return count(kOrdersPost); }

  // Ready and armed on `settings` over `rows`, the stream up.
  void start_armed(const Settings& settings, json rows, std::optional<Plan> queued = {},
                   Cycles cycles = {}) {
    Journal j;
    j.settings = settings;
    j.queued = std::move(queued);
    j.cycles = std::move(cycles);
    save_journal(j);
    api_.set_positions(std::move(rows));
    start();
    ASSERT_TRUE(step_until([&] { return ready() && stream_connected(); }));
    arm();
  }

  // Holds the next broker-refreshed positions request (the re-check before a send) at the
  // front door; `then` runs while it waits, and it is answered with `rows` afterwards.
  void hold_recheck(json rows, const std::function<void()>& then) {
    auto gate = std::make_shared<::testing::fakes::FakeGate>();
    ::testing::fakes::FakeReply held = ::testing::fakes::FakeReply::json(
        json{{"success", true}, {"synced", true}, {"positions", std::move(rows)}}.dump());
    held.gate = gate;
    api_.fail_next("GET", "/api/trading/positions", held);
    const std::size_t n = passes();
    const std::size_t before = count("GET /api/trading/positions");
    clock_->advance(kPassPeriod);
    ASSERT_TRUE(wait_until([&] { return count("GET /api/trading/positions") > before; }));
    then();
    gate->open();
    ASSERT_TRUE(wait_passes(n + 1));
  }
};

// --- The road of a stop-loss -------------------------------------------------------------------

struct RoadCase {
  const char* name;
  double fraction;
  std::int64_t exit_quantity;
  bool target_kept;  // the position stays open: its target stays
};

class StopLossRoad : public EngineTrades, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(StopLossRoad, OneTickBeyondTheStopBecomesOneExitOrderAndItsCompletionClearsTheStop) {
  const RoadCase& c = GetParam();
  const json short_row = row(kToken, -150);
  const std::string key = model::position_key(position_of(short_row));
  const std::string sl_key = "row:" + key + ":SL";

  // What the document holds when the batch reaches the back end.
  std::mutex seen_mu;
  std::optional<Journal> at_send;
  api_.on_request([&](const foundation::net::Request& r) {
    if (r.method != "POST" || r.path() != "/api/trading/orders") return;
    auto read = read_journal(slurp(document()));
    std::lock_guard lk(seen_mu);
    if (read) at_send = *read;
  });

  start_armed(stop_settings(short_row, c.fraction), json::array({short_row}));
  tick(kToken, 99.0);
  step();
  EXPECT_EQ(order_posts(), 0u);

  tick(kToken, 101.0);
  const std::size_t from = api_.requests().size();
  step();
  ASSERT_EQ(order_posts(), 1u);
  // After the evaluation: the broker's positions, a second probe, then the batch.
  Lines after;
  const auto all = api_.requests();
  for (std::size_t i = from; i < all.size(); ++i) after.push_back(line(all[i]));
  const Lines tail = {"GET /api/trading/positions", "GET /api/market/status",
                      "GET /api/trading/health", std::string(kOrdersPost)};
  ASSERT_GE(after.size(), tail.size());
  EXPECT_EQ(Lines(after.end() - static_cast<std::ptrdiff_t>(tail.size()), after.end()), tail);
  {
    std::lock_guard lk(seen_mu);
    ASSERT_TRUE(at_send.has_value());
    ASSERT_TRUE(at_send->pending.has_value());
    EXPECT_TRUE(at_send->pending->pending.ids.empty());
    EXPECT_TRUE(at_send->pending->pending.unknown);
    EXPECT_EQ(at_send->pending->plan.key, sl_key);
  }
  const auto batch = json::parse(api_.batches().back());
  ASSERT_EQ(batch["orders"].size(), 1u);
  EXPECT_EQ(batch["orders"][0]["transaction_type"], "BUY");
  EXPECT_EQ(batch["orders"][0]["quantity"], c.exit_quantity);

  const auto ids = api_.book_order_ids();
  ASSERT_EQ(ids.size(), 1u);
  Journal j = journal();
  ASSERT_TRUE(j.pending.has_value());
  EXPECT_EQ(j.pending->pending.ids, ids);
  EXPECT_FALSE(j.pending->pending.unknown);
  EXPECT_EQ(j.pending->sources, (std::map<std::string, std::uint64_t>{{ids[0], 0}}));
  EXPECT_EQ(read_journal(slurp(document())).value(), j);
  EXPECT_EQ(view()["reason"],
            "Waiting for pending automation orders to reach a terminal broker status.");

  // Still working at the broker: nothing changes, and no second order goes out.
  step();
  step();
  EXPECT_TRUE(journal().pending.has_value());
  EXPECT_EQ(order_posts(), 1u);

  ASSERT_TRUE(api_.settle_order(ids[0], "COMPLETE", c.exit_quantity, 101.0));
  ASSERT_TRUE(step_until([&] { return !journal().pending.has_value(); }, 10));
  j = journal();
  EXPECT_FALSE(j.settings.rows.rowSls.contains(key));
  EXPECT_FALSE(j.settings.rows.rowTrailingConfigs.contains(key));
  EXPECT_EQ(j.settings.rows.rowTargets.contains(key), c.target_kept);
  EXPECT_FALSE(j.queued.has_value());
  auto s = session();
  ASSERT_TRUE(s.has_value()) << "the engine stays armed";
  EXPECT_TRUE(s->fired.contains(sl_key));
  EXPECT_FALSE(s->live_stops.contains(key));
  EXPECT_FALSE(s->trailing.contains(key));
  if (c.target_kept) {
    ASSERT_TRUE(s->baseline.contains(key));
    EXPECT_EQ(s->baseline.at(key), (Quantities{-150 + c.exit_quantity, c.exit_quantity, 150}));
  } else {
    EXPECT_FALSE(s->baseline.contains(key));
  }
  EXPECT_EQ(view()["reason"], "");

  // The price stays beyond the old stop: nothing fires again.
  tick(kToken, 102.0);
  step();
  step();
  EXPECT_EQ(order_posts(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, StopLossRoad,
                         ::testing::Values(RoadCase{"WholeExit", 1.0, 150, false},
                                           RoadCase{"HalfExit", 0.5, 75, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Unknown outcomes --------------------------------------------------------------------------

TEST_F(EngineTrades, AnUnreadableBatchReplyStopsTheEngineUntilTheUserClearsIt) {
  const json short_row = row(kToken, -150);
  start_armed(stop_settings(short_row), json::array({short_row}));
  api_.fail_next("POST", "/api/trading/orders", ::testing::fakes::FakeReply{500, {}, "<html>"});
  tick(kToken, 101.0);
  step();
  ASSERT_EQ(order_posts(), 1u);
  EXPECT_FALSE(armed());
  json v = view();
  EXPECT_EQ(v["pendingUnknown"], true);
  EXPECT_EQ(v["reason"],
            "An order outcome is unknown. Review the broker order book before clearing it.");
  Journal j = journal();
  ASSERT_TRUE(j.pending.has_value());
  EXPECT_TRUE(j.pending->pending.unknown);

  // The loop keeps passing its gates, but neither tracks nor plans.
  tick(kToken, 103.0);
  for (int i = 0; i < 4; ++i) step();
  EXPECT_TRUE(ready());
  EXPECT_EQ(order_posts(), 1u);
  EXPECT_EQ(journal(), j);
  EXPECT_FALSE(automation_arm(*automation_, "main", kAccount, true).has_value());

  auto cleared =
      runtime_.block_on(automation_clear_unknown(automation_, "main", std::string(kAccount), {}));
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_FALSE(journal().pending.has_value());
  step();
  arm();
  EXPECT_TRUE(armed());
}

// The back end stops while the batch is on its way: the loop is aborted mid-send; the next
// loop of the same process finds the submission pending and unknown, and it can be cleared.
TEST_F(EngineTrades, AnAbortedSendLeavesTheSubmissionPendingUnknownAndClearable) {
  const json short_row = row(kToken, -150);
  start_armed(stop_settings(short_row), json::array({short_row}));
  auto gate = std::make_shared<::testing::fakes::FakeGate>();
  ::testing::fakes::FakeReply stalled = ::testing::fakes::FakeReply::json("{}");
  stalled.gate = gate;
  api_.fail_next("POST", "/api/trading/orders", stalled);
  tick(kToken, 101.0);
  clock_->advance(kPassPeriod);
  ASSERT_TRUE(wait_until([&] { return order_posts() == 1; }));
  {
    std::lock_guard lk(automation_->mu);
    EXPECT_TRUE(automation_->state.submitting);
  }
  stop();
  invalidate_automation_session(*automation_);
  gate->open();
  {
    std::lock_guard lk(automation_->mu);
    EXPECT_FALSE(automation_->state.submitting);
  }

  start();
  ASSERT_TRUE(step_until_ready());
  EXPECT_EQ(view()["pendingUnknown"], true);
  auto cleared =
      runtime_.block_on(automation_clear_unknown(automation_, "main", std::string(kAccount), {}));
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_FALSE(journal().pending.has_value());
}

// --- Checks between the evaluation and the send --------------------------------------------------

struct RecheckCase {
  const char* name;
  // Runs while the re-check's positions request is held.
  std::function<void(EngineTrades&)> meanwhile;
  std::string_view reason;  // empty: dropped without a word
  bool disarms = false;
  std::int64_t recheck_net = -150;  // the position the re-check finds
};

class Rechecks : public EngineTrades, public ::testing::WithParamInterface<RecheckCase> {
 public:
  void edit_rules() {
    std::lock_guard lk(automation_->mu);
    ++automation_->state.revision;  // what every command that changes the record does
  }
  void stale_prices() { clock_->advance(model::kFreshFor + 1s); }
  void drop_stream() {
    api_.drop_stream();
    ASSERT_TRUE(wait_until([&] { return !stream_connected(); }));
  }
  void price_back_inside() { tick(kToken, 99.0); }
  void unwritable_document() {
    std::filesystem::remove(document());
    std::filesystem::create_directories(document() / "x");
  }
};

TEST_P(Rechecks, AChangeWhileTheRequestsRanDropsThePlan) {
  const RecheckCase& c = GetParam();
  const json short_row = row(kToken, -150);
  start_armed(stop_settings(short_row), json::array({short_row}));
  tick(kToken, 101.0);
  hold_recheck(json::array({row(kToken, c.recheck_net)}), [&] { c.meanwhile(*this); });
  EXPECT_EQ(order_posts(), 0u);
  EXPECT_EQ(reason(), c.reason);
  EXPECT_EQ(armed(), !c.disarms);
  EXPECT_FALSE(journal().pending.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rechecks,
    ::testing::Values(
        RecheckCase{"RulesEdited", [](EngineTrades& t) { static_cast<Rechecks&>(t).edit_rules(); },
                    ""},
        RecheckCase{"PricesStale",
                    [](EngineTrades& t) { static_cast<Rechecks&>(t).stale_prices(); }, ""},
        RecheckCase{"StreamReconnected",
                    [](EngineTrades& t) { static_cast<Rechecks&>(t).drop_stream(); }, ""},
        RecheckCase{"ReevaluatedToNothing",
                    [](EngineTrades& t) { static_cast<Rechecks&>(t).price_back_inside(); }, ""},
        RecheckCase{"PositionChanged", [](EngineTrades&) {}, kPositionChanged, false, -75},
        RecheckCase{"CommitUnwritable",
                    [](EngineTrades& t) { static_cast<Rechecks&>(t).unwritable_document(); },
                    kUnableToSaveJournal, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Plans that go out as no request -------------------------------------------------------------

struct NotSentCase {
  const char* name;
  std::size_t positions;  // short positions, tokens from kToken on
  const char* product;
  bool account_stop;  // protected by an account stop-loss, else by the first row's stop
  std::string_view notice;
};

class NotSentPlans : public EngineTrades, public ::testing::WithParamInterface<NotSentCase> {};

TEST_P(NotSentPlans, ThePlanCompletesAtOnceAndTheNoticeSaysNothingWasSent) {
  const NotSentCase& c = GetParam();
  json rows = json::array();
  for (std::size_t i = 0; i < c.positions; ++i) {
    ::testing::fakes::FakePosition p;
    p.account_id = std::string(kAccount);
    p.token = kToken + static_cast<std::uint32_t>(i);
    p.symbol = "NIFTY26MAR22000CE" + std::to_string(p.token);
    p.net_qty = -75;
    p.product = c.product;
    rows.push_back(api_.row(p));
  }
  Settings settings = stop_settings(rows[0]);
  if (c.account_stop) {
    settings.rows = {};
    settings.global = json{{"accountSL", 1e9}};
  }
  start_armed(settings, rows);
  for (std::size_t i = 0; i < c.positions; ++i) {
    tick(kToken + static_cast<std::uint32_t>(i), 101.0);
  }
  ASSERT_TRUE(step_until([&] { return !armed(); }, 10));
  EXPECT_EQ(order_posts(), 0u);
  EXPECT_FALSE(journal().pending.has_value());
  EXPECT_EQ(view()["reason"], c.notice);
  EXPECT_EQ(view()["pendingUnknown"], false);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotSentPlans,
    ::testing::Values(NotSentCase{"Unbuildable", 1, "MTF", false, kUnbuildableNotice},
                      NotSentCase{"MoreThanOneBatch", 101, "NRML", true, kTooManyOrdersNotice}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A pending submission found in the document
// ----------------------------------------------------

class PendingOnDisk : public EngineTrades {
 protected:
  // The document holds the row stop of a short position of 150, fired and sent as `ids`.
  std::string start_with_pending(std::vector<std::string> ids, bool unknown = false) {
    const json short_row = row(kToken, -150);
    const model::Position p = position_of(short_row);
    const std::string key = model::position_key(p);
    Journal j;
    j.settings = stop_settings(short_row);
    Submission sub;
    sub.plan.key = "row:" + key + ":SL";
    sub.plan.orders = {Order{kToken, "NFO", "NRML", 150, true, true}};
    sub.plan.expected = {{key, Quantities{-150, 0, 150}}};
    sub.pending.ids = ids;
    sub.pending.unknown = unknown;
    for (const auto& id : ids) sub.sources[id] = 0;
    j.pending = sub;
    save_journal(j);
    api_.set_positions(json::array({short_row}));
    // Loaded and armed before the loop's first pass (a load of its own would disarm).
    EXPECT_TRUE(load_automation_store(*automation_, BrokerKind::Zerodha, kAccount, tmp_.path()));
    {
      std::lock_guard lk(automation_->mu);
      automation_->state.session.emplace();
    }
    start();
    return key;
  }
  // A new process on the same fake: a new record, no document, no passes counted.
  void restart_fresh() {
    stop();
    {
      std::lock_guard lk(mu_);
      marks_.clear();
    }
    automation_ = new_automation_state();
    std::filesystem::remove_all(tmp_.path() / "automation");
  }
  json kite_record(const std::string& id, const char* status, std::int64_t filled) {
    return json{{"order_id", id},
                {"status", status},
                {"filled_quantity", filled},
                {"average_price", filled > 0 ? 101.0 : 0.0}};
  }
  std::size_t history_requests() {
    std::size_t n = 0;
    for (const auto& r : api_.requests()) n += r.path.ends_with("/history") ? 1 : 0;
    return n;
  }
};

// A submission of known outcome without ids (its batch was never sent): after a restart the
// process no longer knows why, and it reads as an order that closed without a fill.
TEST_F(PendingOnDisk, ASubmissionWithoutIdsCompletesAtOnce) {
  start_with_pending({});
  ASSERT_TRUE(step_until([&] { return !journal().pending.has_value(); }, 5));
  EXPECT_EQ(view()["reason"], kNoFillNotice);
  EXPECT_FALSE(armed());
  EXPECT_EQ(order_posts(), 0u);
}

TEST_F(PendingOnDisk, AnOrderMissingFromTheBookIsSettledByTheNewestTerminalRecordOfItsHistory) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::int64_t>> history;  // oldest first
    bool filled;
  };
  const std::vector<Case> cases = {
      {"newest complete", {{"OPEN", 0}, {"REJECTED", 0}, {"COMPLETE", 150}}, true},
      {"older complete ignored", {{"COMPLETE", 150}, {"CANCELLED", 0}}, false},
      {"working after the terminal record", {{"COMPLETE", 150}, {"OPEN", 0}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart_fresh();
    const std::string id = "2612170000001";
    json history = json::array();
    for (const auto& [status, filled] : c.history)
      history.push_back(kite_record(id, status, filled));
    history.push_back(json{{"order_id", "other"}, {"status", "COMPLETE"}, {"filled_quantity", 1}});
    api_.set_history(id, history);
    const std::string key = start_with_pending({id});
    ASSERT_TRUE(step_until([&] { return !journal().pending.has_value(); }, 5));
    EXPECT_EQ(journal().settings.rows.rowSls.contains(key), !c.filled);
    EXPECT_EQ(view()["reason"], c.filled ? "" : kNoFillNotice);
  }
}

TEST_F(PendingOnDisk, AnOrderNoLookupCanSettleMakesTheOutcomeUnknownAfterThreeTries) {
  struct Case {
    const char* id;
    bool requested;  // an id that could name another route is never put into a path
  };
  for (const Case& c :
       {Case{"2612170000009", true}, Case{"26 1217", false}, Case{"26/../x", false}}) {
    SCOPED_TRACE(c.id);
    restart_fresh();
    const std::size_t before = history_requests();
    start_with_pending({c.id});
    ASSERT_TRUE(step_until([&] { return ready(); }, 10));
    EXPECT_EQ(history_requests() - before, c.requested ? 1u : 0u);
    step(5s);
    EXPECT_EQ(history_requests() - before, c.requested ? 1u : 0u);
    step(5s);
    EXPECT_EQ(history_requests() - before, c.requested ? 2u : 0u);
    EXPECT_TRUE(armed());
    step(10s);
    EXPECT_EQ(history_requests() - before, c.requested ? 3u : 0u);
    EXPECT_FALSE(armed());
    EXPECT_EQ(view()["pendingUnknown"], true);
    ASSERT_TRUE(journal().pending.has_value());
    EXPECT_TRUE(journal().pending->pending.unknown);
    if (!c.requested) {
      for (const auto& r : api_.requests()) {
        EXPECT_EQ(r.path.find(c.id), std::string::npos) << r.path;
      }
    }
    // Marked once: later passes neither ask again nor write again.
    const std::string written = slurp(document());
    step(10s);
    step(10s);
    EXPECT_EQ(history_requests() - before, c.requested ? 3u : 0u);
    EXPECT_EQ(slurp(document()), written);
  }
}

// --- Continuations
// ---------------------------------------------------------------------------------

TEST_F(EngineTrades, AQueuedPlanWaitsForTheArmingAndIsCheckedAgainstThePositions) {
  // The second half of a shift: open a short call on another strike once the source is flat.
  const json source = row(kToken, 0);
  const json target = row(kToken + 1, 0);
  Plan queued;
  queued.key = "priceCheckRules:r1:CE";
  queued.orders = {Order{kToken + 1, "NFO", "NRML", 75, false, false}};
  queued.require_flat = {Order{kToken, "NFO", "NRML", 75, true, true}, queued.orders[0]};
  Journal j;
  j.queued = queued;
  save_journal(j);
  api_.set_positions(json::array({source, target}));
  start();
  ASSERT_TRUE(step_until_ready());
  tick(kToken + 1, 50.0);
  for (int i = 0; i < 3; ++i) step();
  EXPECT_EQ(order_posts(), 0u) << "disarmed: the continuation stays";
  EXPECT_EQ(journal().queued, queued);

  // The source is open again by the time the engine is armed: the queued order no longer fits.
  api_.set_positions(json::array({row(kToken, -75), target}));
  step();
  arm();
  step();
  EXPECT_EQ(order_posts(), 0u);
  EXPECT_FALSE(armed());
  EXPECT_EQ(reason(), kQueuedMismatch);
  EXPECT_EQ(journal().queued, queued);

  // Flat again and armed: the continuation goes out as it stands.
  api_.set_positions(json::array({source, target}));
  step();
  arm();
  tick(kToken + 1, 50.5);
  step();
  ASSERT_EQ(order_posts(), 1u);
  const auto batch = json::parse(api_.batches().back());
  EXPECT_EQ(batch["orders"][0]["instrument_token"], kToken + 1);
  EXPECT_EQ(batch["orders"][0]["transaction_type"], "SELL");
  EXPECT_FALSE(journal().queued.has_value());
}

TEST_F(EngineTrades, AQueuedStraddleEntryOfADisabledRuleGivesWayToItsCycleExit) {
  // The hedge was bought; the first main slice waits in the queue; then the rule was disabled.
  const std::uint32_t hedge_token = kToken + 5;
  const json hedge_row = row(hedge_token, 75);
  const model::Position hedge = position_of(hedge_row);
  Leg leg;
  leg.position_key = model::position_key(hedge);
  leg.lifecycle = {75, 75, 0};
  leg.order = Order{hedge_token, "NFO", "NRML", 75, true, false};
  leg.average = 10.0;
  Cycle cycle;
  cycle.hedges = {leg};
  cycle.total = 75;
  cycle.slice_quantity = 75;
  Cycles cycles;
  cycles.active["straddleRules:s1"] = cycle;
  Plan entry;
  entry.key = "straddleRules:s1";
  entry.orders = {Order{kToken, "NFO", "NRML", 75, false, false},
                  Order{kToken + 1, "NFO", "NRML", 75, false, false}};
  entry.effect.value = Effect::EntryMain{100.0, 50.0, {leg}};
  Settings settings;
  settings.rules =
      json{{"straddleRules", json::array({json{{"uniqueId", "s1"}, {"enabled", false}}})}};
  start_armed(settings, json::array({hedge_row}), entry, cycles);
  ASSERT_TRUE(step_until([&] { return order_posts() == 1; }, 5));
  const auto batch = json::parse(api_.batches().back());
  ASSERT_EQ(batch["orders"].size(), 1u);
  EXPECT_EQ(batch["orders"][0]["instrument_token"], hedge_token);
  EXPECT_EQ(batch["orders"][0]["transaction_type"], "SELL");
  EXPECT_EQ(batch["orders"][0]["exit_position"], true);
  const Journal j = journal();
  ASSERT_TRUE(j.pending.has_value());
  EXPECT_TRUE(std::holds_alternative<Effect::ExitHedges>(j.pending->plan.effect.value));
  ASSERT_TRUE(j.cycles.active.contains("straddleRules:s1"));
  EXPECT_TRUE(j.cycles.active.at("straddleRules:s1").entry_stopped);
  EXPECT_TRUE(j.cycles.active.at("straddleRules:s1").force_exit);
}

// --- Orders the back end places again by itself
// ------------------------------------------------------

// The back end follows each slice after its reply and re-places one the broker rejects for margin
// at a smaller quantity, under a new id the engine never hears of: the submission ends with its
// own order rejected, so the engine stops and asks for a review, leaving the stop in place.
TEST_F(EngineTrades, AReducedOrderPlacedAfterTheReplyIsLeftToTheUsersReview) {
  const json short_row = row(kToken, -150);
  const std::string key = model::position_key(position_of(short_row));
  start_armed(stop_settings(short_row), json::array({short_row}));
  tick(kToken, 101.0);
  step();
  ASSERT_EQ(order_posts(), 1u);
  const auto ids = api_.book_order_ids();
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_TRUE(api_.settle_order(ids[0], "REJECTED", 0, 0.0));
  const std::string reduced = api_.place_book_order({kToken, "NFO", "NRML", 75, true});
  ASSERT_TRUE(api_.settle_order(reduced, "COMPLETE", 75, 101.0));
  ASSERT_TRUE(step_until([&] { return !journal().pending.has_value(); }, 10));
  EXPECT_FALSE(armed());
  EXPECT_EQ(view()["reason"], kNoFillNotice);
  EXPECT_TRUE(journal().settings.rows.rowSls.contains(key));
  EXPECT_EQ(order_posts(), 1u);
}

// The same for a straddle's entry: the call was rejected and re-placed smaller by the back end,
// the put filled. The cycle owns only what its own orders filled; the re-placed call is a
// position it does not own.
TEST_F(EngineTrades, AReducedOrderInAStraddleEntryIsAPositionTheCycleDoesNotOwn) {
  const std::uint32_t call = kToken;
  const std::uint32_t put = kToken + 1;
  Plan entry;
  entry.key = "straddleRules:s1";
  entry.orders = {Order{call, "NFO", "NRML", 75, false, false},
                  Order{put, "NFO", "NRML", 75, false, false}};
  entry.require_flat = entry.orders;
  entry.effect.value = Effect::EntryMain{100.0, 50.0, {}};
  Settings settings;
  settings.rules =
      json{{"straddleRules", json::array({json{{"uniqueId", "s1"}, {"enabled", true}}})}};
  start_armed(settings, json::array({row(call, 0), row(put, 0)}), entry);
  tick(call, 100.0);
  tick(put, 100.0);
  ASSERT_TRUE(step_until([&] { return order_posts() == 1; }, 5));
  const auto ids = api_.book_order_ids();
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(api_.settle_order(ids[0], "REJECTED", 0, 0.0));
  const std::string reduced = api_.place_book_order({call, "NFO", "NRML", 50, false});
  ASSERT_TRUE(api_.settle_order(reduced, "COMPLETE", 50, 100.0));
  ASSERT_TRUE(api_.settle_order(ids[1], "COMPLETE", 75, 100.0));
  ASSERT_TRUE(step_until([&] { return !journal().pending.has_value() || !armed(); }, 10));
  // The engine goes on, armed, with a cycle that owns the put alone.
  const Journal j = journal();
  EXPECT_TRUE(armed());
  EXPECT_EQ(view()["reason"], "");
  ASSERT_TRUE(j.cycles.active.contains("straddleRules:s1"));
  const Cycle& cycle = j.cycles.active.at("straddleRules:s1");
  ASSERT_EQ(cycle.main.size(), 1u);
  EXPECT_EQ(cycle.main[0].order.token, put);
  EXPECT_EQ(cycle.main[0].order.quantity, 75);
  // The next pass closes what the cycle owns, the put; the re-placed call is left to the user.
  tick(call, 100.5);
  tick(put, 100.5);
  ASSERT_TRUE(step_until([&] { return order_posts() == 2; }, 5));
  const auto exit = json::parse(api_.batches().back());
  ASSERT_EQ(exit["orders"].size(), 1u);
  EXPECT_EQ(exit["orders"][0]["instrument_token"], put);
  EXPECT_EQ(exit["orders"][0]["transaction_type"], "BUY");
  EXPECT_EQ(exit["orders"][0]["quantity"], 75);
  EXPECT_EQ(exit["orders"][0]["exit_position"], true);
}

// --- A position's protection ends with that position ---------------------------------------------

// The automation's own log lines, captured for the length of a test.
class AutomationLog {
 public:
  AutomationLog() {
    foundation::log::logger().install(sink_,
                                      foundation::log::Filter(std::nullopt)
                                          .set(kAutomationLogTarget, foundation::log::Level::Info));
  }
  ~AutomationLog() { foundation::log::logger().reset(); }
  AutomationLog(const AutomationLog&) = delete;
  AutomationLog& operator=(const AutomationLog&) = delete;
  // "message position=..." or "message reason=..." of every line, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) {
      std::string text = e.message;
      for (const auto& f : e.fields) {
        if (f.key != "operation") text += " " + f.key + "=" + f.value;
      }
      out.push_back(std::move(text));
    }
    return out;
  }

 private:
  std::shared_ptr<foundation::log::CaptureSink> sink_ =
      std::make_shared<foundation::log::CaptureSink>();
};

struct ProtectionEndCase {
  const char* name;
  std::vector<std::int64_t> nets;  // the position's net quantity at the passes after the long
  const char* line;                // the one log line about it
};

class ProtectionEnds : public EngineTrades,
                       public ::testing::WithParamInterface<ProtectionEndCase> {
 protected:
  // What the page saves on a long's row: a stop, a target, a trailing stop and exit fractions.
  static Settings long_protection(const std::string& key) {
    Settings s = row_protection(key, 68.0, 118.0);
    s.rows.rowSlExitFractions[key] = 0.5;
    s.rows.rowTargetExitFractions[key] = 0.5;
    return s;
  }
  static bool protected_in(const Protection& rows, const std::string& key) {
    return rows.rowSls.contains(key) || rows.rowTargets.contains(key) ||
           rows.rowSlExitFractions.contains(key) || rows.rowTargetExitFractions.contains(key) ||
           rows.rowTrailingConfigs.contains(key);
  }
};

TEST_P(ProtectionEnds, TheNextPositionInTheSameContractStartsUnprotected) {
  const ProtectionEndCase& c = GetParam();
  AutomationLog log;
  const json long_row = row(kToken, 75);
  const std::string key = model::position_key(position_of(long_row));
  start_armed(long_protection(key), json::array({long_row}));
  tick(kToken, 90.0);
  step();
  ASSERT_TRUE(session()->live_stops.contains(key));

  for (std::int64_t net : c.nets) {
    api_.set_positions(json::array({row(kToken, net)}));
    step();
  }
  EXPECT_FALSE(protected_in(journal().settings.rows, key));
  EXPECT_FALSE(protected_in(read_journal(slurp(document())).value().settings.rows, key));
  ASSERT_TRUE(session().has_value());
  EXPECT_FALSE(session()->live_stops.contains(key));
  EXPECT_FALSE(session()->trailing.contains(key));
  const json rows = view()["settings"]["rows"];
  for (const char* map : {"rowSls", "rowTargets", "rowSlExitFractions", "rowTargetExitFractions",
                          "rowTrailingConfigs"}) {
    EXPECT_FALSE(rows[map].contains(key)) << map;
  }
  const std::string symbol = position_of(long_row).trading_symbol;
  EXPECT_EQ(log.lines(), (std::vector<std::string>{std::string(c.line) + " position=" + key +
                                                   " symbol=" + symbol}));

  // Armed again on the short, as the trader does: a price beyond the old long's stop and target
  // sends nothing.
  ASSERT_TRUE(automation_arm(*automation_, "main", kAccount, false).has_value());
  arm();
  for (double price : {87.0, 120.0, 60.0}) {
    tick(kToken, price);
    step();
    step();
  }
  EXPECT_EQ(order_posts(), 0u);
  EXPECT_FALSE(journal().pending.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProtectionEnds,
    ::testing::Values(ProtectionEndCase{"closed by hand, then a short",
                                        {0, -75},
                                        "Protection removed: the position was closed"},
                      ProtectionEndCase{"one order sells more than the long",
                                        {-75},
                                        "Protection removed: the position changed side"}),
    [](const auto& info) {
      std::string name;
      for (char ch : std::string(info.param.name)) {
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
      }
      return name;
    });

TEST_F(ProtectionEnds, AnOpenPositionKeepsItsProtectionAcrossARestart) {
  const json long_row = row(kToken, 75);
  const std::string key = model::position_key(position_of(long_row));
  start_armed(long_protection(key), json::array({long_row}));
  step();
  stop();
  invalidate_automation_session(*automation_);
  start();
  ASSERT_TRUE(step_until_ready());
  step();
  EXPECT_EQ(journal().settings.rows, long_protection(key).rows);
  arm();
  tick(kToken, 67.0);
  step();
  EXPECT_EQ(order_posts(), 1u);
}

TEST_F(ProtectionEnds, ProtectionSavedSinceTheLastPassWaitsForTheNextPassToBeJudged) {
  const json long_row = row(kToken, 75);
  const std::string key = model::position_key(position_of(long_row));
  start_armed(Settings{}, json::array());
  // The page shows the new position and its row is protected before the engine's pass sees it.
  {
    std::lock_guard lk(automation_->mu);
    ASSERT_TRUE(persist_journal(automation_->state, [&](Journal& j) {
                  j.settings.rows = long_protection(key).rows;
                }).has_value());
  }
  step();
  EXPECT_TRUE(protected_in(journal().settings.rows, key));
  api_.set_positions(json::array({long_row}));
  step();
  step();
  EXPECT_TRUE(protected_in(journal().settings.rows, key));
}

TEST_F(ProtectionEnds, AProtectionThatCannotBeRemovedHoldsTheEngineBack) {
  const json long_row = row(kToken, 75);
  const std::string key = model::position_key(position_of(long_row));
  start_armed(long_protection(key), json::array({long_row}));
  step();
  std::filesystem::remove(document());
  std::filesystem::create_directories(document() / "x");
  api_.set_positions(json::array({row(kToken, -75)}));
  tick(kToken, 87.0);
  step();
  step();
  EXPECT_FALSE(ready());
  EXPECT_EQ(reason(), "Unable to save the automation journal");
  EXPECT_EQ(order_posts(), 0u);
}

// --- The reply of a batch
// --------------------------------------------------------------------------

TEST_F(EngineTrades, ABatchRefusedBeforeAnythingWasSentIsARefusalAndTheRuleStaysArmed) {
  AutomationLog log;
  const json short_row = row(kToken, -150);
  start_armed(stop_settings(short_row), json::array({short_row}));
  const std::string refusal =
      "Trading feed must be connected and positions synchronized for the current session before "
      "placing orders";
  api_.fail_next(
      "POST", "/api/trading/orders",
      ::testing::fakes::FakeReply::json(
          json{{"error", refusal}, {"error_type", nullptr}, {"success", false}}.dump(), 409));
  tick(kToken, 101.0);
  step();
  ASSERT_EQ(order_posts(), 1u);
  EXPECT_TRUE(armed());
  EXPECT_FALSE(journal().pending.has_value());
  EXPECT_FALSE(read_journal(slurp(document())).value().pending.has_value());
  EXPECT_EQ(view()["pendingUnknown"], false);
  EXPECT_EQ(view()["reason"], "The automation order was refused before it was sent: " + refusal);
  const std::string sl_key = "row:" + model::position_key(position_of(short_row)) + ":SL";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Automation order refused before it was sent "
                                                   "rule=" +
                                                   sl_key + " error=" + refusal}));

  // The next pass tries again, and this time the batch goes out.
  tick(kToken, 101.5);
  step();
  EXPECT_EQ(order_posts(), 2u);
  ASSERT_TRUE(journal().pending.has_value());
  EXPECT_FALSE(journal().pending->pending.unknown);
  EXPECT_EQ(view()["reason"],
            "Waiting for pending automation orders to reach a terminal broker status.");
}

TEST_F(EngineTrades, AnExitInFlightReadsAsBeingSentUntilItsReplysDeadline) {
  const json short_row = row(kToken, -150);
  Journal j;
  j.settings = stop_settings(short_row);
  save_journal(j);
  api_.set_positions(json::array({short_row}));
  RuntimeOptions o = options();
  o.limits.batch = 1500ms;
  start(std::move(o));
  ASSERT_TRUE(step_until([&] { return ready() && stream_connected(); }));
  arm();
  auto gate = std::make_shared<::testing::fakes::FakeGate>();
  ::testing::fakes::FakeReply held = ::testing::fakes::FakeReply::json("{}");
  held.gate = gate;
  api_.fail_next("POST", "/api/trading/orders", held);
  tick(kToken, 101.0);
  const auto sent = std::chrono::steady_clock::now();
  clock_->advance(kPassPeriod);
  ASSERT_TRUE(wait_until([&] { return order_posts() == 1; }));
  // The journal says unknown from before the send; the view says it is being sent.
  EXPECT_TRUE(read_journal(slurp(document())).value().pending->pending.unknown);
  while (std::chrono::steady_clock::now() - sent < 1200ms) {
    EXPECT_EQ(view()["reason"], "Sending the automation order to the broker.");
    EXPECT_EQ(view()["pendingUnknown"], false);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(wait_until([&] { return view()["pendingUnknown"] == true; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1500ms);
  EXPECT_EQ(view()["reason"],
            "An order outcome is unknown. Review the broker order book before clearing it.");
  gate->open();
}

TEST_F(EngineTrades, ADisarmOnAFullDiskSaysWhyAndLogsIt) {
  AutomationLog log;
  const json short_row = row(kToken, -150);
  start_armed(stop_settings(short_row), json::array({short_row}));
  std::filesystem::remove(document());
  std::filesystem::create_directories(document() / "x");
  tick(kToken, 101.0);
  step();
  EXPECT_EQ(order_posts(), 0u);
  EXPECT_FALSE(armed());
  // Still disarmed and still saying why once the gates hold again.
  std::filesystem::remove_all(document());
  step();
  step();
  EXPECT_TRUE(ready());
  EXPECT_EQ(view()["reason"], "Unable to save the automation journal");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Automation disarmed reason=Unable to save the automation journal"}));
}

// --- Positions read again while the rules run
// -------------------------------------------------------

TEST_F(EngineTrades, AStopCrossedWhileTheBackEndReadsItsBookAgainExitsAtOnce) {
  const json short_row = row(kToken, -150);
  start_armed(stop_settings(short_row), json::array({short_row}));
  // The back end is reading its book again (3 s at the broker) and keeps it in step meanwhile.
  const json during = json{{"success", true},
                           {"synced", true},
                           {"synchronizing", true},
                           {"positions", json::array({short_row})}};
  for (int i = 0; i < 2; ++i) {
    api_.fail_next("GET", "/api/trading/positions/local",
                   ::testing::fakes::FakeReply::json(during.dump()));
  }
  ::testing::fakes::FakeReply slow = ::testing::fakes::FakeReply::json(
      json{{"success", true}, {"synced", true}, {"positions", json::array({short_row})}}.dump());
  slow.delay = 3s;
  api_.fail_next("GET", "/api/trading/positions", slow);
  tick(kToken, 101.0);
  const auto crossed = std::chrono::steady_clock::now();
  clock_->advance(kPassPeriod);
  ASSERT_TRUE(wait_until([&] { return order_posts() == 1; }, 5s));
  const auto latency = std::chrono::steady_clock::now() - crossed;
  std::cout << "exit during a 3 s positions read: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(latency).count() << " ms\n";
  EXPECT_LT(latency, 1s);
  EXPECT_EQ(count("GET /api/trading/positions"), 1u);  // the first pass's own refresh only
}

}  // namespace
}  // namespace app::automation
