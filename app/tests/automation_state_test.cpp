// The shared automation record: its initial value, the three operations on it, the arming
// baseline, and the record the start-up registers.
#include "app/src/automation/state.h"
#include "app/src/components.h"
#include "foundation/src/log/log.h"
#include "zerodha-backend/src/logging/logging.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace au = app::automation;
namespace am = app::automation::model;

// Puts one entry in each part of the session, so a test can see exactly which parts an operation
// clears. Each call builds an equal session, which lets a test compare against a fresh one.
au::ArmedSession armed_with_memory() {
  au::ArmedSession s;
  s.confirmations["row:NFO:1:NRML:X:SL"] = {101.5, std::nullopt, 2};
  s.trailing["NFO:1:NRML:X"] = au::Trailing{.enabled = true, .mode = "profit", .ratio = "1:2"};
  s.live_stops["NFO:1:NRML:X"] = 120.0;
  s.fired.insert("accountSL");
  // The order is net, bought, sold: 0 - 75 = -75, a short position.
  s.baseline["NFO:1:NRML:X"] = {-75, 0, 75};
  return s;
}

// Used both for a record made directly and for the one registered at start-up, so the two cannot
// drift apart.
void expect_initial(const au::AutomationState& s) {
  EXPECT_TRUE(s.positions.empty());
  EXPECT_EQ(s.reason, "");
  EXPECT_EQ(s.notice, "");
  EXPECT_FALSE(s.account.has_value());
  EXPECT_TRUE(s.document_path.empty());
  EXPECT_EQ(s.journal, au::Journal{});
  // Comparing with a default Journal would still pass if its defaults changed, so the members are
  // also checked one by one.
  EXPECT_FALSE(s.journal.pending.has_value());
  EXPECT_FALSE(s.journal.queued.has_value());
  EXPECT_TRUE(s.journal.settings.global.is_null());
  EXPECT_TRUE(s.journal.settings.rules.is_null());
  EXPECT_TRUE(s.journal.settings.execution.is_null());
  EXPECT_EQ(s.journal.settings.rows, au::Protection{});
  EXPECT_TRUE(s.journal.cycles.active.empty());
  EXPECT_TRUE(s.journal.cycles.entries.empty());
  EXPECT_FALSE(s.api.has_value());
  EXPECT_EQ(s.revision, 0u);
  EXPECT_FALSE(s.session.has_value());
  EXPECT_FALSE(s.ready);
  EXPECT_FALSE(s.restarting);
  EXPECT_FALSE(s.submitting);
}

TEST(AutomationState, InitialRecord) {
  const auto automation = au::new_automation_state();
  ASSERT_NE(automation, nullptr);
  expect_initial(automation->state);
}

// States are kept by type, and one record is shared by everyone who asks for it. A second
// registration must not replace the first, or holders of the old pointer would work on a different
// record.
TEST(AutomationState, StartUpRegistersTheInitialRecordOnce) {
  app::ManagedStates states;
  app::default_components().register_states(states);
  const auto automation = states.get<au::Automation>();
  ASSERT_NE(automation, nullptr);
  expect_initial(automation->state);
  EXPECT_FALSE(states.manage(au::new_automation_state()));
  // The same pointer comes back, so the refused record did not take the place of the registered
  // one.
  EXPECT_EQ(states.get<au::Automation>(), automation);
}

// Invalidation drops what belongs to the armed session and keeps the account, broker, document
// path, journal and reason. It runs both disarmed and armed because the restart flag and the new
// revision must not depend on a session being there.
TEST(AutomationState, InvalidationKeepsTheDocument) {
  for (const bool armed : {false, true}) {
    const auto automation = au::new_automation_state();
    auto& s = automation->state;
    s.account = "AB1234";
    s.broker = au::BrokerKind::Kotak;
    s.document_path = "/data/automation/kotak/x.json";
    s.journal.cycles.entries["straddleRules:1"] = 2;
    s.reason = "Waiting for the market stream";
    s.revision = 7;
    s.ready = armed;
    if (armed) s.session = armed_with_memory();
    // This is a copy, since s refers to the live record and would show any change on both sides of
    // the comparison.
    const au::Journal journal = s.journal;

    au::invalidate_automation_session(*automation);
    EXPECT_TRUE(s.restarting) << armed;
    // The revision goes from 7 to 8 in both runs, even when there was no session to drop.
    EXPECT_EQ(s.revision, 8u) << armed;
    EXPECT_FALSE(s.session.has_value()) << armed;
    EXPECT_FALSE(s.ready) << armed;
    EXPECT_EQ(s.account, "AB1234") << armed;
    EXPECT_EQ(s.broker, au::BrokerKind::Kotak) << armed;
    EXPECT_EQ(s.document_path, "/data/automation/kotak/x.json") << armed;
    EXPECT_EQ(s.journal, journal) << armed;
    EXPECT_EQ(s.reason, "Waiting for the market stream") << armed;
    // The mutex was released.
    EXPECT_TRUE(automation->mu.try_lock());
    // A successful try_lock leaves the mutex held, and destroying a held mutex at the end of the
    // loop body would be undefined.
    automation->mu.unlock();
  }
}

// Unlike invalidation, this leaves the revision and the restart flag alone and keeps an armed
// session, apart from its confirmations.
TEST(AutomationState, SetNotReady) {
  // Disarmed: only ready and reason change.
  au::AutomationState disarmed;
  disarmed.ready = true;
  disarmed.revision = 3;
  disarmed.notice = "standing";
  disarmed.account = "AB1234";
  au::set_not_ready(disarmed, "The client account is synchronizing");
  au::AutomationState expected;
  expected.revision = 3;
  expected.notice = "standing";
  expected.account = "AB1234";
  expected.reason = "The client account is synchronizing";
  EXPECT_FALSE(disarmed.ready);
  EXPECT_EQ(disarmed.reason, expected.reason);
  EXPECT_EQ(disarmed.revision, 3u);
  EXPECT_EQ(disarmed.notice, "standing");
  EXPECT_EQ(disarmed.account, "AB1234");
  EXPECT_FALSE(disarmed.session.has_value());
  EXPECT_FALSE(disarmed.restarting);

  // Armed: the confirmations go too, the rest of the session stays.
  au::AutomationState armed;
  armed.ready = true;
  armed.session = armed_with_memory();
  au::set_not_ready(armed, "Waiting");
  ASSERT_TRUE(armed.session.has_value());
  // A fresh copy with just the confirmations removed is compared as a whole, so a change to the
  // trailing stops, live stops, fired keys or baseline would show as well.
  auto memory = armed_with_memory();
  memory.confirmations.clear();
  EXPECT_EQ(*armed.session, memory);
  EXPECT_FALSE(armed.ready);
  EXPECT_EQ(armed.reason, "Waiting");
  EXPECT_EQ(armed.revision, 0u);
}

// Recording a key as fired also empties all confirmations, not just the one stored under that key.
TEST(AutomationState, RememberKeyClearEntries) {
  auto session = armed_with_memory();
  // Inserting a key that is already in the set changes nothing there, but the confirmations are
  // still cleared.
  au::remember_key_clear_entries(session, "accountSL");  // already fired
  EXPECT_EQ(session.fired, (std::unordered_set<std::string>{"accountSL"}));
  EXPECT_TRUE(session.confirmations.empty());

  // The first call left the confirmations empty, so one is put back to give the second call
  // something to clear.
  session.confirmations["x"] = {};
  au::remember_key_clear_entries(session, "row:NFO:1:NRML:X:SL");
  EXPECT_EQ(session.fired, (std::unordered_set<std::string>{"accountSL", "row:NFO:1:NRML:X:SL"}));
  EXPECT_TRUE(session.confirmations.empty());
  EXPECT_EQ(session.live_stops.size(), 1u);
  EXPECT_EQ(session.baseline.size(), 1u);
}

// The baseline holds the quantities of open positions in certain segments, keyed by position. Rows
// of other segments and rows with a net quantity of zero are left out.
TEST(AutomationState, ArmingBaseline) {
  struct Row {
    std::string segment;
    std::int64_t net;
    bool counted;
  };
  // Six spellings count and case matters: NFO and nse_fo are taken, nfo and NSE_FO are not. Long
  // and short rows both count, while the NFO row with net 0 is dropped.
  const std::vector<Row> rows = {
      {"nse_fo", -75, true}, {"bse_fo", 20, true}, {"NSEFO", -150, true}, {"BSEFO", 10, true},
      {"NFO", 75, true},     {"BFO", -10, true},   {"NFO", 0, false},     {"NSE_FO", -75, false},
      {"nfo", -75, false},   {"NSE", 100, false},  {"nse_cm", 5, false},
  };
  std::vector<am::Position> positions;
  std::unordered_map<std::string, au::Quantities> expected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    am::Position p;
    p.account_id = "AB1234";
    p.exchange_instrument_id = static_cast<std::uint32_t>(100 + i);
    p.exchange_segment = rows[i].segment;
    p.product_type = "NRML";
    p.trading_symbol = "SYM" + std::to_string(i);
    p.net_qty = rows[i].net;
    p.buy_qty = 300;
    // Keeps bought minus sold equal to net: for net -75 the sold quantity is 375, and 300 - 375 =
    // -75.
    p.sell_qty = 300 - rows[i].net;
    positions.push_back(p);
    // The key comes from position_key itself, so this test does not depend on how the key is
    // spelled.
    if (rows[i].counted) expected[am::position_key(p)] = {p.net_qty, p.buy_qty, p.sell_qty};
  }
  EXPECT_EQ(au::arming_baseline(positions), expected);
}

// The program's own log filter lets the engine's lines through: a disarm's reason reaches the
// day's log, while the rest of the desktop library stays out of it.
TEST(AutomationState, DisarmLinePassesTheProgramsLogFilter) {
  namespace flog = foundation::log;
  auto sink = std::make_shared<flog::CaptureSink>();
  // This replaces the sink of the shared logger for the whole process, so it has to be put back
  // before the test ends.
  flog::logger().install(sink, zerodha_backend::logging::default_log_filter());
  au::AutomationState state;
  state.session = armed_with_memory();
  au::disarm(state, "Order journal could not be written: No space left on device");
  // The filter must drop this line. If it got through, two events would be captured instead of
  // one.
  flog::info("halvex_zurove_lib", "desktop marker", {flog::text("operation", "desktop_startup")});
  // The process's own sink back, when another test of this program set it up.
  if (zerodha_backend::logging::backend_logging_initialized()) {
    flog::logger().install(zerodha_backend::logging::backend_sink(),
                           zerodha_backend::logging::default_log_filter());
  } else {
    flog::logger().reset();
  }

  // The captured events are read after the logger has been restored, so a failing ASSERT below
  // cannot leave the capture sink installed for later tests.
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, flog::Level::Warn);
  EXPECT_EQ(events[0].message, "Automation disarmed");
  EXPECT_EQ(events[0].field("reason"),
            "Order journal could not be written: No space left on device");
  EXPECT_FALSE(state.session.has_value());
}

}  // namespace
