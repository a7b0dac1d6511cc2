// foundation/sqlite recorder: a batched recorder of rows into a database, for data that arrives
// on a hot path (ticks, chart points) and must never make that path wait for the disk.
//
// Producers hand rows to `record`, which puts them into a bounded queue with `try_send` and
// returns at once; it never waits, never logs (but once, below) and never fails: a row the queue
// refuses (full, or closed at stop) is lost and counted. One writer task (`run_recorder`) takes
// the queued rows in batches: the first row it finds, then whatever else is queued or arrives
// within the batch window after that first row, up to the batch limit. Each batch goes to the
// caller's batch writer on the blocking pool, which writes it in one transaction (`write_rows`
// is the standard form: one prepared statement per table, rebound per row). A batch that fails
// is rolled back by its writer and all its rows are counted as lost. A crash loses at most the
// rows queued and the batch being written, about one window of rows.
//
// Losses: the ledger's gap flag is set at the first lost row and never cleared while the process
// runs; readers of the recorded data consult it (or a finer record of their own) to say that
// what they return has a gap. Rows the queue refused are logged by the writer, once per stall,
// after its next batch, as one WARN line with their number (`lost`); a failed batch is logged by
// the writer as one ERROR line with its row count and the writer's error. Neither line is ever
// written on a producer's path, with one exception: a row that meets the queue after the writer
// has ended has nobody to report it, so the first such loss is logged by its producer, once.
//
// Flush: `flush` (or `Recorder::flush`) completes once every row queued before it has been
// committed or counted as lost; rows queued after it are not waited for. A batch being gathered
// ends at the flush's place in the queue instead of waiting out its window. Producers never wait
// for a flush: it is not an item of the queue but a place in it (the channel's count of the rows
// it took), and the writer answers it after the batch that reaches that place. A flush after the
// writer has ended, or whose answer is lost, fails at once with kRecorderChannelClosed.
//
// Stop: when the token is cancelled the writer closes the queue (later rows are lost and
// counted), writes everything queued by then in batches without waiting for the window, sets the
// stop signal and ends. It ends the same way when every producer handle is gone.
//
// Thread safety: `record`, the Recorder handle and the ledger may be used from any thread at once;
// only the writer task calls the batch writer, one batch at a time, so a batch writer needs no
// lock of its own against itself.
#pragma once

#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/notify.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/select.h"
#include "foundation/src/sqlite/sqlite.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace foundation::sqlite {

// How one recorder batches and what it logs. The texts are static (literals): the recorder keeps
// views of them for its whole life.
struct RecorderOptions {
  std::size_t queue_capacity = 4096;
  std::size_t batch_limit = 1000;
  // How long the writer waits after a batch's first row for more rows to join it. Zero: a batch
  // is what is already queued when the writer takes its first row.
  std::chrono::milliseconds batch_window{200};
  // The clock the window is measured on.
  std::shared_ptr<const runtime::MonotonicClock> clock = runtime::steady_monotonic_clock();
  // The log target of both lines and their `operation` field.
  std::string_view log_target = "foundation::sqlite::recorder";
  std::string_view operation = "recording";
  // WARN once per stall, fields operation and lost.
  std::string_view lost_message = "Recorder queue full; rows lost";
  // ERROR per failed batch, fields operation, lost and error.
  std::string_view failed_message = "Recorded batch failed; rows lost";
};

// The one text of a flush that cannot be answered (the writer has ended, or the answer was lost).
inline constexpr std::string_view kRecorderChannelClosed = "channel closed";

// What one recorder has done, shared by its producers and its writer. Counts only grow.
struct RecorderLedger {
  // Set at the first lost row; never cleared.
  std::atomic<bool> gap{false};
  // Rows the queue took, rows committed, rows of failed batches, rows the queue refused.
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> dropped{0};
  // Refused rows not yet logged by the writer.
  std::atomic<std::uint64_t> unreported{0};
  // Set when the writer has ended; the first refused row after it is logged by its producer.
  std::atomic<bool> recorder_ended{false};
  std::atomic<bool> late_loss_logged{false};

  // Every row lost so far (refused or in a failed batch).
  [[nodiscard]] std::uint64_t lost() const { return failed.load() + dropped.load(); }
  // True when every row the queue took has been written or counted as failed.
  [[nodiscard]] bool settled() const { return written.load() + failed.load() >= queued.load(); }
  // Rows the writer has finished with, in queue order: committed or counted as failed.
  [[nodiscard]] std::uint64_t processed() const { return written.load() + failed.load(); }

  // Flushes waiting for the writer (flush_mu guards the list, `recorder_ended` is set under it).
  struct FlushWait {
    std::uint64_t through = 0;  // answered once processed() reaches it
    runtime::oneshot::Sender<bool> answer;
  };
  std::mutex flush_mu;
  std::vector<FlushWait> flushes;
  // The nearest `through` of the waiting flushes (max when none): where the writer ends a batch.
  std::atomic<std::uint64_t> flush_due{std::numeric_limits<std::uint64_t>::max()};
  // Raised when a flush starts waiting, so a writer in its batch window looks again.
  runtime::Notify flush_requested;
};

// Writes one batch in one transaction and yields nothing, or the reason it wrote nothing (the
// database's text). It may consume the rows. It runs on the blocking pool and must own what it
// uses (captures by value or shared pointers).
template <class Row>
using BatchWriter = std::function<std::expected<void, std::string>(std::vector<Row>& rows)>;

namespace detail {
void note_dropped(RecorderLedger& ledger, const RecorderOptions& options);
void report_dropped(RecorderLedger& ledger, const RecorderOptions& options);
void report_failed_batch(const RecorderOptions& options, std::size_t rows,
                         const std::string& error);
// Waits until the writer has processed the first `through` rows of the queue.
[[nodiscard]] runtime::Task<std::expected<void, std::string>> flush_through(
    std::shared_ptr<RecorderLedger> ledger, std::uint64_t through);
// Answers every waiting flush the writer has reached; with `ended`, marks the writer ended and
// fails the rest.
void answer_flushes(RecorderLedger& ledger, bool ended);
}  // namespace detail

// Queues `row` without waiting. False when the row was lost (queue full or closed): it is then
// counted, the gap flag set, and the loss reported by the writer later (see the top).
template <class Row>
bool record(const runtime::mpsc::Sender<Row>& queue, RecorderLedger& ledger,
            const RecorderOptions& options, Row row) {
  if (queue.try_send(std::move(row))) {
    ledger.queued.fetch_add(1);
    return true;
  }
  detail::note_dropped(ledger, options);
  return false;
}

// Completes once every row `queue` took before this call has been committed or counted as lost
// by the writer that keeps `ledger`; never delays a producer. The flush's place in the queue is
// fixed by the call, not by the first await of the task it returns. Error: kRecorderChannelClosed
// when the writer has ended (or no writer keeps the ledger any more).
template <class Row>
[[nodiscard]] runtime::Task<std::expected<void, std::string>> flush(
    const runtime::mpsc::Sender<Row>& queue, std::shared_ptr<RecorderLedger> ledger) {
  return detail::flush_through(std::move(ledger), queue.accepted());
}

// Completes once the stop signal is true, or once its sender is gone without setting it.
[[nodiscard]] runtime::Task<void> wait_for_stop(runtime::watch::Receiver<bool> stopped);

namespace detail {
struct Stopping {};
struct WindowClosed {};
struct FlushRequested {};
template <class Row>
using RecorderWait = std::variant<Stopping, WindowClosed, std::optional<Row>, FlushRequested>;

// The next row of `queue` (nothing once it is closed, or every producer is gone, and empty), the
// token's cancellation, or, with a deadline, the end of the batch window or a flush that started
// waiting after `flush_seen`. A row taken by a losing branch is kept in `pending`.
template <class Row>
runtime::Task<RecorderWait<Row>> next_row(const runtime::CancellationToken& token,
                                          runtime::mpsc::Receiver<Row>& queue,
                                          runtime::Pending<std::optional<Row>>& pending,
                                          const runtime::MonotonicClock& clock,
                                          std::optional<runtime::TimePoint> deadline,
                                          RecorderLedger* ledger = nullptr,
                                          std::uint64_t flush_seen = 0) {
  using Out = RecorderWait<Row>;
  auto stop = [&token](runtime::Selection<Out>& s) -> runtime::Task<void> {
    co_await token.cancelled();
    (void)s.finish(Out(std::in_place_index<0>));
  };
  auto take = [&queue] { return queue.recv(); };
  auto row = runtime::item_branch<2, Out, std::optional<Row>>(pending, std::move(take));
  if (!deadline) co_return co_await runtime::select_first<Out>(std::move(stop), std::move(row));
  auto window = [&clock, at = *deadline](runtime::Selection<Out>& s) -> runtime::Task<void> {
    co_await clock.sleep_until(at);
    (void)s.finish(Out(std::in_place_index<1>));
  };
  if (!ledger) {
    co_return co_await runtime::select_first<Out>(std::move(stop), std::move(row),
                                                  std::move(window));
  }
  auto flushed = [ledger, flush_seen](runtime::Selection<Out>& s) -> runtime::Task<void> {
    if (co_await ledger->flush_requested.wait(flush_seen)) {
      (void)s.finish(Out(std::in_place_index<3>));
    }
  };
  co_return co_await runtime::select_first<Out>(std::move(stop), std::move(row), std::move(window),
                                                std::move(flushed));
}

// Whether the batch that starts at queue place `start` and holds `size` rows has reached the
// place of a waiting flush.
[[nodiscard]] inline bool flush_reached(const RecorderLedger& ledger, std::uint64_t start,
                                        std::size_t size) {
  return start + size >= ledger.flush_due.load();
}
}  // namespace detail

// The writer task (see the top). Ends after `token` is cancelled, or every sender of `queue` is
// gone, once everything queued is written; then sets `stopped` to true. `on_failed`, when given,
// runs in the writer task after a failed batch has been counted and logged (a store's own
// history flag is set there). `on_end`, when given, runs on the blocking pool after the last
// batch and before the stop signal (a batch writer lets go of what it keeps between batches).
template <class Row>
runtime::Task<void> run_recorder(runtime::mpsc::Receiver<Row> queue,
                                 runtime::CancellationToken token,
                                 runtime::watch::Sender<bool> stopped,
                                 std::shared_ptr<RecorderLedger> ledger, RecorderOptions options,
                                 BatchWriter<Row> write, std::function<void()> on_failed = {},
                                 std::function<void()> on_end = {}) {
  if (!options.clock) options.clock = runtime::steady_monotonic_clock();
  runtime::Pending<std::optional<Row>> pending;
  const std::size_t limit = options.batch_limit == 0 ? 1 : options.batch_limit;
  const bool windowed = options.batch_window > std::chrono::milliseconds::zero();
  bool closing = false;
  for (;;) {
    std::vector<Row> batch;
    batch.reserve(std::min(limit, options.queue_capacity));
    if (closing) {
      if (pending) {
        if (auto kept = std::move(*std::exchange(pending, std::nullopt))) {
          batch.push_back(std::move(*kept));
        }
      }
      if (batch.empty()) {
        auto next = co_await queue.recv();
        if (!next) break;  // closed and drained
        batch.push_back(std::move(*next));
      }
    } else {
      auto waited = co_await detail::next_row(token, queue, pending, *options.clock, std::nullopt);
      if (waited.index() == 0) {
        // Later rows are refused (and counted); what is queued is still written.
        queue.close();
        closing = true;
        continue;
      }
      auto& first = std::get<2>(waited);
      if (!first) break;  // every producer gone, and drained
      batch.push_back(std::move(*first));
    }

    const runtime::TimePoint window_end = options.clock->now() + options.batch_window;
    // The queue place of the batch's first row: rows before it are all processed.
    const std::uint64_t start = ledger->processed();
    while (batch.size() < limit) {
      // A waiting flush ends the batch at its place in the queue.
      if (detail::flush_reached(*ledger, start, batch.size())) break;
      if (auto next = queue.try_recv()) {
        batch.push_back(std::move(*next));
        continue;
      }
      if (closing || !windowed) break;
      const std::uint64_t flush_seen = ledger->flush_requested.epoch();
      if (detail::flush_reached(*ledger, start, batch.size())) break;
      auto waited = co_await detail::next_row(token, queue, pending, *options.clock, window_end,
                                              ledger.get(), flush_seen);
      if (waited.index() == 3) {
        // A row the losing branch took is older than anything still queued: it goes first, unless
        // the flush's place is already reached (then it starts the next batch).
        if (pending && !detail::flush_reached(*ledger, start, batch.size())) {
          if (auto kept = std::move(*std::exchange(pending, std::nullopt))) {
            batch.push_back(std::move(*kept));
          }
        }
        continue;
      }
      if (waited.index() == 0) {
        queue.close();
        closing = true;
        if (pending) {
          if (auto kept = std::move(*std::exchange(pending, std::nullopt))) {
            batch.push_back(std::move(*kept));
          }
        }
        continue;  // takes the rest of the queue, up to the limit, without waiting
      }
      if (waited.index() == 1) break;  // the window passed
      auto& next = std::get<2>(waited);
      if (!next) break;  // every producer gone
      batch.push_back(std::move(*next));
    }

    const std::size_t rows = batch.size();
    auto job = [write, rows = std::move(batch)]() mutable -> std::expected<void, std::string> {
      try {
        return write(rows);
      } catch (const std::exception& e) {
        return std::unexpected(std::string("batch writer failed: ") + e.what());
      } catch (...) {
        return std::unexpected(std::string("batch writer failed"));
      }
    };
    std::expected<void, std::string> written = co_await runtime::spawn_blocking(std::move(job));
    if (written) {
      ledger->written.fetch_add(rows);
    } else {
      ledger->gap.store(true);
      ledger->failed.fetch_add(rows);
      detail::report_failed_batch(options, rows, written.error());
      if (on_failed) on_failed();
    }
    detail::answer_flushes(*ledger, false);
    detail::report_dropped(*ledger, options);
  }
  detail::report_dropped(*ledger, options);
  detail::answer_flushes(*ledger, true);
  if (on_end) co_await runtime::spawn_blocking(std::move(on_end));
  stopped.send(true);
}

// The producers' handle of a recorder started by spawn_recorder. Cheap to share.
template <class Row>
class Recorder {
 public:
  Recorder(runtime::mpsc::Sender<Row> queue, runtime::watch::Receiver<bool> stopped,
           std::shared_ptr<RecorderLedger> ledger, RecorderOptions options)
      : queue_(std::move(queue)),
        stopped_(std::move(stopped)),
        ledger_(std::move(ledger)),
        options_(std::move(options)) {}

  // As the free `record`.
  bool record(Row row) const { return sqlite::record(queue_, *ledger_, options_, std::move(row)); }
  [[nodiscard]] const RecorderLedger& ledger() const { return *ledger_; }
  // True once the writer has written everything queued and ended.
  [[nodiscard]] bool stopped() const { return stopped_.borrow(); }
  // As the free `flush`.
  [[nodiscard]] runtime::Task<std::expected<void, std::string>> flush() const {
    return sqlite::flush(queue_, ledger_);
  }
  // Completes once the writer has ended (see wait_for_stop).
  [[nodiscard]] runtime::Task<void> wait_stopped() const { return wait_for_stop(stopped_); }

 private:
  runtime::mpsc::Sender<Row> queue_;
  runtime::watch::Receiver<bool> stopped_;
  std::shared_ptr<RecorderLedger> ledger_;
  RecorderOptions options_;
};

// Starts the writer task on `executor` with a queue of `options.queue_capacity` rows and returns
// the producers' handle at once. The writer stops as described at the top when `token` is
// cancelled.
template <class Row>
[[nodiscard]] std::shared_ptr<const Recorder<Row>> spawn_recorder(RecorderOptions options,
                                                                  BatchWriter<Row> write,
                                                                  runtime::CancellationToken token,
                                                                  runtime::Executor executor) {
  auto [sender, receiver] = runtime::mpsc::channel<Row>(options.queue_capacity);
  auto [stop_sender, stop_receiver] = runtime::watch::channel<bool>(false);
  auto ledger = std::make_shared<RecorderLedger>();
  auto handle = std::make_shared<const Recorder<Row>>(std::move(sender), std::move(stop_receiver),
                                                      ledger, options);
  (void)runtime::spawn(
      std::move(executor),
      run_recorder<Row>(std::move(receiver), std::move(token), std::move(stop_sender),
                        std::move(ledger), std::move(options), std::move(write)));
  return handle;
}

// The standard batch write: in one transaction on `connection`, each text of `statements`
// prepared once, then for every row `bind(prepared, row)` binds the row to the statement it
// belongs to and runs it (bind_all, run). Yields nothing, or the first error, after which the
// transaction is rolled back and nothing of the batch remains. BLOCKING.
template <class Row, class Bind>
[[nodiscard]] Result<> write_rows(Connection& connection,
                                  std::span<const std::string_view> statements,
                                  std::span<const Row> rows, Bind bind) {
  auto tx = Transaction::begin(connection);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::vector<Statement> prepared;
  prepared.reserve(statements.size());
  for (std::string_view text : statements) {
    auto st = connection.prepare(text);
    if (!st) return std::unexpected(std::move(st.error()));
    prepared.push_back(std::move(*st));
  }
  for (const Row& row : rows) {
    Result<> r = bind(std::span<Statement>(prepared), row);
    if (!r) return r;  // ~Transaction rolls back
  }
  prepared.clear();  // no statement stays open across the commit
  return tx->commit();
}

}  // namespace foundation::sqlite
