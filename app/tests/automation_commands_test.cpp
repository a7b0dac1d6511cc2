// The four automation commands that run at once, called through the dispatcher from the main
// window and from a chart window: the view, saving patches (with the checks and resets of an
// edit of the rules), arming and discarding the continuation.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/src/automation/commands.h"
#include "app/src/automation/evaluator/merge.h"
#include "app/src/automation/journal.h"
#include "app/src/automation/json_equal.h"
#include "app/src/automation/model/position.h"
#include "app/tests/automation_commands_fixture.h"
#include "foundation/src/fs/fs_testing.h"

namespace automation_commands_testing {
namespace {

namespace ev = au::evaluator;

// A derivative position of the account and its key.
au::model::Position position(std::uint32_t token, std::int64_t net) {
  // Builds the test's positions from a token and a net quantity. The symbol is made from the token
  // too, so 41001 gives NIFTY25JAN41001CE and two tokens never share a symbol. The segment is NFO;
  // a test that needs another kind of position changes the returned copy, as the arming test does
  // for its equity.
  au::model::Position p;
  p.account_id = kAccount;
  p.exchange_instrument_id = token;
  p.exchange_segment = "NFO";
  p.trading_symbol = "NIFTY25JAN" + std::to_string(token) + "CE";
  p.product_type = "NRML";
  p.net_qty = net;
  p.market_lot = 75;
  // The sign of the net picks the side: -75 gives a sold quantity of 75 and leaves the bought one
  // alone, which matches the {-75, 0, 75} that the session baseline is compared with further down.
  // A net of 0 fills neither side and stands for a flat position.
  if (net > 0) p.buy_qty = net;
  if (net < 0) p.sell_qty = -net;
  return p;
}
std::string key_of(std::uint32_t token) {
  // The key comes from the production function applied to a position from the same builder, so
  // maps keyed by it line up with the positions a test puts in the state, and no test has to spell
  // out the key's format.
  return au::model::position_key(position(token, -75));
}

// A complete rule that saves without error as it stands. `extra` overwrites or adds members one by
// one; a null in it is stored as a null member and does not remove the member. The stamp of 1000
// and the trigger of 150 are the starting points that the edit cases below move away from.
json straddle_rule(const std::string& id, json extra = json::object()) {
  json rule = {{"uniqueId", id},        {"enabled", true},       {"index", "NIFTY"},
               {"expiry", "2025-01-30"}, {"strikeMode", "atm_offset"}, {"atmOffset", 0},
               {"side", "sell"},         {"comparator", ">"},     {"triggerValue", 150},
               {"quantity", 75},         {"entryMode", "full_entry"}, {"slPoints", 30},
               {"targetPoints", 40},     {"counter", 2},          {"slPrice", 50.5},
               {"clearedAt", 1000}};
  for (auto& [k, v] : extra.items()) rule[k] = v;
  return rule;
}

// Both legs start as completed, so a save that arms a leg again shows up as a flag turned false.
// Members in `extra` replace the base ones, as in straddle_rule.
json price_rule(const std::string& id, json extra = json::object()) {
  json rule = {{"uniqueId", id},          {"enabled", true},        {"index", "NIFTY"},
               {"ceTriggerValue", 100},   {"peTriggerValue", 100},  {"ceInstrumentId", 41001},
               {"peInstrumentId", 41002}, {"ceCompleted", true},    {"peCompleted", true},
               {"action", "exit"}};
  for (auto& [k, v] : extra.items()) rule[k] = v;
  return rule;
}

// A sold leg of 75. Its quantities stand in the order net, bought, sold, the same order as the
// baseline that arming takes from a position.
au::Leg leg(std::uint32_t token) {
  return au::Leg{key_of(token), {-75, 0, 75}, au::Order{token, "NFO", "NRML", 75, false, false},
                 100.0};
}

// Makes one order of 75 per token. The key says who owns the plan: "straddleRules:s1" is a whole
// straddle rule, "priceCheckRules:p1:CE" one leg of a price rule, and "row:<position key>:SL" the
// stop of a position. The tests rely on that to tie a plan in flight to the rule being edited.
au::Plan plan(std::string key, std::vector<std::uint32_t> tokens = {41001}) {
  au::Plan p;
  p.key = std::move(key);
  for (auto t : tokens) p.orders.push_back(au::Order{t, "NFO", "NRML", 75, true, true});
  return p;
}

// Wraps a plan as already submitted. `unknown` marks an outcome that is not known, which the view
// reports differently from an order that is merely pending.
au::Submission submission(au::Plan p, bool unknown) {
  au::Submission s;
  s.plan = std::move(p);
  s.pending.unknown = unknown;
  return s;
}

// Gives all four categories, with the two the caller cannot pass left as empty arrays. A test that
// needs price action rules assigns that member afterwards.
json rules_with(json straddles, json price_checks = json::array()) {
  return {{"straddleRules", std::move(straddles)},
          {"priceCheckRules", std::move(price_checks)},
          {"priceActionRules", json::array()},
          {"priceDiffRules", json::array()}};
}

// ---------------------------------------------------------------------------------------------
// The view and the caller check

TEST_F(CommandsTest, TheViewBeforeAnyDocumentWasLoaded) {
  // load() is left out on purpose here, so this is the state as new_automation_state makes it.
  // view() asks from a chart window, which shows that reading needs neither an account nor the
  // main window.
  const json v = view();
  EXPECT_TRUE(v.at("account").is_null());
  EXPECT_EQ(v.at("armed"), false);
  EXPECT_EQ(v.at("ready"), false);
  // The five row maps are present as empty objects even without a document, so the page can index
  // them directly. The global, rules and execution settings are null instead, and the comparison
  // of the whole `settings` object would also catch an additional member.
  const json empty_rows = {{"rowSls", json::object()},
                           {"rowTargets", json::object()},
                           {"rowSlExitFractions", json::object()},
                           {"rowTargetExitFractions", json::object()},
                           {"rowTrailingConfigs", json::object()}};
  EXPECT_EQ(v.at("settings"),
            (json{{"rows", empty_rows}, {"global", nullptr}, {"rules", nullptr},
                  {"execution", nullptr}}));
  EXPECT_EQ(v.at("savedRows"), empty_rows);
  EXPECT_EQ(v.at("straddleCounts"), json::object());
  EXPECT_EQ(v.at("busyTokens"), json::array());
  EXPECT_EQ(v.at("straddleActive"), json::array());
  EXPECT_EQ(v.at("continuationReady"), false);
  EXPECT_EQ(v.at("pendingUnknown"), false);
  EXPECT_EQ(v.at("reason"), "");
}

// `ready` is set first because arming is otherwise refused with kWaitForReconciling. With it set,
// the caller check is the refusal each case is after, and the exact error text tells the two
// apart.
TEST_F(CommandsTest, EveryChangingCommandChecksTheCallerAndLeavesEverythingAsItWas) {
  load();
  with_state([](au::AutomationState& s) { s.ready = true; });
  struct Case {
    const char* name;
    std::function<void(au::AutomationState&)> setup;
    std::string window;
    std::string account;
    std::string_view error;
  };
  // "AB12345" begins with the loaded account and "ab1234" differs only in case, so a comparison by
  // prefix or without regard to case would let them through. The last case has the right account
  // in the request but none in the state.
  const Case cases[] = {
      {"chart window", nullptr, "chart-1", kAccount, au::kUseMainTerminal},
      {"restarting", [](au::AutomationState& s) { s.restarting = true; }, "main", kAccount,
       au::kBrokerRestarting},
      {"other account", nullptr, "main", "AB12345", au::kAccountChanged},
      {"account in other case", nullptr, "main", "ab1234", au::kAccountChanged},
      {"no account loaded", [](au::AutomationState& s) { s.account.reset(); }, "main", kAccount,
       au::kAccountChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) with_state(c.setup);
    const auto before = snapshot();
    const json account = c.account;
    // Arming is tried both ways because turning it off is refused as well when the caller is
    // wrong, although it succeeds in every state once the caller is accepted (see the arming test
    // below). The save carries an empty patch, which would be accepted from a proper caller and
    // raise the revision.
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"automation_save", {{"account", account}, {"patch", json::object()}}},
             {"automation_arm", {{"account", account}, {"armed", true}}},
             {"automation_arm", {{"account", account}, {"armed", false}}},
             {"automation_discard_continuation", {{"account", account}}},
             {"automation_clear_unknown", {{"account", account}, {"reviewedIds", json::array()}}}}) {
      const auto a = call(command, args, c.window);
      EXPECT_FALSE(a.ok) << command;
      EXPECT_EQ(a.error, c.error) << command;
    }
    // One comparison covers all five calls: the journal, the revision, the session, the notice and
    // the bytes on disk must be what they were after the case's setup.
    EXPECT_EQ(snapshot(), before);
    // Reading stays open to every window.
    EXPECT_TRUE(call("automation_get", json::object(), c.window).ok);
    // The document is loaded once, before the loop, so a restart flag or a missing account left by
    // one case would carry into the next and change its error.
    with_state([](au::AutomationState& s) {
      s.restarting = false;
      s.account = kAccount;
    });
  }
}

// Each case fills in lower-ranking texts as well, so a wrong order would show the wrong one. The
// first case has an unknown outcome, a loop reason and a notice at once, and only the unknown
// outcome may be shown.
TEST_F(CommandsTest, TheReasonInItsOrderOfPrecedence) {
  load();
  struct Case {
    const char* name;
    std::optional<au::Submission> pending;
    bool submitting;
    std::string reason, notice;
    std::string_view shown;
    bool pending_unknown;
    bool ready;
  };
  // From the top: a submission still being sent, an unknown outcome, a known but pending one, the
  // loop's reason, the notice, then nothing. While the sending is under way an unknown outcome is
  // not yet reported as such, so `pendingUnknown` is false in the second case although the
  // submission carries the flag.
  const Case cases[] = {
      {"unknown outcome", submission(plan("row:a:SL"), true), false, "Not ready.", "Note.",
       au::kUnknownOutcomeReason, true, false},
      {"sent, its reply still due", submission(plan("row:a:SL"), true), true, "", "",
       "Sending the automation order to the broker.", false, false},
      {"known outcome", submission(plan("row:a:SL"), false), false, "Not ready.", "",
       au::kPendingOrdersReason, false, false},
      {"the loop's reason", std::nullopt, false, "Not ready.", "Note.", "Not ready.", false, true},
      {"the notice", std::nullopt, false, "", "Note.", "Note.", false, true},
      {"nothing", std::nullopt, false, "", "", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    au::Journal j;
    j.pending = c.pending;
    // Seeding replaces the whole journal, so a case without a submission clears the one left by
    // the case before.
    seed(j);
    with_state([&](au::AutomationState& s) {
      // The stored flag is true in each case. Where the view still says not ready, that comes from
      // the pending submission alone.
      s.ready = true;
      s.submitting = c.submitting;
      s.reason = c.reason;
      s.notice = c.notice;
    });
    const json v = view();
    EXPECT_EQ(v.at("reason"), c.shown);
    EXPECT_EQ(v.at("pendingUnknown"), c.pending_unknown);
    EXPECT_EQ(v.at("ready"), c.ready);
  }
}

// Puts every source of the view's derived values into one journal, with overlapping tokens, then
// checks how the view combines them with the armed session.
TEST_F(CommandsTest, TheViewShowsBusyTokensCountsActiveCyclesAndLiveStops) {
  load();
  au::Journal j;
  j.settings.rows.rowSls = {{key_of(41001), 95.0}, {key_of(41002), 80.0}};
  j.settings.rules = rules_with(json::array({straddle_rule("s1")}));
  // The tokens overlap to show a union: the pending plan orders 41001 and 41002, its follow-up
  // 41003, the queued plan 41002 and 41004. That makes four busy tokens with 41002 listed once.
  // The cycle's leg 41005 is held but has no order on the way, so it is not busy.
  auto pending = submission(plan("row:a:SL", {41001, 41002}), false);
  pending.plan.next = {au::Order{41003, "NFO", "NRML", 75, true, false}};
  j.pending = pending;
  j.queued = plan("priceCheckRules:p1:CE", {41002, 41004});
  au::Cycle cycle;
  cycle.main = {leg(41005)};
  j.cycles.active["straddleRules:s1"] = cycle;
  j.cycles.entries["straddleRules:s1"] = 2;
  seed(j);
  with_state([](au::AutomationState& s) {
    s.session = au::ArmedSession{};
    // The live stop takes the place of the stored one in `settings`, where 95 becomes 88.5, while
    // `savedRows` goes on showing the stored 95. The page can thus show the moving stop without
    // losing the value the user saved.
    s.session->live_stops[key_of(41001)] = 88.5;
    s.session->live_stops[key_of(41009)] = 70.0;  // no stored stop: not added
  });
  const json v = view();
  auto busy = v.at("busyTokens").get<std::vector<std::uint32_t>>();
  // The order of the busy tokens is not part of what is promised, so they are sorted before
  // comparing. The comparison still fails on a duplicate.
  std::sort(busy.begin(), busy.end());
  EXPECT_EQ(busy, (std::vector<std::uint32_t>{41001, 41002, 41003, 41004}));
  EXPECT_EQ(v.at("straddleCounts"), (json{{"straddleRules:s1", 2}}));
  EXPECT_EQ(v.at("straddleActive"), json::array({"straddleRules:s1"}));
  // A queued plan makes the continuation ready even while another submission is pending;
  // discarding it is what has to wait.
  EXPECT_EQ(v.at("continuationReady"), true);
  EXPECT_EQ(v.at("armed"), true);
  EXPECT_EQ(v.at("settings").at("rows").at("rowSls"),
            (json{{key_of(41001), 88.5}, {key_of(41002), 80.0}}));
  EXPECT_EQ(v.at("savedRows").at("rowSls"), (json{{key_of(41001), 95.0}, {key_of(41002), 80.0}}));
  // The straddle rules carry their runtime state.
  EXPECT_EQ(v.at("settings").at("rules").at("straddleRules").at(0).at("cycleActive"), true);
}

// ---------------------------------------------------------------------------------------------
// Saving

TEST_F(CommandsTest, PatchesThatAreRefusedLeaveEverythingAsItWas) {
  // The stored settings are not empty, so that a patch applied in part before its refusal would
  // change the snapshot taken below.
  load();
  au::Journal j;
  j.settings.rows.rowSls = {{"K", 90.0}};
  j.settings.global = json{{"accountSL", -5000}};
  seed(j);
  const auto before = snapshot();
  struct Case {
    json patch;
    std::string_view error;
  };
  // The checks go from the outside in, each level with its own error: the patch itself, its
  // categories, the row patch, the field names, then the values. Field names are matched exactly,
  // so "rowSLs" is refused. A number sent as text is refused, and a null, which is fine for a
  // stop, is not accepted as an exit fraction.
  const Case cases[] = {
      {json::array(), au::kInvalidRuleSettings},
      {"rules", au::kInvalidRuleSettings},
      {nullptr, au::kInvalidRuleSettings},
      {{{"rules", json::array()}}, au::kInvalidRuleCategory},
      {{{"execution", 3}}, au::kInvalidRuleCategory},
      {{{"globalPatch", 7}}, au::kInvalidGlobalProtection},
      {{{"rowPatch", json::array()}}, au::kInvalidRowProtection},
      {{{"rowPatch", {{"rowSLs", {{"K", 80}}}}}}, au::kInvalidRowProtectionField},
      {{{"rowPatch", {{"rowSls", 80}}}}, au::kInvalidRowProtectionValues},
      {{{"rowPatch", {{"rowSls", {{"K", "80"}}}}}}, au::kInvalidRuleSettings},
      {{{"rowPatch", {{"rowSlExitFractions", {{"K", nullptr}}}}}}, au::kInvalidRuleSettings},
      {{{"rowPatch", {{"rowTrailingConfigs", {{"K", 5}}}}}}, au::kInvalidRuleSettings},
      // A valid member beside an unknown one: the whole patch fails.
      {{{"execution", {{"triggerTicks", 3}}}, {"unknown", 1}}, au::kInvalidRuleCategory},
      {{{"execution", {{"triggerTicks", 3}}}, {"rowPatch", 1}}, au::kInvalidRowProtection},
  };
  for (const auto& c : cases) {
    const auto a = save(c.patch);
    EXPECT_FALSE(a.ok) << c.patch;
    EXPECT_EQ(a.error, c.error) << c.patch;
    EXPECT_EQ(snapshot(), before) << c.patch;
  }
}

TEST_F(CommandsTest, AnEmptyPatchRewritesTheDocumentUnchanged) {
  load();
  au::Journal j;
  j.settings.rows.rowSls = {{"K", 90.0}};
  j.settings.rules = rules_with(json::array({straddle_rule("s1")}));
  seed(j);
  const auto before = snapshot();
  // With the file gone, the text read afterwards can only come from this save. The snapshot for
  // comparison was taken before the removal.
  std::filesystem::remove(with_state([](au::AutomationState& s) { return s.document_path; }));
  const auto a = save(json::object());
  ASSERT_TRUE(a.ok) << a.error;
  const auto after = snapshot();
  EXPECT_EQ(after.text, before.text);  // written again, the same bytes
  EXPECT_EQ(after.journal, before.journal);
  // The revision counts accepted saves, not differences: it rises by one although the journal is
  // equal to the one before.
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_EQ(a.value.at("account"), kAccount);
}

// A patch is merged entry by entry. K1 is set to null, K2 is not named and keeps 80, K3 is added.
// The global settings work the same way: accountSL becomes null, accountTarget stays 9000 and
// atmStraddleSL is new.
TEST_F(CommandsTest, RowAndGlobalPatchesSetTheNamedEntries) {
  load();
  au::Journal j;
  j.settings.rows.rowSls = {{"K1", 90.0}, {"K2", 80.0}};
  j.settings.global = json{{"accountSL", -5000}, {"accountTarget", 9000}};
  seed(j);
  const auto a = save({{"rowPatch",
                        {{"rowSls", {{"K1", nullptr}, {"K3", 70.25}}},
                         {"rowTrailingConfigs",
                          {{"K2", {{"enabled", true}, {"baseSl", 80}, {"ratio", "1:3"}}}}}}},
                       {"globalPatch", {{"accountSL", nullptr}, {"atmStraddleSL", 120.5}}}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value.at("savedRows").at("rowSls"),
            (json{{"K1", nullptr}, {"K2", 80.0}, {"K3", 70.25}}));
  EXPECT_EQ(a.value.at("settings").at("global"),
            (json{{"accountSL", nullptr}, {"accountTarget", 9000}, {"atmStraddleSL", 120.5}}));
  // What the document holds after a reload.
  auto reread = au::read_journal(document_text());
  ASSERT_TRUE(reread.has_value());
  // A cleared stop is kept as an entry without a value, also in the document. Dropping the entry
  // would make a deliberate clearing look the same as a stop that was never set.
  EXPECT_EQ(reread->settings.rows.rowSls.at("K1"), std::nullopt);
  // The members the patch left out come back as absent prices and an empty mode; no defaults are
  // filled in.
  EXPECT_EQ(reread->settings.rows.rowTrailingConfigs.at("K2"),
            (au::Trailing{true, 80.0, std::nullopt, std::nullopt, "", "1:3"}));
  EXPECT_TRUE(reread->settings.rows.rowSls.contains("K1"));
}

// A changed numeric stamp is the page's way of asking for the execution count to start again. The
// comparison is by value, so 1000.0 equals the stored 1000 and keeps the count, and a text is no
// stamp at all. For a rule that was stored and is in flight, a changed stamp is refused outright,
// as the entry configuration test shows.
TEST_F(CommandsTest, ANewClearedAtResetsTheCountUnlessTheRuleIsInFlight) {
  struct Case {
    const char* name;
    json old_rules;  // the stored straddle rules
    json cleared_at;
    bool active_cycle;
    bool queued_own_plan;
    bool count_kept;
  };
  const Case cases[] = {
      {"raised", json::array({straddle_rule("s1")}), 2000, false, false, false},
      {"equal", json::array({straddle_rule("s1")}), 1000, false, false, true},
      {"equal as a number", json::array({straddle_rule("s1")}), 1000.0, false, false, true},
      {"a text", json::array({straddle_rule("s1")}), "2000", false, false, true},
      {"new rule", json::array(), 2000, false, false, false},
      // The rule was not stored before, so its entry configuration may be set while its key is
      // in flight; the count of a cycle in progress stays.
      {"new rule with an active cycle", json::array(), 2000, true, false, true},
      {"new rule with its queued plan", json::array(), 2000, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    au::Journal j;
    j.settings.rules = rules_with(c.old_rules);
    // The two counts differ, 3 and 4, so a mix-up between the rules would be visible. s2 is reset
    // in every case, including those where s1 keeps its count, which shows that each rule is
    // judged by itself.
    j.cycles.entries["straddleRules:s1"] = 3;
    j.cycles.entries["straddleRules:s2"] = 4;
    if (c.active_cycle) j.cycles.active["straddleRules:s1"] = au::Cycle{};
    if (c.queued_own_plan) j.queued = plan("straddleRules:s1");
    seed(j);
    const auto a = save(
        {{"rules", rules_with(json::array({straddle_rule("s1", {{"clearedAt", c.cleared_at}}),
                                           straddle_rule("s2")}))}});
    ASSERT_TRUE(a.ok) << a.error;
    const json& counts = a.value.at("straddleCounts");
    // The count is checked in both places the page can read it: the map has no entry after a
    // reset, whereas the rule's own executedCount then reads 0.
    EXPECT_EQ(counts.contains("straddleRules:s1"), c.count_kept) << counts;
    EXPECT_EQ(a.value.at("settings").at("rules").at("straddleRules").at(0).at("executedCount"),
              c.count_kept ? 3 : 0);
    // s2 was stored without a stamp before (or not at all): its numeric stamp is new.
    EXPECT_FALSE(counts.contains("straddleRules:s2"));
  }
}

// A plan queued for a price rule stands for the rule as it was when the plan was made. Saving the
// same enabled rule leaves the plan alone; disabling, editing or removing the rule drops it. The
// edit is not refused, unlike an edit of a straddle rule with a queued plan.
TEST_F(CommandsTest, AnEditedPriceRuleDropsItsQueuedPlan) {
  struct Case {
    const char* name;
    json new_rules;
    bool kept;
  };
  // The comparison of rules looks at the kind of a number as well: 100.0 in place of 100 counts as
  // an edit and drops the plan. The stamp of a straddle rule is compared by value instead.
  const Case cases[] = {
      {"unchanged and enabled", json::array({price_rule("p1")}), true},
      {"disabled", json::array({price_rule("p1", {{"enabled", false}})}), false},
      {"edited", json::array({price_rule("p1", {{"ceTriggerValue", 120}})}), false},
      {"edited as 100.0", json::array({price_rule("p1", {{"ceTriggerValue", 100.0}})}), false},
      {"removed", json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    au::Journal j;
    j.settings.rules = rules_with(json::array(), json::array({price_rule("p1")}));
    j.queued = plan("priceCheckRules:p1:CE");
    seed(j);
    const auto a = save({{"rules", rules_with(json::array(), c.new_rules)}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value.at("continuationReady"), c.kept);
    // The journal is checked besides the view, so the plan is really gone and not just hidden from
    // the page.
    EXPECT_EQ(with_state([](au::AutomationState& s) { return s.journal.queued.has_value(); }),
              c.kept);
  }
}

// Turning a rule off is accepted during a cycle and stops further entries in all three cases.
// Hedges left without main legs have nothing to protect, so only that case is forced to exit:
// 41002 alone gives true, 41001 with 41002 gives false, and so does a cycle without legs.
TEST_F(CommandsTest, DisablingAStraddleRuleStopsItsCycle) {
  struct Case {
    const char* name;
    bool main_legs, hedge_legs;
    bool force_exit;
  };
  const Case cases[] = {
      {"hedges only", false, true, true},
      {"main legs", true, true, false},
      {"no legs", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    au::Journal j;
    j.settings.rules = rules_with(json::array({straddle_rule("s1")}));
    au::Cycle cycle;
    if (c.main_legs) cycle.main = {leg(41001)};
    if (c.hedge_legs) cycle.hedges = {leg(41002)};
    j.cycles.active["straddleRules:s1"] = cycle;
    seed(j);
    const auto a =
        save({{"rules", rules_with(json::array({straddle_rule("s1", {{"enabled", false}})}))}});
    ASSERT_TRUE(a.ok) << a.error;
    const auto stored = with_state(
        [](au::AutomationState& s) { return s.journal.cycles.active.at("straddleRules:s1"); });
    EXPECT_TRUE(stored.entry_stopped);
    EXPECT_EQ(stored.force_exit, c.force_exit);
  }
}

TEST_F(CommandsTest, APendingStraddlePlanIsEntryStoppedWhenItsRuleIsDisabled) {
  load();
  au::Journal j;
  j.settings.rules = rules_with(json::array({straddle_rule("s1")}));
  // There is no active cycle yet, just a submitted plan, so the stop has to be noted on the
  // submission itself for the entry that may still come out of it.
  j.pending = submission(plan("straddleRules:s1"), false);
  seed(j);
  ASSERT_TRUE(
      save({{"rules", rules_with(json::array({straddle_rule("s1", {{"enabled", false}})}))}}).ok);
  EXPECT_TRUE(with_state([](au::AutomationState& s) { return s.journal.pending->entry_stopped; }));
}

// ---------------------------------------------------------------------------------------------
// The checks of an edit against what is in flight

TEST_F(CommandsTest, AStraddleRuleInFlightKeepsItsEntryConfiguration) {
  // While a rule has a cycle, a submitted plan or a queued plan, it may not be removed and what
  // decided its entry may not change. Its protection prices and its enabled flag stay open, since
  // a user must be able to move a stop or stop the rule during a cycle.
  struct Case {
    const char* name;
    json new_rules;
    std::string_view error;  // empty: accepted
  };
  // Numbers are compared by kind here too, so a trigger of 150.0 is refused against a stored 150.
  // A client has to send unchanged fields back exactly as it received them.
  const Case cases[] = {
      {"removed", json::array(), ev::kCloseCycleFirst},
      {"new stop price", json::array({straddle_rule("s1", {{"slPrice", 60}})}), ""},
      {"stop price cleared", json::array({straddle_rule("s1", {{"slPrice", nullptr}})}), ""},
      {"target price set", json::array({straddle_rule("s1", {{"targetPrice", 20.5}})}), ""},
      {"disabled", json::array({straddle_rule("s1", {{"enabled", false}})}), ""},
      {"trigger", json::array({straddle_rule("s1", {{"triggerValue", 151}})}),
       ev::kEntryConfigurationFixed},
      {"quantity", json::array({straddle_rule("s1", {{"quantity", 150}})}),
       ev::kEntryConfigurationFixed},
      {"cleared at", json::array({straddle_rule("s1", {{"clearedAt", 2000}})}),
       ev::kEntryConfigurationFixed},
      {"trigger as 150.0", json::array({straddle_rule("s1", {{"triggerValue", 150.0}})}),
       ev::kEntryConfigurationFixed},
  };
  // Each of the nine edits is tried under each of the three states, and only one state is set up
  // at a time, so every one of them has to be enough to fix the rule.
  for (const char* in_flight : {"active", "pending", "queued"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(in_flight) + ": " + c.name);
      load();
      au::Journal j;
      j.settings.rules = rules_with(json::array({straddle_rule("s1")}));
      const std::string flight = in_flight;
      if (flight == "active") j.cycles.active["straddleRules:s1"] = au::Cycle{{leg(41001)}};
      if (flight == "pending") j.pending = submission(plan("straddleRules:s1"), false);
      if (flight == "queued") j.queued = plan("straddleRules:s1");
      seed(j);
      const auto before = snapshot();
      const auto a = save({{"rules", rules_with(c.new_rules)}});
      // A refusal must also leave the snapshot alone. For accepted edits only the success is
      // checked, as their effects have their own tests.
      if (c.error.empty()) {
        EXPECT_TRUE(a.ok) << a.error;
      } else {
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(snapshot(), before);
      }
    }
  }
}

TEST_F(CommandsTest, AKeyInFlightWhoseRuleWasNotStoredMayGo) {
  load();
  au::Journal j;
  j.settings.rules = rules_with(json::array({straddle_rule("s1")}));
  // The refusal to remove a rule depends on the rule being in the stored settings. This cycle's
  // rule is not, so an unrelated save that does not mention it goes through; otherwise a leftover
  // cycle would block every edit of the rules.
  j.cycles.active["straddleRules:gone"] = au::Cycle{{leg(41001)}};
  seed(j);
  EXPECT_TRUE(save({{"rules", rules_with(json::array({straddle_rule("s1")}))}}).ok);
}

// Prices are checked whether or not the rule is enabled, while slice quantities matter only for an
// enabled rule with conditional slices. Null means no price and is accepted, zero is not.
TEST_F(CommandsTest, StraddleProtectionPricesAndSliceQuantities) {
  struct Case {
    const char* name;
    json extra;
    std::string_view error;  // empty: accepted
  };
  // A null slice quantity stands for a missing one (the rule below drops it).
  const auto slices = [](json quantity, bool enabled = true) {
    // The quantity has to be a positive whole number in kind as well as in value, so 2.0 and the
    // text "2" are refused where 2 is accepted.
    return json{{"entryMode", "conditional_slices"}, {"enabled", enabled},
                {"sliceQuantity", std::move(quantity)}};
  };
  const Case cases[] = {
      {"negative stop", {{"slPrice", -1}}, ev::kStraddlePricesPositive},
      {"zero stop", {{"slPrice", 0}}, ev::kStraddlePricesPositive},
      {"text stop", {{"slPrice", "50"}}, ev::kStraddlePricesPositive},
      {"negative stop, disabled", {{"slPrice", -1}, {"enabled", false}},
       ev::kStraddlePricesPositive},
      {"negative target", {{"targetPrice", -0.5}}, ev::kStraddlePricesPositive},
      {"null stop", {{"slPrice", nullptr}}, ""},
      {"positive stop", {{"slPrice", 0.05}}, ""},
      {"slices of 2.0", slices(2.0), ev::kWholeLotSlices},
      {"slices of 0", slices(0), ev::kWholeLotSlices},
      {"slices of -1", slices(-1), ev::kWholeLotSlices},
      {"slices missing", slices(nullptr), ev::kWholeLotSlices},
      {"slices as text", slices("2"), ev::kWholeLotSlices},
      {"slices of 2", slices(2), ""},
      {"slices of 0, disabled", slices(0, false), ""},
      {"full entry without slices", {{"entryMode", "full_entry"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    json rule = straddle_rule("s1", c.extra);
    // A null and a missing member are different inputs. Erasing it gives the case that really
    // lacks the quantity; the null of the stop price cases is left in place.
    if (rule.contains("sliceQuantity") && rule["sliceQuantity"].is_null()) {
      rule.erase("sliceQuantity");
    }
    const auto a = save({{"rules", rules_with(json::array({rule}))}});
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << a.error;
    } else {
      // An accepted save has an empty error text, so this comparison also fails when a bad value
      // gets through.
      EXPECT_EQ(a.error, c.error);
    }
  }
}

// While an exit of a position is pending, a change to any of its protection would alter the terms
// of an order already sent. What counts is whether the value changes: sending its target of 150
// again is accepted, and so is a stop for another position.
TEST_F(CommandsTest, ThePositionOfAPendingExitKeepsItsProtection) {
  const std::string k = key_of(41001);
  struct Case {
    const char* name;
    json row_patch;
    bool accepted;
  };
  const Case cases[] = {
      {"its stop", {{"rowSls", {{k, 85}}}}, false},
      {"its stop cleared", {{"rowSls", {{k, nullptr}}}}, false},
      {"its exit fraction", {{"rowSlExitFractions", {{k, 0.5}}}}, false},
      {"its trailing", {{"rowTrailingConfigs", {{k, {{"enabled", true}}}}}}, false},
      {"its target set again to the same", {{"rowTargets", {{k, 150.0}}}}, true},
      {"another position's stop", {{"rowSls", {{key_of(41002), 85}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    au::Journal j;
    j.settings.rows.rowSls = {{k, 90.0}};
    j.settings.rows.rowTargets = {{k, 150.0}};
    // The plan names the position twice, in its key and in the quantities it expects. The second
    // entry has to be the position's own key for the protected row to be the one the patches below
    // touch.
    auto p = plan("row:" + k + ":SL");
    p.expected[k] = {-75, 0, 75};
    j.pending = submission(p, false);
    seed(j);
    const auto a = save({{"rowPatch", c.row_patch}});
    if (c.accepted) {
      EXPECT_TRUE(a.ok) << a.error;
    } else {
      EXPECT_EQ(a.error, ev::kWaitForPendingExit);
    }
  }
}

// A completed leg does not act again until an edit gives it a reason to. A new trigger arms only
// its own leg, while a new action or switching the rule back on arms both. The rules are sent with
// both flags true, so a false in the reply was set by the save.
TEST_F(CommandsTest, EditedPriceLegsAreArmedAgain) {
  struct Case {
    const char* name;
    json stored, sent;
    bool ce_completed, pe_completed;
  };
  const Case cases[] = {
      {"raised CE trigger", price_rule("p1"), price_rule("p1", {{"ceTriggerValue", 120}}), false,
       true},
      {"edited PE trigger", price_rule("p1"), price_rule("p1", {{"peTriggerValue", 90}}), true,
       false},
      {"new action", price_rule("p1"), price_rule("p1", {{"action", "move_away"}}), false, false},
      {"enabled again", price_rule("p1", {{"enabled", false}}), price_rule("p1"), false, false},
      {"unchanged", price_rule("p1"), price_rule("p1"), true, true},
      {"a new rule keeps what it was sent with", price_rule("p0"), price_rule("p1"), true, true},
  };
  for (const char* category : {"priceCheckRules", "priceActionRules"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(category) + ": " + c.name);
      load();
      au::Journal j;
      j.settings.rules = rules_with(json::array());
      j.settings.rules[category] = json::array({c.stored});
      seed(j);
      json rules = rules_with(json::array());
      rules[category] = json::array({c.sent});
      const auto a = save({{"rules", rules}});
      ASSERT_TRUE(a.ok) << a.error;
      const json& saved = a.value.at("settings").at("rules").at(category).at(0);
      EXPECT_EQ(saved.at("ceCompleted"), c.ce_completed);
      EXPECT_EQ(saved.at("peCompleted"), c.pe_completed);
    }
  }
}

// A save while armed must forget just what the edit made stale. Forgetting too little keeps a new
// stop from firing; forgetting too much lets an untouched one fire twice. Each case therefore
// states what stays, and the second position must keep its live stop and its fired mark
// throughout.
TEST_F(CommandsTest, AnArmedSaveResetsTheMemoryOfWhatChanged) {
  const std::string k = key_of(41001);
  const std::string other = key_of(41002);
  struct Case {
    const char* name;
    json patch;
    bool live_stop_kept, sl_fired_kept, tp_fired_kept, baseline_kept;
    bool price_fired_kept;
  };
  // The session's trailing state below differs from this configuration in one price, 130 against
  // 110, so it can be seen whether the progress was thrown away.
  const au::Trailing stored_trailing{true, 90.0, 100.0, 110.0, "profit", "1:2"};
  // A new stop or target renews the position's baseline, a new trailing ratio does not, though the
  // ratio does drop the live stop and the fired mark of the stop. An exit fraction resets none of
  // these. An edit of the price rule touches only that rule's own mark.
  const Case cases[] = {
      {"nothing", json::object(), true, true, true, true, true},
      {"its stop", {{"rowPatch", {{"rowSls", {{k, 85}}}}}}, false, false, true, false, true},
      {"its target", {{"rowPatch", {{"rowTargets", {{k, 170}}}}}}, true, true, false, false, true},
      {"its trailing ratio",
       {{"rowPatch",
         {{"rowTrailingConfigs",
           {{k,
             {{"enabled", true}, {"baseSL", 90}, {"referencePrice", 100}, {"bestPrice", 110},
              {"mode", "profit"}, {"ratio", "1:3"}}}}}}}},
       false, false, true, true, true},
      {"its exit fraction", {{"rowPatch", {{"rowSlExitFractions", {{k, 0.5}}}}}}, true, true, true,
       true, true},
      {"the price rule",
       {{"rules", rules_with(json::array(), json::array({price_rule("p1", {{"action", "x"}})}))}},
       true, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    au::Journal j;
    j.settings.rows.rowSls = {{k, 90.0}};
    j.settings.rows.rowTargets = {{k, 160.0}};
    j.settings.rows.rowTrailingConfigs = {{k, stored_trailing}};
    j.settings.rules = rules_with(json::array(), json::array({price_rule("p1")}));
    seed(j);
    au::ArmedSession session;
    session.live_stops = {{k, 95.0}, {other, 50.0}};
    session.trailing = {{k, au::Trailing{true, 90.0, 100.0, 130.0, "profit", "1:2"}}};
    session.fired = {"row:" + k + ":SL", "row:" + k + ":TP", "priceCheckRules:p1:CE",
                     "row:" + other + ":SL"};
    // The baseline is deliberately twice the position set below. A renewed one is taken from the
    // current position and reads {-75, 0, 75}, a kept one still reads {-150, 0, 150}.
    session.baseline = {{k, {-150, 0, 150}}};
    session.confirmations["accountSL"] = au::TriggerConfirmation{1.0, std::nullopt, 2};
    session.confirmations["priceCheckRules:p1:CE:true"] = au::TriggerConfirmation{};
    with_state([&](au::AutomationState& s) {
      s.session = session;
      s.positions = {position(41001, -75), position(41002, -75)};
    });
    const auto a = save(c.patch);
    ASSERT_TRUE(a.ok) << a.error;
    const auto after = with_state([](au::AutomationState& s) { return *s.session; });
    // Confirmations counted so far go with each accepted save, even an empty one, so a trigger has
    // to be confirmed anew under the saved settings.
    EXPECT_TRUE(after.confirmations.empty());
    EXPECT_EQ(after.live_stops.contains(k), c.live_stop_kept);
    EXPECT_TRUE(after.live_stops.contains(other));
    EXPECT_EQ(after.fired.contains("row:" + k + ":SL"), c.sl_fired_kept);
    EXPECT_EQ(after.fired.contains("row:" + k + ":TP"), c.tp_fired_kept);
    EXPECT_TRUE(after.fired.contains("row:" + other + ":SL"));
    EXPECT_EQ(after.fired.contains("priceCheckRules:p1:CE"), c.price_fired_kept);
    const au::Quantities baseline =
        c.baseline_kept ? au::Quantities{-150, 0, 150} : au::Quantities{-75, 0, 75};
    EXPECT_EQ(after.baseline.at(k), baseline);
    if (!c.sl_fired_kept) {
      // The trailing state restarts from the saved configuration.
      const auto saved = with_state(
          [&](au::AutomationState& s) { return s.journal.settings.rows.rowTrailingConfigs; });
      EXPECT_EQ(after.trailing.at(k), saved.at(k));
    }
  }
}

// The patch pairs a refused removal with a global change that would be valid by itself. Neither
// the global value nor the session may move, and the confirmations must still be there, although
// an accepted save clears them.
TEST_F(CommandsTest, ARefusedArmedSaveLeavesTheSessionUntouched) {
  load();
  au::Journal j;
  j.settings.rules = rules_with(json::array({straddle_rule("s1")}));
  j.cycles.active["straddleRules:s1"] = au::Cycle{{leg(41001)}};
  seed(j);
  au::ArmedSession session;
  session.confirmations["accountSL"] = au::TriggerConfirmation{};
  session.fired = {"accountSL"};
  with_state([&](au::AutomationState& s) { s.session = session; });
  const auto before = snapshot();
  EXPECT_EQ(save({{"rules", rules_with(json::array())}, {"globalPatch", {{"accountSL", 1}}}}).error,
            ev::kCloseCycleFirst);
  EXPECT_EQ(snapshot(), before);
}

// Fails each step of the document write in turn until the save goes through: every failure
// answers the store's text and leaves the journal, `revision` and the armed session as they were
// (the settings the save would replace among them); then the save takes effect once.
TEST_F(CommandsTest, ASaveWhoseWriteFailsLeavesEverythingAsItWas) {
  load();
  const std::string k = key_of(41001);
  au::Journal j;
  j.settings.rows.rowSls = {{k, 90.0}};
  j.settings.rules = rules_with(json::array({straddle_rule("s1")}));
  // A count of 3 is stored so that the reset caused by the new stamp can be seen, both as absent
  // after the final success and as still present after each failure.
  j.cycles.entries["straddleRules:s1"] = 3;
  seed(j);
  au::ArmedSession session;
  session.live_stops = {{k, 95.0}};
  session.fired = {"row:" + k + ":SL"};
  session.confirmations["accountSL"] = au::TriggerConfirmation{};
  with_state([&](au::AutomationState& s) {
    s.session = session;
    s.positions = {position(41001, -75)};
  });
  const auto before = snapshot();
  // A new stop for the row and a new `clearedAt`, which resets the rule's count.
  const json patch = {
      {"rowPatch", {{"rowSls", {{k, 85.0}}}}},
      {"rules", rules_with(json::array({straddle_rule("s1", {{"clearedAt", 2000}})}))}};

  foundation::fs::FaultInjectionFileSystem faults;
  const auto failed = foundation::fs::fail_each_step(
      faults,
      [&] {
        // The save is called directly, not through the dispatcher, because the file system that
        // fails on demand has to be handed to it. The returned flag tells the helper whether this
        // attempt went through.
        const auto r = au::automation_save(*automation_, "main", kAccount, patch, faults);
        if (!r) {
          EXPECT_EQ(r.error(), au::kUnableToSaveJournal);
        }
        return r.has_value();
      },
      [&](const std::string& name) {
        const auto after = snapshot();
        EXPECT_EQ(after.journal, before.journal) << name;
        EXPECT_EQ(after.revision, before.revision) << name;
        EXPECT_EQ(after.session, before.session) << name;
        if (name == "sync_dir") {
          // The rename took place: the new bytes are on disk, though the save failed.
          EXPECT_NE(after.text, before.text);
          // The old text is put back because the attempts share one document. Without it the
          // following attempt would start from a file that no longer matches the journal in
          // memory.
          std::ofstream(with_state([](au::AutomationState& s) { return s.document_path; }),
                        std::ios::binary | std::ios::trunc)
              << before.text;
        } else {
          EXPECT_EQ(after.text, before.text) << name;
        }
      });
  ASSERT_TRUE(failed.succeeded);
  // The list also pins the order of the write: the new content is appended, synced and closed
  // before the rename puts it in place, and the directory is synced last. A failure before the
  // rename thus leaves the old document whole.
  EXPECT_EQ(failed.names,
            (std::vector<std::string>{"open", "append", "sync", "close", "rename", "sync_dir"}));
  const auto after = snapshot();
  // Six failed attempts and one success raise the revision by exactly one.
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_EQ(after.journal.settings.rows.rowSls,
            (std::map<std::string, std::optional<double>>{{k, 85.0}}));
  EXPECT_FALSE(after.journal.cycles.entries.contains("straddleRules:s1"));
  // The text on disk is the serialized form of the journal in memory, so the two agree again after
  // the failures.
  EXPECT_EQ(after.text, au::serialize_journal(after.journal));
  ASSERT_TRUE(after.session.has_value());
  EXPECT_FALSE(after.session->live_stops.contains(k));
  EXPECT_FALSE(after.session->fired.contains("row:" + k + ":SL"));
  EXPECT_TRUE(after.session->confirmations.empty());
}

// ---------------------------------------------------------------------------------------------
// Arming and discarding

TEST_F(CommandsTest, ArmingWaitsForReconcilingAndDisarmingAlwaysSucceeds) {
  // A position in the table is refused for arming if the state is not ready or an order is
  // pending; either one is enough. The same state then accepts disarming, since switching the
  // automation off must not depend on the broker's answer.
  struct Case {
    const char* name;
    bool ready;
    bool pending;
  };
  const Case cases[] = {{"not ready", false, false}, {"pending", true, true}, {"both", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load();
    au::Journal j;
    if (c.pending) j.pending = submission(plan("row:a:SL"), false);
    seed(j);
    with_state([&](au::AutomationState& s) {
      s.ready = c.ready;
      // The session already exists, so the refused arming could do harm by replacing it and the
      // disarming has something to remove.
      s.session = au::ArmedSession{};
    });
    const auto before = snapshot();
    EXPECT_EQ(arm(true).error, au::kWaitForReconciling);
    EXPECT_EQ(snapshot(), before);
    const auto off = arm(false);
    ASSERT_TRUE(off.ok) << off.error;
    EXPECT_EQ(off.value.at("armed"), false);
    EXPECT_EQ(snapshot().revision, before.revision + 1);
  }
}

// Arming again over an existing session starts over: the old fired mark and the notice must be
// gone, and the trailing state is copied from the saved rows.
TEST_F(CommandsTest, ArmingStartsAFreshSession) {
  load();
  au::Journal j;
  const au::Trailing trailing{true, 90.0, 100.0, 110.0, "profit", "1:2"};
  j.settings.rows.rowTrailingConfigs = {{key_of(41001), trailing}};
  seed(j);
  // Two positions that must stay out of the baseline: one has a net of 0, the other is open but in
  // the NSE segment. Comparing the whole map at the end shows that 41001 is its only entry.
  auto flat = position(41003, 0);
  auto equity = position(41004, 10);
  equity.exchange_segment = "NSE";
  with_state([&](au::AutomationState& s) {
    s.ready = true;
    s.notice = "Rules were reset.";
    s.positions = {position(41001, -75), flat, equity};
    s.session = au::ArmedSession{};
    s.session->fired = {"accountSL"};
  });
  const auto revision = snapshot().revision;
  const auto a = arm(true);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value.at("armed"), true);
  EXPECT_EQ(a.value.at("reason"), "");
  const auto s = with_state([](au::AutomationState& st) { return st; });
  EXPECT_EQ(s.revision, revision + 1);
  EXPECT_TRUE(s.notice.empty());
  ASSERT_TRUE(s.session);
  EXPECT_TRUE(s.session->fired.empty());
  EXPECT_EQ(s.session->trailing.at(key_of(41001)), trailing);
  EXPECT_EQ(s.session->baseline,
            (std::unordered_map<std::string, au::Quantities>{{key_of(41001), {-75, 0, 75}}}));
}

TEST_F(CommandsTest, DiscardingTheContinuationRewritesTheDocumentAndDisarms) {
  // Without a queued plan the command still writes the document, raises the revision and disarms,
  // so the page can send it without first knowing whether there is a continuation.
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "with a continuation" : "without one");
    load();
    au::Journal j;
    if (queued) j.queued = plan("priceCheckRules:p1:CE");
    seed(j);
    with_state([](au::AutomationState& s) { s.session = au::ArmedSession{}; });
    const auto before = snapshot();
    // The document is removed first so that any text found afterwards proves the command wrote it.
    std::filesystem::remove(with_state([](au::AutomationState& s) { return s.document_path; }));
    const auto a = discard();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value.at("armed"), false);
    EXPECT_EQ(a.value.at("continuationReady"), false);
    const auto after = snapshot();
    EXPECT_EQ(after.revision, before.revision + 1);
    EXPECT_FALSE(after.journal.queued);
    EXPECT_FALSE(after.text.empty());
  }
}

TEST_F(CommandsTest, DiscardingWaitsForTheSubmittedOrder) {
  // The continuation follows on the pending order, so it cannot be discarded until that order is
  // settled. The plan stays queued and the document unchanged.
  load();
  au::Journal j;
  j.pending = submission(plan("row:a:SL"), false);
  j.queued = plan("priceCheckRules:p1:CE");
  seed(j);
  const auto before = snapshot();
  EXPECT_EQ(discard().error, au::kWaitForSubmittedOrder);
  EXPECT_EQ(snapshot(), before);
}

// ---------------------------------------------------------------------------------------------
// Execution preferences come back as they were saved, also after a reload.

json default_trading_settings() {
  // Pairs the values with the names by position. A caller may pass at most seven, since the loop
  // runs over the values and the names end there; all calls below pass exactly seven.
  const auto per_index = [](std::vector<int> values) {
    const char* names[] = {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX",
                           "NIFTYNXT50"};
    json out = json::object();
    for (std::size_t i = 0; i < values.size(); ++i) out[names[i]] = values[i];
    return out;
  };
  const json lots = per_index({65, 20, 15, 40, 15, 75, 50});
  // In these nested braces a list made up of name and value pairs becomes an object, while a list
  // of plain strings such as the top bar's becomes an array.
  return {{"freezeLimitEnabled", true},
          {"freezeLimits", per_index({1755, 1000, 900, 800, 700, 1125, 1500})},
          {"lotSizes", lots},
          {"orderDefaults",
           {{"productType", "NRML"}, {"timeInForce", "DAY"}, {"orderType", "MARKET"}}},
          {"maxQuantityPerOrder", 10000},
          {"defaultQuantity", lots},
          {"autoAdjustQuantity", true},
          {"triggerTicks", 1},
          {"marketProtection", {{"enabled", false}, {"percentage", 5}}},
          {"autoHedge", {{"enabled", false}, {"strikeDistance", per_index({5, 5, 5, 5, 5, 5, 5})}}},
          {"trailingSL", {{"mode", "profit"}, {"ratio", "1:2"}}},
          {"strikeSteps", per_index({50, 100, 100, 50, 100, 25, 100})},
          {"topBarLayout",
           {{"left", {"indices", "funds", "positions"}},
            {"right", {"settings", "notifications", "logs"}}}},
          {"spotDisplayMode", "custom"},
          {"customSpotKeys", {"nifty", "sensex", "vix"}},
          {"mergePositionsByStrategy", true},
          {"showOnlyNonStrategyPositions", false},
          {"cancelAllOrdersBeforeExit", false},
          {"positionsClientFilter", "ALL"},
          {"optionChain", {{"columns", json::array()}, {"strikeCount", 10}}},
          {"accountType", "unknown"},
          {"userId", ""},
          {"clientId", ""},
          {"defaultClientId", ""},
          {"clientIds", json::array()}};
}

// Equal in kind and value and with the same members: 1 and 1.0 differ, and so do a missing
// member and a null one.
bool same_value(const json& a, const json& b) {
  // Both comparisons are needed. The library's == treats 1 and 1.0 as equal, so the kind has to
  // come from json_equal, while == tells a null member from a missing one because the objects then
  // differ in size.
  return au::json_equal(a, b) && a == b;
}

TEST_F(CommandsTest, ExecutionPreferencesComeBackAsSaved) {
  // The numbers sit at the edges of what the document has to carry: the largest and smallest
  // positive doubles, the largest unsigned and the lowest signed 64-bit integer, and a fraction
  // that needs 17 digits. The lowest integer is written as a subtraction because its magnitude
  // does not fit a signed literal.
  const json cases[] = {
      default_trading_settings(),
      {{"marketProtection", {{"enabled", true}, {"percentage", 0.1}}},
       {"slicePercent", 33.333333333333336}},
      {{"marketProtection", {{"percentage", 5.0}}}, {"ratio", 1e-7}, {"big", 1.7976931348623157e308}},
      {{"freezeLimits", {{"NIFTY", 1800}, {"BANKNIFTY", 900}, {"SENSEX", 1000}}},
       {"negative", -0.0}, {"tiny", 5e-324}, {"huge", 18446744073709551615ull},
       {"min", -9223372036854775807ll - 1}},
      json::object(),
      {{"nested", {{"empty", json::object()}, {"list", json::array()}, {"null", nullptr}}}},
      {{"label", "निफ्टी ₹ — «test» \u00e9"}, {"ключ", "значение"}},
      {{"lists", {1, 1.0, 1.5, "1", nullptr, true, json::array({json::object()})}}},
  };
  // All cases use the same folder, one after the other. Each result equals just what was sent, the
  // empty object included, so execution settings are replaced as a whole and not merged with those
  // of the case before.
  for (const auto& execution : cases) {
    SCOPED_TRACE(execution.dump());
    load();
    const auto a = save({{"execution", execution}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(same_value(a.value.at("settings").at("execution"), execution))
        << a.value.at("settings").at("execution").dump();
    EXPECT_TRUE(same_value(view().at("settings").at("execution"), execution));
    // A fresh process reads the document again.
    auto fresh = au::new_automation_state();
    ASSERT_TRUE(au::load_automation_store(*fresh, au::BrokerKind::Zerodha, kAccount, tmp_.path()));
    // The second state shares nothing with the first but the folder, so whatever it shows has been
    // through the document's text.
    const json reloaded = au::automation_get(*fresh).at("settings").at("execution");
    EXPECT_TRUE(same_value(reloaded, execution)) << reloaded.dump();
    // Saving the view's value again changes nothing.
    const auto again = save({{"execution", reloaded}});
    ASSERT_TRUE(again.ok);
    EXPECT_TRUE(same_value(again.value.at("settings").at("execution"), execution));
  }
}

}  // namespace
}  // namespace automation_commands_testing
