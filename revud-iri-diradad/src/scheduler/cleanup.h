// revud_iri_diradad::scheduler cleanup: the daily cleanup that keeps the local history bounded.
//
// A pass, run at the first 15:35 IST after the job starts and then 86,400 s after the end of
// each pass: deletes the `ticks`, `ohlc` and `atm_straddle` rows before the cutoff (00:00:00 UTC
// of the `tick_retention_days`-th most recent weekday, today included; the three deletions
// compare texts with "YYYY-MM-DDT00:00:00+00:00"), drops the installed registry's contracts that
// expired before today's UTC date (its load time unchanged), and removes the scrip-master cache
// folders master/<segment>/<YYYY-MM-DD> dated before the cutoff date, then each segment folder
// left empty. Only folder names are looked at; files, symbolic links and folders whose names are
// not dates stay. A failed removal is logged at WARN and the walk goes on; a failed listing ends
// the pass (what was removed stays removed). A database failure ends the pass before the
// registry and the cache are touched.
//
// Log events (target revud_iri_diradad::scheduler): INFO "cleanup job waiting for first
// scheduled run" (delay_secs), ERROR "cleanup job failed" (error), INFO "running tick cleanup"
// (cutoff, e.g. "2026-12-10 00:00:00 UTC"), INFO "tick cleanup complete" (deleted), INFO "purged
// expired instruments" (removed), INFO "removed expired master cache" (path), WARN "failed to
// remove expired master cache" (path, error), INFO "removed empty segment directory" (path), WARN
// "failed to remove empty segment directory" (path, error).
//
// Thread safety: the database and folder work runs on the blocking pool; the registry is
// swapped under its own lock.
#pragma once

#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/lib/config.h"
#include "revud-iri-diradad/src/market/broadcast/state.h"
#include "revud-iri-diradad/src/market/storage/store.h"
#include "revud-iri-diradad/src/scheduler/timers.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

namespace revud_iri_diradad::scheduler {

// From now on `clock` until the next hour:minute:00 IST: 0 s excluded (at exactly that second,
// or later within it, the next day's), now's fraction subtracted exactly; 60 s should the
// difference ever come out negative.
[[nodiscard]] foundation::runtime::Duration seconds_until_ist_time(
    std::uint32_t hour, std::uint32_t minute,
    const foundation::runtime::Clock& clock = *foundation::runtime::system_clock());

// The count-th most recent weekday at or before `date` (holidays count as weekdays); `date`
// itself for a count of 0.
[[nodiscard]] std::chrono::year_month_day trading_days_back(std::chrono::year_month_day date,
                                                            std::uint32_t count);

// One pass (see the top), today being the UTC date on `clock`. Errors: Storage, from the
// deletions (the database's text, "poisoned lock: another task failed inside") or a listing of
// the cache (the I/O error's text).
[[nodiscard]] foundation::runtime::Task<std::expected<void, KotakError>> run_cleanup_pass(
    market::storage::KotakTickStore storage, KotakConfig config,
    std::shared_ptr<market::broadcast::MarketState> market,
    std::shared_ptr<const foundation::runtime::Clock> clock);

// The job: the first pass at 15:35 IST, then one 86,400 s after the end of each; ends at the
// first wait after `token` is cancelled.
[[nodiscard]] foundation::runtime::Task<void> run_daily_cleanup(
    market::storage::KotakTickStore storage, KotakConfig config,
    std::shared_ptr<market::broadcast::MarketState> market,
    foundation::runtime::CancellationToken token, SchedulerTimers timers = {});

}  // namespace revud_iri_diradad::scheduler
