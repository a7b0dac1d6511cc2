// The Dhan instrument catalog, on one core, over generated detailed scrip masters shaped like
// Dhan's full file (every segment, index rows, mostly index options):
//   - BM_DhanCatalogParse/250000: the CSV of 250,000 rows read into the catalog, with MB_per_s,
//     rows_per_s and the process's peak_rss_MiB;
//   - BM_DhanCatalogParseAtLimit: the same generator at the download limit of 100,000,000 bytes;
//   - BM_Sqlite3ImportCatalogCsv/250000: sqlite3's own `.import` of the same 250,000-row file
//     into a plain table (the CLI, spawned per run), the reference, with MB_per_s;
//   - BM_DhanSerializeInstruments/250000 and BM_DhanReadCatalogJson/250000: the catalog.json of
//     those records written and read back.
// Run it pinned to one core: taskset -c 6 build/default/bench/bench_dhan_catalog
#include "bench/scratch_dir.h"
#include "bench/sqlite3_cli.h"
#include "dhan-backend/src/catalog/catalog.h"
#include "testing/fakes/dhan/fake_scrip_master.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dhan_backend::catalog::Instrument;

constexpr std::size_t kRows = 250'000;

fs::path scratch_dir() {
  static const fs::path dir = bench_support::make_scratch_dir("bench-dhan-catalog");
  return dir;
}

const std::string& full_file() {
  static const std::string body =
      testing::fakes::dhan::generated_dhan_scrip_master_csv({.rows = kRows});
  return body;
}

const std::vector<Instrument>& full_catalog() {
  static const std::vector<Instrument> list =
      dhan_backend::catalog::dhan_parse_catalog_csv(full_file()).value();
  return list;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

void parse(benchmark::State& st, const std::string& body) {
  std::size_t rows = 0;
  for (auto _ : st) {
    auto list = dhan_backend::catalog::dhan_parse_catalog_csv(body);
    if (!list) {
      st.SkipWithError(list.error().c_str());
      return;
    }
    rows = list->size();
    benchmark::DoNotOptimize(list->data());
  }
  const double n = double(st.iterations());
  st.counters["MB_per_s"] =
      benchmark::Counter(double(body.size()) * n / 1e6, benchmark::Counter::kIsRate);
  st.counters["rows_per_s"] = benchmark::Counter(double(rows) * n, benchmark::Counter::kIsRate);
  st.counters["rows"] = double(rows);
  st.counters["body_MiB"] = double(body.size()) / (1024.0 * 1024.0);
  st.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_DhanCatalogParse(benchmark::State& st) {
  parse(st, full_file());
}
BENCHMARK(BM_DhanCatalogParse)
    ->Arg(int(kRows))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_Sqlite3ImportCatalogCsv(benchmark::State& st) {
  const auto file = (scratch_dir() / "scrip-master.csv").string();
  {
    std::ofstream out(file, std::ios::binary);
    out << full_file();
  }
  const auto db = (scratch_dir() / "import.sqlite").string();
  for (auto _ : st) {
    st.PauseTiming();
    fs::remove(db);
    st.ResumeTiming();
    if (!bench_support::sqlite3_run(db, ".import " + file + " instruments", true)) {
      st.SkipWithError("sqlite3 .import failed (is the sqlite3 CLI installed?)");
      break;
    }
  }
  st.counters["MB_per_s"] = benchmark::Counter(
      double(full_file().size()) * double(st.iterations()) / 1e6, benchmark::Counter::kIsRate);
  std::error_code ec;
  fs::remove_all(scratch_dir(), ec);
}
BENCHMARK(BM_Sqlite3ImportCatalogCsv)
    ->Arg(int(kRows))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_DhanSerializeInstruments(benchmark::State& st) {
  const auto& list = full_catalog();
  std::size_t bytes = 0;
  for (auto _ : st) {
    const std::string text = dhan_backend::catalog::dhan_serialize_instruments(list);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  st.counters["json_MiB"] = double(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_DhanSerializeInstruments)
    ->Arg(int(kRows))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_DhanReadCatalogJson(benchmark::State& st) {
  const std::string text = dhan_backend::catalog::dhan_serialize_instruments(full_catalog());
  for (auto _ : st) {
    auto list = dhan_backend::catalog::dhan_read_catalog_json(text);
    if (!list || list->size() != full_catalog().size()) {
      st.SkipWithError("catalog.json did not read back");
      return;
    }
    benchmark::DoNotOptimize(list->data());
  }
  st.counters["json_MiB"] = double(text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_DhanReadCatalogJson)
    ->Arg(int(kRows))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// Last: its body is the largest the download accepts, and it raises the process's peak.
void BM_DhanCatalogParseAtLimit(benchmark::State& st) {
  const std::string body = testing::fakes::dhan::generated_dhan_scrip_master_csv(
      {.rows = 10'000'000, .max_bytes = dhan_backend::catalog::kScripMasterLimit});
  parse(st, body);
}
BENCHMARK(BM_DhanCatalogParseAtLimit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
