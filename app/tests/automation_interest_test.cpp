// The instrument prices the engine asks to have streamed: position tokens and the option-chain
// rows around the strikes its rules watch, over price-state fixtures on the manual clock.
#include "app/src/automation/interest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace {

namespace au = app::automation;
namespace am = app::automation::model;
using foundation::runtime::ManualMonotonicClock;
using nlohmann::json;
using namespace std::chrono_literals;

// One expiry serves the chains, the rules and the option positions, so a lookup by index and
// expiry succeeds unless a case overrides it, as "chain not fetched" does with another date.
const std::string kExpiry = "2025-12-30";

// Rows of strike 23000 + 50 i; the call of row i is ce + i, the put pe + i (the puts as text).
json chain(const std::string& index, std::size_t rows, std::uint32_t ce, std::uint32_t pe) {
  json out = {{"index", index}, {"expiry", kExpiry}, {"rows", json::array()}};
  for (std::size_t i = 0; i < rows; ++i) {
    // The row is an object with the call id as a number and the put id as text, so the expected
    // put tokens appear only if the collector accepts both forms.
    out["rows"].push_back({{"strike", 23000 + 50 * static_cast<int>(i)},
                           {"ce_id", ce + i},
                           {"pe_id", std::to_string(pe + i)}});
  }
  return out;
}

// The id ranges of the indices don't overlap, so a token alone tells index, side and row: 10000 to
// 10039 are NIFTY calls, and 20005 is the NIFTY put of row 5, strike 23250.
constexpr std::uint32_t kNiftyCe = 10000, kNiftyPe = 20000;  // 40 rows
constexpr std::uint32_t kFinCe = 30000, kFinPe = 40000;      // 60 rows
constexpr std::uint32_t kBankCe = 50000, kBankPe = 60000;    // 600 rows

// Both ends are included: rows(kFinCe, 6, 54) holds 49 tokens, 30006 to 30054.
std::set<std::uint32_t> rows(std::uint32_t base, std::size_t first, std::size_t last) {
  std::set<std::uint32_t> out;
  for (std::size_t i = first; i <= last; ++i) out.insert(static_cast<std::uint32_t>(base + i));
  return out;
}
// The same row span on both sides. The merge leaves nothing behind, because the call and put ids
// of an index never coincide.
std::set<std::uint32_t> both(std::uint32_t ce, std::uint32_t pe, std::size_t first,
                             std::size_t last) {
  auto out = rows(ce, first, last);
  out.merge(rows(pe, first, last));
  return out;
}

// With the default null instrument the position carries no option description, so in these cases
// it can add no more than its own token.
am::Position position(std::uint32_t token, std::int64_t net, std::string segment = "NFO",
                      json instrument = nullptr) {
  am::Position p;
  p.account_id = "AB1234";
  p.exchange_instrument_id = token;
  p.exchange_segment = std::move(segment);
  p.product_type = "NRML";
  p.net_qty = net;
  p.instrument = std::move(instrument);
  return p;
}

// The given fields override an enabled ATM rule on NIFTY. The index is in lower case while the
// chain is stored as "NIFTY", so the straddle cases on that index also rely on case being ignored.
json straddle(json fields) {
  json rule = {{"enabled", true}, {"index", "nifty"}, {"expiry", kExpiry}};
  // straddle({}) passes a null value, not an empty object, and update throws on null, hence the
  // check.
  if (fields.is_object()) rule.update(fields);
  return rule;
}

// The key is a parameter because the option side is read from either optionType or option_type.
json option(const std::string& underlying, const char* key, const char* side) {
  return {{"underlying", underlying}, {"expiry", kExpiry}, {key, side}};
}

TEST(AutomationInterest, Cases) {
  struct Case {
    const char* name;
    std::optional<double> nifty_spot;  // fresh NIFTY spot
    json global;
    json straddles;
    std::vector<am::Position> positions;
    // The complete result is given, so a surplus token fails a case just as a missing one does.
    std::set<std::uint32_t> expected;
  };
  const json nifty = {{"index", "NIFTY"}, {"expiry", kExpiry}};
  // A window starts 8 rows before its centre, not below row 0, and ends 16 rows after that start
  // or at the last row. Centre 3 gives 0 to 16, centre 38 of 40 gives 30 to 39. A straddle's reach
  // grows by the size of a whole offset (8 + 3 gives 9 to 31 around row 20) and by a hedge
  // distance capped at 200. A short option reaches 24 rows on its own side only, so row 30 gives 6
  // to 54.
  const std::vector<Case> cases = {
      {"no fresh spot: only the open derivative positions", std::nullopt, nifty, nullptr,
       {position(7, -75), position(8, 75, "nse_fo"), position(9, 0), position(6, -75, "NSE")},
       {7, 8}},
      {"centre at row 3", 23150.0, nifty, nullptr, {}, both(kNiftyCe, kNiftyPe, 0, 16)},
      {"centre at row 38 of 40", 24900.0, nifty, nullptr, {}, both(kNiftyCe, kNiftyPe, 30, 39)},
      {"equal distances: the earlier row", 23525.0, nifty, nullptr, {},
       both(kNiftyCe, kNiftyPe, 2, 18)},
      {"index given in lower case finds the chain", 23150.0,
       {{"index", "nifty"}, {"expiry", kExpiry}}, nullptr, {}, both(kNiftyCe, kNiftyPe, 0, 16)},
      {"chain without its index text", 23150.0, {{"index", "NOINDEX"}, {"expiry", kExpiry}},
       nullptr, {}, {}},
      {"fixed strike 24000 without a spot", std::nullopt, nullptr,
       json::array({straddle({{"strikeMode", "fixed"}, {"fixedStrike", 24000}})}), {},
       both(kNiftyCe, kNiftyPe, 12, 28)},
      {"fixed strike 0", 23150.0, nullptr,
       json::array({straddle({{"strikeMode", "fixed"}, {"fixedStrike", 0}})}), {}, {}},
      {"fixed strike as text", 23150.0, nullptr,
       json::array({straddle({{"strikeMode", "fixed"}, {"fixedStrike", "24000"}})}), {}, {}},
      {"ATM straddle on the spot", 24000.0, nullptr, json::array({straddle({})}), {},
       both(kNiftyCe, kNiftyPe, 12, 28)},
      {"ATM straddle without a spot", std::nullopt, nullptr, json::array({straddle({})}), {}, {}},
      {"offset -3 widens by 3", std::nullopt, nullptr,
       json::array({straddle({{"strikeMode", "fixed"}, {"fixedStrike", 24000}, {"atmOffset", -3}})}),
       {}, both(kNiftyCe, kNiftyPe, 9, 31)},
      {"offset 2.5 adds nothing", std::nullopt, nullptr,
       json::array({straddle({{"strikeMode", "fixed"}, {"fixedStrike", 24000}, {"atmOffset", 2.5}})}),
       {}, both(kNiftyCe, kNiftyPe, 12, 28)},
      {"hedge distance 500 adds 200", std::nullopt, nullptr,
       json::array({straddle({{"index", "BANKNIFTY"},
                              {"strikeMode", "fixed"},
                              {"fixedStrike", 23000 + 50 * 300},
                              {"autoHedgeDistance", 500}})}),
       {}, both(kBankCe, kBankPe, 300 - 208, 300 + 208)},
      {"negative hedge distance adds nothing", std::nullopt, nullptr,
       json::array({straddle({{"index", "BANKNIFTY"},
                              {"strikeMode", "fixed"},
                              {"fixedStrike", 23000 + 50 * 300},
                              {"autoHedgeDistance", -5}})}),
       {}, both(kBankCe, kBankPe, 292, 308)},
      {"enabled as the text true", 24000.0, nullptr,
       json::array({straddle({{"enabled", "true"}})}), {}, {}},
      {"chain not fetched", 24000.0, nullptr, json::array({straddle({{"expiry", "2026-01-27"}})}),
       {}, {}},
      {"short call in row 30", std::nullopt, nullptr, nullptr,
       {position(kFinCe + 30, -75, "NFO", option("FINNIFTY", "optionType", "CE"))},
       rows(kFinCe, 6, 54)},
      {"short put by option_type", std::nullopt, nullptr, nullptr,
       {position(kFinPe + 30, -75, "NFO", option("FINNIFTY", "option_type", "PE"))},
       rows(kFinPe, 6, 54)},
      {"optionType wins over option_type", std::nullopt, nullptr, nullptr,
       {position(kFinPe + 30, -75, "NFO",
                 {{"underlying", "FINNIFTY"},
                  {"expiry", kExpiry},
                  {"optionType", "PE"},
                  {"option_type", "CE"}})},
       rows(kFinPe, 6, 54)},
      {"lower-case ce is skipped", std::nullopt, nullptr, nullptr,
       {position(kFinCe + 30, -75, "NFO", option("FINNIFTY", "optionType", "ce"))},
       {kFinCe + 30}},
      {"short call on a segment of no derivative", std::nullopt, nullptr, nullptr,
       {position(kFinCe + 30, -75, "NSE_FO", option("FINNIFTY", "optionType", "CE"))},
       rows(kFinCe, 6, 54)},
      {"long option: its own token only", std::nullopt, nullptr, nullptr,
       {position(kFinCe + 30, 75, "NFO", option("FINNIFTY", "optionType", "CE"))},
       {kFinCe + 30}},
      {"found by several steps, listed once", 24000.0, nifty,
       json::array({straddle({})}),
       {position(kNiftyCe + 20, -75, "NFO", option("NIFTY", "optionType", "CE"))},
       [] {
         // Spot 24000 is row 20, so the global window and the straddle both give rows 12 to 28.
         // The short call in row 20 reaches 24 rows each way, past both ends of the chain, which
         // adds all 40 calls.
         auto s = both(kNiftyCe, kNiftyPe, 12, 28);
         s.merge(rows(kNiftyCe, 0, 39));
         return s;
       }()},
  };
  for (const auto& c : cases) {
    ManualMonotonicClock clock;
    au::PriceState prices;
    prices.chains[{"NIFTY", kExpiry}] = chain("NIFTY", 40, kNiftyCe, kNiftyPe);
    // This chain carries the NIFTY ids, so any use of it despite the erased index text would show
    // up as tokens in a case that expects none.
    prices.chains[{"NOINDEX", kExpiry}] = [] {
      auto ch = chain("x", 40, kNiftyCe, kNiftyPe);
      ch.erase("index");
      return ch;
    }();
    // FINNIFTY is stored only among the stream chains, so the short option cases pass only if that
    // map is searched too.
    prices.stream_chains[{"FINNIFTY", kExpiry}] = chain("FINNIFTY", 60, kFinCe, kFinPe);
    // 600 rows leave room for the widest window: 300 - 208 = 92 and 300 + 208 = 508 both lie
    // inside, so neither end is cut and the cap of 200 is visible.
    prices.chains[{"BANKNIFTY", kExpiry}] = chain("BANKNIFTY", 600, kBankCe, kBankPe);
    // A stale spot for every index, then a fresh one for NIFTY when the case has it.
    prices.keyed_prices["NIFTY"] = {24000.0, clock.now()};
    // 37000 is row 280, while the BANKNIFTY rules fix row 300, so a window built on this price
    // would not match.
    prices.keyed_prices["BANKNIFTY"] = {37000.0, clock.now()};
    // The prices above are now 15001 ms old and must no longer count. Otherwise the ATM straddle
    // without a spot would find 24000 and return rows 12 to 28 instead of nothing.
    clock.advance(15s + 1ms);
    if (c.nifty_spot) prices.keyed_prices["NIFTY"] = {*c.nifty_spot, clock.now()};

    au::Settings settings;
    settings.global = c.global;
    // Cases without straddles leave the rules at their default instead of storing a null rule
    // list.
    if (!c.straddles.is_null()) settings.rules = {{"straddleRules", c.straddles}};
    const auto got = au::collect_automation_interest(settings, c.positions, prices, clock);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << c.name;
    // The set built below would hide a repeated token. Comparing neighbours finds every repeat
    // only because the order has just been checked.
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << c.name;
    EXPECT_EQ(std::set<std::uint32_t>(got.begin(), got.end()), c.expected) << c.name;
  }
}

}  // namespace
