// Chain snapshots: spot events, rows per strike with both legs, straddles, ATM strike and the
// synthetic future.
#include "zerodha-backend/src/market/chain_rows.h"

#include "zerodha-backend/src/market/pins.h"
#include "zerodha-backend/tests/market/chain_test_support.h"

#include <gtest/gtest.h>

namespace zerodha_backend::market {
namespace {

using namespace chain_testing;

// Checks the snapshot builder by varying its two inputs apart from each other: follow fills the
// desired token set and store fills the quote cache. A test usually follows a chain, adds ticks or
// edits the state under its mutex, and only then builds the events. The helpers pick one chain's
// snapshot out of the mixed event list and reduce its rows to strikes, so that a test can compare
// plain JSON values.
struct RowsRig : ChainRig {
  using ChainRig::ChainRig;
  // The events are rebuilt on each call, so a snapshot shows the state at that moment. Only
  // snapshot events advance the counter, so i is the position among the chains, and spot events in
  // the list do not shift it. If there is no such snapshot, the test is marked failed and null
  // JSON comes back.
  nlohmann::json snapshot(std::size_t i = 0) {
    std::size_t seen = 0;
    for (auto& [name, data] : build_option_chain_rows(state)) {
      if (name == "option_chain_snapshot" && seen++ == i) return data;
    }
    ADD_FAILURE() << "no snapshot " << i;
    return nullptr;
  }
  // Keeps the order of the rows, so comparing with a vector checks ascending strikes as well as
  // membership.
  std::vector<double> strikes(const nlohmann::json& snap) {
    std::vector<double> out;
    for (const auto& r : snap["rows"]) out.push_back(r["strike"].get<double>());
    return out;
  }
};

TEST(ChainRows, NoChainsOnlySpotsOfCachedIndices) {
  RowsRig rig;
  EXPECT_TRUE(build_option_chain_rows(rig.state).empty());
  // Only this index has a quote, so the single event expected below also shows that an index
  // without one gives no event.
  rig.store(kBankIndex, 48000);
  rig.clock->advance(std::chrono::minutes(1));  // stale: still a spot event
  auto events = build_option_chain_rows(rig.state);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "spot_update");
  EXPECT_EQ(events[0].second, (nlohmann::json{{"index", "BANKNIFTY"}, {"spot", 48000.0}}));
}

TEST(ChainRows, WaitingChainHasNoRows) {
  RowsRig rig;
  // With no spot the window has no centre. The snapshot is still sent, with an empty row array and
  // its two computed values present as null.
  rig.follow({nifty()}, std::nullopt);
  const auto snap = rig.snapshot();
  EXPECT_EQ(snap, (nlohmann::json{{"atm_strike", nullptr},
                                  {"expiry", kNear},
                                  {"index", "NIFTY"},
                                  {"rows", nlohmann::json::array()},
                                  {"synthetic_futures", nullptr}}));
}

TEST(ChainRows, WindowAndOwnBounds) {
  RowsRig rig;
  rig.follow({nifty()}, 22050);  // window 19,845 to 24,255: every strike of the master
  EXPECT_EQ(rig.strikes(rig.snapshot()),
            (std::vector<double>{21900, 21950, 22000, 22050, 22100, 22150, 22200}));
  RowsRig bounded;
  bounded.follow({{"NIFTY", kNear, "NFO", 21950, 22100}}, 22050);
  // Both bounds are inclusive: 21,950 and 22,100 are themselves rows.
  EXPECT_EQ(bounded.strikes(bounded.snapshot()), (std::vector<double>{21950, 22000, 22050, 22100}));
  // A narrow window around a lower spot: 0.9 x 24,400 = 21,960.
  RowsRig narrow;
  // 21,950 falls just under the lower bound, so the first row is 22,000. The upper end lies far
  // above the last strike of the master and cuts nothing.
  narrow.follow({{"NIFTY", kNear, "NFO", std::nullopt, std::nullopt}}, 24400);
  EXPECT_EQ(narrow.strikes(narrow.snapshot()),
            (std::vector<double>{22000, 22050, 22100, 22150, 22200}));
}

TEST(ChainRows, LegKeysFollowTheCacheAndTheDesiredSet) {
  RowsRig rig;
  rig.follow({nifty()}, 22050);
  {
    // The put at 22,100 is not streamed.
    std::lock_guard lk(rig.state.subscriptions->mu);
    // Done after follow, which builds the desired set with both legs. The lock ends with this
    // block and is not held while the snapshot is built.
    rig.state.subscriptions->value.desired_tokens.erase(leg_token(kNear, 22100, true));
  }
  rig.store(leg_token(kNear, 22100, false), 40, 1200);
  rig.store(leg_token(kNear, 22150, false), 25);  // an "ltp" tick: no open interest
  // An open interest of zero is a reading, and must come out as 0 and not as null.
  rig.store(leg_token(kNear, 22200, false), 10, 0);
  rig.store(leg_token(kNear, 22200, true), 160, 300);
  const auto snap = rig.snapshot();
  const auto& rows = snap["rows"];
  ASSERT_EQ(rows.size(), 7u);
  // Returns a copy of the row, or null JSON when no row has that strike.
  const auto row_at = [&](double k) {
    for (const auto& r : rows) {
      if (r["strike"] == k) return r;
    }
    return nlohmann::json();
  };
  const auto one_sided = row_at(22100);
  EXPECT_EQ(one_sided["ce_id"], leg_token(kNear, 22100, false));
  EXPECT_EQ(one_sided["ce_price"], 40.0);
  EXPECT_EQ(one_sided["ce_oi"], 1200);
  // The clock has not moved since the tick was stored, so the receive time is exactly test_now in
  // milliseconds.
  EXPECT_EQ(
      one_sided["ce_received_at"],
      std::chrono::duration_cast<std::chrono::milliseconds>(test_now().time_since_epoch()).count());
  // A leg outside the desired set keeps its id and price keys as null, while the other keys are
  // left out altogether.
  EXPECT_TRUE(one_sided["pe_id"].is_null());
  EXPECT_TRUE(one_sided["pe_price"].is_null());
  EXPECT_FALSE(one_sided.contains("pe_oi"));
  EXPECT_FALSE(one_sided.contains("pe_received_at"));
  EXPECT_FALSE(one_sided.contains("pe_greeks"));
  // A straddle needs a price on both legs; the call's 40 alone gives none.
  EXPECT_TRUE(one_sided["straddle"].is_null());

  const auto ltp = row_at(22150);
  // The key is present but null because a tick did arrive without open interest. A leg that never
  // ticked lacks the key.
  EXPECT_TRUE(ltp["ce_oi"].is_null());
  EXPECT_TRUE(ltp.contains("ce_received_at"));
  // Subscribed, never ticked: id and Greeks only.
  EXPECT_EQ(ltp["pe_id"], leg_token(kNear, 22150, true));
  EXPECT_TRUE(ltp["pe_greeks"].is_null());
  EXPECT_FALSE(ltp.contains("pe_oi"));
  EXPECT_FALSE(ltp.contains("pe_received_at"));

  const auto both = row_at(22200);
  // Call 10 plus put 160.
  EXPECT_EQ(both["straddle"], 170.0);
  EXPECT_EQ(both["ce_oi"], 0);
}

TEST(ChainRows, AtmStrikeFromTheSyntheticOrTheNearestRowToTheIndex) {
  struct Case {
    double index;
    bool synthetic;
    double atm;
  };
  // With a synthetic forward of 22,060 (pair at 22,000: 22,000 + 150 - 90) the ATM strike is
  // 22,050 wherever the index is; without one, the strike nearest the index (ties: lower).
  for (const Case& c : {Case{22010, true, 22050}, Case{22074, false, 22050},
                        Case{22075, false, 22050}, Case{22076, false, 22100}}) {
    RowsRig rig;
    // The window is centred on 22,050 in every case; the index price stored next affects only the
    // choice of ATM strike.
    rig.follow({nifty()}, 22050);
    rig.store(kNiftyIndex, c.index);
    if (c.synthetic) {
      rig.store(leg_token(kNear, 22000, false), 150);
      rig.store(leg_token(kNear, 22000, true), 90);
    }
    const auto snap = rig.snapshot();
    // An index at 22,010 is nearest to 22,000, so getting 22,050 shows that the synthetic decides.
    // Without it, 22,074 is 24 from 22,050 and 26 from 22,100, 22,075 is 25 from both, and 22,076
    // is nearer to 22,100.
    EXPECT_EQ(snap["atm_strike"], c.atm) << c.index;
    if (c.synthetic) {
      EXPECT_EQ(snap["synthetic_futures"], 22060.0);
    } else {
      EXPECT_TRUE(snap["synthetic_futures"].is_null());
    }
  }
}

TEST(ChainRows, UnavailableSyntheticForgetsItsPublishedPair) {
  RowsRig rig;
  rig.follow({nifty()}, 22050);
  {
    std::lock_guard lk(rig.state.market_data->mu);
    // No leg has a quote in this rig, so no synthetic can be worked out and the build has to drop
    // this stored pair.
    rig.state.market_data->quotes.set_published_synthetic("NIFTY", kNear, {22000, 22025});
  }
  (void)build_option_chain_rows(rig.state);
  std::lock_guard lk(rig.state.market_data->mu);
  EXPECT_FALSE(rig.state.market_data->quotes.published_synthetic("NIFTY", kNear).has_value());
}

TEST(ChainRows, FuturesAreNeverRowsAndEachChainGetsItsSnapshot) {
  RowsRig rig;
  rig.follow({nifty(), nifty(kNext)}, 22050);
  {
    std::lock_guard lk(rig.state.subscriptions->mu);
    // The future is both desired and quoted, so only its kind keeps it out of the rows.
    rig.state.subscriptions->value.desired_tokens.insert(kFuture);
  }
  rig.store(kFuture, 22080);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto snap = rig.snapshot(i);
    // Snapshots come in the order of the selections.
    EXPECT_EQ(snap["expiry"], i == 0 ? kNear : kNext);
    for (const auto& r : snap["rows"]) {
      EXPECT_NE(r["ce_id"], kFuture);
      EXPECT_NE(r["pe_id"], kFuture);
    }
    EXPECT_EQ(snap["rows"].size(), 7u);
  }
}

}  // namespace
}  // namespace zerodha_backend::market
