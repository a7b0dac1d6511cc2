// revud_iri_diradad::scheduler sampler: the once-a-second ATM straddle sample of the selected
// option chain.
//
// A step takes the selection, the installed registry and the underlying's spot price, builds the
// selection's chain rows, and picks the ATM row: by put-call parity among the rows whose two legs
// are both priced above 0 (smallest |call - put|, the lower strike on ties), else the row whose
// strike is nearest the spot (the lower on ties). It writes one `atm_straddle` row under the
// straddle key of the selection's underlying and expiry, as the feed consumer's samples are, so
// the history route finds both. No selection, registry, underlying, spot, rows or leg price: the
// step writes nothing (DEBUG "underlying instrument not found", "underlying spot price not
// available", "CE leg price not available; skipping ATM sample", "PE leg price not available;
// skipping ATM sample"). Neither market hours nor the age of prices are looked at.
//
// The job ticks every period on the monotonic clock, the first tick at once; ticks missed while
// a step ran late follow back to back until it has caught up. A failed step logs ERROR "ATM
// straddle sampler failed" (error) and the next tick tries again.
//
// Thread safety: the market state's cells are each read under their own lock, once per read.
#pragma once

#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/market/broadcast/state.h"
#include "revud-iri-diradad/src/market/storage/store.h"
#include "revud-iri-diradad/src/scheduler/timers.h"

#include <expected>
#include <memory>

namespace revud_iri_diradad::scheduler {

// One step (see the top), stamped with `clock`'s time. Every skip is a success; errors: the
// sample write's (Storage).
[[nodiscard]] foundation::runtime::Task<std::expected<void, KotakError>> sample_atm_straddle(
    std::shared_ptr<market::broadcast::MarketState> market, market::storage::KotakTickStore storage,
    std::shared_ptr<const foundation::runtime::Clock> clock);

// The job: a step at every tick until `token` is cancelled (seen between steps only).
[[nodiscard]] foundation::runtime::Task<void> run_atm_straddle_sampler(
    std::shared_ptr<market::broadcast::MarketState> market, market::storage::KotakTickStore storage,
    foundation::runtime::CancellationToken token, SchedulerTimers timers = {});

}  // namespace revud_iri_diradad::scheduler
