// The Kotak instrument master and tick store, on one core, over generated scrip-master files
// shaped like Kotak's (its published header of about eighty columns, names as Kotak writes them):
// 250,000 rows in four files, nse_fo 110,000, bse_fo 60,000, nse_cm 30,000 and bse_cm 50,000.
//   - BM_ParseScripMaster: the four files read into rows (8 KiB read buffer, one expiry
//     normalisation per row), rows per second;
//   - BM_BuildRegistry: the registry of the kept rows;
//   - BM_ReplaceRawInstruments, BM_ReplaceInstruments: each table replaced in one transaction with
//     one prepared INSERT (all rows, then the kept rows);
//   - BM_ParseStoreBuild: parse, filter, both replaces and the build, as one refresh runs them;
//   - BM_RegistrySnapshot / BM_RegistryDeepCopy and BM_ChainSnapshot / BM_ChainDeepCopy: a
//     reader's copy of the installed registry and chain as the shared snapshot hands it out,
//     beside the deep copy it replaces;
//   - BM_Sqlite3Import: sqlite3's own `.import` of the same rows into a plain table (the CLI,
//     spawned per run), the reference; the ratio of BM_ParseStoreBuild to it is printed last;
//   - BM_StoreTick: one tick per call, each its own implicit transaction on the rollback journal
//     with SQLite's default sync, per-insert median and p99 and rows per second, on the disk
//     of the build folder (not tmpfs);
//   - BM_Sqlite3TickInserts: the sqlite3 CLI running the same inserts in autocommit mode.
//   - BM_RecorderTicks: the feed's tick recorder (batches of up to 1,000 rows or 200 ms, one
//     transaction each, same journal and sync) taking 200,000 rows as fast as its queue allows
//     without losing one, rows per second until the last is committed;
//   - BM_RecorderTicksAt20k: the same recorder fed 20,000 rows a second for 5 s: rows lost, the
//     largest backlog, and how long after the last row everything was committed.
//   - BM_RefreshFromFakeKotak: the whole download and refresh from the loopback fake (file list,
//     four downloads, cache writes, parse, both replaces, build, install), with peak memory.
// Run it pinned to one core: taskset -c 6 build/default/bench/bench_kotak_store
#include "bench/sqlite3_cli.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/market/broadcast/state.h"
#include "revud-iri-diradad/src/market/master/download.h"
#include "revud-iri-diradad/src/market/master/rows.h"
#include "revud-iri-diradad/src/market/storage/recorder.h"
#include "revud-iri-diradad/src/market/storage/store.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_scrip_master.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace fs = std::filesystem;
namespace master = revud_iri_diradad::market::master;
namespace storage = revud_iri_diradad::market::storage;
namespace registry = revud_iri_diradad::market::registry;
using registry::KotakInstrument;
using revud_iri_diradad::market::broadcast::KotakMarketState;

struct SegmentFile {
  const char* segment;
  std::size_t rows;
};
constexpr SegmentFile kFiles[] = {
    {"nse_fo", 110000}, {"bse_fo", 60000}, {"nse_cm", 30000}, {"bse_cm", 50000}};
constexpr std::size_t kRows = 250000;

// Beside the build folder: on the machine's disk, so that syncs cost what they cost.
fs::path scratch_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::current_path() / "bench-kotak-store-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

const std::vector<std::string>& bodies() {
  static const std::vector<std::string> b = [] {
    std::vector<std::string> out;
    std::uint64_t token = 1;
    for (const auto& f : kFiles) {
      out.push_back(testing::fakes::kotak::generated_scrip_master_csv(f.segment, f.rows, 0, token));
      token += f.rows;
    }
    return out;
  }();
  return b;
}

const std::vector<fs::path>& files() {
  static const std::vector<fs::path> p = [] {
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < std::size(kFiles); ++i) {
      out.push_back(scratch_dir() / (std::string(kFiles[i].segment) + ".csv"));
      std::ofstream(out.back(), std::ios::binary) << bodies()[i];
    }
    return out;
  }();
  return p;
}

std::size_t csv_bytes() {
  std::size_t n = 0;
  for (const auto& b : bodies()) n += b.size();
  return n;
}

const std::vector<KotakInstrument>& all_rows() {
  static const std::vector<KotakInstrument> rows = master::kotak_parse_master_csv(files()).value();
  return rows;
}

const std::vector<KotakInstrument>& kept_rows() {
  static const std::vector<KotakInstrument> rows = [] {
    std::vector<KotakInstrument> out;
    for (const auto& r : all_rows()) {
      if (master::kotak_keep_registry_row(r)) out.push_back(r);
    }
    return out;
  }();
  return rows;
}

storage::KotakTickStore open_store(const std::string& name) {
  fs::remove(scratch_dir() / name);
  return storage::init_market_schema(scratch_dir() / name).value();
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double g_pipeline_ms = 0;
double g_import_ms = 0;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ParseScripMaster(benchmark::State& st) {
  for (auto _ : st) {
    auto rows = master::kotak_parse_master_csv(files());
    if (!rows || rows->size() != kRows) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(rows);
  }
  st.SetItemsProcessed(std::int64_t(st.iterations()) * std::int64_t(kRows));
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(csv_bytes()));
}
BENCHMARK(BM_ParseScripMaster)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BuildRegistry(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    auto rows = kept_rows();
    st.ResumeTiming();
    auto reg = registry::kotak_build_registry(std::move(rows));
    benchmark::DoNotOptimize(reg);
  }
  st.counters["rows"] = double(kept_rows().size());
}
BENCHMARK(BM_BuildRegistry)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void replace(benchmark::State& st, const char* table, const std::vector<KotakInstrument>& source) {
  rt::Runtime runtime(1);
  auto store = open_store(std::string(table) + ".db");
  for (auto _ : st) {
    st.PauseTiming();
    auto rows = source;
    st.ResumeTiming();
    auto r = runtime.block_on(storage::kotak_store_instruments(store, table, std::move(rows)));
    if (!r) st.SkipWithError("replace failed");
  }
  st.SetItemsProcessed(std::int64_t(st.iterations()) * std::int64_t(source.size()));
}

void BM_ReplaceRawInstruments(benchmark::State& st) {
  replace(st, "raw_instruments", all_rows());
}
BENCHMARK(BM_ReplaceRawInstruments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReplaceInstruments(benchmark::State& st) {
  replace(st, "instruments", kept_rows());
}
BENCHMARK(BM_ReplaceInstruments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ParseStoreBuild(benchmark::State& st) {
  rt::Runtime runtime(1);
  auto store = open_store("pipeline.db");
  double total = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    auto rows = master::kotak_parse_master_csv(files());
    if (!rows) {
      st.SkipWithError("parse failed");
      break;
    }
    std::vector<KotakInstrument> kept;
    for (const auto& r : *rows) {
      if (master::kotak_keep_registry_row(r)) kept.push_back(r);
    }
    auto a = runtime.block_on(
        storage::kotak_store_instruments(store, "raw_instruments", std::move(*rows)));
    auto b = runtime.block_on(storage::kotak_store_instruments(store, "instruments", kept));
    if (!a || !b) st.SkipWithError("replace failed");
    auto reg = registry::kotak_build_registry(std::move(kept));
    benchmark::DoNotOptimize(reg);
    total += ms_since(t0);
  }
  g_pipeline_ms = total / double(st.iterations());
  st.counters["rows"] = double(kRows);
}
BENCHMARK(BM_ParseStoreBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

KotakMarketState& installed_market() {
  static KotakMarketState* m = [] {
    auto* state = new KotakMarketState();
    auto reg = registry::kotak_build_registry(kept_rows());
    const auto expiries = registry::kotak_registry_expiries(reg, "NIFTY", "nse_fo");
    state->kotak_install_registry(std::move(reg));
    state->kotak_install_chain("NIFTY", expiries.at(0), "nse_fo");
    return state;
  }();
  return *m;
}

void BM_RegistrySnapshot(benchmark::State& st) {
  auto& m = installed_market();
  for (auto _ : st) benchmark::DoNotOptimize(m.kotak_registry_snapshot());
}
BENCHMARK(BM_RegistrySnapshot);

void BM_RegistryDeepCopy(benchmark::State& st) {
  auto& m = installed_market();
  for (auto _ : st) {
    registry::InstrumentRegistry copy = *m.kotak_registry_snapshot();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_RegistryDeepCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ChainSnapshot(benchmark::State& st) {
  auto& m = installed_market();
  for (auto _ : st) benchmark::DoNotOptimize(m.kotak_chain_state_snapshot());
}
BENCHMARK(BM_ChainSnapshot);

void BM_ChainDeepCopy(benchmark::State& st) {
  auto& m = installed_market();
  const auto chain = m.kotak_chain_state_snapshot();
  for (auto _ : st) {
    revud_iri_diradad::market::broadcast::KotakChainState copy = *chain;
    benchmark::DoNotOptimize(copy);
  }
  st.counters["chain_rows"] = double(chain->rows.size());
}
BENCHMARK(BM_ChainDeepCopy)->Unit(benchmark::kMicrosecond);

void BM_Sqlite3Import(benchmark::State& st) {
  // One file of the same rows under one header.
  const auto file = (scratch_dir() / "all.csv").string();
  {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < bodies().size(); ++i) {
      const auto& b = bodies()[i];
      out << (i == 0 ? std::string_view(b) : std::string_view(b).substr(b.find('\n') + 1));
    }
  }
  const auto db = (scratch_dir() / "import.sqlite").string();
  g_import_ms = bench_support::sqlite3_import_ms(st, db, file, "instruments");
  st.counters["rows"] = double(kRows);
}
BENCHMARK(BM_Sqlite3Import)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

constexpr int kTickInserts = 600;

storage::KotakTickRow tick_row(int i) {
  storage::KotakTickRow r;
  r.token = "35001";
  r.time = rt::SystemTime(std::chrono::seconds(1773050400 + i));
  r.level = 4;
  r.ltp = 22000.5 + i;
  r.open = 21950.0;
  r.high = 22100.0;
  r.low = 21900.0;
  r.close = 21980.0;
  r.avg_price = 22010.25;
  r.volume = 1000 + std::uint64_t(i);
  r.oi = 50000;
  return r;
}

void BM_StoreTick(benchmark::State& st) {
  rt::Runtime runtime(1);
  auto store = open_store("ticks.db");
  std::vector<double> latencies;
  for (auto _ : st) {
    latencies.clear();
    const auto t0 = std::chrono::steady_clock::now();
    auto ok = runtime.block_on([&]() -> rt::Task<bool> {
      for (int i = 0; i < kTickInserts; ++i) {
        const auto a = std::chrono::steady_clock::now();
        auto r = co_await storage::kotak_store_tick(store, tick_row(i));
        if (!r) co_return false;
        latencies.push_back(ms_since(a));
      }
      co_return true;
    }());
    if (!ok) st.SkipWithError("tick write failed");
    st.counters["rows_per_s"] = double(kTickInserts) / (ms_since(t0) / 1000.0);
  }
  std::sort(latencies.begin(), latencies.end());
  st.counters["median_ms"] = latencies[latencies.size() / 2];
  st.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
  st.SetItemsProcessed(std::int64_t(st.iterations()) * kTickInserts);
}
BENCHMARK(BM_StoreTick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Sqlite3TickInserts(benchmark::State& st) {
  const auto sql = (scratch_dir() / "inserts.sql").string();
  {
    std::ofstream out(sql);
    for (int i = 0; i < kTickInserts; ++i) {
      const auto r = tick_row(i);
      out << "INSERT INTO ticks (token, ts, name, level, ltp, open, high, low, close, avg_price, "
             "volume, oi, change, net_change_percent, bid, ask) VALUES ('"
          << r.token << "', '" << storage::kotak_time_text(r.time) << "', NULL, 4, " << r.ltp
          << ", 21950.0, 22100.0, 21900.0, 21980.0, 22010.25, " << *r.volume
          << ", 50000, NULL, NULL, NULL, NULL);\n";
    }
  }
  for (auto _ : st) {
    st.PauseTiming();
    (void)open_store("cli_ticks.db");
    st.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (!bench_support::sqlite3_run((scratch_dir() / "cli_ticks.db").string(), ".read " + sql,
                                    false)) {
      st.SkipWithError("sqlite3 failed");
      break;
    }
    st.counters["rows_per_s"] = double(kTickInserts) / (ms_since(t0) / 1000.0);
  }
  st.SetItemsProcessed(std::int64_t(st.iterations()) * kTickInserts);
}
BENCHMARK(BM_Sqlite3TickInserts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

std::uint64_t backlog(const foundation::sqlite::RecorderLedger& l) {
  const std::uint64_t done = l.written.load() + l.failed.load();
  const std::uint64_t queued = l.queued.load();
  return queued > done ? queued - done : 0;
}

void BM_RecorderTicks(benchmark::State& st) {
  constexpr int kRows = 200'000;
  rt::Runtime runtime(2);
  auto store = open_store("recorder_ticks.db");
  rt::CancellationToken token;
  auto recorder = storage::kotak_spawn_tick_recorder(store, token, runtime.executor());
  const auto& ledger = recorder->ledger();
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRows; ++i) {
      // At most half the queue outstanding: the figure is the recorder's own rate, nothing lost.
      while (backlog(ledger) > storage::kTickRecorderQueue / 2) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      storage::kotak_record(recorder, tick_row(i));
    }
    while (!ledger.settled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    st.counters["rows_per_s"] = double(kRows) / (ms_since(t0) / 1000.0);
  }
  st.counters["lost"] = double(ledger.lost());
  st.SetItemsProcessed(std::int64_t(st.iterations()) * kRows);
  token.cancel();
  runtime.block_on(recorder->wait_stopped());
}
BENCHMARK(BM_RecorderTicks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RecorderTicksAt20k(benchmark::State& st) {
  constexpr int kPerMs = 20;  // 20,000 a second
  constexpr int kMs = 5000;
  rt::Runtime runtime(2);
  auto store = open_store("recorder_paced.db");
  rt::CancellationToken token;
  auto recorder = storage::kotak_spawn_tick_recorder(store, token, runtime.executor());
  const auto& ledger = recorder->ledger();
  std::uint64_t most = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    int n = 0;
    for (int ms = 0; ms < kMs; ++ms) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(ms));
      for (int i = 0; i < kPerMs; ++i) storage::kotak_record(recorder, tick_row(n++));
      most = std::max(most, backlog(ledger));
    }
    const auto last = std::chrono::steady_clock::now();
    while (!ledger.settled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    st.counters["drain_ms"] = ms_since(last);
    st.counters["rows_per_s"] = double(n) / (ms_since(t0) / 1000.0);
  }
  st.counters["lost"] = double(ledger.lost());
  st.counters["backlog_max"] = double(most);
  token.cancel();
  runtime.block_on(recorder->wait_stopped());
}
BENCHMARK(BM_RecorderTicksAt20k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_RefreshFromFakeKotak(benchmark::State& st) {
  testing::fakes::kotak::FakeKotak kotak;
  testing::fakes::kotak::FakeScripMaster files(kotak);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < std::size(kFiles); ++i) {
    const std::string path = std::string("/prod/") + kFiles[i].segment + ".csv";
    files.serve_csv(path, bodies()[i]);
    paths.push_back(path);
  }
  files.list_files(paths);
  rt::Runtime runtime(1);
  auto session = revud_iri_diradad::new_kotak_session_cell();
  revud_iri_diradad::KotakSession s;
  s.consumer_key = kotak.account().consumer_key;
  s.base_url = kotak.base_url();
  runtime.block_on(session->store(s));
  auto rest = revud_iri_diradad::kotak::kotak_build_rest_client(session).value();
  master::KotakMasterInputs in;
  in.data_dir = scratch_dir() / "data";
  in.rest = rest;
  in.store = open_store("refresh.db");
  in.market = std::make_shared<KotakMarketState>();
  in.gate = std::make_shared<master::KotakMasterGate>();
  const long before = peak_rss_kib();
  for (auto _ : st) {
    auto r = runtime.block_on(master::kotak_generate_master(in));
    if (!r || *r == 0) st.SkipWithError("refresh failed");
  }
  st.counters["rows"] = double(kRows);
  st.counters["peak_rss_MiB"] = double(peak_rss_kib()) / 1024.0;
  st.counters["peak_rss_growth_MiB"] = double(peak_rss_kib() - before) / 1024.0;
  st.counters["csv_MiB"] = double(csv_bytes()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_RefreshFromFakeKotak)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_pipeline_ms > 0 && g_import_ms > 0) {
    std::printf("parse + both replaces + build: %.0f ms; sqlite3 .import: %.0f ms; ratio %.2f\n",
                g_pipeline_ms, g_import_ms, g_pipeline_ms / g_import_ms);
  }
  std::error_code ec;
  fs::remove_all(scratch_dir(), ec);
  return 0;
}
