// The position arithmetic: fills moving positions (partial fills, reversals, flat positions,
// duplicates and stale updates), the checks that refuse an update, the book built from a Kite
// snapshot, marking to market, and the check of Kite's positions against the day's fills.
#include "zerodha-backend/src/trading/fills.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zerodha_backend::trading {
namespace {

// The fill helper and most positions built in these tests share this one token, so a
// mark-to-market case can miss its position simply by asking for kToken + 1.
constexpr std::uint32_t kToken = 9604354;

// The filled amount and average describe the order so far, not the latest trade. A second call
// with the same id is therefore a later update of the same order: 20 at 100 followed by 50 at 102
// means 30 more were bought. The order quantity is set equal to the fill, and the symbol and
// product are fixed, so calls with the default exchange land on one position key.
KiteOrder fill(std::string id, std::string side, std::int64_t filled, double average,
               std::string exchange = "NFO") {
  KiteOrder o;
  o.order_id = std::move(id);
  o.exchange = std::move(exchange);
  o.tradingsymbol = "NIFTY25DEC26000CE";
  o.product = "MIS";
  o.instrument_token = kToken;
  o.transaction_type = std::move(side);
  o.status = "OPEN";
  o.quantity = filled;
  o.filled_quantity = filled;
  o.average_price = average;
  return o;
}

// This must agree field by field with what fill() writes for its default exchange. If they drift
// apart, the table test fails at its lookup, because at() throws for a key that is not in the
// book.
const PositionKey kKey{"NFO", "NIFTY25DEC26000CE", "MIS"};

std::string error_text(const ApiError& e) {
  return error::api_error_text(e);
}

// The table fills this struct by position, so reordering its fields would silently change what
// each number means. The buy and sell figures are gross totals traded, kept even after the
// position is closed.
struct Expected {
  std::int64_t quantity;
  double average_price;
  double realised;
  double unrealised;
  double pnl;
  double last_price;
  std::int64_t buy_quantity;
  std::int64_t sell_quantity;
  double buy_value;
  double sell_value;
};

// Outcomes run parallel to updates and are read with the same index, so both lists need the same
// length.
struct FillCase {
  std::string name;
  std::vector<KiteOrder> updates;  // applied in order to an empty book
  std::vector<FillApplied::Outcome> outcomes;
  Expected position;
};

using Outcome = FillApplied::Outcome;

TEST(PositionFills, TableOfFillSequences) {
  // Take the reversal: selling 80 at 110 against 50 bought at 100 closes 50 for a booked 500, and
  // the other 30 become a short entered at 110. The mark is still the first fill's 100, so the
  // short shows 30 x 10 = 300 open and 800 in total. For the partial fills, the value grows from
  // 2000 to 5100, so the entry is 5100 / 50 = 102 and the open result is (100 - 102) x 50 = -100.
  const std::vector<FillCase> cases = {
      {"first fill of a new option",
       {fill("A", "BUY", 50, 100.0)},
       {Outcome::Changed},
       {50, 100.0, 0.0, 0.0, 0.0, 100.0, 50, 0, 5000.0, 0.0}},
      {"partial fills of one order average the entry, marked at the first fill's price",
       {fill("A", "BUY", 20, 100.0), fill("A", "BUY", 50, 102.0)},
       {Outcome::Changed, Outcome::Changed},
       {50, 102.0, 0.0, -100.0, -100.0, 100.0, 50, 0, 5100.0, 0.0}},
      {"a partial close books profit and keeps the entry",
       {fill("A", "BUY", 50, 100.0), fill("B", "SELL", 20, 110.0)},
       {Outcome::Changed, Outcome::Changed},
       {30, 100.0, 200.0, 0.0, 200.0, 100.0, 50, 20, 5000.0, 2200.0}},
      {"a reversal books the closed part and opens the rest at the fill price",
       {fill("A", "BUY", 50, 100.0), fill("B", "SELL", 80, 110.0)},
       {Outcome::Changed, Outcome::Changed},
       {-30, 110.0, 500.0, 300.0, 800.0, 100.0, 50, 80, 5000.0, 8800.0}},
      {"a reversal reached through partial fills",
       {fill("A", "BUY", 50, 100.0), fill("B", "SELL", 30, 110.0), fill("B", "SELL", 80, 110.0)},
       {Outcome::Changed, Outcome::Changed, Outcome::Changed},
       {-30, 110.0, 500.0, 300.0, 800.0, 100.0, 50, 80, 5000.0, 8800.0}},
      {"closing to flat leaves no entry price",
       {fill("A", "BUY", 50, 100.0), fill("B", "SELL", 50, 105.0)},
       {Outcome::Changed, Outcome::Changed},
       {0, 0.0, 250.0, 0.0, 250.0, 100.0, 50, 50, 5000.0, 5250.0}},
      {"a flat position opened again starts from the new fill",
       {fill("A", "BUY", 50, 100.0), fill("B", "SELL", 50, 105.0), fill("C", "SELL", 10, 90.0)},
       {Outcome::Changed, Outcome::Changed, Outcome::Changed},
       {-10, 90.0, 250.0, -100.0, 150.0, 100.0, 50, 60, 5000.0, 6150.0}},
      {"adding to a short averages the entry",
       {fill("A", "SELL", 10, 100.0), fill("B", "SELL", 10, 120.0)},
       {Outcome::Changed, Outcome::Changed},
       {-20, 110.0, 0.0, 200.0, 200.0, 100.0, 0, 20, 0.0, 2200.0}},
      {"the same update twice moves the position once",
       {fill("A", "BUY", 50, 100.0), fill("A", "BUY", 50, 100.0)},
       {Outcome::Changed, Outcome::Unchanged},
       {50, 100.0, 0.0, 0.0, 0.0, 100.0, 50, 0, 5000.0, 0.0}},
      {"an update below the counted fill is stale",
       {fill("A", "BUY", 50, 100.0), fill("A", "BUY", 20, 100.0)},
       {Outcome::Changed, Outcome::Stale},
       {50, 100.0, 0.0, 0.0, 0.0, 100.0, 50, 0, 5000.0, 0.0}},
      {"an order update without fills opens nothing",
       {fill("A", "BUY", 0, 0.0)},
       {Outcome::Unchanged},
       {0, 0.0, 0.0, 0.0, 0.0, 0.0, 0, 0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both start empty for each case. They belong together: the baselines remember how much of
    // each order has been counted, and the book holds the effect of that counting.
    PositionBook book;
    FillBaselines baselines;
    for (std::size_t i = 0; i < c.updates.size(); ++i) {
      auto applied = apply_order_fill(book, baselines, c.updates[i]);
      ASSERT_TRUE(applied.has_value()) << error_text(applied.error());
      EXPECT_EQ(applied->outcome, c.outcomes[i]) << "update " << i;
      // The result carries a position only when the update moved one. Callers must not read it
      // after an unchanged or stale outcome.
      EXPECT_EQ(applied->position.has_value(), c.outcomes[i] == Outcome::Changed);
    }
    // A net quantity of zero does not by itself mean an empty book. After buying 50 and selling 50
    // the flat row stays, with its booked 250 and both traded totals; with nothing traded, no row
    // is created at all.
    if (c.position.quantity == 0 && c.position.buy_quantity == 0 && c.position.sell_quantity == 0) {
      EXPECT_TRUE(book.empty());
      continue;
    }
    ASSERT_EQ(book.size(), 1u);
    const KitePosition& p = book.at(kKey);
    EXPECT_EQ(p.quantity, c.position.quantity);
    EXPECT_NEAR(p.average_price, c.position.average_price, 1e-9);
    EXPECT_NEAR(p.realised, c.position.realised, 1e-9);
    EXPECT_NEAR(p.unrealised, c.position.unrealised, 1e-9);
    EXPECT_NEAR(p.pnl, c.position.pnl, 1e-9);
    EXPECT_NEAR(p.last_price, c.position.last_price, 1e-9);
    EXPECT_EQ(p.buy_quantity, c.position.buy_quantity);
    EXPECT_EQ(p.sell_quantity, c.position.sell_quantity);
    // The day's totals equal the overall ones here because the book began empty, with nothing
    // carried over from an earlier day.
    EXPECT_EQ(p.day_buy_quantity, c.position.buy_quantity);
    EXPECT_EQ(p.day_sell_quantity, c.position.sell_quantity);
    EXPECT_NEAR(p.buy_value, c.position.buy_value, 1e-9);
    EXPECT_NEAR(p.sell_value, c.position.sell_value, 1e-9);
    EXPECT_NEAR(p.day_buy_value, c.position.buy_value, 1e-9);
    // A position opened by a fill has no snapshot to take a multiplier from and gets 1, which is
    // why the exchanges in the refusal table cannot be opened this way.
    EXPECT_EQ(p.multiplier, 1.0);
    EXPECT_EQ(p.instrument_token, kToken);
  }
}

// The held position comes from a snapshot, so a later fill on MCX is accepted and scaled by the
// multiplier of 10 already in the book.
TEST(PositionFills, FillsOfAPositionFromASnapshotUseItsMultiplier) {
  PositionBook book;
  KitePosition held;
  held.exchange = "MCX";
  held.tradingsymbol = "GOLDM26FEBFUT";
  held.product = "NRML";
  held.instrument_token = 53505799;
  held.quantity = 2;
  held.multiplier = 10.0;
  held.average_price = 7000.0;
  held.last_price = 7010.0;
  held.buy_quantity = 2;
  // The starting figures agree with each other: 2 x 7000 x 10 = 140000 bought, and (7010 - 7000) x
  // 2 x 10 = 200 of open profit.
  held.buy_value = 140000.0;
  held.unrealised = 200.0;
  held.pnl = 200.0;
  book.emplace(position_key_of_position(held), held);
  FillBaselines baselines;
  // Symbol and product are replaced so that the order's key equals the held position's. The token
  // is left at kToken, which differs from the held one, so this also shows that a fill finds its
  // position by key and not by token.
  KiteOrder sell = fill("M", "SELL", 1, 7020.0, "MCX");
  sell.tradingsymbol = "GOLDM26FEBFUT";
  sell.product = "NRML";
  auto applied = apply_order_fill(book, baselines, sell);
  ASSERT_TRUE(applied.has_value()) << error_text(applied.error());
  const auto& p = book.at(position_key_of_position(held));
  EXPECT_EQ(p.quantity, 1);
  // The two profit figures can be checked another way: one unit is left open at (7010 - 7000) x 10
  // = 100, and with the 200 booked on the unit sold that makes 300. The entry price stays at 7000
  // because a partial close does not average it.
  EXPECT_DOUBLE_EQ(p.realised, 200.0);      // (7020 - 7000) x 1 x 10
  EXPECT_DOUBLE_EQ(p.pnl, 300.0);           // 200 + (7010 - 7020) x -1 x 10
  EXPECT_DOUBLE_EQ(p.sell_value, 70200.0);  // the value includes the multiplier
  EXPECT_DOUBLE_EQ(p.day_sell_value, 70200.0);
  EXPECT_DOUBLE_EQ(p.average_price, 7000.0);
}

struct RefusalCase {
  std::string name;
  std::vector<KiteOrder> before;  // applied first, each must succeed
  // When present, this is put into the book directly, with no fill baseline for it, as a position
  // that was there before any counted order.
  std::optional<KitePosition> held;
  KiteOrder update;
  std::string text;
};

TEST(PositionFills, UpdatesThatAreRefusedChangeNothing) {
  KitePosition no_basis;
  // It is given a quantity of 50 but no average price, so profit on it could not be computed and
  // even a fill that adds to it is refused.
  no_basis.exchange = "NFO";
  no_basis.tradingsymbol = "NIFTY25DEC26000CE";
  no_basis.product = "MIS";
  no_basis.instrument_token = kToken;
  no_basis.quantity = 50;
  KiteOrder no_symbol = fill("A", "BUY", 10, 100.0);
  no_symbol.tradingsymbol.clear();
  // It reuses order id A, which its case first applies as a buy of 10. The quantity rises to 60,
  // so the update is not merely stale and the changed side is what gets it refused.
  KiteOrder renamed = fill("A", "SELL", 60, 100.0);
  // Quantity and price are each finite, but their product, about 9.2e18 x 1e300, is beyond the
  // largest double. Checking the inputs one by one would not catch it; the computed value has to
  // be checked too.
  KiteOrder overflowing = fill("A", "BUY", std::numeric_limits<std::int64_t>::max(), 1e300);
  // Two of these turn on the value instead of the quantity. Ten at 100.002 is worth 1000.02
  // against a counted 1000 with no new units to explain the 0.02. Twenty at 40 is worth 800, so
  // the ten new units would have cost -200.
  const std::vector<RefusalCase> cases = {
      {"a first fill on MCX",
       {},
       std::nullopt,
       fill("A", "BUY", 1, 7000.0, "MCX"),
       "New currency/commodity position requires a broker snapshot to establish its multiplier"},
      {"a first fill on CDS",
       {},
       std::nullopt,
       fill("A", "SELL", 1, 83.0, "CDS"),
       "New currency/commodity position requires a broker snapshot to establish its multiplier"},
      {"the same fill with a value 0.02 higher",
       {fill("A", "BUY", 10, 100.0)},
       std::nullopt,
       fill("A", "BUY", 10, 100.002),
       "Cumulative fill value changed without a quantity change; refresh positions manually"},
      {"a fill that lowers the value",
       {fill("A", "BUY", 10, 100.0)},
       std::nullopt,
       fill("A", "BUY", 20, 40.0),
       "Invalid incremental fill value; refresh positions manually"},
      {"an order that changed side",
       {fill("A", "BUY", 10, 100.0)},
       std::nullopt,
       renamed,
       "Order identity changed; refresh positions manually"},
      {"a position without a cost basis",
       {},
       no_basis,
       fill("A", "BUY", 10, 100.0),
       "Missing position cost basis; refresh positions manually"},
      {"an order without a trading symbol",
       {},
       std::nullopt,
       no_symbol,
       "Invalid cumulative order fill"},
      {"a side other than BUY or SELL",
       {},
       std::nullopt,
       fill("A", "buy", 10, 100.0),
       "Invalid cumulative order fill"},
      {"a fill without a price",
       {},
       std::nullopt,
       fill("A", "BUY", 10, 0.0),
       "Invalid cumulative order fill"},
      {"a negative fill",
       {},
       std::nullopt,
       fill("A", "BUY", -10, 100.0),
       "Invalid cumulative order fill"},
      {"a price that is not a number",
       {},
       std::nullopt,
       fill("A", "BUY", 10, std::numeric_limits<double>::quiet_NaN()),
       "Invalid cumulative order fill"},
      {"a fill value beyond the float range",
       {},
       std::nullopt,
       overflowing,
       "Cumulative fill value overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PositionBook book;
    FillBaselines baselines;
    if (c.held) book.emplace(position_key_of_position(*c.held), *c.held);
    for (const auto& b : c.before) ASSERT_TRUE(apply_order_fill(book, baselines, b).has_value());
    // The copies are taken after the setup fills, so the comparisons below see the effect of the
    // refused update alone.
    const PositionBook book_before = book;
    const FillBaselines baselines_before = baselines;
    auto applied = apply_order_fill(book, baselines, c.update);
    ASSERT_FALSE(applied.has_value());
    // All refusals in the table share this kind, whether the order itself is malformed or it
    // conflicts with what was counted; the text tells them apart.
    EXPECT_EQ(applied.error().kind(), ApiError::Kind::Sync);
    EXPECT_EQ(error_text(applied.error()), c.text);
    // The book and the baselines must both stay as they were. If a refused update moved just the
    // baseline, the next good update would count from the wrong start and the position would miss
    // those units.
    EXPECT_EQ(book, book_before);
    EXPECT_EQ(baselines, baselines_before);
  }
}

// Ten at 100.0005 is worth 1000.005, which is 0.005 away from the counted 1000 and passes as
// rounding, while the 0.02 in the refusal table does not.
TEST(PositionFills, ARoundingDifferenceBecomesTheNewBaselineWithoutMovingThePosition) {
  PositionBook book;
  FillBaselines baselines;
  ASSERT_TRUE(apply_order_fill(book, baselines, fill("A", "BUY", 10, 100.0)).has_value());
  const auto before = book;
  auto applied = apply_order_fill(book, baselines, fill("A", "BUY", 10, 100.0005));
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->outcome, Outcome::Unchanged);
  EXPECT_EQ(book, before);
  // The baseline takes the newer value, so the next update is measured from Kite's latest figure
  // and small differences do not add up against the first one.
  EXPECT_DOUBLE_EQ(baselines.at("A").fill_value, 1000.005);
}

TEST(PositionLedgerFromKite, TakesPositionsAsTheyAreAndRefusesBadBaselines) {
  KitePosition p;
  p.exchange = "MCX";
  p.tradingsymbol = "LEADMINI17DECFUT";
  p.product = "NRML";
  p.instrument_token = 53496327;
  p.quantity = 1;
  p.multiplier = 1000.0;
  p.average_price = 161.05;
  // Neither order matches the position's symbol or product, and the build still succeeds: it takes
  // both lists as given and does not check one against the other. Order B has no fills yet but
  // gets a baseline of 0, so its first fill will count in full.
  const auto orders =
      std::vector<KiteOrder>{fill("A", "BUY", 1, 161.05, "MCX"), fill("B", "SELL", 0, 0.0)};
  auto built = build_position_ledger({p}, orders);
  ASSERT_TRUE(built.has_value()) << error_text(built.error());
  EXPECT_EQ(built->positions.at(position_key_of_position(p)), p);
  EXPECT_EQ(built->fill_baselines.size(), 2u);
  EXPECT_EQ(built->fill_baselines.at("B").filled_quantity, 0);

  struct Case {
    std::string name;
    std::vector<KitePosition> positions;
    std::vector<KiteOrder> orders;
    std::string text;
  };
  KitePosition zero_multiplier = p;
  zero_multiplier.multiplier = 0.0;
  // Despite its name the variable holds infinity; the check it meets is that the position's
  // numbers are finite.
  KitePosition nan_value = p;
  nan_value.buy_value = std::numeric_limits<double>::infinity();
  // The order is valid until its product is cleared, so the missing product is the one thing that
  // can get it refused.
  KiteOrder bad = fill("C", "BUY", 1, 1.0);
  bad.product.clear();
  // Duplicates are refused even when the repeated rows are identical, as with the position p
  // listed twice, instead of the last one winning.
  const std::vector<Case> cases = {
      {"multiplier 0", {zero_multiplier}, {}, "Invalid broker position baseline"},
      {"an infinite value", {nan_value}, {}, "Invalid broker position baseline"},
      {"two rows of one key", {p, p}, {}, "Duplicate position baseline"},
      {"an order id twice",
       {},
       {fill("A", "BUY", 1, 1.0), fill("A", "BUY", 1, 1.0)},
       "Duplicate order baseline"},
      {"an order without a product", {}, {bad}, "Invalid cumulative order fill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = build_position_ledger(c.positions, c.orders);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_text(r.error()), c.text);
  }
}

TEST(MarkToMarket, MovesOpenProfitByTheChangeSinceTheLastMark) {
  struct Case {
    std::string name;
    std::int64_t quantity;
    double average;
    double last;
    double unrealised;
    std::uint32_t token;
    double price;
    double expect_last;
    double expect_unrealised;
  };
  // A price moves the open result by its change since the last mark times the quantity, so long 10
  // from 100 to 105 gains 50. With no mark yet the earlier 20 is not added on top: the result is
  // (105 - 100) x 10 = 50 measured from the entry. In the last case the price is finite but
  // multiplying it by 10 overflows, so the old mark is kept.
  const std::vector<Case> cases = {
      {"long 10 from 100 to 105", 10, 100.0, 100.0, 0.0, kToken, 105.0, 105.0, 50.0},
      {"short 10 from 100 to 105", -10, 100.0, 100.0, 0.0, kToken, 105.0, 105.0, -50.0},
      {"no mark yet: from the entry and open profit", 10, 100.0, 0.0, 20.0, kToken, 105.0, 105.0,
       50.0},
      {"a flat position takes the price", 0, 0.0, 100.0, 0.0, kToken, 105.0, 105.0, 0.0},
      {"a negative price changes nothing", 10, 100.0, 100.0, 0.0, kToken, -1.0, 100.0, 0.0},
      {"a price that is not a number changes nothing", 10, 100.0, 100.0, 0.0, kToken,
       std::numeric_limits<double>::quiet_NaN(), 100.0, 0.0},
      {"another token changes nothing", 10, 100.0, 100.0, 0.0, kToken + 1, 105.0, 100.0, 0.0},
      {"a change beyond the float range changes nothing", 10, 100.0, 100.0, 0.0, kToken,
       std::numeric_limits<double>::max(), 100.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KitePosition p;
    p.exchange = "NFO";
    p.tradingsymbol = "X";
    p.product = "MIS";
    p.instrument_token = kToken;
    p.quantity = c.quantity;
    p.average_price = c.average;
    p.last_price = c.last;
    p.unrealised = c.unrealised;
    // Booked profit sits inside pnl but not in unrealised. Starting from 7 shows that marking
    // shifts pnl by the same change and does not overwrite it with the open part.
    p.pnl = c.unrealised + 7.0;  // some booked profit
    PositionBook book{{position_key_of_position(p), p}};
    mark_positions_to_market(book, c.token, c.price);
    const auto& after = book.begin()->second;
    EXPECT_DOUBLE_EQ(after.last_price, c.expect_last);
    EXPECT_DOUBLE_EQ(after.unrealised, c.expect_unrealised);
    EXPECT_DOUBLE_EQ(after.pnl, c.expect_unrealised + 7.0);
  }
}

TEST(MarkToMarket, MarksEveryProductOfTheToken) {
  KitePosition mis;
  mis.exchange = "NFO";
  mis.tradingsymbol = "X";
  mis.product = "MIS";
  mis.instrument_token = kToken;
  mis.quantity = 10;
  mis.average_price = 100.0;
  mis.last_price = 100.0;
  // Copying and then changing the product gives a second key for the same token, so one price has
  // to reach both rows, long and short.
  KitePosition nrml = mis;
  nrml.product = "NRML";
  nrml.quantity = -5;
  PositionBook book{{position_key_of_position(mis), mis}, {position_key_of_position(nrml), nrml}};
  mark_positions_to_market(book, kToken, 102.0);
  EXPECT_DOUBLE_EQ(book.at(position_key_of_position(mis)).unrealised, 20.0);
  // The short loses (102 - 100) x 5 = 10 on the price that earns the long 20.
  EXPECT_DOUBLE_EQ(book.at(position_key_of_position(nrml)).unrealised, -10.0);
  // The list has one entry per open position, so a token held under two products appears twice; a
  // caller wanting distinct tokens has to remove repeats.
  EXPECT_THAT(open_position_tokens(book), ::testing::ElementsAre(kToken, kToken));
}

// The net quantity is passed separately from the overnight and day figures, not derived from them,
// so a case can build a row that contradicts itself. The day values are expected to include the
// multiplier already.
KitePosition row(std::int64_t quantity, std::int64_t overnight, std::int64_t day_buy,
                 std::int64_t day_sell, double day_buy_value, double day_sell_value,
                 double multiplier = 1.0) {
  KitePosition p;
  p.exchange = "NFO";
  p.tradingsymbol = "NIFTY25DEC26000CE";
  p.product = "MIS";
  p.instrument_token = kToken;
  p.quantity = quantity;
  p.overnight_quantity = overnight;
  p.day_buy_quantity = day_buy;
  p.day_sell_quantity = day_sell;
  p.day_buy_value = day_buy_value;
  p.day_sell_value = day_sell_value;
  p.multiplier = multiplier;
  return p;
}

TEST(PositionAgreement, KitePositionsAreTrustedOnlyWhenTheFillsExplainThem) {
  struct Case {
    std::string name;
    std::vector<KiteOrder> orders;
    std::vector<KitePosition> positions;
    bool agree;
  };
  // The fill is fine apart from its product in lower case. Keys are compared exactly, so it counts
  // for a different position than the MIS row.
  KiteOrder lower_case = fill("A", "BUY", 100, 10.5);
  lower_case.product = "mis";
  // A row agrees when overnight plus day buys minus day sells gives the net quantity, and the
  // fills give the day figures. The allowed value difference grows with the amount: against fills
  // worth 1050, a day value of 1051.0 passes and 1051.2 does not, while with no fills even 0.06 is
  // too much. Fills are used up by the first row of their key, so a repeated row finds none. With
  // a multiplier, 2 x 161.05 x 1000 = 322100.
  const std::vector<Case> cases = {
      {"nothing at all", {}, {}, true},
      {"an overnight position without fills", {}, {row(50, 50, 0, 0, 0.0, 0.0)}, true},
      {"a day value of 0.04 is within the least tolerance", {}, {row(0, 0, 0, 0, 0.04, 0.0)}, true},
      {"a day value of 0.06 is not", {}, {row(0, 0, 0, 0, 0.06, 0.0)}, false},
      {"fills within 1.1 of the day value",
       {fill("A", "BUY", 100, 10.5)},
       {row(100, 0, 100, 0, 1051.0, 0.0)},
       true},
      {"fills 1.2 away from the day value",
       {fill("A", "BUY", 100, 10.5)},
       {row(100, 0, 100, 0, 1051.2, 0.0)},
       false},
      {"buys and sells summed per key",
       {fill("A", "BUY", 100, 10.0), fill("B", "SELL", 40, 12.0), fill("C", "SELL", 10, 12.0)},
       {row(50, 0, 100, 50, 1000.0, 600.0)},
       true},
      {"a position lagging its fills",
       {fill("A", "BUY", 100, 10.0), fill("B", "BUY", 50, 10.0)},
       {row(100, 0, 100, 0, 1000.0, 0.0)},
       false},
      {"an order without fills and without a position", {fill("A", "BUY", 0, 0.0)}, {}, true},
      {"a filled order without a position", {fill("A", "BUY", 10, 10.0)}, {}, false},
      {"a multiplier of 0", {}, {row(0, 0, 0, 0, 0.0, 0.0, 0.0)}, false},
      {"a net quantity that does not add up", {}, {row(10, 5, 0, 0, 0.0, 0.0)}, false},
      {"keys differ in letter case", {lower_case}, {row(100, 0, 100, 0, 1050.0, 0.0)}, false},
      {"a second row of the same key sees no fills",
       {fill("A", "BUY", 100, 10.5)},
       {row(100, 0, 100, 0, 1050.0, 0.0), row(100, 0, 100, 0, 1050.0, 0.0)},
       false},
      {"quantities that overflow",
       {},
       {row(0, std::numeric_limits<std::int64_t>::max(), 1, 0, 0.0, 0.0)},
       false},
      {"the multiplier scales the fill value",
       {fill("A", "BUY", 2, 161.05, "NFO")},
       {row(2, 0, 2, 0, 322100.0, 0.0, 1000.0)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = positions_match_fills(c.orders, c.positions);
    // Disagreement is an ordinary false, including for a zero multiplier or an overflowing
    // position row. An error is kept for order lists that cannot be added up, which the next test
    // covers.
    ASSERT_TRUE(r.has_value()) << error_text(r.error());
    EXPECT_EQ(*r, c.agree);
  }
}

TEST(PositionAgreement, BadOrderListsAreErrors) {
  // The id alone makes these duplicates; the differing sides do not turn them into two orders.
  auto dup = index_orders_by_id({fill("A", "BUY", 1, 1.0), fill("A", "SELL", 1, 1.0)});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(error_text(dup.error()), "Duplicate broker orders");

  auto index = index_orders_by_id({fill("B", "SELL", 3, 2.0), fill("A", "BUY", 1, 1.0)});
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->size(), 2u);
  // The indexed value is quantity times average price, 3 x 2.0 = 6, without a multiplier.
  EXPECT_EQ(index->at("B"), (OrderFill{kKey, "SELL", 3, 6.0}));

  const auto big = std::numeric_limits<std::int64_t>::max();
  // Each order is valid by itself; it is the sum of the two buys under one key that passes the
  // 64-bit limit. This is an error where an overflowing position row was just a disagreement.
  auto overflow = positions_match_fills({fill("A", "BUY", big, 1.0), fill("B", "BUY", 1, 1.0)}, {});
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(error_text(overflow.error()), "Fill quantity overflow");

  auto invalid = positions_match_fills({fill("A", "HOLD", 1, 1.0)}, {});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(error_text(invalid.error()), "Invalid cumulative order fill");
}

}  // namespace
}  // namespace zerodha_backend::trading
