// The Kotak position context filled from the fake Kotak's position book over a real back end
// start: every reply shape, the items that fail a whole fetch, the readers of Kotak's integers
// and amounts, the row arithmetic and its entry price, the order of the rows, the revisions, and
// snapshot readers during a fetch that hangs.
#include "revud-iri-diradad/tests/backend_rig.h"

#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/trading/position_context/position_context.h"
#include "testing/fakes/kotak/fake_kotak_trading.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using namespace kotak_test;
using nlohmann::json;
namespace pc = revud_iri_diradad::trading::position_context;
namespace fk = testing::fakes::kotak;
namespace reg = revud_iri_diradad::market::registry;
using revud_iri_diradad::error::kotak_error_display;
using revud_iri_diradad::market::routes::PositionRow;
using testing::fakes::FakeReply;

// A Kotak position item in the shape of the published sample, bought `bought` for `buy_amount`.
json item(std::string token, std::int64_t bought = 10, double buy_amount = 1000.0,
          std::int64_t sold = 0, double sell_amount = 0.0) {
  // Quantities and amounts go out as texts, amounts with the six decimals of std::to_string, so
  // 1000.0 is sent as "1000.000000". The carried forward fields are zero, so the totals of a plain
  // item are just `bought` and `sold`. The symbol follows the token: token 101 gives SYM101.
  return {{"actId", "ABCXYZ61"},     {"exSeg", "nse_fo"},
          {"trdSym", "SYM" + token}, {"tok", token},
          {"prod", "NRML"},          {"flBuyQty", std::to_string(bought)},
          {"cfBuyQty", "0"},         {"flSellQty", std::to_string(sold)},
          {"cfSellQty", "0"},        {"buyAmt", std::to_string(buy_amount)},
          {"cfBuyAmt", "0.00"},      {"sellAmt", std::to_string(sell_amount)},
          {"cfSellAmt", "0.00"},     {"lotSz", "75"},
          {"multiplier", "1"}};
}

// Overrides fields of a copy of an item. A null change removes the key, so a case written with
// nullptr tests a missing field, not a JSON null in the reply.
json with(json base, const json& changes) {
  for (auto& [k, v] : changes.items()) {
    if (v.is_null()) {
      base.erase(k);
    } else {
      base[k] = v;
    }
  }
  return base;
}

// The back end starts on first use and is then kept for the whole test, so every seed() in one
// test fills the same context. Tests lean on this: what an earlier seed left behind is what a
// refused fetch must keep, and what a later row takes its entry price from.
class KotakPositionContextTest : public KotakBackendTest {
 protected:
  std::shared_ptr<KotakTradingState> trading() {
    if (!backend_) {
      backend_ = &started(config());
      store_trade_session(*backend_);
    }
    return backend_->state->trading;
  }
  // The call to trading() is there for its side effect: backend_ is null until the back end has
  // started. The registry has to be in place before the seed that should resolve against it.
  void install(std::vector<reg::KotakInstrument> rows) {
    (void)trading();
    backend_->state->market->kotak_install_registry(reg::kotak_build_registry(std::move(rows)));
  }
  void serve(fk::PositionsShape shape, std::vector<json> items) {
    fk::serve_positions(kotak_, fk::positions_reply(shape, items));
  }
  // Runs one whole fetch to its end against whatever reply was served last, so serve() must come
  // first.
  std::expected<pc::PositionSnapshot, revud_iri_diradad::KotakError> seed() {
    return rt_.block_on(pc::kotak_seed_position_context(trading()));
  }
  // One item seeded alone; its row.
  PositionRow row_of(json one) {
    serve(fk::PositionsShape::BareArray, {std::move(one)});
    auto seeded = seed();
    // EXPECT, not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. After a failure the caller goes on with a default row, and the failure is already
    // recorded.
    EXPECT_TRUE(seeded) << kotak_error_display(seeded.error());
    if (!seeded || seeded->positions.size() != 1) return {};
    return seeded->positions[0];
  }
  pc::PositionSnapshot snapshot() { return rt_.block_on(pc::position_context_snapshot(trading())); }
  KotakBrokerRuntime* backend_ = nullptr;
};

// --- reply shapes

TEST_F(KotakPositionContextTest, EveryReplyShapeIsReadOrRefused) {
  // The tokens are out of order, and the single-item shape sends one item of the two, which is why
  // that case expects one row.
  const std::vector<json> two = {item("202"), item("101")};
  struct Case {
    const char* name;
    FakeReply reply;
    std::size_t rows;   // when read
    const char* error;  // else
  };
  const std::vector<Case> cases = {
      {"a bare array", fk::positions_reply(fk::PositionsShape::BareArray, two), 2, nullptr},
      {"data as an array", fk::positions_reply(fk::PositionsShape::DataArray, two), 2, nullptr},
      {"data with positionList", fk::positions_reply(fk::PositionsShape::DataPositionList, two), 2,
       nullptr},
      {"data as one item", fk::positions_reply(fk::PositionsShape::DataSingleItem, two), 1,
       nullptr},
      {"an empty bare array", fk::positions_reply(fk::PositionsShape::BareArray, {}), 0, nullptr},
      {"an empty data array", fk::positions_reply(fk::PositionsShape::DataArray, {}), 0, nullptr},
      {"an empty positionList", fk::positions_reply(fk::PositionsShape::DataPositionList, {}), 0,
       nullptr},
      {"no records", fk::no_records(), 0, nullptr},
      {"an object without data", fk::positions_reply(fk::PositionsShape::ObjectWithoutData, two), 0,
       "kotak api error: Unexpected Kotak positions response"},
      {"data as a text", FakeReply::json(R"({"data": "none", "stCode": 200, "stat": "ok"})"), 0,
       "kotak api error: Unexpected Kotak positions response"},
  };
  // A row to lose: every read replaces it, every refusal keeps it.
  serve(fk::PositionsShape::BareArray, {item("999")});
  ASSERT_TRUE(seed());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since the reseed at the end of every read case moves the revision
    // on.
    const auto before = snapshot();
    fk::serve_positions(kotak_, c.reply);
    auto seeded = seed();
    if (c.error != nullptr) {
      ASSERT_FALSE(seeded);
      EXPECT_EQ(kotak_error_display(seeded.error()), c.error);
      // Both are compared: the same rows under a new revision would still tell readers that
      // something had changed. A refused case needs no reseed, as the row to lose is still there.
      EXPECT_EQ(snapshot().revision, before.revision);
      EXPECT_EQ(snapshot().positions, before.positions);
      continue;
    }
    ASSERT_TRUE(seeded) << kotak_error_display(seeded.error());
    EXPECT_EQ(seeded->positions.size(), c.rows);
    // Holds for the empty replies too: no positions is a valid answer that clears the rows and
    // takes a new revision, unlike an unreadable reply.
    EXPECT_GT(seeded->revision, before.revision);
    EXPECT_EQ(snapshot().revision, seeded->revision);
    EXPECT_EQ(snapshot().positions.size(), c.rows);
    // Put the row to lose back for the next case.
    serve(fk::PositionsShape::BareArray, {item("999")});
    ASSERT_TRUE(seed());
  }
}

TEST_F(KotakPositionContextTest, BrokerFailuresChangeNothing) {
  serve(fk::PositionsShape::BareArray, {item("101")});
  ASSERT_TRUE(seed());
  const auto before = snapshot();
  // Failures at different levels: error statuses, a page that is no JSON, an empty body under
  // status 200, a lost connection, and refusals by the broker itself. None may be mistaken for an
  // empty position book, which would wipe the rows.
  const FakeReply faults[] = {fk::http_status(500),    fk::html_page(502),
                              fk::empty_body(200),     fk::dropped_after_request(),
                              fk::session_not_valid(), fk::too_many_requests("5"),
                              fk::error_envelope()};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.status);
    fk::serve_positions(kotak_, fault);
    EXPECT_FALSE(seed());
    EXPECT_EQ(snapshot().revision, before.revision);
    EXPECT_EQ(snapshot().positions, before.positions);
  }
}

TEST_F(KotakPositionContextTest, APositionListAndAnArrayOfTheSameItemsGiveTheSameRows) {
  const std::vector<json> two = {item("202", 5, 500.0), item("101", 10, 1000.0)};
  serve(fk::PositionsShape::DataPositionList, two);
  auto listed = seed();
  serve(fk::PositionsShape::BareArray, two);
  auto array = seed();
  ASSERT_TRUE(listed && array);
  // Clears the time stamps, which may differ between two fetches, so that the comparison covers
  // the remaining fields. It works on a copy and leaves the snapshots as they were.
  auto strip = [](std::vector<PositionRow> rows) {
    for (auto& r : rows) r.last_updated = {};
    return rows;
  };
  EXPECT_EQ(strip(listed->positions), strip(array->positions));
  EXPECT_EQ(listed->positions.size(), 2u);
}

// --- items that fail the whole fetch

TEST_F(KotakPositionContextTest, ASkippedItemFailsTheFetchAndKeepsTheContext) {
  serve(fk::PositionsShape::BareArray, {item("101")});
  ASSERT_TRUE(seed());
  const auto before = snapshot();
  struct Case {
    const char* name;
    json changes;
  };
  // None of these items can be found through a registry, as this test installs none, so each must
  // stand on its own fields. The token must be a text holding a nonzero integer: the number 35001
  // and the text "35001.0" are both refused.
  const Case cases[] = {
      {"no product", {{"prod", nullptr}}},
      {"an empty segment", {{"exSeg", ""}}},
      {"a symbol that is no text", {{"trdSym", 7}}},
      {"token 0", {{"tok", "0"}}},
      {"a token of letters", {{"tok", "abc"}}},
      {"an empty token", {{"tok", ""}}},
      {"a token as a JSON number", {{"tok", 35001}}},
      {"a token with a fraction", {{"tok", "35001.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<json> ten;
    for (int i = 0; i < 9; ++i) ten.push_back(item(std::to_string(500 + i)));
    // The bad item sits fifth among nine good ones, so neither stopping at it nor skipping it
    // would go unnoticed: four or nine rows would replace the context. One unreadable item must
    // fail the whole fetch, since a partial book would look like closed positions.
    ten.insert(ten.begin() + 4, with(item("600"), c.changes));
    serve(fk::PositionsShape::DataArray, ten);
    auto seeded = seed();
    ASSERT_FALSE(seeded);
    EXPECT_EQ(kotak_error_display(seeded.error()),
              "kotak api error: Kotak positions contained unresolved instruments");
    const auto after = snapshot();
    EXPECT_EQ(after.revision, before.revision);
    EXPECT_EQ(after.positions, before.positions);
  }
  EXPECT_FALSE(logged("skipping position item: invalid instrument token").empty());
}

TEST_F(KotakPositionContextTest, ATokenWithBlanksIsReadTrimmedAndKeptAsSent) {
  // The two fields differ on purpose: the number is parsed from the trimmed text, while the token
  // text keeps its blanks.
  const auto row = row_of(with(item("101"), {{"tok", " 35001 "}}));
  EXPECT_EQ(row.exchange_instrument_id, 35001);
  EXPECT_EQ(row.instrument_token, " 35001 ");
}

// --- readers and arithmetic

TEST_F(KotakPositionContextTest, QuantitiesReadDigitTextsAndIntegersOnly) {
  struct Case {
    json value;
    std::int64_t read;
  };
  // An optional sign and digits, or a JSON integer; anything else reads as 0 and doesn't fail the
  // fetch. That includes whole values in decimal form, "50.0" and 50.0, and a text too large for
  // 64 bits, which is not clamped. Blanks aren't trimmed here, unlike in the token.
  const Case cases[] = {
      {"50", 50},
      {50, 50},
      {"+50", 50},
      {"-50", -50},
      {-50, -50},
      {"50.0", 0},
      {50.0, 0},
      {" 50", 0},
      {"5e1", 0},
      {nullptr, 0},
      {true, 0},
      {"x", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto row = row_of(with(item("101", 0, 0.0), {{"flBuyQty", c.value}}));
    EXPECT_EQ(row.buy_qty, c.read);
  }
}

TEST_F(KotakPositionContextTest, AmountsReadDecimalTextsAndNumbers) {
  struct Case {
    json value;
    double read;
  };
  // Wider than the quantity reader: fractions and exponents count, so "1.5e3" is 1500. Blanks on
  // either side still make the text unreadable, and unreadable or missing amounts become 0.
  const Case cases[] = {
      {"1250.50", 1250.5}, {1250.5, 1250.5}, {1250, 1250.0}, {"-3", -3.0},   {"1.5e3", 1500.0},
      {"abc", 0.0},        {" 12", 0.0},     {"12 ", 0.0},   {nullptr, 0.0}, {true, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto row = row_of(with(item("101", 10, 0.0), {{"buyAmt", c.value}}));
    EXPECT_DOUBLE_EQ(row.buy_amount, c.read);
  }
  // Texts for infinity and NaN are read as such and reach the row; they don't fall back to 0. NaN
  // equals nothing, itself included, so it needs isnan and not a comparison.
  EXPECT_TRUE(std::isinf(row_of(with(item("101"), {{"buyAmt", "INF"}})).buy_amount));
  EXPECT_TRUE(std::isnan(row_of(with(item("101"), {{"buyAmt", "NaN"}})).buy_amount));
}

TEST_F(KotakPositionContextTest, TheRowsArithmeticAndEntryPrice) {
  struct Case {
    const char* name;
    json item;
    std::int64_t net_qty;
    double net_amount, bep, entry_price;
    std::int64_t entry_quantity;
  };
  // The net amount is bought minus sold, and bep is that over the net quantity: (1000 - 500) / 60
  // in the first case, -600 / -50 = 12 for the short one. The entry price is bep as long as that
  // makes sense as a price; in the fourth case bep is -500 / 50 = -10, so the buy average 1000 /
  // 100 = 10 is taken. A flat row has 0 for both, whatever its net amount, and the entry quantity
  // carries no sign.
  const Case cases[] = {
      {"bought 100 for 1000, sold 40 for 500", item("201", 100, 1000.0, 40, 500.0), 60, 500.0,
       500.0 / 60, 500.0 / 60, 60},
      {"bought 100 for 1000, sold 100 for 1200", item("202", 100, 1000.0, 100, 1200.0), 0, -200.0,
       0.0, 0.0, 0},
      {"sold 50 for 600", item("203", 0, 0.0, 50, 600.0), -50, -600.0, 12.0, 12.0, 50},
      {"long with profits booked: the buy average", item("204", 100, 1000.0, 50, 1500.0), 50,
       -500.0, -10.0, 10.0, 50},
      {"carried forward quantities and amounts count",
       with(item("205", 10, 1000.0), {{"cfBuyQty", "10"}, {"cfBuyAmt", "3000.00"}}), 20, 4000.0,
       200.0, 200.0, 20},
  };
  // Each case on an instrument of its own: a row replacing one of the same side would keep that
  // row's entry price.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto row = row_of(c.item);
    EXPECT_EQ(row.net_qty, c.net_qty);
    EXPECT_DOUBLE_EQ(row.net_amount, c.net_amount);
    EXPECT_DOUBLE_EQ(row.bep, c.bep);
    EXPECT_DOUBLE_EQ(row.entry_price, c.entry_price);
    EXPECT_EQ(row.entry_quantity, c.entry_quantity);
  }
  const auto sold = row_of(item("206", 0, 0.0, 50, 600.0));
  EXPECT_DOUBLE_EQ(sold.sell_avg, 12.0);
  // With nothing bought the average is 0, not a division by zero.
  EXPECT_DOUBLE_EQ(sold.buy_avg, 0.0);
  const auto saturated =
      row_of(with(item("207"), {{"flBuyQty", "9223372036854775807"}, {"cfBuyQty", "5"}}));
  // The day's and the carried forward quantity are added with a clamp: the largest 64-bit value
  // plus 5 stays the largest, where a plain sum would overflow.
  EXPECT_EQ(saturated.buy_qty, std::numeric_limits<std::int64_t>::max());
}

TEST_F(KotakPositionContextTest, TheEntryPriceStaysWhileTheSideHoldsAndResetsWhenItTurns) {
  struct Step {
    json item;
    double entry_price;
  };
  // Worked out alone, step two would give -4500 / -30 = 150 and step three -3500 / -10 = 350, yet
  // both keep the 100 of the opening. Going flat drops it, so step five takes (8000 - 4500) / 10 =
  // 350, and step six keeps that over its own 5500 / 20 = 275.
  const Step steps[] = {
      {item("101", 0, 0.0, 10, 1000.0), 100.0},       // opened short at 100
      {item("101", 0, 0.0, 30, 4500.0), 100.0},       // grew short: the price stays
      {item("101", 20, 1000.0, 30, 4500.0), 100.0},   // bought some back, still short
      {item("101", 30, 6000.0, 30, 4500.0), 0.0},     // flat
      {item("101", 40, 8000.0, 30, 4500.0), 350.0},   // long again: its own price
      {item("101", 50, 10000.0, 30, 4500.0), 350.0},  // grew long: the price stays
  };
  // All steps use token 101 and run in order, each row replacing the one before; split up or
  // reordered, they would expect other prices.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.item.dump());
    const auto row = row_of(step.item);
    EXPECT_DOUBLE_EQ(row.entry_price, step.entry_price);
  }
}

// --- resolution through the registry

TEST_F(KotakPositionContextTest, ResolvedItemsTakeTheRegistrysTokenLotAndInstrument) {
  // The lot of 65 differs from the item's 75, so a row shows which source won. The option type is
  // in lower case to show that the row has it in upper case.
  auto contract = [](std::string segment, std::string symbol, std::string token) {
    reg::KotakInstrument i;
    i.exchange_segment = std::move(segment);
    i.trading_symbol = std::move(symbol);
    i.instrument_token = std::move(token);
    i.instrument_name = "NIFTY";
    i.option_type = "ce";
    i.strike_price = 22000.0;
    i.expiry = "27MAR2026";
    i.lot_size = 65;
    return i;
  };
  auto cash = contract("nse_cm", "TCS-EQ", "11536");
  cash.option_type.reset();
  cash.strike_price.reset();
  cash.expiry.reset();
  cash.lot_size.reset();
  install({contract("nse_fo", "NIFTY26MAR22000CE", "43210"),
           contract("BSE_FO", "SENSEX26MAR80000CE", "87001"), cash});

  // Token "0" fails a fetch when the registry doesn't know the item. Here segment and symbol find
  // the contract, and its token replaces the item's before that matters.
  const auto option = row_of(with(item("1"), {{"trdSym", "NIFTY26MAR22000CE"}, {"tok", "0"}}));
  EXPECT_EQ(option.instrument_token, "43210");
  EXPECT_EQ(option.exchange_instrument_id, 43210);
  EXPECT_EQ(option.market_lot, 65);
  EXPECT_EQ(option.multiplier, 1);  // the registry has none: the item's
  ASSERT_TRUE(option.instrument.has_value());
  EXPECT_EQ(*option.instrument, (revud_iri_diradad::market::routes::InstrumentDescriptor{
                                    22000.0, "CE", "27MAR2026", "NIFTY", "OPTIDX"}));

  const auto bse = row_of(
      with(item("1"), {{"exSeg", "BSE_FO"}, {"trdSym", "SENSEX26MAR80000CE"}, {"tok", "x"}}));
  // The item's token "x" is no number either, so this row too exists only through the registry.
  // The BSE segment gives another instrument type than the NSE one above.
  ASSERT_TRUE(bse.instrument.has_value());
  EXPECT_EQ(bse.instrument->instrumentType, "IO");

  const auto equity =
      row_of(with(item("1"), {{"exSeg", "nse_cm"}, {"trdSym", "TCS-EQ"}, {"lotSz", "0"}}));
  ASSERT_TRUE(equity.instrument.has_value());
  EXPECT_EQ(*equity.instrument, (revud_iri_diradad::market::routes::InstrumentDescriptor{
                                    0.0, "", "", "NIFTY", "EQUITY"}));
  EXPECT_EQ(equity.market_lot, 1);  // neither the registry nor the item has a lot

  // Unknown to the registry: the item's token and lot, no instrument.
  const auto unknown = row_of(with(item("777"), {{"lotSz", nullptr}, {"multiplier", "-3"}}));
  EXPECT_FALSE(unknown.instrument.has_value());
  EXPECT_EQ(unknown.instrument_token, "777");
  // A missing lot and a negative multiplier both fall back to 1, so neither can be zero or below
  // in the row.
  EXPECT_EQ(unknown.market_lot, 1);
  EXPECT_EQ(unknown.multiplier, 1);
}

// --- order, revisions and readers

TEST_F(KotakPositionContextTest, RowsSortBySymbolAndOneSymbolMayHoldSeveralProducts) {
  // Two items share token 2 and differ only in product, and token 22 borrows their symbol. All
  // five must survive as rows of their own.
  serve(fk::PositionsShape::DataArray,
        {item("3"), with(item("1"), {{"trdSym", "SYM"}}), with(item("2"), {{"prod", "MIS"}}),
         with(item("2"), {{"prod", "NRML"}}), with(item("22"), {{"trdSym", "SYM2"}})});
  auto seeded = seed();
  ASSERT_TRUE(seeded) << kotak_error_display(seeded.error());
  std::vector<std::string> got;
  for (const auto& r : seeded->positions) got.push_back(r.trading_symbol + "/" + r.product_type);
  ASSERT_EQ(got.size(), 5u);
  // A prefix first; rows of one symbol side by side, in no particular order among themselves.
  EXPECT_EQ(got[0], "SYM/NRML");
  std::vector<std::string> middle(got.begin() + 1, got.begin() + 4);
  std::sort(middle.begin(), middle.end());
  // The two equal entries come from tokens 2 and 22: the same symbol and product on different
  // tokens are not merged. Sorting first keeps the check free of their order, which isn't
  // promised.
  EXPECT_EQ(middle, (std::vector<std::string>{"SYM2/MIS", "SYM2/NRML", "SYM2/NRML"}));
  EXPECT_EQ(got[4], "SYM3/NRML");
}

TEST_F(KotakPositionContextTest, RevisionsGrowAcrossEveryContextOfTheProcess) {
  auto first = trading();
  serve(fk::PositionsShape::BareArray, {item("101")});
  auto a = seed();
  ASSERT_TRUE(a);
  // A second trading state (as a restarted back end makes) numbers after the first's revision,
  // and the first's next replacement numbers after it.
  auto second = revud_iri_diradad::lib::new_kotak_trading_state(first->rest, first->market);
  // Checked before the second state has fetched anything: it already starts above the first's
  // revision, so a reader holding that number never takes the new context for an older one.
  EXPECT_GT(second->positions.revision.load(), a->revision);
  auto b = rt_.block_on(pc::kotak_seed_position_context(second));
  ASSERT_TRUE(b);
  EXPECT_GT(b->revision, second->instance);
  auto c = seed();
  ASSERT_TRUE(c);
  // The first state can't just add one to its own last revision, as the second has numbered past
  // it; the numbers must come from a source both share.
  EXPECT_GT(c->revision, b->revision);
}

TEST_F(KotakPositionContextTest, SnapshotReadersDoNotWaitForAHungFetch) {
  serve(fk::PositionsShape::BareArray, {item("101")});
  ASSERT_TRUE(seed());
  const auto before = snapshot();

  fk::serve_positions(kotak_, fk::never_answered());
  auto t = trading();
  auto hung = rt::spawn(rt_.executor(), [t]() -> rt::Task<bool> {
    auto seeded = co_await pc::kotak_seed_position_context(t);
    co_return seeded.has_value();
  });
  // The first call was the seed above, so the second is the hung one. Waiting for it makes sure
  // the reads below happen while the fetch is under way, not before it starts.
  ASSERT_TRUE(eventually([&] { return kotak_.rest_calls(fk::kPositionsPath).size() == 2; }));
  for (int i = 0; i < 20; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const auto during = snapshot();
    // A snapshot that waited for the fetch would never return, as the reply never comes; the bound
    // also catches shorter waits.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(during.revision, before.revision);
    EXPECT_EQ(during.positions, before.positions);
  }
  // Proves that the fetch was pending through all twenty reads. It would not end by itself, so it
  // is aborted before the test leaves.
  EXPECT_FALSE(hung.is_finished());
  hung.abort();
}

}  // namespace
