// The payoff of the synchronised positions: the rows, the catalog and the quote cache as the
// model's request, and the reply.
#include "dhan-backend/src/market/payoff.h"
#include "broker-core/src/market/tick.h"
#include "dhan-backend/tests/book_rig.h"
#include "dhan-backend/tests/fixtures.h"
#include "foundation/src/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dhan_backend::tests {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A token is a segment base plus the security id. This base is 2 * 268435456, so kCall is
// 536870912 + 35000 = 536905912. kEquity is built on the single base 268435456, and the index
// token 13 has no base added.
constexpr std::uint32_t kFno = 536870912;
constexpr std::uint32_t kIndex = 13;
constexpr std::uint32_t kCall = kFno + 35000;
constexpr std::uint32_t kPut = kFno + 35001;
constexpr std::uint32_t kFuture = kFno + 35100;
constexpr std::uint32_t kLaterCall = kFno + 35200;
// No instrument in nifty_catalog has this token, so a row with it is a position the catalog cannot
// describe.
constexpr std::uint32_t kMissing = kFno + 39999;
constexpr std::uint32_t kEquity = 268435456 + 1333;
// The warnings are searched for exactly this string, so a change of one character in the reply's
// text fails the staleness test.
constexpr std::string_view kStale =
    "Using last received market quotes; the feed has not refreshed these prices recently.";

// The order of the list matters: the call stands before the put, and the fresh option quotes are
// expected back in that order however their ticks arrived.
std::vector<catalog::Instrument> nifty_catalog() {
  // An option contract is turned into a future by clearing its option type and strike. It keeps
  // the default expiry, the same as kCall's, so one payoff can take both as legs.
  auto future = option_contract(35100, "", 0.0);
  future.option = "";
  future.kind = "FUTIDX";
  future.strike = std::nullopt;
  future.symbol = "NIFTY-FUT";
  auto equity = equity_instrument();
  // The equity shares the underlying's name, so picking rows by name alone would let it in. The
  // expected legs show that it stays out.
  equity.underlying = "NIFTY";
  return {index_instrument(kIndex, "NIFTY"),
          option_contract(35000, "CE", 23000.0),
          option_contract(35001, "PE", 23000.0),
          future,
          option_contract(35200, "CE", 23000.0, "2027-02-25"),
          equity};
}

// A position row as the reconciliation writes it; `net` goes in as given.
json row(std::uint32_t token, json net, json extra = json::object()) {
  // The totals are all zero, so a row with a non-zero net and no extra members has totals that do
  // not add up to its net.
  json r{{"buy_amount", 0.0},      {"buy_qty", 0},
         {"entry_price", 0.0},     {"exchange_instrument_id", token},
         {"multiplier", 1.0},      {"net_qty", std::move(net)},
         {"product_type", "NRML"}, {"realized_mtm", 0.0},
         {"sell_amount", 0.0},     {"sell_qty", 0}};
  // update overwrites members that are already there, which is how a case replaces the token by
  // null or -1 or supplies its own totals.
  r.update(extra);
  return r;
}

// A long position of `qty` bought at 100 with consistent totals.
json bought(std::uint32_t token, std::int64_t qty) {
  // Nothing is sold, so buy_qty - sell_qty equals the net for a negative qty too: -75 - 0 = -75.
  // The average stays 100 for either sign, since -7500 / -75 = 100.
  return row(
      token, qty,
      {{"buy_amount", 100.0 * static_cast<double>(qty)}, {"buy_qty", qty}, {"entry_price", 100.0}});
}

// Drives the payoff through a rigged backend state: hold replaces the position book, quote fills
// the price cache and payoff computes from both. hold and quote lock the mutex of the part they
// change, so a test must not hold that mutex when it calls them.
class DhanPayoff : public ::testing::Test {
 public:
  // gtest builds a new fixture for each test, so rows and quotes do not carry over from one test
  // to the next, while the catalog is the same for all of them.
  DhanPayoff() {
    lib::dhan_install_catalog(*rig_.state,
                              std::make_shared<const lib::DhanInstalledCatalog>(nifty_catalog()));
  }
  void hold(json rows, bool synced = true) {
    std::lock_guard lock(rig_.state->trading_mutex);
    // The rows are published as a new constant document behind a shared pointer, so a reader that
    // still holds the previous pointer keeps a whole, unchanged book.
    rig_.state->book.positions = std::make_shared<const json>(std::move(rows));
    rig_.state->book.synced = synced;
  }
  void quote(std::uint32_t token, double price) {
    broker_core::market::Tick tick;
    // The tick is given no time here. A test ages a quote by advancing the rig's clock after
    // storing it.
    tick.instrument_token = token;
    tick.last_price = price;
    std::lock_guard lock(rig_.state->market_mutex);
    rig_.state->quotes.store_tick(tick);
  }
  std::expected<json, std::string> payoff(std::optional<std::string> expiry = std::nullopt,
                                          std::string underlying = "NIFTY") {
    // An absent expiry is passed on as absent, which leaves the choice to the computation; a given
    // one is taken as it stands.
    return market::dhan_compute_payoff(*rig_.state, underlying, std::move(expiry));
  }

  BookRig rig_;
};

// An empty book is no error in itself: an underlying without positions gets an empty graph. Here
// the synced flag alone causes the refusal.
TEST_F(DhanPayoff, RefusedUntilThePositionsAreSynchronised) {
  hold(json::array(), false);
  EXPECT_EQ(payoff().error(), "Refresh Dhan positions before calculating payoff");
}

// A row whose token the catalog lacks is refused if it looks open and skipped if not. A row of the
// catalog must have a whole numeric net, but this is demanded only within the expiry that is being
// drawn.
TEST_F(DhanPayoff, RowsAreRefusedSkippedOrTakenByTheirRules) {
  struct Case {
    std::string name;
    json rows;
    std::optional<std::string> error;
    std::vector<std::string> legs;  // symbols
  };
  // The quantity is read in two ways. For an unknown token the text "25" counts as open and is
  // refused, while "lots" cannot be read and is skipped. For the known kCall even the text "75" is
  // an error. The fractional kLaterCall row passes because the earliest expiry is January and that
  // row belongs to February.
  const std::vector<Case> cases = {
      {"closed row unknown to the catalog",
       {row(kMissing, 0), bought(kCall, 75)},
       {},
       {"NIFTY-2027-01-28-CE-35000"}},
      {"open row unknown to the catalog",
       {bought(kCall, 75), row(kMissing, 25)},
       "Payoff position metadata missing; refresh Dhan catalog",
       {}},
      {"open row as text",
       {row(kMissing, "25")},
       "Payoff position metadata missing; refresh Dhan catalog",
       {}},
      {"row without an id",
       {row(kMissing, 25, {{"exchange_instrument_id", nullptr}})},
       "Payoff position metadata missing; refresh Dhan catalog",
       {}},
      {"negative id",
       {row(kMissing, 25, {{"exchange_instrument_id", -1}})},
       "Payoff position metadata missing; refresh Dhan catalog",
       {}},
      {"unreadable quantity of an unknown row",
       {row(kMissing, "lots"), bought(kCall, 75)},
       {},
       {"NIFTY-2027-01-28-CE-35000"}},
      {"fractional quantity", {row(kCall, 1.5)}, "Invalid Dhan payoff quantity", {}},
      {"quantity as text", {row(kCall, "75")}, "Invalid Dhan payoff quantity", {}},
      {"fractional quantity of another expiry",
       {row(kLaterCall, 1.5), bought(kCall, 75)},
       {},
       {"NIFTY-2027-01-28-CE-35000"}},
      {"equity of the same name",
       {bought(kEquity, 10), bought(kCall, 75)},
       {},
       {"NIFTY-2027-01-28-CE-35000"}},
      {"index row", {bought(kIndex, 10)}, {}, {}},
      {"not an object", {json(7), bought(kPut, -75)}, {}, {"NIFTY-2027-01-28-PE-35001"}},
      {"future and option",
       {bought(kFuture, 75), bought(kCall, 75)},
       {},
       {"NIFTY-FUT", "NIFTY-2027-01-28-CE-35000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hold(c.rows);
    auto reply = payoff();
    // A refused reply holds no value, so the loop must go on to the next case before the legs are
    // read.
    if (c.error) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << reply.error();
    std::vector<std::string> symbols;
    for (const auto& leg : (*reply)["legs"]) symbols.push_back(leg["symbol"]);
    // Comparing the whole list also fixes the order: the legs follow the rows, with the future
    // ahead of the option where it was held first.
    EXPECT_EQ(symbols, c.legs);
  }
}

TEST_F(DhanPayoff, TheExpiryIsTheEarliestOfThePositionsUnlessGiven) {
  // The later expiry is held first, so taking the expiry of the first row would give 2027-02-25
  // and fail.
  hold({bought(kLaterCall, 75), bought(kCall, 75)});
  auto chosen = payoff();
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ((*chosen)["expiry"], "2027-01-28");
  ASSERT_EQ((*chosen)["legs"].size(), 1u);
  EXPECT_EQ((*chosen)["legs"][0]["symbol"], "NIFTY-2027-01-28-CE-35000");

  // The same two rows with a given expiry: now the January call is the one left out.
  auto given = payoff("2027-02-25");
  ASSERT_TRUE(given.has_value()) << given.error();
  EXPECT_EQ((*given)["expiry"], "2027-02-25");
  ASSERT_EQ((*given)["legs"].size(), 1u);
  EXPECT_EQ((*given)["legs"][0]["symbol"], "NIFTY-2027-02-25-CE-35200");

  // No position of the underlying: no expiry, no spot, an empty graph.
  auto other = payoff(std::nullopt, "BANKNIFTY");
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ((*other)["expiry"], nullptr);
  EXPECT_EQ((*other)["spot"], nullptr);
  EXPECT_EQ((*other)["legs"], json::array());
}

// When buy_qty - sell_qty equals the net, the booked P&L and the average come from the totals;
// otherwise the row's own realized_mtm and entry_price are used.
TEST_F(DhanPayoff, BookedPnlFromConsistentOrInconsistentTotals) {
  struct Case {
    std::string name;
    json extra;
    std::int64_t net;
    double booked;
    std::optional<double> avg;  // of the open leg
  };
  // The consistent case carries an entry price of 999 and a realized figure of -1 that must not
  // show up in the reply. In the inconsistent one 150 - 10 = 140 is not 75, so 42 and 101.5 are
  // taken. The closed one books 8250 - 7500 = 750.
  const std::vector<Case> cases = {
      // Bought 150 at 100, sold 75 at 110: 75 open at 100, 750 booked.
      {"consistent",
       {{"buy_amount", 15000.0},
        {"buy_qty", 150},
        {"sell_amount", 8250.0},
        {"sell_qty", 75},
        {"entry_price", 999.0},
        {"realized_mtm", -1.0}},
       75,
       750.0,
       100.0},
      // buy - sell is not the net: the row's own figures.
      {"inconsistent",
       {{"buy_amount", 15000.0},
        {"buy_qty", 150},
        {"sell_amount", 8250.0},
        {"sell_qty", 10},
        {"entry_price", 101.5},
        {"realized_mtm", 42.0}},
       75,
       42.0,
       101.5},
      // Closed: no leg, its booked P&L counts.
      {"closed",
       {{"buy_amount", 7500.0}, {"buy_qty", 75}, {"sell_amount", 8250.0}, {"sell_qty", 75}},
       0,
       750.0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hold({row(kCall, c.net, c.extra)});
    auto reply = payoff();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_DOUBLE_EQ((*reply)["booked_pnl"].get<double>(), c.booked);
    // A closed position has no average to compare; what matters there is that no leg is made for
    // it.
    if (c.avg) {
      ASSERT_EQ((*reply)["legs"].size(), 1u);
      EXPECT_DOUBLE_EQ((*reply)["legs"][0]["avg_price"].get<double>(), *c.avg);
    } else {
      EXPECT_EQ((*reply)["legs"], json::array());
    }
  }
}

TEST_F(DhanPayoff, SpotStalenessAndTheModelUnderlyingFromTheQuotes) {
  hold({bought(kCall, 75)});
  // No index tick: no spot, the leg unmodelled.
  auto bare = payoff();
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ((*bare)["spot"], nullptr);
  EXPECT_EQ((*bare)["legs"][0]["model_underlying"], nullptr);

  // The index quote 20 s old: still the spot, flagged stale; the forward from fresh options
  // (strike + call - put = 23000 + 150 - 110).
  quote(kIndex, 23010.0);
  // Advancing between the index tick and the option ticks ages the index alone. The 20 s are past
  // the staleness limit, as the warning below shows.
  rig_.clock->advance(20s);
  quote(kCall, 150.0);
  quote(kPut, 110.0);
  auto stale = payoff();
  ASSERT_TRUE(stale.has_value()) << stale.error();
  EXPECT_EQ((*stale)["spot"], 23010.0);
  // 23040 differs from the spot of 23010, so this tells a forward built from the two options from
  // a mere copy of the spot.
  EXPECT_DOUBLE_EQ((*stale)["legs"][0]["model_underlying"].get<double>(), 23040.0);
  EXPECT_EQ((*stale)["legs"][0]["ltp"], 150.0);
  EXPECT_NE(std::find((*stale)["warnings"].begin(), (*stale)["warnings"].end(), kStale),
            (*stale)["warnings"].end());

  // The options' quotes gone stale as well: no forward, the spot models the leg.
  rig_.clock->advance(20s);
  // Only the index is quoted again after the second advance, so the option prices are now the old
  // ones. Were they still used, the result would be 23040 instead of 23020.
  quote(kIndex, 23020.0);
  auto no_forward = payoff();
  ASSERT_TRUE(no_forward.has_value()) << no_forward.error();
  EXPECT_EQ((*no_forward)["spot"], 23020.0);
  EXPECT_DOUBLE_EQ((*no_forward)["legs"][0]["model_underlying"].get<double>(), 23020.0);
}

TEST_F(DhanPayoff, FreshOptionQuotesInCatalogOrder) {
  // The put is stored ahead of the call, the reverse of the catalog, so an answer in order of
  // arrival would fail.
  quote(kPut, 110.0);
  quote(kCall, 150.0);
  quote(kLaterCall, 200.0);
  const auto installed = lib::dhan_catalog_snapshot(*rig_.state);
  // fresh_option_quotes is handed the cache itself and not a copy, so the caller holds
  // market_mutex for the reads. The quotes were stored before this, because the helper takes the
  // same mutex.
  std::lock_guard lock(rig_.state->market_mutex);
  const auto quotes =
      market::fresh_option_quotes(*installed, rig_.state->quotes, "NIFTY", "2027-01-28");
  // Three options have a fresh price, but the February call is of another expiry.
  ASSERT_EQ(quotes.size(), 2u);
  EXPECT_EQ(quotes[0].price, 150.0);
  EXPECT_EQ(quotes[0].kind, broker_core::payoff::QuoteKind::Call);
  EXPECT_EQ(quotes[1].price, 110.0);
  EXPECT_EQ(quotes[1].kind, broker_core::payoff::QuoteKind::Put);
  EXPECT_TRUE(
      market::fresh_option_quotes(*installed, rig_.state->quotes, "NIFTY", std::nullopt).empty());
}

TEST_F(DhanPayoff, TheReplyKeysInOrderWithNullsForMissingNumbers) {
  hold({bought(kCall, 75)});
  auto reply = payoff();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply->items()) keys.push_back(key);
  // This type of JSON object keeps its keys sorted, so the expected order is alphabetical, not the
  // order in which the members were set.
  EXPECT_EQ(keys, (std::vector<std::string>{"booked_pnl", "expiry", "expiry_payoff", "greeks",
                                            "legs", "range", "spot", "success", "today_payoff",
                                            "underlying", "warnings"}));
  const json& leg = (*reply)["legs"][0];
  std::vector<std::string> leg_keys;
  for (const auto& [key, value] : leg.items()) leg_keys.push_back(key);
  EXPECT_EQ(leg_keys,
            (std::vector<std::string>{"avg_price", "estimated", "exchange", "expiry", "greeks",
                                      "iv", "lot_size", "ltp", "model_underlying", "multiplier",
                                      "net_qty", "option_type", "product", "strike", "symbol"}));
  EXPECT_EQ(leg["ltp"], nullptr);
  EXPECT_EQ(leg["iv"], nullptr);
  EXPECT_EQ(leg["greeks"], nullptr);
  EXPECT_EQ((*reply)["greeks"], nullptr);
  EXPECT_EQ(leg["lot_size"], 75);
  EXPECT_EQ(leg["product"], "NRML");
  EXPECT_EQ((*reply)["success"], true);
  EXPECT_EQ((*reply)["underlying"], "NIFTY");

  // The curves as the client reads them.
  const json sent = foundation::json::parse(foundation::json::write(*reply)).value();
  // The curves are checked after a write and a parse, in the form a client gets them, and not on
  // the reply's own values.
  ASSERT_EQ(sent["expiry_payoff"].size(), 1001u);
  EXPECT_EQ(sent["expiry_payoff"][0].size(), 2u);
  EXPECT_TRUE(sent["expiry_payoff"][0]["price"].is_number());
  EXPECT_TRUE(sent["expiry_payoff"][0]["pnl"].is_number());
  EXPECT_EQ(sent["today_payoff"], json::array());  // no spot: today's curve cannot be modelled
  // The text starts with a brace and a quote, so finding pnl at offset 2 proves that it is the
  // first member, ahead of price.
  EXPECT_EQ(foundation::json::write(sent["expiry_payoff"][0]).find("pnl"), 2u);

  broker_core::payoff::PayoffResult odd;
  // JSON has no number for NaN or infinity, so both must come out as null.
  odd.spot = std::numeric_limits<double>::quiet_NaN();
  odd.booked_pnl = std::numeric_limits<double>::infinity();
  const json written = market::payoff_response_json(odd);
  EXPECT_EQ(written["spot"], nullptr);
  EXPECT_EQ(written["booked_pnl"], nullptr);
}

// The curves' text is byte for byte what the writer makes of the same points as plain values.
TEST(DhanPayoffReply, CurveTextIsTheWritersTextOfThePoints) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The values are hard ones for a number writer: negative zero, the smallest subnormal, 0.1 + 0.2
  // with its long tail, magnitudes that call for an exponent, and the three that JSON cannot
  // express.
  const std::vector<double> values = {0.0,    -0.0,    250.0,   -1234.5,  1e-7,     0.1 + 0.2,
                                      1e21,   -1e-300, 22010.0, 19808.99, 5e-324,   1e16,
                                      123e15, kNaN,    kInf,    -kInf,    0.000123, -7.0};
  broker_core::payoff::PayoffResult result;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The reversed index puts each value once in the price and once in the pnl: with 18 values, i
    // = 0 pairs the first with the last.
    result.expiry_payoff.push_back({values[i], values[values.size() - 1 - i]});
    // 7 and 18 share no factor, so (i * 7) % 18 visits every index once: 0, 7, 14, 3 and so on.
    // The second curve thus has other pairs than the first.
    result.today_payoff.push_back({values[(i * 7) % values.size()], values[i]});
  }
  // The comparison starts from the function's own reply and replaces just the two curves, so a
  // difference in the text can come from nowhere else.
  json plain = market::payoff_response_json(result);
  for (const char* name : {"expiry_payoff", "today_payoff"}) {
    json points = json::array();
    for (const auto& p :
         std::string_view(name) == "expiry_payoff" ? result.expiry_payoff : result.today_payoff) {
      points.push_back(json{{"price", p.price}, {"pnl", p.pnl}});
    }
    plain[name] = std::move(points);
  }
  EXPECT_EQ(foundation::json::write(market::payoff_response_json(result)),
            foundation::json::write(plain));
  broker_core::payoff::PayoffResult empty;
  plain = market::payoff_response_json(empty);
  EXPECT_EQ(foundation::json::write(plain["today_payoff"]), "[]");
}

}  // namespace
}  // namespace dhan_backend::tests
