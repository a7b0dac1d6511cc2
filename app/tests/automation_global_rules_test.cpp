// Account and ATM-straddle protection within the evaluation pass: the account P&L, the straddle
// premium, the four limits in their order, exit fractions over every open derivative position and
// the plan that records them all.
#include "app/src/automation/evaluator/global_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/tests/automation_rules_fixtures.h"

namespace {

namespace ev = app::automation::evaluator;
using namespace automation_rules_testing;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint32_t kCe = 50000;  // call tokens of the chain, one per row
constexpr std::uint32_t kPe = 60000;  // put tokens

// A NIFTY chain of five rows whose ATM row (24000, spot 24010) trades CE 130 and PE 120.
void straddle(Book& book, double ce = 130.0, double pe = 120.0) {
  // Row i of the chain takes tokens kCe + i and kPe + i, so the third strike, 24000, is the one
  // priced below. Spot 24010 is 10 away from it and 40 from 24050.
  book.chain("NIFTY", {23900, 23950, 24000, 24050, 24100}, kCe, kPe);
  book.spot("NIFTY", 24010.0);
  book.price(kCe + 2, ce);
  book.price(kPe + 2, pe);
}

// The index is given in lower case while the chain is stored as NIFTY, so every test that finds a
// premium through this selection also relies on the lookup ignoring case.
json selection(json levels) {
  levels["index"] = "nifty";
  levels["expiry"] = kExpiry;
  return levels;
}

// The account P&L is the sum of booked and open parts over derivative positions. It is either
// complete or absent: an open position that cannot be priced voids the whole sum.
TEST(AutomationGlobalRules, AccountPnl) {
  struct Case {
    const char* name;
    std::function<void(Book&)> setup;
    std::optional<double> pnl;
  };
  const std::vector<Case> cases = {
      {"flat with booked P&L",
       [](Book& b) {
         b.positions = {position(1, 0)};
         b.positions[0].realized_mtm = 1200.0;
       },
       1200.0},
      {"flat without booked P&L: the matched quantity at the average spread",
       [](Book& b) {
         // The smaller of the two quantities was matched: 75 x (110 - 100) x 2 = 1500. The 25 sold
         // beyond it play no part.
         auto p = position(1, 0);
         p.buy_qty = 75;
         p.sell_qty = 100;
         p.buy_avg = 100.0;
         p.sell_avg = 110.0;
         p.multiplier = 2.0;
         b.positions = {p};
       },
       1500.0},
      {"long moved on from the back end's last price",
       [](Book& b) {
         // With a last price the reported open P&L is the base and only the move since then is
         // added: 500 + 50 x (102 - 100) = 600.
         auto p = position(1, 50);
         p.last_price = 100.0;
         p.unrealized_mtm = 500.0;
         b.positions = {p};
         b.price(1, 102.0);
       },
       600.0},
      {"short from its sell average without a last price",
       [](Book& b) {
         // A short gains as the price falls: 75 x (120 - 110) = 750.
         auto p = position(1, -75);
         p.sell_avg = 120.0;
         p.unrealized_mtm = 999.0;  // not used without a last price
         b.positions = {p};
         b.price(1, 110.0);
       },
       750.0},
      {"long from its entry price, with a multiplier",
       [](Book& b) {
         // The entry price goes before the buy average: 10 x (110 - 100) x 2 = 200, where the
         // average of 90 would give 400.
         auto p = position(1, 10);
         p.entry_price = 100.0;
         p.buy_avg = 90.0;
         p.multiplier = 2.0;
         b.positions = {p};
         b.price(1, 110.0);
       },
       200.0},
      {"long from its buy average",
       [](Book& b) {
         // A long is valued from the average of its own side: 10 x (100 - 90) = 100. The sell
         // average of 500 is there to show up if the sides were mixed.
         auto p = position(1, 10);
         p.buy_avg = 90.0;
         p.sell_avg = 500.0;
         b.positions = {p};
         b.price(1, 100.0);
       },
       100.0},
      {"booked and open parts together, other segments left out",
       [](Book& b) {
         // The open short gives -300 + 75 x (120 - 110) = 450 and the flat position adds 1200. The
         // equity position is open and has no price, so including it would void the sum, not just
         // add its 5000.
         auto open = position(1, -75);
         open.realized_mtm = -300.0;
         open.entry_price = 120.0;
         auto flat = position(2, 0);
         flat.realized_mtm = 1200.0;
         auto equity = position(3, 10, std::nullopt, "NSE");
         equity.realized_mtm = 5000.0;
         b.positions = {open, flat, equity};
         b.price(1, 110.0);
       },
       -300.0 + 750.0 + 1200.0},
      {"an open position without a fresh price",
       [](Book& b) {
         // The price of the open position is 15.001 s old, just past the limit. The 1200 booked by
         // the flat one must not be returned alone, since a limit judged on it would ignore the
         // open risk.
         b.positions = {position(1, 0), position(2, 75)};
         b.positions[0].realized_mtm = 1200.0;
         b.price(2, 100.0);
         b.advance(15001ms);
       },
       std::nullopt},
      {"no positions", [](Book&) {}, 0.0},
  };
  for (const auto& c : cases) {
    Book book;
    c.setup(book);
    EXPECT_EQ(ev::account_pnl(book.positions, book.prices, book.clock), c.pnl) << c.name;
  }
}

// The premium is call plus put of one row, 130 + 120 = 250, and needs a matching chain, a fresh
// spot and fresh prices for both legs.
TEST(AutomationGlobalRules, StraddlePremium) {
  struct Case {
    const char* name;
    std::function<void(Book&, json&)> setup;
    std::optional<double> premium;
  };
  const std::vector<Case> cases = {
      {"fetched chain", [](Book&, json&) {}, 250.0},
      {"streamed chain when none was fetched",
       [](Book& b, json&) { b.prices.stream_chains.swap(b.prices.chains); }, 250.0},
      {"fetched chain first",
       [](Book& b, json&) {
         // The streamed copy is emptied of rows, so a lookup that preferred it would find no
         // premium.
         b.prices.stream_chains = b.prices.chains;
         b.prices.stream_chains.begin()->second["rows"] = json::array();
       },
       250.0},
      {"another expiry", [](Book&, json& g) { g["expiry"] = "2025-02-27"; }, std::nullopt},
      {"index not a text", [](Book&, json& g) { g["index"] = 5; }, std::nullopt},
      {"rows not an array",
       [](Book& b, json&) { b.prices.chains.begin()->second["rows"] = json::object(); },
       std::nullopt},
      {"stale spot",
       [](Book& b, json&) {
         // Both legs are priced again after the wait, which leaves the spot as the only stale
         // input.
         b.advance(15001ms);
         b.price(kCe + 2, 130.0);
         b.price(kPe + 2, 120.0);
       },
       std::nullopt},
      {"stale put",
       [](Book& b, json&) {
         // Here spot and call are renewed and only the put is old; one leg alone is not a premium.
         b.advance(15001ms);
         b.spot("NIFTY", 24010.0);
         b.price(kCe + 2, 130.0);
       },
       std::nullopt},
      {"ATM row beside the nearest one",
       [](Book& b, json&) {
         // Clearing the ticks removes the option prices but not the spot. The nearest row, 24000,
         // is then unpriced, and the one row with both legs is 24100: 20 + 140 = 160.
         b.prices.ticks.clear();
         b.price(kCe + 4, 20.0);
         b.price(kPe + 4, 140.0);
       },
       160.0},
  };
  for (const auto& c : cases) {
    Book book;
    straddle(book);
    // The selection is built before the setup runs because some rows change its expiry or index.
    json global = selection(json::object());
    c.setup(book, global);
    EXPECT_EQ(ev::atm_straddle_premium(global, book.prices, book.clock), c.premium) << c.name;
  }
}

// Every level includes its own value. The account stop fires at or below its level and the target
// at or above; for the straddle it is the reverse, the stop at or above and the target at or
// below.
TEST(AutomationGlobalRules, Limits) {
  struct Case {
    const char* name;
    json global;
    double booked;  // the P&L: booked by a flat position, the open one at its last price
    const char* fires;
  };
  // The premium is 250 throughout. In the last three rows two limits hold at once and the order
  // decides: at -5000 both the stop of -5000 and the target of -6000 are met, and the stop wins.
  // The text and null levels come with a P&L of -6000, so reading "-5000" as a number would fire.
  const std::vector<Case> cases = {
      {"account stop at its level", selection({{"accountSL", -5000}}), -5000.0, "accountSL"},
      {"account stop not reached", selection({{"accountSL", -5000}}), -4999.99, nullptr},
      {"account target at its level", selection({{"accountTarget", 1000.5}}), 1000.5,
       "accountTarget"},
      {"account target not reached", selection({{"accountTarget", 1000.5}}), 1000.0, nullptr},
      {"straddle stop at its level", selection({{"atmStraddleSL", 250}}), 0.0, "atmStraddleSL"},
      {"straddle stop not reached", selection({{"atmStraddleSL", 250.05}}), 0.0, nullptr},
      {"straddle target at its level", selection({{"atmStraddleTarget", 250}}), 0.0,
       "atmStraddleTarget"},
      {"straddle target not reached", selection({{"atmStraddleTarget", 249.95}}), 0.0, nullptr},
      {"level as text", selection({{"accountSL", "-5000"}}), -6000.0, nullptr},
      {"level null", selection({{"accountSL", nullptr}}), -6000.0, nullptr},
      {"global not an object", json::array({-5000}), -6000.0, nullptr},
      {"stop and target of the account: the stop first",
       selection({{"accountSL", -5000}, {"accountTarget", -6000}}), -5000.0, "accountSL"},
      {"account target before the straddle stop",
       selection({{"atmStraddleSL", 100}, {"accountTarget", 0}}), 10.0, "accountTarget"},
      {"straddle stop before its target",
       selection({{"atmStraddleTarget", 300}, {"atmStraddleSL", 200}}), 0.0, "atmStraddleSL"},
  };
  for (const auto& c : cases) {
    Book book;
    // Something must be open or the global rules are not judged at all. This position's price
    // equals its last price, so it adds 0 and the P&L is exactly the booked amount.
    auto open = position(41001, 75);
    open.last_price = 100.0;
    open.unrealized_mtm = 0.0;
    auto flat = position(41002, 0);
    flat.realized_mtm = c.booked;
    book.positions = {open, flat};
    book.arm();
    book.price(41001, 100.0);
    straddle(book);
    book.settings.global = c.global;
    const auto plan = book.pass();
    if (c.fires == nullptr) {
      EXPECT_FALSE(plan) << c.name;
      continue;
    }
    ASSERT_TRUE(plan) << c.name;
    EXPECT_EQ(plan->key, c.fires) << c.name;
  }
}

// Each rule family is judged on its own inputs, so a missing price for one drops only that
// family's counts and does not stop the other.
TEST(AutomationGlobalRules, AccountUndecidedWithoutAPriceStraddleStillJudged) {
  Book book;
  book.positions = {position(41001, 75), position(41002, -75)};
  book.arm();
  book.ticks(3);
  // A stop of 1e9 is met by any P&L this book can have, so only the missing price can hold the
  // account rule back.
  book.settings.global = selection({{"accountSL", 1e9}, {"atmStraddleSL", 200}});
  book.price(41002, 100.0);  // 41001 has no price
  // The count starts one short of firing; the undecided pass must erase it, not merely leave it
  // where it is.
  book.session.confirmations["accountSL"] = {1.0, book.clock.now(), 2};
  for (int n = 0; n < 3; ++n) {
    book.advance(1s);
    // Raising the call by one each time gives premiums of 250, 251 and 252. An unchanged premium
    // would be a repeated price and would not count.
    straddle(book, 130.0 + n);
    book.price(41002, 100.0);
    const auto plan = book.pass();
    EXPECT_FALSE(book.session.confirmations.contains("accountSL"));
    EXPECT_EQ(book.session.confirmations["atmStraddleSL"].count, n + 1);
    EXPECT_EQ(plan.has_value(), n == 2);
    if (plan) {
      EXPECT_EQ(plan->key, "atmStraddleSL");
    }
  }
  // Without the chain's spot the straddle rules are undecided as well.
  book.advance(16s);
  book.price(41001, 100.0);
  book.price(41002, 100.0);
  EXPECT_FALSE(book.pass());
  EXPECT_FALSE(book.session.confirmations.contains("atmStraddleSL"));
  EXPECT_EQ(book.session.confirmations["accountSL"].count, 1);
}

// A fraction applies to each position in whole lots, and the plan is built for all open positions
// or for none.
TEST(AutomationGlobalRules, ExitFractionsOverEveryOpenPosition) {
  struct Case {
    const char* name;
    json fraction;
    bool third_without_lot;
    std::vector<std::int64_t> quantities;  // empty: no plan
  };
  // Half of 3 lots is 1.5 and becomes 2 lots, 150; a quarter of 2 lots is 0.5 and becomes 1 lot,
  // 75. Rounding is not what stops 0.3, since 0.9 and 0.6 lots would round to one each: the
  // fraction itself is not accepted. A missing or text fraction exits everything.
  const std::vector<Case> cases = {
      {"half of 3 lots and of 2 lots", 0.5, false, {150, 75}},
      {"no fraction exits all", json(), false, {225, 150}},
      {"a fraction as text exits all", "0.5", false, {225, 150}},
      {"a quarter", 0.25, false, {75, 75}},
      {"0.3 builds nothing", 0.3, false, {}},
      {"a position without a lot blocks the plan", 0.5, true, {}},
  };
  for (const auto& c : cases) {
    Book book;
    auto watched = position(41003, 75);  // watched, its stop met too
    book.positions = {position(41001, -225), position(41002, 150), watched};
    if (c.third_without_lot) book.positions.push_back(position(41004, 10, std::nullopt));
    book.arm();
    for (const auto& p : book.positions) book.price(p.exchange_instrument_id, 100.0);
    // A long at 100 is below a stop of 200, so this row would get a count as soon as the pass
    // reached the position rules.
    book.settings.rows.rowSls[am::position_key(watched)] = 200.0;
    json global = selection({{"accountSL", 1e9}});
    // A null in the table means the key is left out of the settings, not that it is set to null.
    if (!c.fraction.is_null()) global["accountSLExitFraction"] = c.fraction;
    book.settings.global = global;
    const auto plan = book.pass();
    // A global rule that is met but builds no plan still ends the pass. The absent row count
    // proves it, because the row's own stop is met as well.
    if (c.quantities.empty()) {
      EXPECT_FALSE(plan) << c.name;
      // The pass ended at the global rule, on this tick and the next.
      EXPECT_FALSE(book.session.confirmations.contains(row_trigger(watched, "SL"))) << c.name;
      book.advance(1s);
      EXPECT_FALSE(book.pass()) << c.name;
      EXPECT_FALSE(book.session.confirmations.contains(row_trigger(watched, "SL"))) << c.name;
      continue;
    }
    ASSERT_TRUE(plan) << c.name;
    // The size is asserted before the orders are indexed. They follow the order of the positions,
    // and the third belongs to the watched one.
    ASSERT_EQ(plan->orders.size(), 3u) << c.name;
    EXPECT_EQ(plan->orders[0].quantity, c.quantities[0]) << c.name;
    EXPECT_EQ(plan->orders[1].quantity, c.quantities[1]) << c.name;
  }
}

// The plan covers open derivative positions alone: the flat one and the NSE one appear neither in
// the orders nor in the expected quantities.
TEST(AutomationGlobalRules, PlanExpectsEveryOpenPosition) {
  Book book;
  auto a = position(41001, -150);
  a.buy_qty = 75;
  a.sell_qty = 225;
  const auto flat = position(41002, 0);
  // This segment spelling counts as a derivative just as NFO does, and the order carries it on
  // unchanged.
  const auto c = position(41003, 75, 75, "nse_fo");
  const auto equity = position(41004, 75, 75, "NSE");
  book.positions = {a, flat, c, equity};
  book.price(41001, 100.0);
  book.price(41003, 100.0);
  book.price(41004, 100.0);
  book.settings.global = selection({{"accountTarget", -1e9}});
  const auto plan = book.pass();  // nothing armed: the global rules guard every position
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->key, "accountTarget");
  // The first flag is the side: the short is bought back and the long is sold. Both orders are
  // exits, which is why require_flat stays empty.
  EXPECT_EQ(plan->orders, (std::vector<au::Order>{{41001, "NFO", "NRML", 150, true, true},
                                                  {41003, "nse_fo", "NRML", 75, false, true}}));
  EXPECT_TRUE(plan->next.empty());
  EXPECT_TRUE(plan->require_flat.empty());
  EXPECT_EQ(plan->expected,
            (std::map<std::string, au::Quantities>{{am::position_key(a), {-150, 75, 225}},
                                                   {am::position_key(c), {75, 75, 0}}}));
  EXPECT_EQ(plan->effect, au::Effect{});
}

// Without an open derivative position the global rules are skipped before any trigger is judged.
// The open NSE position does not change that.
TEST(AutomationGlobalRules, NothingOpenLeavesTheCountsAlone) {
  Book book;
  auto flat = position(41001, 0);
  // At -10000 the account stop of 0 and the account target of -1e9 would both be met, so it is not
  // the levels that keep the pass silent.
  flat.realized_mtm = -10000.0;
  book.positions = {flat, position(41002, 75, 75, "NSE")};
  book.price(41002, 100.0);
  straddle(book);
  book.settings.global = selection({{"accountSL", 0},
                                    {"accountTarget", -1e9},
                                    {"atmStraddleSL", 0},
                                    {"atmStraddleTarget", 1e9}});
  for (const char* key : {"accountSL", "accountTarget", "atmStraddleSL", "atmStraddleTarget"}) {
    // A count of 2 can show every kind of interference: a met tick would raise it, an unmet one
    // would reset it and an undecided one would erase the entry. Comparing the whole map catches
    // all three.
    book.session.confirmations[key] = {5.0, book.clock.now(), 2};
  }
  const auto before = book.session.confirmations;
  book.advance(1s);
  EXPECT_FALSE(book.pass());
  EXPECT_EQ(book.session.confirmations, before);
}

}  // namespace
