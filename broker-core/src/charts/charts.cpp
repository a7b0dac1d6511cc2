#include "broker-core/src/charts/charts.h"

#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/sqlite/checkpoint.h"
#include "foundation/src/sqlite/recorder.h"
#include "foundation/src/sqlite/sqlite.h"
#include "foundation/src/time/time.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <utility>

namespace broker_core::charts {

namespace rt = foundation::runtime;
namespace sql = foundation::sqlite;
namespace flog = foundation::log;
namespace ftime = foundation::time;

namespace {

constexpr std::string_view kGapText =
    "Live chart recording encountered a gap. Restart the terminal before collecting a fresh "
    "chart session.";
constexpr std::string_view kQueueFullText = "Chart recorder queue full; history marked incomplete";

constexpr std::string_view kChartSchema =
    "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS chart_records(kind TEXT NOT "
    "NULL,record_key TEXT NOT NULL,day TEXT NOT NULL,ts INTEGER NOT NULL,payload TEXT NOT "
    "NULL,PRIMARY KEY(kind,record_key,ts)); CREATE INDEX IF NOT EXISTS chart_day_idx ON "
    "chart_records(day); CREATE INDEX IF NOT EXISTS chart_time_idx ON chart_records(ts DESC);";

ChartError chart_store_error(const sql::Error& e) {
  return ChartError::storage(e.message);
}

std::expected<sql::Connection, ChartError> connect(const ChartStore& store,
                                                   bool buffered_log = false) {
  if (store.path().empty()) return std::unexpected(ChartError::storage("Chart store not opened"));
  // Journal mode is set once by the schema batch and persists in the file.
  sql::OpenOptions options;
  options.wal = false;
  options.buffered_log = buffered_log;
  auto c = sql::Connection::open(store.path().string(), options);
  if (!c) return std::unexpected(chart_store_error(c.error()));
  return std::move(*c);
}

// Floor division toward negative infinity.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 -> (year, month, day), proleptic Gregorian (H. Hinnant's algorithm).
struct Ymd {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
constexpr Ymd civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {m <= 2 ? y + 1 : y, m, d};
}

// The dates the calendar types of the system represent.
constexpr std::int64_t kMinYear = -32767;
constexpr std::int64_t kMaxYear = 32767;

}  // namespace

namespace {

// The chart recorder is the foundation recorder with the batch written as soon as the writer
// finds it (no window), so a lone record is in the file at once.
sql::RecorderOptions chart_recorder_options(std::string_view log_target) {
  sql::RecorderOptions o;
  o.queue_capacity = kChartQueueCapacity;
  o.batch_limit = kChartBatchLimit;
  o.batch_window = std::chrono::milliseconds::zero();
  o.log_target = log_target;
  o.operation = "chart_recording";
  o.lost_message = kQueueFullText;
  o.failed_message = "Chart recording failed; history marked incomplete";
  return o;
}

}  // namespace

ChartStore::ChartStore() : s_(std::make_shared<Shared>()) {
  s_->clock = rt::system_clock();
  s_->recorder = chart_recorder_options(kChartLogTarget);
}

std::optional<std::string> chart_day_of(std::int64_t ts) {
  const std::int64_t seconds = floor_div(ts, 1000) + 19800;
  const Ymd ymd = civil_from_days(floor_div(seconds, 86400));
  if (ymd.year < kMinYear || ymd.year > kMaxYear) return std::nullopt;
  return ftime::format_date(ftime::Date{static_cast<int>(ymd.year), ymd.month, ymd.day});
}

std::expected<ChartStore, ChartError> open_chart_store(const std::filesystem::path& path,
                                                       std::shared_ptr<const rt::Clock> clock,
                                                       std::string_view log_target) {
  auto shared = std::make_shared<ChartStore::Shared>();
  shared->path = path;
  shared->clock = clock ? std::move(clock) : rt::system_clock();
  shared->recorder = chart_recorder_options(log_target);
  ChartStore store(std::move(shared));
  // The data folder of a first start may not exist yet; a failure shows in the open's error.
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  auto c = connect(store);
  if (!c) return std::unexpected(std::move(c.error()));
  if (auto r = c->exec(kChartSchema); !r) return std::unexpected(chart_store_error(r.error()));
  return store;
}

std::expected<std::vector<nlohmann::json>, ChartError> read_chart_records(
    const ChartStore& store, std::string_view kind, std::string_view record_key,
    std::string_view day) {
  if (!ftime::parse_date(day))
    return std::unexpected(ChartError::input("Expected YYYY-MM-DD date"));
  if (store.history_incomplete())
    return std::unexpected(ChartError::storage(std::string(kGapText)));
  auto c = connect(store);
  if (!c) return std::unexpected(std::move(c.error()));
  auto st = c->prepare(
      "SELECT payload FROM chart_records WHERE kind=? AND record_key=? AND day=? ORDER BY ts DESC "
      "LIMIT 50000");
  if (!st) return std::unexpected(chart_store_error(st.error()));
  if (auto b = st->bind_all(kind, record_key, day); !b) {
    return std::unexpected(chart_store_error(b.error()));
  }
  std::vector<nlohmann::json> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(chart_store_error(row.error()));
    if (!*row) break;
    auto text = st->column<std::string_view>(0);
    if (!text) return std::unexpected(chart_store_error(text.error()));
    auto value = foundation::json::parse(*text);
    if (!value) return std::unexpected(ChartError::storage(value.error().message));
    out.push_back(std::move(*value));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

namespace {
// The writer's page cache (32 MiB): the pages a batch touches (the newest rows, the oldest ones
// the size prune deletes, the key index) stay in memory from one batch to the next. A commit
// does not wait for the disk (see the header). The log is copied back into the file by a
// checkpointer of its own, never in the writer's commit: a copy syncs the file, which on a busy
// disk takes longer than the queue's headroom. It copies every 8,192 pages (32 MiB) rather than
// 1,000, so that a key-index page many small batches write again goes to the file once per copy
// (tick records of many instruments dirty one such page each), and starts the log over past
// 32,768 pages (128 MiB), the writer waiting for that 100 ms, up to 300 ms after waits that ran
// out (the queue holds 0.4 s of a 10,000 a second feed). Only when the checkpointer cannot start
// does the writer copy the log itself, every 8,192 pages.
constexpr std::string_view kWriterCache =
    "PRAGMA cache_size=-32768; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=8192";
const sql::CheckpointOptions kWriterCheckpoints{
    .copy_frames = 8192,
    .restart_frames = 32768,
    .writer_wait = std::chrono::milliseconds(100),
    .writer_wait_limit = std::chrono::milliseconds(300)};
}  // namespace

namespace {
// Resets `st` and binds `texts` to parameters 1..N without a copy, `ts` to `ts_at` and, when
// `last_at` is not 0, `last` to it (also without a copy).
sql::Result<> bind_texts(sql::Statement& st, std::initializer_list<std::string_view> texts,
                         int ts_at, std::int64_t ts, int last_at, std::string_view last) {
  if (auto r = st.reset(); !r) return r;
  int index = 0;
  for (std::string_view text : texts) {
    if (auto r = st.bind_unowned(++index, text); !r) return r;
  }
  if (auto r = st.bind(ts_at, ts); !r) return r;
  if (last_at != 0) return st.bind_unowned(last_at, last);
  return {};
}
}  // namespace

struct ChartStore::Writer {
  sql::Connection connection;
  // A new record; a record with the key and millisecond of a stored one changes nothing here...
  sql::Statement insert;
  // ...and replaces the stored one's day and payload instead.
  sql::Statement replace;
  sql::Statement by_day;
  sql::Statement by_size;
  // Declared last, so it stops before the connection closes; null when it could not start.
  std::unique_ptr<sql::WalCheckpointer> checkpointer;

  static std::expected<std::shared_ptr<Writer>, ChartError> open(const ChartStore& store) {
    // A batch's commit appends a log frame for every page it changed, one or more per series it
    // touched (hundreds for ticks): written with a few calls, not two a frame.
    auto c = connect(store, true);
    if (!c) return std::unexpected(std::move(c.error()));
    if (auto r = c->exec(kWriterCache); !r) return std::unexpected(chart_store_error(r.error()));
    const auto prepare = [&](std::string_view text) { return c->prepare(text); };
    auto insert = prepare(
        "INSERT INTO chart_records VALUES(?,?,?,?,?) ON CONFLICT(kind,record_key,ts) DO NOTHING");
    auto replace =
        prepare("UPDATE chart_records SET day=?,payload=? WHERE kind=? AND record_key=? AND ts=?");
    auto by_day = prepare("DELETE FROM chart_records WHERE day < ?");
    // Only the surplus over the limit, oldest first, through the time index.
    auto by_size = prepare(
        "DELETE FROM chart_records WHERE rowid IN (SELECT rowid FROM chart_records ORDER BY ts "
        "ASC LIMIT ?)");
    for (const auto* st : {&insert, &replace, &by_day, &by_size}) {
      if (!*st) return std::unexpected(chart_store_error(st->error()));
    }
    auto checkpointer = sql::WalCheckpointer::start(*c, store.path().string(), kWriterCheckpoints);
    return std::make_shared<Writer>(Writer{std::move(*c), std::move(*insert), std::move(*replace),
                                           std::move(*by_day), std::move(*by_size),
                                           checkpointer ? std::move(*checkpointer) : nullptr});
  }

  // Opens the store's writer unless it has one.
  static std::expected<void, ChartError> open_into(Shared& s, const ChartStore& store);

  // The table's rows as the file holds them now.
  std::expected<std::int64_t, ChartError> count_rows() {
    auto count = connection.prepare("SELECT COUNT(*) FROM chart_records");
    if (!count) return std::unexpected(chart_store_error(count.error()));
    auto step = count->step();
    if (!step) return std::unexpected(chart_store_error(step.error()));
    auto n = count->column<std::int64_t>(0);
    if (!n) return std::unexpected(chart_store_error(n.error()));
    return *n;
  }

  // One batch in one transaction; on success the store's count and last age prune are what the
  // commit left.
  std::expected<void, ChartError> write(Shared& s, const ChartStore& store,
                                        const std::vector<ChartRecord>& records);
};

std::expected<void, ChartError> ChartStore::Writer::write(Shared& s, const ChartStore& store,
                                                          const std::vector<ChartRecord>& records) {
  Writer& w = *this;
  sql::Connection& c = w.connection;
  const sql::WalCheckpointer::Writing writing(w.checkpointer.get());
  auto tx = sql::Transaction::begin(c);
  if (!tx) return std::unexpected(chart_store_error(tx.error()));

  // The row count before this batch: counted once per process, then carried from batch to batch.
  std::int64_t rows = s.rows;
  if (rows < 0) {
    auto n = count_rows();
    if (!n) return std::unexpected(std::move(n.error()));
    rows = *n;
  }

  // Age: the current Indian day and the four before it (rows of later days stay).
  const auto today = ftime::ist_date(store.clock().now());
  std::string oldest_kept = ftime::format_date(ftime::add_days(today, -kChartDaysKept));
  bool age_prune = oldest_kept != s.pruned_before;

  // Every record's day first, in list order: a record the calendar cannot hold fails the batch
  // before anything is written.
  std::vector<std::string> days;
  days.reserve(records.size());
  for (const auto& r : records) {
    auto day = chart_day_of(r.ts);
    if (!day) return std::unexpected(ChartError::input("Invalid recorded timestamp"));
    if (*day < oldest_kept) age_prune = true;
    days.push_back(std::move(*day));
  }

  // Written in key order (the records of one series together and by time, two of one
  // millisecond in list order, so the last still wins): a series' page of the key index is then
  // worked on once in a row, wherever its records lie in the batch. The rows are the same; only
  // the rowids within the batch follow this order.
  std::vector<std::uint32_t> order(records.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&records](std::uint32_t a, std::uint32_t b) {
    const ChartRecord& x = records[a];
    const ChartRecord& y = records[b];
    if (x.kind != y.kind) return x.kind < y.kind;
    if (const int key = x.record_key.compare(y.record_key); key != 0) return key < 0;
    return x.ts < y.ts;
  });

  std::string payload;
  for (const std::uint32_t i : order) {
    const ChartRecord& r = records[i];
    const std::string* day = &days[i];
    payload.clear();
    foundation::json::write_to(payload, r.payload);
    // Texts bound without a copy: the record, its day and the payload outlive the statement's
    // run, and the next record rebinds it.
    if (auto b = bind_texts(w.insert, {r.kind, r.record_key, *day}, 4, r.ts, 5, payload); !b) {
      return std::unexpected(chart_store_error(b.error()));
    }
    if (auto run = w.insert.run(); !run) return std::unexpected(chart_store_error(run.error()));
    if (c.changes() == 1) {
      ++rows;
      continue;
    }
    if (auto b = bind_texts(w.replace, {*day, payload, r.kind, r.record_key}, 5, r.ts, 0, {}); !b) {
      return std::unexpected(chart_store_error(b.error()));
    }
    if (auto run = w.replace.run(); !run) return std::unexpected(chart_store_error(run.error()));
  }

  if (age_prune) {
    if (auto b = w.by_day.bind_all(oldest_kept); !b)
      return std::unexpected(chart_store_error(b.error()));
    if (auto run = w.by_day.run(); !run) return std::unexpected(chart_store_error(run.error()));
    rows -= c.changes();
  }

  if (rows > kChartRowLimit) {
    if (auto b = w.by_size.bind_all(rows - kChartRowLimit); !b) {
      return std::unexpected(chart_store_error(b.error()));
    }
    if (auto run = w.by_size.run(); !run) return std::unexpected(chart_store_error(run.error()));
    rows -= c.changes();
  }

  // No statement stays open across the commit.
  for (auto* st : {&w.insert, &w.replace, &w.by_day, &w.by_size}) (void)st->reset();
  if (auto done = tx->commit(); !done) return std::unexpected(chart_store_error(done.error()));
  s.rows = rows;
  s.pruned_before = std::move(oldest_kept);
  return {};
}

std::expected<void, ChartError> ChartStore::Writer::open_into(Shared& s, const ChartStore& store) {
  if (s.writer) return {};
  auto opened = open(store);
  if (!opened) return std::unexpected(std::move(opened.error()));
  s.writer = std::move(*opened);
  return {};
}

std::expected<void, ChartError> prepare_chart_writer(const ChartStore& store) {
  ChartStore::Shared& s = *store.s_;
  std::lock_guard lock(s.writer_mu);
  if (auto opened = ChartStore::Writer::open_into(s, store); !opened) return opened;
  if (s.rows < 0) {
    auto n = s.writer->count_rows();
    if (!n) {
      s.writer.reset();
      return std::unexpected(std::move(n.error()));
    }
    s.rows = *n;
  }
  return {};
}

void end_chart_checkpoints(const ChartStore& store) {
  ChartStore::Shared& s = *store.s_;
  std::lock_guard lock(s.writer_mu);
  if (s.writer && s.writer->checkpointer) s.writer->checkpointer->stop();
}

std::expected<void, ChartError> write_chart_batch(const ChartStore& store,
                                                  std::vector<ChartRecord> records) {
  ChartStore::Shared& s = *store.s_;
  std::lock_guard lock(s.writer_mu);
  if (auto opened = ChartStore::Writer::open_into(s, store); !opened) return opened;
  auto written = s.writer->write(s, store, records);
  // A failed batch gives up the connection: the next one starts on a new one.
  if (!written) s.writer.reset();
  return written;
}

// --- the recorder

rt::Task<void> run_chart_recorder(ChartStore store, rt::mpsc::Receiver<ChartRecord> queue,
                                  rt::CancellationToken token, rt::watch::Sender<bool> stopped,
                                  std::shared_ptr<ChartLosses> losses, ChartBatchWriter write) {
  sql::BatchWriter<ChartRecord> batch =
      [store, write = std::move(write)](
          std::vector<ChartRecord>& records) -> std::expected<void, std::string> {
    auto written = write(store, std::move(records));
    if (written) return {};
    return std::unexpected(written.error().text());
  };
  // A failed batch, thrown or returned, marks the history the reads check, once it is logged.
  auto mark = [store] { store.mark_history_incomplete(); };
  auto end = [store] { end_chart_checkpoints(store); };
  return sql::run_recorder<ChartRecord>(std::move(queue), std::move(token), std::move(stopped),
                                        std::move(losses), store.recorder_options(),
                                        std::move(batch), std::move(mark), std::move(end));
}

namespace {

// The recorder after its connection is open and the table counted, which on a full store takes a
// tenth of a second: done at the start, so the first records (a burst at the open) do not wait
// for it. A failure here is left to the first batch, which opens and counts again and reports it.
rt::Task<void> prepare_then_record(ChartStore store, rt::mpsc::Receiver<ChartRecord> queue,
                                   rt::CancellationToken token, rt::watch::Sender<bool> stopped,
                                   std::shared_ptr<ChartLosses> losses) {
  auto prepare = [store] { return prepare_chart_writer(store); };
  (void)co_await rt::spawn_blocking(std::move(prepare));
  co_await run_chart_recorder(std::move(store), std::move(queue), std::move(token),
                              std::move(stopped), std::move(losses));
}

}  // namespace

std::shared_ptr<const ChartRecorder> spawn_chart_recorder(ChartStore store,
                                                          rt::CancellationToken token,
                                                          rt::Executor executor) {
  // A group of its own, which nobody waits for: the recorder runs detached from everything.
  return spawn_chart_recorder(std::move(store), std::move(token), std::move(executor),
                              rt::TaskGroup());
}

std::shared_ptr<const ChartRecorder> spawn_chart_recorder(ChartStore store,
                                                          rt::CancellationToken token,
                                                          rt::Executor executor,
                                                          const rt::TaskGroup& tasks) {
  auto [sender, receiver] = rt::mpsc::channel<ChartRecord>(kChartQueueCapacity);
  auto [stop_sender, stop_receiver] = rt::watch::channel<bool>(false);
  auto losses = std::make_shared<ChartLosses>();
  auto recorder = std::make_shared<ChartRecorder>(
      ChartRecorder{std::move(sender), store, std::move(stop_receiver), losses});
  (void)tasks.spawn(std::move(executor), "chart recorder",
                    prepare_then_record(std::move(store), std::move(receiver), std::move(token),
                                        std::move(stop_sender), std::move(losses)));
  return recorder;
}

void record_chart_event(const ChartRecorder& recorder, ChartRecord record) {
  if (!recorder.losses) {
    if (!recorder.queue.try_send(std::move(record))) recorder.store.mark_history_incomplete();
    return;
  }
  if (!sql::record(recorder.queue, *recorder.losses, recorder.store.recorder_options(),
                   std::move(record))) {
    recorder.store.mark_history_incomplete();
  }
}

void record_chart_event(const std::shared_ptr<const ChartRecorder>& recorder, ChartRecord record) {
  if (recorder) record_chart_event(*recorder, std::move(record));
}

rt::Task<std::expected<void, ChartError>> flush_chart_recorder(const ChartRecorder& recorder) {
  auto flushed = sql::flush(recorder.queue, recorder.losses);
  auto r = co_await std::move(flushed);
  if (!r) co_return std::unexpected(ChartError::storage(std::move(r.error())));
  co_return std::expected<void, ChartError>{};
}

rt::Task<std::expected<void, ChartError>> flush_chart_recorder(
    const std::shared_ptr<const ChartRecorder>& recorder) {
  if (!recorder) {
    return []() -> rt::Task<std::expected<void, ChartError>> {
      co_return std::unexpected(ChartError::storage(std::string(sql::kRecorderChannelClosed)));
    }();
  }
  return flush_chart_recorder(*recorder);
}

std::string chart_record_key(const market::MasterInstrument& row) {
  // Written into one buffer of the key's size: it is made for every tick.
  char token[16];
  const auto token_end = std::to_chars(token, token + sizeof token, row.instrument_token).ptr;
  std::string key;
  key.reserve(static_cast<std::size_t>(token_end - token) + row.exchange.size() +
              row.tradingsymbol.size() + 2);
  key.append(token, token_end);
  key += ':';
  key += row.exchange;
  key += ':';
  key += row.tradingsymbol;
  return key;
}

rt::Task<void> wait_for_stop_signal(rt::watch::Receiver<bool> stopped) {
  return sql::wait_for_stop(std::move(stopped));
}

rt::Task<void> wait_for_stop_signal(const ChartRecorder& recorder) {
  return sql::wait_for_stop(recorder.stopped);
}

rt::Task<std::expected<ChartStore, std::string>> open_chart_store_on_pool(
    std::filesystem::path path, std::shared_ptr<const rt::Clock> clock, std::string_view broker,
    std::string_view log_target) {
  using Opened = std::expected<ChartStore, ChartError>;
  const std::string failed = std::string(broker) + " chart cache initialization failed";
  auto open = [path = std::move(path), clock = std::move(clock), failed,
               log_target]() -> std::expected<Opened, std::string> {
    try {
      return open_chart_store(path, clock, log_target);
    } catch (...) {
      return std::unexpected(failed);
    }
  };
  auto opened = co_await rt::spawn_blocking(std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (!*opened) co_return std::unexpected(api_error_text(opened->error()));
  co_return std::move(**opened);
}

std::function<rt::Task<void>()> recorder_stop_step(std::shared_ptr<const ChartRecorder> recorder) {
  return [recorder = std::move(recorder)]() -> rt::Task<void> {
    if (recorder) co_await wait_for_stop_signal(*recorder);
  };
}

}  // namespace broker_core::charts
