// revud_iri_diradad::scheduler: the Kotak back end's background jobs after login.
//
// `start_scheduler` spawns one task that derives three child tokens from the context's own root
// token and spawns, in this order, the daily cleanup (cleanup.h), the scrip-master auto-update
// (`kotak_master_auto_update`, every 900 s) and the ATM straddle sampler (sampler.h), then waits
// for all three and discards their outcomes: a job that ends by a failure ends alone. The jobs
// stop on their child tokens, children of the scheduler's root token, which the service shutdown
// cancels; each sees it at its next wait, and the scheduler task ends after the last of them.
//
// Thread safety: the jobs are separate tasks on the shared runtime; everything they share is a
// shared handle that guards itself.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/scheduler/timers.h"

#include <vector>

namespace revud_iri_diradad::scheduler {

// Spawns the scheduler task on `ex` and returns its handle at once; the jobs work on copies of
// the context's handles.
[[nodiscard]] foundation::runtime::JoinHandle<void> start_scheduler(
    foundation::runtime::Executor ex, const lib::SchedulerContext& context,
    SchedulerTimers timers = {});

// Waits until every job has ended, whatever its outcome.
[[nodiscard]] foundation::runtime::Task<void> kotak_join_scheduler_jobs(
    std::vector<foundation::runtime::JoinHandle<void>> jobs);

}  // namespace revud_iri_diradad::scheduler
