// Instrument master generation on one core, over a generated CSV of 120,000 rows shaped like
// Kite's full instrument list (indices, equities on NSE and BSE, index and stock options on NFO
// and BFO, futures; names quoted as Kite quotes them):
//   - BM_ParseMasterCsv: CSV reading and row validation, rows per second;
//   - BM_ActivateMaster: the blocking step of a generation (hash, parse, validate, write every
//     row in one transaction, swap), with the time the in-memory locks were held;
//   - BM_GenerateFromFakeKite: the whole generation as the generate route runs it, the download
//     from the fake Kite over loopback included, with the process's peak memory;
//   - BM_Sqlite3Import: sqlite3's own `.import` of the same CSV into a plain table (the CLI,
//     spawned per run), the reference the generation's ratio is given against.
// Run it pinned to one core: taskset -c 2 build/default/bench/bench_master
#include "bench/sqlite3_cli.h"
#include "bench/zerodha_bench_support.h"
#include "foundation/src/runtime/runtime.h"
#include "testing/fakes/kite/fake_kite.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/market/maintenance.h"
#include "zerodha-backend/src/market/storage.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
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
#include <string_view>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace market = zerodha_backend::market;
using zerodha_backend::app::ZerodhaState;

constexpr std::size_t kRows = 120000;

const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                               "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Kite's instrument list, 120,000 rows.
std::string kite_like_csv() {
  std::string out =
      "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,"
      "lot_size,instrument_type,segment,exchange\n";
  out.reserve(kRows * 100);
  std::uint32_t token = 100000;
  std::size_t rows = 0;
  auto row = [&](const std::string& symbol, const std::string& name, const char* price,
                 const std::string& expiry, const std::string& strike, const char* tick,
                 unsigned lot, const char* type, const char* segment, const char* exchange) {
    ++token;
    out += std::to_string(token) + ',' + std::to_string(token >> 8) + ',' + symbol + ",\"" + name +
           "\"," + price + ',' + expiry + ',' + strike + ',' + tick + ',' + std::to_string(lot) +
           ',' + type + ',' + segment + ',' + exchange + '\n';
    ++rows;
  };
  const char* indices[] = {"NIFTY 50", "NIFTY BANK", "NIFTY FIN SERVICE", "NIFTY MID SELECT",
                           "SENSEX",   "BANKEX",     "INDIA VIX",         "NIFTY NEXT 50"};
  for (const char* i : indices) row(i, i, "0.0", "", "0.0", "0.0", 0, "EQ", "INDICES", "NSE");
  for (int i = 0; i < 50; ++i) {
    row("NIFTY SECTOR " + std::to_string(i), "NIFTY SECTOR " + std::to_string(i), "0.0", "", "0.0",
        "0.0", 0, "EQ", "INDICES", "NSE");
  }
  auto options = [&](const std::string& name, const char* exchange, const char* segment,
                     int expiries, int strikes, int base, int step, unsigned lot) {
    for (int e = 0; e < expiries; ++e) {
      const int month = e % 12;
      char expiry[16];
      std::snprintf(expiry, sizeof expiry, "2027-%02d-%02d", month + 1, 20 + e % 8);
      for (int s = 0; s < strikes; ++s) {
        const std::string strike = std::to_string(base + s * step);
        for (const char* type : {"CE", "PE"}) {
          row(name + "27" + kMonths[month] + std::to_string(e) + strike + type, name, "0.0", expiry,
              strike + ".0", "0.05", lot, type, segment, exchange);
        }
      }
      row(name + "27" + kMonths[month] + std::to_string(e) + "FUT", name, "0.0", expiry, "0.0",
          "0.05", lot, "FUT", segment, exchange);
    }
  };
  options("NIFTY", "NFO", "NFO-OPT", 8, 120, 20000, 50, 75);
  options("BANKNIFTY", "NFO", "NFO-OPT", 8, 120, 44000, 100, 30);
  options("FINNIFTY", "NFO", "NFO-OPT", 8, 100, 20000, 50, 65);
  options("MIDCPNIFTY", "NFO", "NFO-OPT", 8, 100, 10000, 25, 120);
  options("SENSEX", "BFO", "BFO-OPT", 6, 100, 75000, 100, 20);
  options("BANKEX", "BFO", "BFO-OPT", 6, 100, 50000, 100, 30);
  for (int stock = 0; stock < 200; ++stock) {
    options("STOCK" + std::to_string(stock), "NFO", "NFO-OPT", 3, 40, 500 + stock, 10, 500);
  }
  for (int i = 0; rows < kRows; ++i) {
    const bool nse = i % 2 == 0;
    row("EQUITY" + std::to_string(i) + (nse ? "" : "-BE"), "EQUITY COMPANY " + std::to_string(i),
        "123.45", "", "0.0", "0.05", 1, "EQ", nse ? "NSE" : "BSE", nse ? "NSE" : "BSE");
  }
  return out;
}

const std::string& csv() {
  static const std::string text = kite_like_csv();
  return text;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// Starts a new peak: the process's high-water mark is set back to its current resident size.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

std::filesystem::path scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-master-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

// A back-end state logged in to `kite`, its master in `data`.
struct LoggedIn : zerodha_bench::LoggedIn {
  LoggedIn(testing::fakes::kite::FakeKite& kite, const std::string& data)
      : zerodha_bench::LoggedIn(kite, scratch_dir() / data) {}
};

void BM_ParseMasterCsv(benchmark::State& st) {
  const std::string& text = csv();
  for (auto _ : st) {
    auto rows = market::parse_master_csv(text);
    if (!rows || rows->size() != kRows) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(rows);
  }
  st.SetItemsProcessed(std::int64_t(st.iterations()) * std::int64_t(kRows));
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ParseMasterCsv)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ActivateMaster(benchmark::State& st) {
  testing::fakes::kite::FakeKite kite;
  LoggedIn rig(kite, "activate");
  const auto generation = rig.store->generation();
  double hold_ms = 0;
  for (auto _ : st) {
    auto r = market::parse_and_activate_master(rig.state, csv(), generation);
    if (!r) {
      st.SkipWithError(zerodha_backend::error::api_error_text(r.error()).c_str());
      break;
    }
    hold_ms = std::max(hold_ms, std::chrono::duration<double, std::milli>(r->lock_hold).count());
  }
  st.counters["rows"] = double(kRows);
  st.counters["lock_hold_ms_max"] = hold_ms;
}
BENCHMARK(BM_ActivateMaster)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_GenerateFromFakeKite(benchmark::State& st) {
  testing::fakes::kite::FakeKite kite;
  kite.set_instruments_csv(csv());
  LoggedIn rig(kite, "generate");
  rt::Runtime runtime(1);
  const long before = peak_rss_kib();
  // Each generation's own growth: its peak against the resident size just before it (the
  // previous master included, as a running program holds it).
  long generation_growth = -1;
  for (auto _ : st) {
    st.PauseTiming();
    const bool peak_reset = reset_peak_rss();
    const long resident = status_kib("VmRSS");
    st.ResumeTiming();
    auto r = runtime.block_on(market::generate_instrument_master(rig.state));
    if (!r) {
      st.SkipWithError(zerodha_backend::error::api_error_text(r.error()).c_str());
      break;
    }
    if (peak_reset) generation_growth = std::max(generation_growth, status_kib("VmHWM") - resident);
  }
  st.counters["rows"] = double(kRows);
  st.counters["peak_rss_MiB"] = double(peak_rss_kib()) / 1024.0;
  st.counters["peak_rss_growth_MiB"] = double(peak_rss_kib() - before) / 1024.0;
  // -1: the peak could not be reset (no /proc), so no generation's own growth was measured.
  st.counters["generation_growth_MiB"] =
      generation_growth < 0 ? -1.0 : double(generation_growth) / 1024.0;
  st.counters["csv_MiB"] = double(csv().size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_GenerateFromFakeKite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sqlite3Import(benchmark::State& st) {
  const auto file = (scratch_dir() / "instruments.csv").string();
  {
    std::ofstream out(file, std::ios::binary);
    out << csv();
  }
  const auto db = (scratch_dir() / "import.sqlite").string();
  for (auto _ : st) {
    st.PauseTiming();
    std::filesystem::remove(db);
    st.ResumeTiming();
    if (!bench_support::sqlite3_run(db, ".import " + file + " instruments", true)) {
      st.SkipWithError("sqlite3 .import failed (is the sqlite3 CLI installed?)");
      break;
    }
  }
  st.counters["rows"] = double(kRows);
}
BENCHMARK(BM_Sqlite3Import)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The allocator set as the program sets it at start (app's main_entry).
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
  return 0;
}
