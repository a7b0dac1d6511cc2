/*
 * Winds down a back end by cancelling, then waiting, then reporting leftovers, and computes the
 * shorter wait for order mutations.
 */
#include "broker-core/src/runtime/backend.h"

#include "foundation/src/log/log.h"

#include <utility>

namespace broker_core::runtime {

namespace rt = foundation::runtime;
namespace flog = foundation::log;

rt::Task<StopReport> stop_backend(BackendRuntime runtime) {
  // Cancelled before the wait, since tasks that end only on cancellation would otherwise use up
  // the whole deadline.
  runtime.token.cancel();
  StopReport report;
  report.aborted = co_await runtime.tasks.close_and_wait(runtime.stop_deadline, runtime.stop_clock);
  if (!report.aborted.empty()) {
    std::string names;
    for (const auto& name : report.aborted) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    flog::warn("broker_core", "Backend tasks did not stop in time",
               {flog::text("operation", "shutdown"), flog::text("tasks", std::move(names))});
  }
  co_return report;
}

rt::Duration mutation_stop_grace(rt::Duration stop_deadline) {
  const rt::Duration grace = stop_deadline - kMutationStopMargin;
  // A 5 s deadline gives 4.5 s; 300 ms would give -200 ms, so it becomes zero.
  return grace > rt::Duration::zero() ? grace : rt::Duration::zero();
}

}  // namespace broker_core::runtime
