// The large, realistic automation document the automation benchmarks work on: 400 entries in
// each of the five row maps, 24 rules (six in each list), four active straddle cycles with two
// main and two hedge legs each, and one submission in flight.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/src/automation/journal.h"

namespace automation_bench {

namespace au = app::automation;
using nlohmann::json;

// Token, strike and option side all derive from i, so distinct indices give distinct keys: 7 gives
// NFO:41007:NRML:NIFTY25DEC20350PE. leg_positions() in bench_automation_commands.cpp spells out
// the same formula field by field, so change both together.
inline std::string key_of(int i) {
  return "NFO:" + std::to_string(41000 + i) + ":NRML:NIFTY25DEC" + std::to_string(20000 + 50 * i) +
         (i % 2 == 0 ? "CE" : "PE");
}

// The token matches key_of(i), so key and order name one instrument. Quantities cycle through 75,
// 150, 225 and 300 as i grows.
inline au::Order order_of(int i, bool buy, bool exit) {
  return au::Order{
      static_cast<std::uint32_t>(41000 + i), "NFO", "NRML", 75 * (1 + i % 4), buy, exit};
}

// A sold entry; the -150 and 150 agree with the net and sold quantities leg_positions() reports.
inline au::Leg leg_of(int i) {
  return au::Leg{key_of(i), {-150, 0, 150}, order_of(i, false, false), 101.25 + i};
}

inline au::Journal large_journal() {
  au::Journal j;
  // BM_CommitJournalWrite adds its own stop under key_of(900), which is an extra entry only while
  // this count stays at 900 or below.
  for (int i = 0; i < 400; ++i) {
    const auto k = key_of(i);
    // Every tenth row keeps its key but holds no stop, 40 of the 400; Engine::ready gives live
    // stops to these same rows.
    j.settings.rows.rowSls[k] = i % 10 == 0 ? std::nullopt : std::optional<double>(90.5 + i);
    j.settings.rows.rowTargets[k] = 180.25 + i;
    j.settings.rows.rowSlExitFractions[k] = 0.5;
    j.settings.rows.rowTargetExitFractions[k] = 0.3;
    j.settings.rows.rowTrailingConfigs[k] =
        au::Trailing{true, 90.5 + i, 120.0 + i, 130.75 + i, "profit", "1:2"};
  }
  j.settings.global = json{{"accountSL", -25000.0},
                           {"accountTarget", 40000.0},
                           {"atmStraddleSL", 180.0},
                           {"atmStraddleTarget", 90.0}};
  json rules = json::object();
  for (const char* list :
       {"priceDifferenceRules", "priceCheckRules", "priceActionRules", "straddleRules"}) {
    json items = json::array();
    for (int i = 0; i < 6; ++i) {
      items.push_back(json{{"uniqueId", std::string(list) + "-" + std::to_string(i)},
                           {"index", i % 2 == 0 ? "NIFTY" : "BANKNIFTY"},
                           {"enabled", true},
                           {"trigger", 150.5 + i},
                           {"points", 20 + i},
                           {"shiftRows", 1 + i % 3},
                           {"quantity", 75 * (1 + i)},
                           {"sliceQuantity", 1800},
                           {"atmOffset", i - 3},
                           {"autoHedgeDistance", 500}});
    }
    rules[list] = std::move(items);
  }
  j.settings.rules = std::move(rules);
  j.settings.execution =
      json{{"marketProtection", 3.3}, {"sliceDelayMs", 150}, {"product", "NRML"}};

  au::Plan plan;
  plan.key = "rowSls:" + key_of(7);
  plan.orders = {order_of(7, true, true)};
  plan.expected[key_of(7)] = {-150, 0, 150};
  au::Submission submission;
  submission.plan = plan;
  // The id here must equal the key in sources below.
  submission.pending = au::Pending{{"250122000624384"}, false};
  submission.sources["250122000624384"] = 0;
  j.pending = submission;

  // Each cycle takes four consecutive indices from 100 + 4 * c, so the four cover 100 to 115
  // without overlap, the range leg_positions() loops over.
  for (int c = 0; c < 4; ++c) {
    au::Cycle cycle;
    cycle.main = {leg_of(100 + 4 * c), leg_of(101 + 4 * c)};
    cycle.hedges = {leg_of(102 + 4 * c), leg_of(103 + 4 * c)};
    cycle.stop = 60.0;
    cycle.target = 40.0;
    cycle.total = 1800;
    cycle.slice_quantity = 900;
    // The part after the colon is the uniqueId of a rule built above, so the cycle count must not
    // exceed the six straddle rules.
    const auto id = "straddleRules:straddleRules-" + std::to_string(c);
    j.cycles.active[id] = cycle;
    j.cycles.entries[id] = 3;
  }
  return j;
}

}  // namespace automation_bench
