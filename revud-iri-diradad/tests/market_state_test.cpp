/*
 * Checks the in-memory market state: quotes and their age, index ticks, indicative closes, open
 * interest, subscriptions, the installed registry and the option chain built from it. A test
 * starts from an empty state that takes its time from a manual clock, so ages and load times can
 * be compared exactly. Order matters in the later tests: a chain is built from the registry
 * installed at the time of the call, and installing a chain again replaces the one before it.
 */
#include "revud-iri-diradad/src/market/broadcast/state.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

namespace rt = foundation::runtime;
namespace proto = revud_iri_diradad::market::feed::protocol;
using namespace revud_iri_diradad::market::broadcast;
using revud_iri_diradad::market::registry::kotak_build_registry;
using namespace std::chrono;

const rt::SystemTime kStart{sys_days(year(2025) / March / 10) + hours(5)};

class MarketStateTest : public ::testing::Test {
 protected:
  // Declared before `state_`, which is built from it; members are initialised in declaration
  // order.
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>(kStart);
  KotakMarketState state_{clock_};
};

// Builds a NIFTY contract with the default expiry 27MAR2025; option("1", 22000, "CE") gets the
// trading symbol "NIFTY27MAR2025CE22000".
KotakInstrument option(std::string token, double strike, std::string type,
                       std::string expiry = "27MAR2025") {
  KotakInstrument i;
  i.instrument_token = std::move(token);
  i.exchange_segment = "nse_fo";
  // Has to come before `type` and `expiry` are moved from below, or the symbol would lose those
  // parts.
  i.trading_symbol = "NIFTY" + expiry + type + std::to_string(static_cast<int>(strike));
  i.instrument_name = "NIFTY";
  i.option_type = std::move(type);
  i.strike_price = strike;
  i.expiry = std::move(expiry);
  i.lot_size = 75;
  return i;
}

// Sets no option type, strike or expiry, so the row reads as a cash instrument. The symbol is
// copied first and moved on its second use.
KotakInstrument stock(std::string token, std::string symbol) {
  KotakInstrument i;
  i.instrument_token = std::move(token);
  i.exchange_segment = "nse_cm";
  i.trading_symbol = symbol;
  i.instrument_name = std::move(symbol);
  return i;
}

TEST_F(MarketStateTest, Freshness) {
  EXPECT_FALSE(state_.kotak_quote_is_fresh("nse_fo", "1"));
  EXPECT_FALSE(state_.kotak_last_price("nse_fo", "1"));
  state_.kotak_record_quote("nse_fo", "1", 101.5);
  EXPECT_EQ(state_.kotak_last_price("nse_fo", "1"), 101.5);
  EXPECT_FALSE(state_.kotak_last_price("NSE_FO", "1"));  // keys are compared byte for byte
  // The limit of 15 s is inclusive: one nanosecond more is stale, and so is a quote stamped later
  // than the clock.
  const std::pair<nanoseconds, bool> table[] = {
      {0s, true}, {15s, true}, {15s + 1ns, false}, {-1ns, false}};
  for (auto [age, fresh] : table) {
    // Set from `kStart`, the time of the quote, so the ages do not add up from row to row.
    clock_->set(kStart + age);
    EXPECT_EQ(state_.kotak_quote_is_fresh("nse_fo", "1"), fresh) << age.count();
  }
}

TEST_F(MarketStateTest, IndexTicksAndIndicativeCloses) {
  proto::IndexTick known{"nse_cm", "26000", "Nifty 50", 22500.0};
  // A token without a known index name still gets a price and a fresh quote; only the lookup of
  // its symbol finds nothing.
  proto::IndexTick unknown{"nse_cm", "99999", "Nifty Smallcap", 100.0};
  state_.kotak_record_index_tick(known);
  state_.kotak_record_index_tick(unknown);
  state_.kotak_record_index_tick(proto::Status{"nse_cm", "", 1, "Market open"});
  EXPECT_EQ(state_.kotak_last_price("nse_cm", "99999"), 100.0);
  EXPECT_TRUE(state_.kotak_quote_is_fresh("nse_cm", "99999"));
  EXPECT_FALSE(state_.kotak_index_symbol_for_token("nse_cm", "99999"));
  EXPECT_EQ(state_.kotak_index_symbol_for_token("nse_cm", "26000"), "nifty");

  // 22600 against a previous close of 22500 gives a change of 100 and about 0.444 percent. The
  // name goes in as "nifty", is kept as "NIFTY" and is found by either spelling.
  state_.kotak_record_indicative_close({"nse_cm", "26000", 22600.0}, 22500.0, "nifty", "sfeed");
  auto ic = state_.kotak_indicative_close("nifty");
  ASSERT_TRUE(ic);
  EXPECT_EQ(ic->underlying, "NIFTY");
  EXPECT_EQ(ic->source, "sfeed");
  EXPECT_EQ(ic->change, 100.0);
  EXPECT_DOUBLE_EQ(ic->percent_change, 100.0 / 22500.0 * 100.0);
  EXPECT_EQ(ic->timestamp, duration_cast<seconds>(kStart.time_since_epoch()).count());
  // With a previous close of 0 the percentage would divide by zero, so it is reported as 0 while
  // the change is the full 22600.
  state_.kotak_record_indicative_close({"nse_cm", "26000", 22600.0}, 0.0, "NIFTY", "sfeed");
  ic = state_.kotak_indicative_close("nifty");
  ASSERT_TRUE(ic);
  EXPECT_EQ(ic->percent_change, 0.0);
  EXPECT_EQ(ic->change, 22600.0);
}

TEST_F(MarketStateTest, FeedMessagesAndOpenInterest) {
  proto::Quote q;
  q.exchange_segment = "nse_fo";
  q.token = "5";
  q.ltp = 12.5;
  q.open_interest = 900;
  state_.kotak_record_feed_message(q);
  EXPECT_EQ(state_.kotak_open_interest("nse_fo", "5"), 900u);
  // This message carries no open interest. The price moves to 13.0, but the 900 from the earlier
  // quote must survive; token 6, seen only this way, has none.
  state_.kotak_record_feed_message(proto::Ltp{"nse_fo", "5", 13.0, 0});
  EXPECT_EQ(state_.kotak_last_price("nse_fo", "5"), 13.0);
  EXPECT_EQ(state_.kotak_open_interest("nse_fo", "5"), 900u);
  state_.kotak_record_feed_message(proto::Ltp{"nse_fo", "6", 1.0, 0});
  EXPECT_FALSE(state_.kotak_open_interest("nse_fo", "6"));

  state_.kotak_record_market_status({"bse_cm", "", 2, "Market closed"});
  EXPECT_EQ(state_.kotak_market_status_for_segment("bse_cm"),
            (KotakMarketStatus{"bse_cm", "Market closed", 2}));
  EXPECT_FALSE(state_.kotak_market_status_for_segment("nse_cm"));
}

TEST_F(MarketStateTest, Subscriptions) {
  state_.kotak_track_subscription("nse_fo", "1", 0);
  // Subscriptions form a set of segment, token and number, so the repeat adds nothing, while the
  // same token under number 4 is a second entry.
  state_.kotak_track_subscription("nse_fo", "1", 0);
  EXPECT_EQ(state_.kotak_subscriptions().size(), 1u);
  state_.kotak_track_subscription("nse_fo", "1", 4);
  EXPECT_EQ(state_.kotak_subscriptions().size(), 2u);
  // Removing a combination that was not tracked leaves the set alone.
  state_.kotak_untrack_subscription("nse_fo", "1", 2);
  EXPECT_EQ(state_.kotak_subscriptions().size(), 2u);
  state_.kotak_untrack_subscription("nse_fo", "1", 4);
  EXPECT_EQ(state_.kotak_subscriptions(),
            (std::set<std::tuple<std::string, std::string, std::uint8_t>>{{"nse_fo", "1", 0}}));
}

TEST_F(MarketStateTest, MasterStatusAndRegistrySnapshots) {
  auto none = state_.kotak_master_status_snapshot();
  EXPECT_FALSE(none.loaded);
  EXPECT_FALSE(none.load_time);
  EXPECT_EQ(none.total, 0u);
  EXPECT_TRUE(none.counts.empty() && none.segments.empty());
  EXPECT_FALSE(state_.kotak_registry_snapshot());
  EXPECT_EQ(state_.risk_free_rate(), 0.06);
  EXPECT_EQ(state_.startup_stage(), "idle");

  // Token "1" occurs in both segments and both rows count, so a token identifies an instrument
  // only together with its segment.
  state_.kotak_install_registry(
      kotak_build_registry({option("1", 22000, "CE"), stock("2885", "RELIANCE"), stock("1", "X")}));
  auto first = state_.kotak_registry_snapshot();
  auto status = state_.kotak_master_status_snapshot();
  EXPECT_TRUE(status.loaded);
  EXPECT_EQ(status.load_time, kStart);
  EXPECT_EQ(status.total, 3u);
  EXPECT_EQ(status.counts, (std::map<std::string, std::size_t>{{"nse_cm", 2}, {"nse_fo", 1}}));
  EXPECT_EQ(status.segments, (std::vector<std::string>{"nse_cm", "nse_fo"}));

  // A held snapshot stays as it was when a new registry is installed.
  clock_->advance(1h);
  state_.kotak_install_registry(kotak_build_registry({stock("7", "Y")}));
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ(state_.kotak_registry_snapshot()->size(), 1u);
  EXPECT_EQ(state_.kotak_master_status_snapshot().load_time, kStart + 1h);
}

TEST_F(MarketStateTest, InstallChain) {
  // Before a registry: the selection is kept, the chain stays none.
  state_.kotak_install_chain("NIFTY", "27MAR2025", "nse_fo");
  EXPECT_EQ(state_.kotak_chain_selection(), (KotakChainSelection{"NIFTY", "27MAR2025", "nse_fo"}));
  EXPECT_FALSE(state_.kotak_chain_state_snapshot());
  EXPECT_FALSE(state_.kotak_chain_contains("nse_fo", "1"));

  // Token 9 has the same strike and type as token 1 but a later expiry, so it must stay out of the
  // chain.
  state_.kotak_install_registry(kotak_build_registry(
      {option("1", 22000, "CE"), option("2", 22000, "PE"), option("3", 22100, "CE"),
       option("9", 22000, "CE", "03APR2025"), stock("2885", "RELIANCE")}));
  // The lower-case name still matches the NIFTY contracts, and the chain keeps it as given.
  state_.kotak_install_chain("nifty", "27MAR2025", "nse_fo");
  auto chain = state_.kotak_chain_state_snapshot();
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->underlying, "nifty");
  EXPECT_EQ(chain->spot_segment, "nse_cm");
  EXPECT_EQ(chain->spot_name, "Nifty 50");
  // Three contracts make two rows: 22000 has a call and a put, 22100 only a call. The token index
  // counts legs, hence 3.
  ASSERT_EQ(chain->rows.size(), 2u);
  EXPECT_EQ(chain->rows[0].strike, 22000.0);
  EXPECT_EQ(chain->rows[0].put->instrument_token, "2");
  EXPECT_FALSE(chain->rows[1].put);
  EXPECT_EQ(chain->token_index.size(), 3u);
  EXPECT_EQ(state_.kotak_chain_leg("nse_fo", "2"), (KotakChainLeg{22000.0, "PE"}));
  EXPECT_FALSE(state_.kotak_chain_contains("nse_fo", "9"));
  EXPECT_EQ(chain->expiry_date, year(2025) / March / 27);

  // A stock is not an index of the table: selection kept, no chain.
  state_.kotak_install_chain("RELIANCE", "27MAR2025", "nse_fo");
  EXPECT_EQ(state_.kotak_chain_selection()->underlying, "RELIANCE");
  // The chain of the previous selection is dropped, so selection and chain cannot disagree.
  EXPECT_FALSE(state_.kotak_chain_state_snapshot());
  // An expiry without contracts: an empty chain; a text that does not parse: no expiry date.
  state_.kotak_install_chain("NIFTY", "10APR2025", "nse_fo");
  chain = state_.kotak_chain_state_snapshot();
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->rows.empty() && chain->token_index.empty());
  EXPECT_TRUE(chain->expiry_date);
  state_.kotak_install_chain("NIFTY", "soon", "nse_fo");
  chain = state_.kotak_chain_state_snapshot();
  ASSERT_TRUE(chain);
  EXPECT_FALSE(chain->expiry_date);
}

}  // namespace
