// The exit arithmetic of the Kotak back end: exit-leg keys, which working orders count against
// an exit and how much, and the exit registry's recording and pruning.
#include "revud-iri-diradad/src/trading/exits/exits.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace revud_iri_diradad::trading;
using exits::KotakExitLegKey;
using exits::KotakExitPlacement;
using nlohmann::json;

// Stands for two things in these tests: the largest value an order field can hold, and the total
// returned when a sum overflows or an order's size cannot be read.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Holds the same four values that order() fills in by default, so an order() without extras
// matches this key.
const KotakExitLegKey kKey{"nse_fo", "35001", "NRML", "S"};

// A working sell order on the key's instrument, with the given members added.
json order(json extra = json::object()) {
  // There is no quantity member by default, so a bare order() is a working order of unknown size.
  json o = {{"nOrdNo", "1001"}, {"exSeg", "nse_fo"}, {"tok", "35001"},
            {"prod", "NRML"},   {"trnsTp", "S"},     {"ordSt", "open"}};
  // Assigning by key lets an extra replace a default. A null extra is stored as null and does not
  // remove the member.
  for (auto& [k, v] : extra.items()) o[k] = v;
  return o;
}

TEST(KotakExitLegKey, IsTheLegsSegmentTokenProductAndSide) {
  routes::PlaceOrderRouteRequest leg;
  // The leading zero must survive into the key: tokens compare as text, so "035001" and "35001"
  // are different legs.
  leg.instrument_token = "035001";
  leg.exchange_segment = orders::ExchangeSegment::BseFo;
  leg.product_type = orders::ProductType::Mis;
  leg.transaction_type = orders::TransactionType::Sell;
  EXPECT_EQ(exits::kotak_exit_leg_key(leg), (KotakExitLegKey{"bse_fo", "035001", "MIS", "S"}));
  leg.transaction_type = orders::TransactionType::Buy;
  EXPECT_EQ(exits::kotak_exit_leg_key(leg).side, "B");
}

TEST(KotakOrderMatchesExitKey, NeedsEveryMemberExactlyAndTakesTheTokenAsTextOrNumber) {
  struct Case {
    json extra;
    bool matches;
  };
  // An integer token matches through its decimal text, so 35001 equals "35001", while the floating
  // 35001.0 does not although its value is the same. The segment is case-sensitive.
  const Case cases[] = {
      {json::object(), true},     {{{"tok", 35001}}, true},    {{{"tok", "035001"}}, false},
      {{{"tok", -35001}}, false}, {{{"tok", 35001.0}}, false}, {{{"exSeg", "NSE_FO"}}, false},
      {{{"prod", "MIS"}}, false}, {{{"trnsTp", "B"}}, false},  {{{"trnsTp", nullptr}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exits::kotak_order_matches_exit_key(kKey, order(c.extra)), c.matches)
        << c.extra.dump();
  }
  // order() can only add or replace members, so the missing token needs an erase.
  json no_token = order();
  no_token.erase("tok");
  EXPECT_FALSE(exits::kotak_order_matches_exit_key(kKey, no_token));
  EXPECT_FALSE(exits::kotak_order_matches_exit_key(kKey, json::array()));
}

TEST(KotakOrderU64Field, ReadsNonNegativeIntegersAndDigitTexts) {
  struct Case {
    json value;
    std::optional<std::uint64_t> read;
  };
  // 18446744073709551615 is the top of the 64-bit range; one more gives no value instead of
  // wrapping to 0. A single leading plus is accepted, but a bare "+" is not, and neither is a
  // floating 75.0, whole as it is.
  const Case cases[] = {
      {"+75", 75},
      {"75", 75},
      {75, 75},
      {"18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},
      {"-75", std::nullopt},
      {-75, std::nullopt},
      {"7.5", std::nullopt},
      {7.5, std::nullopt},
      {75.0, std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 75", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exits::kotak_order_u64_field(json{{"qty", c.value}}, "qty"), c.read)
        << c.value.dump();
  }
  EXPECT_EQ(exits::kotak_order_u64_field(json::object(), "qty"), std::nullopt);
}

TEST(KotakWorkingExitQuantity, CountsTheUnfilledPartOfMatchingOpenOrders) {
  struct Case {
    json extra;
    std::uint64_t working;
  };
  // The unfilled part is qty less fldQty, stopping at zero: 100 - 40 = 60, and 100 - 120 = 0. An
  // unreadable fldQty counts as nothing filled. unFldSz is used only when qty cannot be read, so
  // "7.5" with 25 gives 25; with neither, the size is unknown and the result is kMax. A finished
  // status or another side gives 0 even when no size is present, whereas a null status still
  // counts as working.
  const Case cases[] = {
      {{{"qty", "100"}, {"fldQty", "40"}}, 60},
      {{{"qty", "100"}, {"fldQty", "120"}}, 0},
      {{{"qty", 100}}, 100},
      {{{"qty", "100"}, {"fldQty", "x"}, {"unFldSz", "5"}}, 100},
      {{{"unFldSz", "25"}}, 25},
      {{{"qty", "7.5"}, {"unFldSz", 25}}, 25},
      {json::object(), kMax},
      {{{"qty", "100"}, {"ordSt", "COMPLETE"}}, 0},
      {{{"qty", "100"}, {"ordSt", "rejected"}}, 0},
      {{{"ordSt", "cancelled"}}, 0},
      {{{"qty", "100"}, {"ordSt", nullptr}}, 100},
      {{{"qty", "100"}, {"trnsTp", "B"}}, 0},
      {{{"trnsTp", "B"}}, 0},
  };
  for (const auto& c : cases) {
    const std::vector<json> orders = {order(c.extra)};
    EXPECT_EQ(exits::kotak_working_exit_quantity(orders, kKey, 0), c.working) << c.extra.dump();
  }
}

TEST(KotakWorkingExitQuantity, AddsToItsStartSaturatesAndStaysAtTheTopOnceUnknown) {
  // 7 at the start, plus 30 from qty, plus 20 from unFldSz, makes 57.
  const std::vector<json> two = {order({{"qty", "30"}}), order({{"unFldSz", "20"}})};
  EXPECT_EQ(exits::kotak_working_exit_quantity(two, kKey, 7), 57u);

  // A plain 64-bit addition would wrap here to 9, making a huge working quantity look tiny.
  const std::vector<json> huge = {order({{"qty", "18446744073709551615"}}), order({{"qty", "10"}})};
  EXPECT_EQ(exits::kotak_working_exit_quantity(huge, kKey, 0), kMax);

  // The order of unknown size comes first to show that a later readable one neither lowers nor
  // wraps the total.
  const std::vector<json> unknown_first = {order(), order({{"qty", "10"}})};
  EXPECT_EQ(exits::kotak_working_exit_quantity(unknown_first, kKey, 0), kMax);
  EXPECT_EQ(exits::kotak_working_exit_quantity({}, kKey, 3), 3u);
}

TEST(KotakPruneExitRegistry, DropsThePlacementsTheBookListsInAnyStatus) {
  const KotakExitLegKey other{"nse_fo", "35002", "NRML", "S"};
  std::vector<KotakExitPlacement> placements = {
      {kKey, "1001", 50}, {kKey, std::nullopt, 10}, {other, "1002", 20}, {other, "1003", 30}};
  // An order the book lists is measured there by kotak_working_exit_quantity, so a placement kept
  // for it would be counted in both sums. Here only "1001" goes, although it is complete. The
  // placement without a number stays, as do "1002", listed as a bare string, and "1003", listed as
  // a JSON number.
  const std::vector<json> book = {order({{"nOrdNo", "1001"}, {"ordSt", "complete"}}),
                                  order({{"nOrdNo", 1003}}), json("1002"),
                                  order({{"nOrdNo", "9999"}})};
  exits::kotak_prune_exit_registry(placements, book);
  const std::vector<KotakExitPlacement> left = {
      {kKey, std::nullopt, 10}, {other, "1002", 20}, {other, "1003", 30}};
  EXPECT_EQ(placements, left);
}

TEST(KotakRegisteredExitQuantity, SumsThePlacementsOfTheKeyOnly) {
  // The last three differ from kKey in one member each: side, product, then segment. The placement
  // without an order number still counts, giving 30 + 15 = 45.
  const std::vector<KotakExitPlacement> placements = {
      {kKey, "1", 30},
      {kKey, std::nullopt, 15},
      {{"nse_fo", "35001", "NRML", "B"}, "2", 100},
      {{"nse_fo", "35001", "MIS", "S"}, "3", 100},
      {{"bse_fo", "35001", "NRML", "S"}, "4", 100},
  };
  EXPECT_EQ(exits::kotak_registered_exit_quantity(placements, kKey), 45u);
  // Wrapping would turn kMax + 1 into 0, as if no exit had been registered.
  const std::vector<KotakExitPlacement> huge = {{kKey, "1", kMax}, {kKey, "2", 1}};
  EXPECT_EQ(exits::kotak_registered_exit_quantity(huge, kKey), kMax);
}

TEST(KotakRecordExitPlacements, RecordsTheExitEntriesThatStandOrMayStand) {
  // An entry's source_index selects from this list: 0 is an exit leg, 1 is a leg that is not an
  // exit, and 2 is past the end.
  const std::vector<std::optional<KotakExitLegKey>> keys = {kKey, std::nullopt};
  const json entries = json::array({
      // placed exits: with a number, and one whose outcome is unknown without a number
      {{"success", true}, {"source_index", 0}, {"order_id", "1001"}, {"quantity", 75}},
      {{"success", false},
       {"state", "unknown"},
       {"source_index", 0},
       {"order_id", nullptr},
       {"quantity", 25}},
      // not recorded: refused, not an exit leg, out of range, unreadable index or quantity
      {{"success", false}, {"state", "rejected"}, {"source_index", 0}, {"quantity", 5}},
      {{"success", true}, {"source_index", 1}, {"order_id", "2001"}, {"quantity", 5}},
      {{"success", true}, {"source_index", 2}, {"order_id", "3001"}, {"quantity", 5}},
      {{"success", true}, {"source_index", -1}, {"order_id", "3002"}, {"quantity", 5}},
      {{"success", true}, {"source_index", "0"}, {"order_id", "3003"}, {"quantity", 5}},
      {{"success", true}, {"source_index", 0}, {"order_id", "3004"}, {"quantity", -5}},
      {{"success", true}, {"source_index", 0}, {"order_id", "3005"}, {"quantity", 5.0}},
      {{"success", "true"}, {"source_index", 0}, {"order_id", "3006"}, {"quantity", 5}},
      json("not an entry"),
  });
  exits::KotakExitRegistry registry;
  exits::kotak_record_exit_placements(
      registry, json{{"success", true}, {"data", {{"results", entries}}}}, keys);
  // Must be an ASSERT, since the lines below index both placements.
  ASSERT_EQ(registry.placements.size(), 2u);
  EXPECT_EQ(registry.placements[0].key, kKey);
  EXPECT_EQ(registry.placements[0].order_id, "1001");
  EXPECT_EQ(registry.placements[0].quantity, 75u);
  EXPECT_EQ(registry.placements[1].order_id, std::nullopt);
  EXPECT_EQ(registry.placements[1].quantity, 25u);
  // The unnumbered placement adds nothing here, and the numbers of the skipped entries must not
  // appear either.
  EXPECT_EQ(registry.order_ids, (std::set<std::string>{"1001"}));

  // A reply without results (a refused batch) records nothing.
  exits::kotak_record_exit_placements(
      registry, json{{"success", false}, {"error", "orders cannot be empty"}}, keys);
  // The registry is the one filled above, so a count of 2 also shows that the earlier placements
  // are kept.
  EXPECT_EQ(registry.placements.size(), 2u);
}

}  // namespace
