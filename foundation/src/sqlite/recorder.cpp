/*
 * Keeps the loss counts and the waiting flushes that producers and the single writer task share
 * through RecorderLedger. Refused rows are counted on the producer's side and logged later by the
 * writer. A flush joins a list under `flush_mu`, wakes the writer and suspends; after each batch
 * the writer answers the flushes it has reached, and when it ends it fails the others.
 */
#include "foundation/src/sqlite/recorder.h"

#include "foundation/src/log/log.h"

#include <algorithm>
#include <limits>

namespace foundation::sqlite {

namespace flog = foundation::log;

namespace detail {

void note_dropped(RecorderLedger& ledger, const RecorderOptions& options) {
  // A refused row enters two counters: `dropped` only grows, while `unreported` goes back to zero
  // whenever a WARN line takes it.
  ledger.gap.store(true);
  ledger.dropped.fetch_add(1);
  ledger.unreported.fetch_add(1);
  // Nobody reports for an ended writer: the first such loss is logged here, once.
  if (ledger.recorder_ended.load() && !ledger.late_loss_logged.exchange(true)) {
    report_dropped(ledger, options);
  }
}

void report_dropped(RecorderLedger& ledger, const RecorderOptions& options) {
  // Reading and clearing in one step puts a row refused meanwhile into this line or a later one,
  // never both.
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

namespace {

// The nearest place of the flushes still waiting; flush_mu is held.
void refresh_due(RecorderLedger& ledger) {
  // With flushes waiting at 120 and 80 the result is 80, so a batch starting at place 50 ends at
  // 30 rows.
  std::uint64_t due = std::numeric_limits<std::uint64_t>::max();
  for (const auto& f : ledger.flushes) due = std::min(due, f.through);
  ledger.flush_due.store(due);
}

}  // namespace

runtime::Task<std::expected<void, std::string>> flush_through(
    std::shared_ptr<RecorderLedger> ledger, std::uint64_t through) {
  const auto closed = [] { return std::unexpected(std::string(kRecorderChannelClosed)); };
  if (!ledger) co_return closed();
  auto [answer, answered] = runtime::oneshot::channel<bool>();
  {
    std::lock_guard lk(ledger->flush_mu);
    // `recorder_ended` is set under this same lock, so a flush either sees it here or is in the
    // list when the ending writer empties it.
    if (ledger->recorder_ended.load()) co_return closed();
    if (ledger->processed() >= through) co_return std::expected<void, std::string>{};
    ledger->flushes.push_back({through, std::move(answer)});
    refresh_due(*ledger);
  }
  ledger->flush_requested.notify_all();
  auto done = co_await answered.recv();
  if (!done || !*done) co_return closed();
  co_return std::expected<void, std::string>{};
}

void answer_flushes(RecorderLedger& ledger, bool ended) {
  // (answer, reached): an ended writer fails the flushes it never reached.
  std::vector<std::pair<runtime::oneshot::Sender<bool>, bool>> answers;
  {
    std::lock_guard lk(ledger.flush_mu);
    // Set before the early return below, so later flushes fail even if none waits now.
    if (ended) ledger.recorder_ended.store(true);
    if (ledger.flushes.empty()) return;
    const std::uint64_t processed = ledger.processed();
    auto& waiting = ledger.flushes;
    for (auto it = waiting.begin(); it != waiting.end();) {
      const bool reached = it->through <= processed;
      if (reached || ended) {
        answers.emplace_back(std::move(it->answer), reached);
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
    refresh_due(ledger);
  }
  // Answered outside the lock: each flush resumes on its own executor.
  for (auto& [answer, reached] : answers) (void)answer.send(reached);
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
