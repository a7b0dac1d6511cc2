// broker_core::charts: the chart store `charts.sqlite` and its recorder.
//
// The store keeps small JSON records of intraday chart series (ATM straddle points, ticks) in one
// table keyed by (kind, record_key, ts), with the Indian calendar day of `ts` beside them. After
// every written batch it keeps only the current Indian day and the four before it, and at most
// 1,000,000 rows (the newest by `ts`). Every back end with chart history opens its own file in
// its own data folder; nothing here knows which back end it serves (the back end names the log
// target of the store's lines when it opens it).
//
// Producers never wait for the disk: the recorder is foundation's batched recorder
// (foundation/src/sqlite/recorder.h). `record_chart_event` puts a record into a bounded queue
// (4,096) without blocking, and one recorder task writes what is queued in batches of at most
// 512, one transaction each, on the blocking pool, as soon as it finds them (no batch window).
// `flush_chart_recorder` answers once every record queued before it is in the file or counted
// lost, so a route can read back what it has just recorded.
// Whenever a record is lost (queue full or closed, a batch that fails) the store's
// history-incomplete flag is set for the rest of the process, and every later read is refused with
// the gap message, so a chart never shows a history with silent gaps.
//
// Size prune: the store keeps the table's row count beside it (counted once, by the first batch
// of the process, then kept exact by every batch), and deletes by size only when the count passes
// the limit, and then only the surplus, oldest first, so a batch costs the same whatever the
// table holds. The age prune runs when the Indian day has moved since the last one, or for a
// batch that holds a record of a day it would delete.
//
// One connection per store writes every batch, with its statements prepared once and its page
// cache kept from batch to batch; a failed batch closes it and the next one opens it again. It
// commits with synchronous=NORMAL (WAL): a commit does not wait for the disk, a crash of the
// process loses nothing committed, a power cut may lose the last commits but never breaks the
// file. The log is copied back into the file (and the file synced) by a checkpointer thread with
// a connection of its own (foundation/src/sqlite/checkpoint.h), never inside the writer's
// commit; the writer waits for it about 100 ms once per 128 MiB of log, so the log stays
// bounded. A batch's records are written in key order (a series' records together), and its
// commit's log frames with a few write calls (foundation/src/sqlite/buffered_log.h).
//
// Lost records are logged once per stall with their count ("Chart recorder queue full; history
// marked incomplete", lost=<n>) by the recorder after its next batch, never on the producer's
// path, except a record that meets the queue after the recorder has ended, which is logged once.
//
// BLOCKING: open_chart_store, read_chart_records and write_chart_batch do file I/O; async callers
// run them on the blocking pool.
//
// Thread safety: ChartStore and ChartRecorder are cheap handles (copies share the flag and the
// count); readers may run on any number of threads while the recorder writes (WAL). Only the
// recorder calls write_chart_batch for a given file.
#pragma once

#include "broker-core/src/charts/error.h"
#include "broker-core/src/market/instrument.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/task_group.h"
#include "foundation/src/sqlite/recorder.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace broker_core::charts {

inline constexpr std::string_view kChartStoreFile = "charts.sqlite";
inline constexpr std::size_t kChartQueueCapacity = 4096;
inline constexpr std::size_t kChartBatchLimit = 512;
inline constexpr std::int64_t kChartRowLimit = 1'000'000;
inline constexpr std::size_t kChartReadLimit = 50'000;
// Days kept before the current Indian day.
inline constexpr int kChartDaysKept = 4;

// The log target of a store opened without one.
inline constexpr std::string_view kChartLogTarget = "broker_core::charts";

inline constexpr std::string_view kChartKindAtm = "atm";
inline constexpr std::string_view kChartKindTick = "tick";

// One record on its way into the store.
struct ChartRecord {
  std::string record_key;
  nlohmann::json payload;  // stored as compact JSON text
  std::string_view kind;   // kChartKindAtm or kChartKindTick (static text)
  std::int64_t ts = 0;     // milliseconds since the Unix epoch, UTC; also gives the day
};

class ChartStore {
 public:
  // A store that was never opened: every operation fails with Storage "Chart store not opened".
  ChartStore();
  [[nodiscard]] const std::filesystem::path& path() const { return s_->path; }
  // True once a record was lost; never reset while the process runs.
  [[nodiscard]] bool history_incomplete() const { return s_->incomplete.load(); }
  void mark_history_incomplete() const { s_->incomplete.store(true); }
  // The clock whose "now" decides the age prune.
  [[nodiscard]] const foundation::runtime::Clock& clock() const { return *s_->clock; }
  // How the recorder of this store batches and what it logs, under the store's log target.
  [[nodiscard]] const foundation::sqlite::RecorderOptions& recorder_options() const {
    return s_->recorder;
  }

 private:
  friend std::expected<ChartStore, ChartError> open_chart_store(
      const std::filesystem::path&, std::shared_ptr<const foundation::runtime::Clock>,
      std::string_view);
  friend std::expected<void, ChartError> write_chart_batch(const ChartStore&,
                                                           std::vector<ChartRecord>);
  friend std::expected<void, ChartError> prepare_chart_writer(const ChartStore&);
  friend void end_chart_checkpoints(const ChartStore&);
  struct Writer;
  struct Shared {
    std::filesystem::path path;
    std::shared_ptr<const foundation::runtime::Clock> clock;
    std::atomic<bool> incomplete{false};
    foundation::sqlite::RecorderOptions recorder;
    // The table's row count as the last committed batch left it; -1 until the recorder's start
    // or its first batch counted it. Only the writer touches it.
    std::int64_t rows = -1;
    // The oldest Indian day the last age prune kept ("" before the first): while it stands, a
    // batch without an older record has nothing to prune by age.
    std::string pruned_before;
    // The writer's connection and statements, opened by the recorder's start or its first batch
    // and kept (its page cache with them) until a batch fails.
    std::shared_ptr<Writer> writer;
    // Held by a batch and by the start's preparation: a preparation that outlives the recorder
    // task's wait for it (an abort, a stop) never runs beside a batch.
    std::mutex writer_mu;
  };
  explicit ChartStore(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

// Opens (creating when missing) the store file at `path` and runs the schema batch once. The flag
// starts clear; the recorder's lines are logged under `log_target` (a static text). Error:
// Storage with the database library's text.
[[nodiscard]] std::expected<ChartStore, ChartError> open_chart_store(
    const std::filesystem::path& path,
    std::shared_ptr<const foundation::runtime::Clock> clock = foundation::runtime::system_clock(),
    std::string_view log_target = kChartLogTarget);

// The payloads of one series on one Indian day, oldest first: the newest 50,000 when the day
// holds more. Errors, in this order: Input "Expected YYYY-MM-DD date" (nothing opened); Storage
// "Live chart recording encountered a gap. Restart the terminal before collecting a fresh chart
// session." while the flag is set; Storage with the database's or JSON reader's text.
[[nodiscard]] std::expected<std::vector<nlohmann::json>, ChartError> read_chart_records(
    const ChartStore& store, std::string_view kind, std::string_view record_key,
    std::string_view day);

// Writes every record (a record with the key and millisecond of a stored one replaces it) and
// prunes, all in one transaction: all or nothing. Errors: Input "Invalid recorded timestamp"
// for a time outside the representable dates; Storage with the database's text.
[[nodiscard]] std::expected<void, ChartError> write_chart_batch(const ChartStore& store,
                                                                std::vector<ChartRecord> records);

// Opens the writer's connection and counts the table, as the first batch would: the recorder does
// it when it starts. Error: Storage with the database's text. BLOCKING.
[[nodiscard]] std::expected<void, ChartError> prepare_chart_writer(const ChartStore& store);

// Stops the writer's checkpointer thread (the writer copies its log itself from then on): the
// recorder does it when it ends, so that nothing of it runs after its stop signal. BLOCKING.
void end_chart_checkpoints(const ChartStore& store);

// The Indian calendar day of a record time (floor to seconds, plus 19,800 s) as YYYY-MM-DD, or
// nothing outside the representable dates.
[[nodiscard]] std::optional<std::string> chart_day_of(std::int64_t ts);

// What the recorder has done and lost (foundation's recorder ledger: its counts, the loss
// reporting, the end of the task).
using ChartLosses = foundation::sqlite::RecorderLedger;

// The producers' handle, kept in the back end's shared state.
struct ChartRecorder {
  foundation::runtime::mpsc::Sender<ChartRecord> queue;
  ChartStore store;  // its flag is the one reads check
  // True once the recorder task has written everything queued and ended.
  foundation::runtime::watch::Receiver<bool> stopped;
  std::shared_ptr<ChartLosses> losses;
};

// Starts the recorder task on `executor` over a copy of `store`, with the queue (4,096) and the
// stop signal, and returns at once. The task ends after `token` is cancelled (or every producer
// handle is gone) and everything queued by then is written.
[[nodiscard]] std::shared_ptr<const ChartRecorder> spawn_chart_recorder(
    ChartStore store, foundation::runtime::CancellationToken token,
    foundation::runtime::Executor executor);
// The same, the recorder a task ("chart recorder") of the back end's group `tasks`.
[[nodiscard]] std::shared_ptr<const ChartRecorder> spawn_chart_recorder(
    ChartStore store, foundation::runtime::CancellationToken token,
    foundation::runtime::Executor executor, const foundation::runtime::TaskGroup& tasks);

// How the recorder writes one batch (write_chart_batch; tests put a probe around it).
using ChartBatchWriter =
    std::function<std::expected<void, ChartError>(const ChartStore&, std::vector<ChartRecord>)>;

// The recorder task (spawned by spawn_chart_recorder; exposed for tests): takes the first queued
// record (or the cancellation, after which it closes the queue and only drains it), adds what is
// already queued up to 512 records, writes them as one batch on the blocking pool and repeats; a
// failed batch (an error or a throw from `write`) sets the flag and logs ERROR "Chart recording
// failed; history marked incomplete" with the batch's size (`lost`) and the error. When the
// queue is closed and empty it sets `stopped` to true and ends.
foundation::runtime::Task<void> run_chart_recorder(
    ChartStore store, foundation::runtime::mpsc::Receiver<ChartRecord> queue,
    foundation::runtime::CancellationToken token, foundation::runtime::watch::Sender<bool> stopped,
    std::shared_ptr<ChartLosses> losses, ChartBatchWriter write = write_chart_batch);

// Queues a record without waiting. Never blocks, never fails: a full or closed queue drops the
// record and sets the flag. A null recorder (a state built without a start) drops it unmarked.
void record_chart_event(const ChartRecorder& recorder, ChartRecord record);
void record_chart_event(const std::shared_ptr<const ChartRecorder>& recorder, ChartRecord record);

// Completes once every record queued before the call is in the file or counted as lost (a failed
// batch); never makes a producer wait. Error: Storage "channel closed" when the recorder has
// ended, or for a null recorder.
[[nodiscard]] foundation::runtime::Task<std::expected<void, ChartError>> flush_chart_recorder(
    const ChartRecorder& recorder);
[[nodiscard]] foundation::runtime::Task<std::expected<void, ChartError>> flush_chart_recorder(
    const std::shared_ptr<const ChartRecorder>& recorder);

// `instrument_token` ":" `exchange` ":" `tradingsymbol`: the key of a token's tick series.
[[nodiscard]] std::string chart_record_key(const market::MasterInstrument& row);
// The same, under the name the other back ends' chart routes use.
[[nodiscard]] inline std::string chart_tick_key(const market::MasterInstrument& row) {
  return chart_record_key(row);
}

// Completes once the recorder's stop signal is true or the task is gone without setting it.
foundation::runtime::Task<void> wait_for_stop_signal(foundation::runtime::watch::Receiver<bool>);
foundation::runtime::Task<void> wait_for_stop_signal(const ChartRecorder& recorder);

// A back end's start step: open_chart_store on the blocking pool. Errors: the store's own text
// (api_error_text), or "<broker> chart cache initialization failed" when the pool task itself
// fails.
[[nodiscard]] foundation::runtime::Task<std::expected<ChartStore, std::string>>
open_chart_store_on_pool(std::filesystem::path path,
                         std::shared_ptr<const foundation::runtime::Clock> clock,
                         std::string_view broker, std::string_view log_target);

// A back end's stop step: waits for the recorder's stop signal (the recorder stops on the back
// end's token and writes what it holds queued first). A null recorder: nothing.
[[nodiscard]] std::function<foundation::runtime::Task<void>()> recorder_stop_step(
    std::shared_ptr<const ChartRecorder> recorder);

}  // namespace broker_core::charts
