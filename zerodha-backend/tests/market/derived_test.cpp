// Derived values: the synthetic forward and its memo, the pricing context and leg Greeks, and the
// index tables answering exactly as the scans they replace.
#include "zerodha-backend/src/market/derived.h"

#include "zerodha-backend/src/market/index.h"
#include "zerodha-backend/src/market/storage.h"
#include "zerodha-backend/tests/market/chain_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace zerodha_backend::market {
namespace {

using namespace chain_testing;
namespace payoff = broker_core::payoff;

// Calls the derived functions under the locks their inputs need. Each helper takes the instruments
// lock first, shared, then the market data lock, and keeps both until its result is computed,
// because the index, the rows and the quotes are all read in that time.
struct DerivedRig : ChainRig {
  std::optional<SyntheticPair> synthetic(const char* expiry = kNear) {
    std::shared_lock master(state.instruments->mu);
    auto index = state.chain->index_for(state.instruments->value);
    std::lock_guard lk(state.market_data->mu);
    return synthetic_forward_from_chain(*index, state.market_data->quotes, "NIFTY", expiry);
  }
  // Without arguments this prices kNear at a rate of 6 percent. An empty rate is passed on as it
  // is, so a test can ask for a context without one.
  std::optional<PricingContext> context(std::optional<double> rate = 0.06,
                                        const char* expiry = kNear) {
    std::shared_lock master(state.instruments->mu);
    auto index = state.chain->index_for(state.instruments->value);
    std::lock_guard lk(state.market_data->mu);
    auto c = underlying_pricing_context(*index, state.market_data->quotes, "NIFTY", expiry, rate,
                                        clock->now());
    if (c) {
      // The context borrows the index; keep only its values for the caller.
      c->instruments = nullptr;
      c->quotes = nullptr;
    }
    return c;
  }
  // Builds its own context instead of calling context(), which clears the pointers that
  // option_leg_greeks may read. Context and Greeks are computed under one hold of the locks, so
  // both see the same quotes.
  std::optional<Greeks> greeks(std::uint32_t token) {
    std::shared_lock master(state.instruments->mu);
    auto index = state.chain->index_for(state.instruments->value);
    std::lock_guard lk(state.market_data->mu);
    auto c = underlying_pricing_context(*index, state.market_data->quotes, "NIFTY", kNear, 0.06,
                                        clock->now());
    if (!c) return std::nullopt;
    return option_leg_greeks(*c, index->first_row_of_token(token));
  }
};

TEST(SyntheticForward, PairNearestTheSpotAndStrikeNearestTheForward) {
  struct Case {
    double spot, call, put;
    std::optional<SyntheticPair> expected;
  };
  const std::vector<Case> cases = {
      // K0 = 22000 (nearest 22010); F = 22000 + 120 - 95 = 22025, equidistant from 22000 and
      // 22050: the lower strike.
      {22010, 120, 95, SyntheticPair{22000, 22025}},
      // Spot 22025 is equidistant from 22000 and 22050: K0 is the lower one.
      {22025, 120, 95, SyntheticPair{22000, 22025}},
      // F = 22000 + 10 - 22050 = -40: no forward.
      {22010, 10, 22050, std::nullopt},
  };
  // A new rig for each case, so no price or memo of the case before can answer.
  for (const auto& c : cases) {
    DerivedRig rig;
    rig.store(kNiftyIndex, c.spot);
    rig.store(leg_token(kNear, 22000, false), c.call);
    rig.store(leg_token(kNear, 22000, true), c.put);
    // A different pair at 22050, which must not be used.
    rig.store(leg_token(kNear, 22050, false), 1);
    // Used by mistake, this pair would give F = 22050 + 1 - 1 = 22050, which differs from the
    // expected result of all three cases.
    rig.store(leg_token(kNear, 22050, true), 1);
    EXPECT_EQ(rig.synthetic(), c.expected) << c.spot;
  }
}

TEST(SyntheticForward, StalePriceGivesNoForwardAndTheContextFallsBackToTheSpot) {
  DerivedRig rig;
  rig.store(leg_token(kNear, 22000, true), 95);
  // Prices count as fresh for 15 seconds. After 16 the put is too old, while the spot and the call
  // stored next carry the new time.
  rig.clock->advance(std::chrono::seconds(16));
  rig.store(kNiftyIndex, 22010);
  rig.store(leg_token(kNear, 22000, false), 120);
  EXPECT_EQ(rig.synthetic(), std::nullopt);
  auto c = rig.context();
  ASSERT_TRUE(c.has_value());
  // An empty ATM strike marks the fallback: the price is then the plain spot, with no discounting.
  EXPECT_FALSE(c->atm_strike.has_value());
  EXPECT_EQ(c->underlying_price, 22010);
  // Fresh again: the forward, discounted.
  rig.store(leg_token(kNear, 22000, true), 95);
  // The clock has not moved since the spot and the call were stored, so renewing the put alone
  // makes the pair usable again.
  c = rig.context();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->atm_strike, 22000);
  // F = 22000 + 120 - 95 = 22025, brought to today's value at the context's own rate and time.
  EXPECT_DOUBLE_EQ(c->underlying_price, std::exp(-0.06 * c->time_to_expiry) * 22025);
}

TEST(SyntheticForward, MemoAnswersUnchangedInputsAndRecomputesOnChange) {
  DerivedRig rig;
  rig.store(kNiftyIndex, 22010);
  rig.store(leg_token(kNear, 22000, false), 120);
  rig.store(leg_token(kNear, 22000, true), 95);
  EXPECT_EQ(rig.synthetic(), (SyntheticPair{22000, 22025}));
  // Nothing was stored and the clock stood still between the two calls, so the second must repeat
  // the first.
  EXPECT_EQ(rig.synthetic(), (SyntheticPair{22000, 22025}));
  // Copies the memo entry out while the lock is held, so the checks below can read it after the
  // lock is gone.
  const auto memo = [&] {
    std::lock_guard lk(rig.state.market_data->mu);
    return rig.state.market_data->quotes.with_synthetic_memo(
        [](ChainMap<SyntheticMemoEntry>& m) { return m.at("NIFTY").at(kNear); });
  };
  EXPECT_EQ(memo().put_price, 95);
  // Only the put moves, by 0.05, so the forward falls from 22025 to 22024.95. A memo that did not
  // compare the put price would still answer 22025.
  rig.store(leg_token(kNear, 22000, true), 95.05);
  auto moved = rig.synthetic();
  ASSERT_TRUE(moved.has_value());
  EXPECT_DOUBLE_EQ(moved->second, 22000 + 120 - 95.05);
  EXPECT_EQ(memo().put_price, 95.05);
}

TEST(SyntheticForward, NewMasterIsNeverAnsweredFromTheOldMemo) {
  DerivedRig rig;
  rig.store(kNiftyIndex, 22010);
  rig.store(leg_token(kNear, 22000, false), 120);
  rig.store(leg_token(kNear, 22000, true), 95);
  EXPECT_EQ(rig.synthetic(), (SyntheticPair{22000, 22025}));
  {
    // The same pair and prices, but the chain gains a strike at 22020, nearer the forward.
    std::unique_lock lk(rig.state.instruments->mu);
    // The write needs the exclusive lock, as readers of the master hold it shared while they use
    // its rows.
    rig.state.instruments->value.push_back(option_row(9001, "NIFTY", kNear, 22020, "CE"));
    // Raised under the same lock as the new row, so no reader of the master can meet the new rows
    // with the old revision.
    rig.state.chain->master_revision.fetch_add(1);
  }
  // K0 stays 22000: it and 22020 are both 10 from the spot of 22010, and the lower wins. The
  // forward is therefore still 22025, and 22020 is now nearest to it, 5 away against 25.
  EXPECT_EQ(rig.synthetic(), (SyntheticPair{22020, 22025}));
}

TEST(PricingContext, TimeToExpiryEndsAt1530India) {
  DerivedRig rig;
  // kNear is 2026-12-17: 15:30 IST is 10:00:00 UTC.
  rig.clock->set(*foundation::time::parse_rfc3339("2026-12-17T09:59:59Z"));
  // No option is priced here, so the context rests on the spot alone. It is stored after the clock
  // is set so that it is fresh.
  rig.store(kNiftyIndex, 22010);
  auto c = rig.context();
  ASSERT_TRUE(c.has_value());
  // One second as a fraction of a year of 365 days, 365 * 86400 = 31536000 seconds.
  EXPECT_EQ(c->time_to_expiry, 1.0 / 31536000.0);
  EXPECT_EQ(c->rate, 0.06);
  rig.clock->set(*foundation::time::parse_rfc3339("2026-12-17T10:00:00Z"));
  // With the spot stored anew, its age cannot be why the context is missing. At exactly 15:30 no
  // time is left, and zero time already gives no context.
  rig.store(kNiftyIndex, 22010);
  EXPECT_FALSE(rig.context().has_value());
}

TEST(PricingContext, NoRateOrNoSpotNoContext) {
  DerivedRig rig;
  rig.store(kNiftyIndex, 22010);
  rig.store(leg_token(kNear, 22000, false), 120);
  rig.store(leg_token(kNear, 22000, true), 95);
  // Spot and pair are all fresh here, so the missing rate alone decides.
  EXPECT_FALSE(rig.context(std::nullopt).has_value());
  EXPECT_TRUE(rig.context().has_value());
  // Spot, call and put age together. Neither the forward nor the fallback to the spot is left.
  rig.clock->advance(std::chrono::seconds(16));
  EXPECT_FALSE(rig.context().has_value());
  // An expiry that does not read as a date.
  DerivedRig other;
  other.store(kNiftyIndex, 22010);
  // The spot of this second rig is fresh and the rate is given, so only the day-first expiry can
  // fail.
  EXPECT_FALSE(other.context(0.06, "17-12-2026").has_value());
}

TEST(LegGreeks, OwnPriceThenPartnerThenAtmLeg) {
  DerivedRig rig;
  rig.store(kNiftyIndex, 22010);
  rig.store(leg_token(kNear, 22000, false), 120);
  rig.store(leg_token(kNear, 22000, true), 95);
  auto c = rig.context();
  ASSERT_TRUE(c.has_value());
  // The expected values below reuse s and t. They stay valid for the whole test because the clock
  // stands still and the quotes stored later, at 21900 and 21950, leave K0 at 22000.
  const double s = c->underlying_price, t = c->time_to_expiry;

  // Its own price.
  const auto own = rig.greeks(leg_token(kNear, 22000, false));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, *payoff::greeks_from_market_price(120, s, 22000, t, 0.06, false));

  // An in-the-money call at 21900 priced below its intrinsic value yields no volatility of its
  // own; its put partner at 21900 does, and lends its volatility.
  const double sigma = 0.15;
  // A price made from a known volatility is sure to have one that can be solved for.
  const double put_price = payoff::black_scholes_price(s, 21900, t, 0.06, sigma, true);
  rig.store(leg_token(kNear, 21900, false), 0.01);
  rig.store(leg_token(kNear, 21900, true), put_price);
  ASSERT_FALSE(payoff::implied_volatility(0.01, s, 21900, t, 0.06, false).has_value());
  const auto lent = rig.greeks(leg_token(kNear, 21900, false));
  ASSERT_TRUE(lent.has_value());
  // Solved again instead of reusing 0.15: the solver may miss it in the last digits, and the next
  // comparison is exact.
  const double solved = *payoff::implied_volatility(put_price, s, 21900, t, 0.06, true);
  EXPECT_EQ(*lent, *payoff::compute_greeks(solved, s, 21900, t, 0.06, false));

  // Without a usable partner the ATM leg (22000, the call first in master order) lends its own.
  rig.store(leg_token(kNear, 21950, false), 0.01);
  // The put at 21950 was never stored, so the leg has no partner to borrow from.
  const auto atm = rig.greeks(leg_token(kNear, 21950, false));
  ASSERT_TRUE(atm.has_value());
  // The volatility comes from the ATM call's price and strike, but the Greeks are then computed at
  // the leg's own strike of 21950.
  const double atm_sigma = *payoff::implied_volatility(120, s, 22000, t, 0.06, false);
  EXPECT_EQ(*atm, *payoff::compute_greeks(atm_sigma, s, 21950, t, 0.06, false));

  // A leg never ticked has no Greeks.
  EXPECT_FALSE(rig.greeks(leg_token(kNear, 22200, false)).has_value());
}

// The index tables against the scans they stand for, over random masters with repeated tokens,
// repeated strikes, strikeless and non-option rows.
TEST(MarketIndex, AnswersAsTheScansDo) {
  // The fixed seed gives the same masters on every run of a build, so a failing round can be
  // repeated.
  std::mt19937 gen(20261216);
  for (int round = 0; round < 40; ++round) {
    std::vector<MasterInstrument> rows;
    // 120 rows share at most 60 tokens, so every round has repeated tokens.
    std::uniform_int_distribution<int> token(1, 60), strike(0, 12), kind(0, 9), which(0, 2);
    const char* names[] = {"NIFTY", "BANKNIFTY", "RELIANCE"};
    const char* expiries[] = {"2026-12-17", "2026-12-24", ""};
    for (int i = 0; i < 120; ++i) {
      const int k = kind(gen);
      // Of the ten values, 0 to 3 give calls, 4 to 7 puts, and 8 and 9 futures.
      const std::string type = k < 4 ? "CE" : k < 8 ? "PE" : "FUT";
      MasterInstrument r = option_row(static_cast<std::uint32_t>(token(gen)), names[which(gen)],
                                      expiries[which(gen)], 21900 + 50.0 * strike(gen), type);
      // The empty name stands for a row without expiry. Such a row must not join a chain.
      if (r.expiry->empty()) r.expiry.reset();
      if (kind(gen) == 0) r.strike.reset();
      // About one row in ten becomes an index row but keeps its token, so a token can belong to
      // both an option and an index.
      if (kind(gen) == 1) r = index_row(r.instrument_token, which(gen) ? "NIFTY 50" : "NIFTY BANK");
      rows.push_back(r);
    }
    // Built once the rows are final. The index answers with row numbers, which are compared with
    // positions in this same vector.
    MarketIndex index(rows);
    // Tokens 0 and 61 lie outside the drawn range of 1 to 60: their scan is empty, and the first
    // lookup must give kNoRow.
    for (std::uint32_t t = 0; t <= 61; ++t) {
      std::vector<std::uint32_t> scan;
      for (std::uint32_t i = 0; i < rows.size(); ++i) {
        if (rows[i].instrument_token == t) scan.push_back(i);
      }
      std::vector<std::uint32_t> walked;
      // Rows that share a token are linked, with kNoRow as the end. The comparison is of whole
      // lists, so the links must also follow master order.
      for (auto i = index.first_row_of_token(t); i != kNoRow; i = index.next_row_of_token(i)) {
        walked.push_back(i);
      }
      EXPECT_EQ(walked, scan);
    }
    for (const char* u : {"NIFTY", "BANKNIFTY"}) {
      std::uint32_t first_index = kNoRow;
      // Stops at the first match. Without one the value stays kNoRow, which index_row must return
      // as well.
      for (std::uint32_t i = 0; i < rows.size() && first_index == kNoRow; ++i) {
        auto ux = underlying_of_instrument(rows[i]);
        if (rows[i].segment == "INDICES" && ux && *ux == u) first_index = i;
      }
      EXPECT_EQ(index.index_row(u), first_index);
      for (const char* x : {"2026-12-17", "2026-12-24"}) {
        // Strikes run from 21900 to 22500 in steps of 50. The targets lie below them all, midway
        // between two, near one, exactly on one and on the last.
        for (double target : {21000.0, 21925.0, 22010.0, 22150.0, 22500.0}) {
          // The scan: first member, replaced when strictly nearer or as near and lower.
          std::optional<double> k0;
          for (const auto& r : rows) {
            if (r.name != u || r.expiry != std::optional<std::string>(x) || !r.strike) continue;
            if (r.instrument_type != "CE" && r.instrument_type != "PE") continue;
            if (!(std::isfinite(*r.strike) && *r.strike > 0)) continue;
            const double d = std::fabs(*r.strike - target);
            // For the target 21925, strikes 21900 and 21950 are both 25 away. The second condition
            // picks 21900 whichever row comes first.
            if (!k0 || d < std::fabs(*k0 - target) ||
                (d == std::fabs(*k0 - target) && *r.strike < *k0)) {
              k0 = *r.strike;
            }
          }
          EXPECT_EQ(nearest_chain_strike(index, u, x, target), k0);
          // Without a strike there are no legs to compare. With one, the group dereferenced below
          // has at least the row that gave it.
          if (!k0) continue;
          for (const char* type : {"CE", "PE"}) {
            std::uint32_t scan = kNoRow;
            for (std::uint32_t i = 0; i < rows.size() && scan == kNoRow; ++i) {
              const auto& r = rows[i];
              if (r.name == u && r.expiry == std::optional<std::string>(x) &&
                  r.instrument_type == type && r.strike == *k0) {
                scan = i;
              }
            }
            std::uint32_t table = kNoRow;
            // The first leg of the wanted type must be the first such row of the master, so
            // legs_at has to keep master order among repeated strikes.
            for (auto i : index.group(u, std::string_view(x))->legs_at(*k0)) {
              if (rows[i].instrument_type == type) {
                table = i;
                break;
              }
            }
            // A strike may have only calls or only puts; then both sides stay kNoRow for the other
            // type.
            EXPECT_EQ(table, scan);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zerodha_backend::market
