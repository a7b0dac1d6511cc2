/*
 * Turns the current market state into at most one stored straddle row per tick. The job loop
 * awaits each step to its end before it waits again, so two steps never overlap. A step narrows
 * down from selection to registry, underlying, spot price and chain rows, leaves with a success at
 * the first piece that is missing, and touches the store only at its very end. Leg prices are read
 * once to choose the row and again to fill the sample, so the two readings can differ.
 */
#include "revud-iri-diradad/src/scheduler/sampler.h"

#include "foundation/src/log/log.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "revud-iri-diradad/src/lib/sfeed_consumer.h"
#include "revud-iri-diradad/src/market/registry.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace revud_iri_diradad::scheduler {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace registry = market::registry;
namespace storage = market::storage;

namespace {

// A missing leg and a leg without a last price give the same empty result, so callers test one
// optional for both.
std::optional<double> leg_price(const market::broadcast::MarketState& market,
                                const registry::KotakInstrument* leg) {
  if (!leg) return std::nullopt;
  return market.kotak_last_price(leg->exchange_segment, leg->instrument_token);
}

// The row of the parity rule, else the row nearest the spot; `contracts` is not empty.
const registry::ChainContract& atm_row(const market::broadcast::MarketState& market,
                                       const std::vector<registry::ChainContract>& contracts,
                                       double spot) {
  const registry::ChainContract* best = nullptr;
  double best_difference = 0.0;
  for (const auto& row : contracts) {
    const auto call = leg_price(market, row.ce);
    const auto put = leg_price(market, row.pe);
    // The negated comparisons also drop a NaN price, which a plain `<= 0.0` test would let
    // through.
    if (!call || !put || !(*call > 0.0) || !(*put > 0.0)) continue;
    const double difference = std::abs(*call - *put);
    // Strict less keeps the earlier row on equal differences: pairs 12/7, 8/9 and 5/6 differ by 5,
    // 1 and 1, and the second row stays. That is the lower strike as long as the rows come in
    // ascending order.
    if (!best || difference < best_difference) {
      best = &row;
      best_difference = difference;
    }
  }
  if (best) return *best;
  // Without a fully priced row the distance to the spot decides: at spot 107, strike 110 (3 away)
  // beats 100 (7 away). The row chosen this way may lack a leg or a price, so the caller has to
  // check both.
  best = &contracts.front();
  for (const auto& row : contracts) {
    if (std::abs(row.strike - spot) < std::abs(best->strike - spot)) best = &row;
  }
  return *best;
}

}  // namespace

rt::Task<std::expected<void, KotakError>> sample_atm_straddle(
    std::shared_ptr<market::broadcast::MarketState> market, storage::KotakTickStore store,
    std::shared_ptr<const rt::Clock> clock) {
  using Done = std::expected<void, KotakError>;
  const auto selection = market->kotak_chain_selection();
  if (!selection) co_return Done{};
  // Name, underlying and chain rows are all looked up in this one snapshot, so a registry
  // installed during the step cannot mix two sets of contracts.
  const auto reg = market->kotak_registry_snapshot();
  if (!reg) co_return Done{};
  // The chain's instruments are named as the registry spells the underlying, as the selected
  // chain itself is built.
  const std::string name = registry::kotak_registry_underlying_name(*reg, selection->underlying)
                               .value_or(selection->underlying);
  const auto* underlying =
      registry::kotak_find_underlying_instrument(*reg, name, selection->segment);
  if (!underlying) {
    flog::debug(kLogTarget, "underlying instrument not found",
                {flog::text("underlying", selection->underlying)});
    co_return Done{};
  }
  const auto spot =
      market->kotak_last_price(underlying->exchange_segment, underlying->instrument_token);
  if (!spot) {
    flog::debug(kLogTarget, "underlying spot price not available",
                {flog::text("underlying", selection->underlying)});
    co_return Done{};
  }
  const auto chain =
      registry::kotak_chain_contracts(*reg, name, selection->expiry, selection->segment);
  // atm_row falls back on the first row, so an empty chain has to leave before it is called.
  if (chain.contracts.empty()) co_return Done{};

  // `row` refers into `chain.contracts`, which must stay alive and unchanged until the sample is
  // built.
  const auto& row = atm_row(*market, chain.contracts, *spot);
  const auto call = leg_price(*market, row.ce);
  // leg_price gives a value only for a leg that is not null, so this check and the one for the put
  // are also what makes `*row.ce` and `*row.pe` valid below.
  if (!call) {
    flog::debug(
        kLogTarget, "CE leg price not available; skipping ATM sample",
        {flog::text("underlying", selection->underlying), flog::number("strike", row.strike)});
    co_return Done{};
  }
  const auto put = leg_price(*market, row.pe);
  if (!put) {
    flog::debug(
        kLogTarget, "PE leg price not available; skipping ATM sample",
        {flog::text("underlying", selection->underlying), flog::number("strike", row.strike)});
    co_return Done{};
  }
  // The sample carries the selection's own spelling of the underlying, not the registry spelling
  // in `name` that the lookups used.
  auto sample = lib::kotak_straddle_sample(selection->underlying, selection->expiry, row.strike,
                                           *row.ce, *row.pe, *call, *put, clock->now());
  auto stored = co_await storage::kotak_store_atm_straddle_sample(store, std::move(sample));
  co_return stored;
}

rt::Task<void> run_atm_straddle_sampler(std::shared_ptr<market::broadcast::MarketState> market,
                                        storage::KotakTickStore store, rt::CancellationToken token,
                                        SchedulerTimers timers) {
  // Deadlines advance by whole periods from the first: a late step is followed at once by the
  // ticks it overran.
  rt::Interval ticks(timers.sample_period, timers.monotonic, rt::MissedTicks::Burst);
  // With a period of 1 s, a step that runs from 0 s to 3.5 s is followed at once by the ticks due
  // at 1, 2 and 3 s, each sampling the prices of the moment it runs.
  for (;;) {
    auto due = co_await rt::race(token.cancelled(), ticks.tick());
    if (due.index() == 0) co_return;
    auto stepped = co_await sample_atm_straddle(market, store, timers.clock);
    if (!stepped) {
      flog::error(kLogTarget, "ATM straddle sampler failed",
                  {flog::display("error", error::kotak_error_display(stepped.error()))});
    }
  }
}

}  // namespace revud_iri_diradad::scheduler
