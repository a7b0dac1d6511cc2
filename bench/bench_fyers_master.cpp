// The Fyers symbol masters, on one core, over generated masters shaped like the six segments
// (150,000 records with the keys and value kinds of the broker's master):
//   - BM_FyersParseMasters: fyers_parse_symbol_master over the six JSON bodies (goal: under 2 s,
//     peak memory at most three times the largest body).
//   - BM_FyersParseCsvMasters: the CSV-layout reader over the same records.
//   - BM_Sqlite3ImportMasters: sqlite3's own `.import` of that CSV into a plain table (the goal
//     is the CSV parse beating it).
//   - BM_FyersRegistryAssign: assigning tokens to, and serialising, a registry of 150,000 keys
//     (goal: under 100 ms).
// After the run, Node's JSON.parse of the six bodies as the reference, with our ratio.
// Run it pinned to one core: taskset -c 6 build/default/bench/bench_fyers_master
#include "bench/child_process.h"
#include "bench/sqlite3_cli.h"
#include "fyers-backend/src/market/registry.h"
#include "fyers-backend/src/market/symbol_master.h"
#include "testing/fakes/fyers/fake_symbol_master.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace fm = fyers_backend::market;

constexpr std::size_t kRecords = 150'000;

const std::vector<testing::fakes::fyers::SymbolMaster>& masters() {
  static const auto m = testing::fakes::fyers::generate_symbol_masters({.records = kRecords});
  return m;
}

const fs::path& scratch_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("bench-fyers-master-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// A line "<name>: <n> kB" of /proc/self/status.
long status_kib(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name)) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

// The peak resident size starts again from the current one (Linux: clear_refs 5), so that what
// the generator took before is not counted as the parser's.
void reset_peak_rss() {
  malloc_trim(0);  // freed heap pages would hide what the parser takes
  std::ofstream("/proc/self/clear_refs") << "5";
}
long peak_rss_kib() {
  return status_kib("VmHWM");
}
long rss_kib() {
  return status_kib("VmRSS");
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double g_json_ms = 0;
double g_csv_ms = 0;
double g_import_ms = 0;

// Runs `parse` over the six masters' texts (`text` picks one of each); the mean milliseconds of
// one pass over all six.
template <class Text, class Parse>
double parse_all(benchmark::State& st, Text text, Parse parse) {
  double total = 0;
  std::size_t records = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    records = 0;
    for (const auto& m : masters()) {
      auto r = parse(text(m));
      if (!r) {
        st.SkipWithError(r.error().c_str());
        return 0;
      }
      records += r->size();
      benchmark::DoNotOptimize(r);
    }
    total += ms_since(t0);
  }
  st.counters["records"] = double(records);
  st.counters["records/s"] =
      benchmark::Counter(double(records), benchmark::Counter::kIsIterationInvariantRate);
  return total / double(st.iterations());
}

void BM_FyersParseMasters(benchmark::State& st) {
  std::size_t largest = 0;
  for (const auto& m : masters()) largest = std::max(largest, m.json.size());
  reset_peak_rss();
  const long before = rss_kib();
  g_json_ms = parse_all(
      st, [](const auto& m) -> const std::string& { return m.json; },
      fm::fyers_parse_symbol_master);
  st.counters["peak_rss_MiB"] = double(peak_rss_kib()) / 1024.0;
  st.counters["peak_rss_growth_MiB"] = double(peak_rss_kib() - before) / 1024.0;
  st.counters["largest_body_MiB"] = double(largest) / (1024.0 * 1024.0);
  // The body itself is held before the parse starts: the goal is body + growth <= 3 x body.
  st.counters["peak_over_largest_body"] =
      (double(largest) + double(peak_rss_kib() - before) * 1024.0) / double(largest);
}
BENCHMARK(BM_FyersParseMasters)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FyersParseCsvMasters(benchmark::State& st) {
  g_csv_ms = parse_all(
      st, [](const auto& m) -> const std::string& { return m.csv; }, fm::fyers_parse_symbol_rows);
}
BENCHMARK(BM_FyersParseCsvMasters)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sqlite3ImportMasters(benchmark::State& st) {
  // One file of the same rows under one header.
  const auto file = (scratch_dir() / "all.csv").string();
  {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < masters().size(); ++i) {
      const std::string_view b = masters()[i].csv;
      out << (i == 0 ? b : b.substr(b.find('\n') + 1));
    }
  }
  const auto db = (scratch_dir() / "import.sqlite").string();
  g_import_ms = bench_support::sqlite3_import_ms(st, db, file, "instruments");
  st.counters["rows"] = double(kRecords);
}
BENCHMARK(BM_Sqlite3ImportMasters)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FyersRegistryAssign(benchmark::State& st) {
  std::vector<fm::Instrument> catalog;
  for (const auto& m : masters()) {
    auto r = fm::fyers_parse_symbol_master(m.json);
    if (!r) {
      st.SkipWithError(r.error().c_str());
      return;
    }
    for (auto& i : *r) catalog.push_back(std::move(i));
  }
  std::size_t bytes = 0;
  double assign_ms = 0;
  for (auto _ : st) {
    fm::FyersIdentityRegistry registry;
    const auto t0 = std::chrono::steady_clock::now();
    auto assigned = fm::fyers_assign_instrument_tokens(catalog, registry);
    assign_ms += ms_since(t0);
    if (!assigned) {
      st.SkipWithError(assigned.error().c_str());
      return;
    }
    const std::string text = fm::fyers_write_identity_map(registry);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["assign_ms"] = assign_ms / double(st.iterations());
  st.counters["keys"] = double(catalog.size());
  st.counters["file_MiB"] = double(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_FyersRegistryAssign)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Node's JSON.parse of the same six bodies, best of three, as the reference.
void compare_with_node() {
  std::vector<std::string> args = {
      "node", "-e",
      "const fs=require('fs');let best=1e9;"
      "const bodies=process.argv.slice(1).map(f=>fs.readFileSync(f,'utf8'));"
      "for(let k=0;k<3;k++){const t=process.hrtime.bigint();"
      "for(const b of bodies)JSON.parse(b);"
      "best=Math.min(best,Number(process.hrtime.bigint()-t)/1e6);}"
      "console.log(best.toFixed(1));"};
  for (const auto& m : masters()) {
    const auto file = scratch_dir() / (m.segment + "_sym_master.json");
    std::ofstream(file, std::ios::binary) << m.json;
    args.push_back(file.string());
  }
  auto child = bench_support::run_child(args);
  if (!child || child->status != 0) {
    std::printf("Node comparison failed: could not run node\n");
    return;
  }
  const double node_ms = std::stod(child->out);
  std::printf(
      "Node JSON.parse of the six bodies: %.0f ms; fyers_parse_symbol_master: %.0f ms; "
      "ratio %.2f\n",
      node_ms, g_json_ms, g_json_ms / node_ms);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_csv_ms > 0 && g_import_ms > 0) {
    std::printf("CSV-layout parse: %.0f ms; sqlite3 .import: %.0f ms; ratio %.2f\n", g_csv_ms,
                g_import_ms, g_csv_ms / g_import_ms);
  }
  if (g_json_ms > 0) compare_with_node();
  std::error_code ec;
  fs::remove_all(scratch_dir(), ec);
  return 0;
}
