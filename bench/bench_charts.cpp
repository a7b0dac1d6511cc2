// The chart recorder's throughput into a full table, and a read of one day's series.
//
//   build/default/bench/bench_charts
//
// Recorder: records per second through record_chart_event and the recorder task into a
// charts.sqlite that already holds 1,000,000 rows, so every batch also prunes by size. The
// producer queues at most what the queue holds and waits for the recorder to catch up, so the
// figure is the recorder's own rate (the tick path needs 5,000 per second).
// Producer: the cost of record_chart_event alone, 4,096 records at a time.
// Flush: one flush_chart_recorder after 4,096 queued records, its wait.
// Read: read_chart_records of 50,000 rows of one series.
#include "foundation/src/json/json.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/sqlite/sqlite.h"
#include "foundation/src/time/time.h"
#include "zerodha-backend/src/market/charts.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace sql = foundation::sqlite;
namespace market = zerodha_backend::market;

// 2026-12-16 09:15 IST.
constexpr std::int64_t kBase = 1'797'392'700'000;

std::filesystem::path fresh_folder(const char* name) {
  auto dir = std::filesystem::temp_directory_path() /
             (std::string("hz-bench-charts-") + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// `rows` rows of `key`, one per millisecond from kBase on.
void fill(const std::filesystem::path& file, const std::string& key, std::int64_t rows) {
  auto c = sql::Connection::open(file.string());
  auto done = sql::with_transaction(*c, [&](sql::Connection& conn) -> sql::Result<> {
    auto st = conn.prepare("INSERT INTO chart_records VALUES('atm',?,?,?,?)");
    if (!st) return std::unexpected(st.error());
    for (std::int64_t i = 0; i < rows; ++i) {
      const std::int64_t ts = kBase + i;
      const std::string payload = R"({"expiry":"2026-12-31","strike":24000.0,"time":)" +
                                  std::to_string(ts) + R"(,"underlying":"NIFTY","value":210.5})";
      if (auto b = st->bind_all(key, *market::chart_day_of(ts), ts, payload); !b) return b;
      if (auto r = st->run(); !r) return r;
    }
    return {};
  });
  if (!done) std::abort();
}

std::shared_ptr<rt::ManualClock> bench_clock() {
  return std::make_shared<rt::ManualClock>(foundation::time::from_unix_millis(kBase));
}

// The newest record time in the file.
std::int64_t newest(const std::filesystem::path& file) {
  auto c = sql::Connection::open(file.string());
  auto st = c->prepare("SELECT MAX(ts) FROM chart_records");
  if (!st || !*st->step()) return 0;
  return st->column<std::int64_t>(0).value_or(0);
}

void queue_atm(const market::ChartRecorder& recorder, std::int64_t ts) {
  market::record_chart_event(recorder, market::ChartRecord{"BANKNIFTY:2026-12-31",
                                                           {{"expiry", "2026-12-31"},
                                                            {"strike", 52000.0},
                                                            {"time", ts},
                                                            {"underlying", "BANKNIFTY"},
                                                            {"value", 410.25}},
                                                           market::kChartKindAtm,
                                                           ts});
}

void BM_RecorderIntoMillionRows(benchmark::State& state) {
  const auto dir = fresh_folder("recorder");
  const auto file = dir / "charts.sqlite";
  auto store = market::open_chart_store(file, bench_clock());
  fill(file, "NIFTY:2026-12-31", market::kChartRowLimit);
  rt::Runtime runtime{2};
  rt::CancellationToken token;
  auto recorder = market::spawn_chart_recorder(*store, token, runtime.executor());
  std::int64_t ts = kBase + 2 * market::kChartRowLimit;
  // The first batch of a process counts the table once; that is start-up, not throughput.
  const auto counted_from = std::chrono::steady_clock::now();
  queue_atm(*recorder, ++ts);
  while (newest(file) < ts) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state.counters["first_batch_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - counted_from)
          .count();
  const auto batch = static_cast<std::int64_t>(state.range(0));
  std::int64_t written = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < batch; ++i) queue_atm(*recorder, ++ts);
    written += batch;
    // Until the last record is in the file (polled, so the measure includes no probe record).
    while (newest(file) < ts) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (store->history_incomplete()) state.SkipWithError("records were lost");
  state.SetItemsProcessed(written);
  token.cancel();
  runtime.block_on(market::wait_for_stop_signal(*recorder));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecorderIntoMillionRows)
    ->Arg(4096)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A recorder over a fresh, empty charts.sqlite, drained and removed at the end.
struct FreshRecorder {
  explicit FreshRecorder(const char* name)
      : dir(fresh_folder(name)),
        file(dir / "charts.sqlite"),
        store(market::open_chart_store(file, bench_clock())),
        recorder(market::spawn_chart_recorder(*store, token, runtime.executor())) {}
  ~FreshRecorder() {
    token.cancel();
    runtime.block_on(market::wait_for_stop_signal(*recorder));
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::filesystem::path file;
  decltype(market::open_chart_store(file, bench_clock())) store;
  rt::Runtime runtime{2};
  rt::CancellationToken token;
  std::shared_ptr<const market::ChartRecorder> recorder;
  std::int64_t ts = kBase;
};

// The producer's cost of record_chart_event: 4,096 records (what the queue holds) queued as fast
// as the caller can, timed; the recorder's writing of them is left out of the figure.
void BM_RecordChartEvent(benchmark::State& state) {
  FreshRecorder r("record");
  for (auto _ : state) {
    for (std::size_t i = 0; i < market::kChartQueueCapacity; ++i) queue_atm(*r.recorder, ++r.ts);
    state.PauseTiming();
    while (newest(r.file) < r.ts) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
  }
  if (r.store->history_incomplete()) state.SkipWithError("records were lost");
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(market::kChartQueueCapacity));
}
BENCHMARK(BM_RecordChartEvent)->Iterations(20)->Unit(benchmark::kMicrosecond);

// One flush after 4,096 queued records (a full queue): how long the flush waits until they are
// all in the file, on this disk.
void BM_FlushAfterQueuedRecords(benchmark::State& state) {
  FreshRecorder r("flush");
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < market::kChartQueueCapacity; ++i) queue_atm(*r.recorder, ++r.ts);
    state.ResumeTiming();
    auto flushed = r.runtime.block_on(market::flush_chart_recorder(r.recorder));
    if (!flushed) state.SkipWithError("flush failed");
  }
  if (newest(r.file) != r.ts) state.SkipWithError("the flush answered before its records were in");
  if (r.store->history_incomplete()) state.SkipWithError("records were lost");
}
BENCHMARK(BM_FlushAfterQueuedRecords)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteBatchIntoMillionRows(benchmark::State& state) {
  const auto dir = fresh_folder("batch");
  auto store = market::open_chart_store(dir / "charts.sqlite", bench_clock());
  fill(dir / "charts.sqlite", "NIFTY:2026-12-31", market::kChartRowLimit);
  std::int64_t ts = kBase + 2 * market::kChartRowLimit;
  for (auto _ : state) {
    std::vector<market::ChartRecord> records;
    records.reserve(market::kChartBatchLimit);
    for (std::size_t i = 0; i < market::kChartBatchLimit; ++i) {
      ++ts;
      records.push_back(market::ChartRecord{
          "BANKNIFTY:2026-12-31", {{"time", ts}, {"value", 410.25}}, market::kChartKindAtm, ts});
    }
    if (!market::write_chart_batch(*store, std::move(records))) state.SkipWithError("write");
  }
  state.SetItemsProcessed(state.iterations() * market::kChartBatchLimit);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteBatchIntoMillionRows)->Unit(benchmark::kMillisecond);

// The writer alone with records shaped as the tick path makes them: 512 a batch over the keys of
// four chains of 100 strikes (both legs), each a tick payload written by the tick path, about a
// hundred to the millisecond, into the full table. The figure is the most records per second
// any producer can hand the recorder.
void BM_WriteTickBatchIntoMillionRows(benchmark::State& state) {
  const auto dir = fresh_folder("ticks");
  auto store = market::open_chart_store(dir / "charts.sqlite", bench_clock());
  fill(dir / "charts.sqlite", "NIFTY:2026-12-31", market::kChartRowLimit);
  constexpr std::size_t kKeys = 800;
  std::vector<std::string> keys;
  for (std::size_t k = 0; k < kKeys; ++k) {
    keys.push_back(std::to_string(40'000 + k) + ":NFO:NIFTY26DEC" +
                   std::to_string(20'000 + 50 * (k / 2)) + (k % 2 == 0 ? "CE" : "PE"));
  }
  const std::int64_t from = kBase + 2 * market::kChartRowLimit;
  std::int64_t n = 0;
  for (auto _ : state) {
    std::vector<market::ChartRecord> records;
    records.reserve(market::kChartBatchLimit);
    for (std::size_t i = 0; i < market::kChartBatchLimit; ++i, ++n) {
      const std::int64_t ts = from + n / 100;
      const std::string payload = R"({"average_traded_price":101.25,"oi":120000,"price":)" +
                                  std::to_string(100 + n % 50) + R"(.5,"qty":75,"timestamp":)" +
                                  std::to_string(ts) + R"(,"total_traded_quantity":1000})";
      records.push_back(market::ChartRecord{keys[static_cast<std::size_t>(n) % kKeys],
                                            foundation::json::embed_record_text(payload),
                                            market::kChartKindTick, ts});
    }
    if (!market::write_chart_batch(*store, std::move(records))) state.SkipWithError("write");
  }
  state.SetItemsProcessed(state.iterations() * market::kChartBatchLimit);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteTickBatchIntoMillionRows)
    ->Iterations(400)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// For comparison: the per-batch size prune that walks the time index past the million rows it
// keeps (what the kept row count avoids), on a table of 1,000,000 rows plus one batch.
void BM_OffsetSizePruneOnMillionRows(benchmark::State& state) {
  const auto dir = fresh_folder("offset");
  auto store = market::open_chart_store(dir / "charts.sqlite", bench_clock());
  fill(dir / "charts.sqlite", "NIFTY:2026-12-31", market::kChartRowLimit);
  auto c = sql::Connection::open((dir / "charts.sqlite").string());
  auto prune = c->prepare(
      "DELETE FROM chart_records WHERE rowid IN (SELECT rowid FROM chart_records ORDER BY ts DESC "
      "LIMIT -1 OFFSET 1000000)");
  for (auto _ : state) {
    if (!prune || !prune->run()) state.SkipWithError("prune");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OffsetSizePruneOnMillionRows)->Unit(benchmark::kMillisecond);

void BM_ReadFiftyThousand(benchmark::State& state) {
  const auto dir = fresh_folder("read");
  auto store = market::open_chart_store(dir / "charts.sqlite", bench_clock());
  fill(dir / "charts.sqlite", "NIFTY:2026-12-31", 60'000);
  for (auto _ : state) {
    auto rows =
        market::read_chart_records(*store, market::kChartKindAtm, "NIFTY:2026-12-31", "2026-12-16");
    if (!rows || rows->size() != market::kChartReadLimit) state.SkipWithError("read");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * market::kChartReadLimit);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadFiftyThousand)->Unit(benchmark::kMillisecond);

// The JSON reading part of the read above: one stored payload parsed 50,000 times.
void BM_ParseFiftyThousandPayloads(benchmark::State& state) {
  const std::string payload =
      R"({"expiry":"2026-12-31","strike":24000.0,"time":1797392700000,"underlying":"NIFTY","value":210.5})";
  for (auto _ : state) {
    for (std::size_t i = 0; i < market::kChartReadLimit; ++i) {
      auto v = foundation::json::parse(payload);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * market::kChartReadLimit);
}
BENCHMARK(BM_ParseFiftyThousandPayloads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
