// The position context seeded from the fake Kotak's position book over a real back end start.
#include "revud-iri-diradad/tests/backend_rig.h"

#include "revud-iri-diradad/src/trading/position_context/position_context.h"
#include "testing/fakes/kotak/fake_kotak_trading.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace kotak_test;
using nlohmann::json;
namespace pc = revud_iri_diradad::trading::position_context;
namespace fk = testing::fakes::kotak;
using revud_iri_diradad::market::routes::PositionRow;

// A Kotak position item of `token` with its day quantities and amounts.
json item(std::string token, std::int64_t bought, double buy_amount, std::int64_t sold = 0,
          double sell_amount = 0.0) {
  // Numbers become texts through std::to_string, which writes a double with six decimals: 1000.0
  // gives "1000.000000". The account "FROMITEM" marks a value taken from the item, so that one set
  // elsewhere can be told apart.
  return {{"actId", "FROMITEM"},
          {"exSeg", "nse_fo"},
          {"trdSym", "SYM" + token},
          {"tok", token},
          {"prod", "NRML"},
          {"flBuyQty", std::to_string(bought)},
          {"flSellQty", std::to_string(sold)},
          {"buyAmt", std::to_string(buy_amount)},
          {"sellAmt", std::to_string(sell_amount)},
          {"lotSz", "75"},
          {"multiplier", "1"}};
}

// Drives the seeding directly, without the feed or its consumer. Within one test all seeds work on
// the same trading state, so what one leaves behind is the starting point of the next.
class PositionContextTest : public KotakBackendTest {
 protected:
  // Starts the back end on the first call and gives the same state from then on. A test can
  // therefore set the position book's reply before anything runs.
  std::shared_ptr<KotakTradingState> trading() {
    if (!backend_) {
      backend_ = &started(config());
      store_trade_session(*backend_);
    }
    return backend_->state->trading;
  }
  void serve(fk::PositionsShape shape, std::vector<json> items) {
    fk::serve_positions(kotak_, fk::positions_reply(shape, items));
  }
  // Reads the position book once and gives the new context or the error. A changed reply takes
  // effect at the next call.
  std::expected<pc::PositionSnapshot, revud_iri_diradad::KotakError> seed() {
    return rt_.block_on(pc::kotak_seed_position_context(trading()));
  }
  // Gives the stored context without a new seed, which lets a test see what a failed one left
  // behind.
  pc::PositionSnapshot snapshot() { return rt_.block_on(pc::position_context_snapshot(trading())); }
  // Keeps the order of the rows, so comparing the result also checks how they are sorted.
  static std::vector<std::string> symbols(const pc::PositionSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& r : s.positions) out.push_back(r.trading_symbol);
    return out;
  }
  KotakBrokerRuntime* backend_ = nullptr;
};

TEST_F(PositionContextTest, NoDataGivesAnEmptyContextWithANewRevision) {
  // One row first, so that the empty result below has to come from clearing it and not from a
  // context that was empty all along.
  serve(fk::PositionsShape::BareArray, {item("101", 10, 1000.0)});
  ASSERT_TRUE(seed());
  const auto before = snapshot();
  ASSERT_EQ(before.positions.size(), 1u);

  fk::serve_positions(kotak_, fk::fixture_reply("no_data_5203.json"));
  auto seeded = seed();
  ASSERT_TRUE(seeded) << revud_iri_diradad::error::kotak_error_display(seeded.error());
  EXPECT_TRUE(seeded->positions.empty());
  // An emptied context is a change like any other; a rising revision lets a reader tell it from
  // the older one with a row.
  EXPECT_GT(seeded->revision, before.revision);
  EXPECT_EQ(snapshot().revision, seeded->revision);
}

TEST_F(PositionContextTest, EveryReplyShapeGivesTheSameRowsSortedBySymbol) {
  // Given out of order on purpose. Symbols sort as text, not by number: SYM101, then SYM1010,
  // which begins with it, then SYM202.
  const std::vector<json> items = {item("202", 5, 500.0), item("101", 10, 1000.0),
                                   item("1010", 1, 10.0)};
  std::optional<std::vector<PositionRow>> first;
  std::uint64_t last_revision = 0;
  for (auto shape : {fk::PositionsShape::DataPositionList, fk::PositionsShape::BareArray,
                     fk::PositionsShape::DataArray}) {
    serve(shape, items);
    auto seeded = seed();
    ASSERT_TRUE(seeded) << revud_iri_diradad::error::kotak_error_display(seeded.error());
    EXPECT_EQ(symbols(*seeded), (std::vector<std::string>{"SYM101", "SYM1010", "SYM202"}));
    // The revision rises with each seed that succeeds, even though the rows are the same as
    // before.
    EXPECT_GT(seeded->revision, last_revision);
    last_revision = seeded->revision;
    auto rows = seeded->positions;
    // The update time can differ from seed to seed, so it is cleared before the rows are compared.
    for (auto& r : rows) r.last_updated = {};
    if (!first) first = rows;
    EXPECT_EQ(rows, *first);
  }
}

TEST_F(PositionContextTest, AnUnresolvedItemFailsAndKeepsThePreviousContext) {
  serve(fk::PositionsShape::BareArray, {item("101", 10, 1000.0)});
  ASSERT_TRUE(seed());
  const auto before = snapshot();

  auto broken = item("202", 5, 500.0);
  // Without its product the item cannot be resolved. A good item stands beside it to show that the
  // seed takes all items or none: SYM303 must not appear afterwards.
  broken.erase("prod");
  serve(fk::PositionsShape::BareArray, {item("303", 1, 1.0), broken});
  auto seeded = seed();
  ASSERT_FALSE(seeded);
  EXPECT_EQ(revud_iri_diradad::error::kotak_error_display(seeded.error()),
            "kotak api error: Kotak positions contained unresolved instruments");
  const auto after = snapshot();
  // The revision stays too, so a failed seed does not look like news to a reader.
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_EQ(symbols(after), (std::vector<std::string>{"SYM101"}));

  // A failed request changes nothing either.
  fk::serve_positions(kotak_, fk::http_status(500));
  EXPECT_FALSE(seed());
  EXPECT_EQ(snapshot().revision, before.revision);
}

TEST_F(PositionContextTest, TheAccountIdReplacesTheItemsAccount) {
  serve(fk::PositionsShape::BareArray, {item("101", 10, 1000.0)});
  auto seeded = seed();
  ASSERT_TRUE(seeded);
  // As long as no account id is stored, the row keeps the one from its item.
  EXPECT_EQ(seeded->positions.at(0).account_id, "FROMITEM");

  {
    auto t = trading();
    // The lambda owns what its coroutine uses, and it lives until the end of this full statement.
    // block_on finishes within it, so the captured state stays valid throughout.
    rt_.block_on([t]() -> rt::Task<void> {
      // The guard needs a name: it holds the write lock until the coroutine ends, and the value
      // may be changed just while it is held.
      auto guard = co_await t->account_id.lock.write();
      t->account_id.value = "YX1AB";
    }());
  }
  seeded = seed();
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->positions.at(0).account_id, "YX1AB");
}

TEST_F(PositionContextTest, AnOpenPositionKeepsItsEntryPriceWhileItsSideHolds) {
  struct Step {
    json item;
    double entry_price;
  };
  // The steps build on each other, as each seed compares with the context of the one before.
  // Growing to 30 for 4000 would average 133.33, but the price stays 100. Selling 10 leaves 20
  // long, still at 100. Selling 40 against 30 leaves 10 short, and the new price equals the net
  // amount over the net quantity: (6000 - 4000) / 10 = 200.
  const Step steps[] = {
      {item("101", 10, 1000.0), 100.0},              // opened long at 100
      {item("101", 30, 4000.0), 100.0},              // grew: the price it was entered at stays
      {item("101", 30, 4000.0, 10, 1500.0), 100.0},  // shrank, still long
      {item("101", 30, 4000.0, 40, 6000.0), 200.0},  // turned short: its own price
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.item.dump());
    serve(fk::PositionsShape::BareArray, {step.item});
    auto seeded = seed();
    ASSERT_TRUE(seeded) << revud_iri_diradad::error::kotak_error_display(seeded.error());
    ASSERT_EQ(seeded->positions.size(), 1u);
    EXPECT_DOUBLE_EQ(seeded->positions[0].entry_price, step.entry_price);
  }
}

TEST_F(PositionContextTest, ThePublishedPositionBookSeeds) {
  fk::serve_published_positions(kotak_);
  auto seeded = seed();
  ASSERT_TRUE(seeded) << revud_iri_diradad::error::kotak_error_display(seeded.error());
  EXPECT_FALSE(seeded->positions.empty());
  // One seed costs one request to the position book.
  EXPECT_EQ(kotak_.rest_calls(fk::kPositionsPath).size(), 1u);
}

}  // namespace
