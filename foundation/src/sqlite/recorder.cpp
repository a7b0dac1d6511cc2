#include "foundation/src/sqlite/recorder.h"

#include "foundation/src/log/log.h"

namespace foundation::sqlite {

namespace flog = foundation::log;

namespace detail {

void note_dropped(RecorderLedger& ledger, const RecorderOptions& options) {
  ledger.gap.store(true);
  ledger.dropped.fetch_add(1);
  ledger.unreported.fetch_add(1);
  // Nobody reports for an ended writer: the first such loss is logged here, once.
  if (ledger.recorder_ended.load() && !ledger.late_loss_logged.exchange(true)) {
    report_dropped(ledger, options);
  }
}

void report_dropped(RecorderLedger& ledger, const RecorderOptions& options) {
  const std::uint64_t lost = ledger.unreported.exchange(0);
  if (lost == 0) return;
  flog::warn(options.log_target, options.lost_message,
             {flog::text("operation", std::string(options.operation)), flog::number("lost", lost)});
}

void report_failed_batch(const RecorderOptions& options, std::size_t rows,
                         const std::string& error) {
  flog::error(options.log_target, options.failed_message,
              {flog::text("operation", std::string(options.operation)), flog::number("lost", rows),
               flog::display("error", error)});
}

}  // namespace detail

runtime::Task<void> wait_for_stop(runtime::watch::Receiver<bool> stopped) {
  for (;;) {
    if (stopped.borrow_and_update()) co_return;
    auto changed = co_await stopped.changed();
    if (!changed) co_return;
  }
}

}  // namespace foundation::sqlite
