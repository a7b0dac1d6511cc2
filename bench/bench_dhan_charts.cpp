// The Dhan back end's charts:
//   - BM_DhanChunkMerge: 90 days of one-minute candles as Dhan sends them (one intraday chunk
//     of the fake Dhan's generator, parallel arrays), read, sorted and merged into 5-minute
//     candles: the local work of a 5-minute chart of 90 days;
//   - BM_DhanTicksRoute: GET /api/market/chart/ticks/<token> through the Dhan router for a day's
//     20,000 ticks of one option, from a charts.sqlite of 1,000,000 rows in a scratch folder on
//     this machine's disk, the route's flush included; BM_DhanChartFlush: the flush alone (its
//     own wait, with nothing queued), and BM_DhanTicksStoreRead: broker core's read_chart_records
//     of the same series alone, on the calling thread; the rest of the route is the reply.
// Run it pinned to one core: taskset -c 6 build/default/bench/bench_dhan_charts
#include "bench/scratch_dir.h"
#include "broker-core/src/charts/charts.h"
#include "dhan-backend/src/history/history.h"
#include "dhan-backend/src/lib/start.h"
#include "dhan-backend/src/normalize/positions.h"
#include "foundation/src/net/server.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/sqlite/sqlite.h"
#include "foundation/src/time/time.h"
#include "testing/fakes/dhan/fake_charts.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rt = foundation::runtime;
namespace sql = foundation::sqlite;
namespace lib = dhan_backend::lib;
namespace history = dhan_backend::history;
namespace charts = broker_core::charts;
using nlohmann::json;

// Their quotient, 50, spaces the option's ticks through the store, so kSeriesRows must divide
// kStoreRows exactly for the series to hold that many rows.
constexpr std::int64_t kStoreRows = 1'000'000;
constexpr std::int64_t kSeriesRows = 20'000;

// The folder is made on the first call and the same path is returned afterwards, so the store, the
// back end and the cleanup in main agree on it.
fs::path scratch_dir() {
  static const fs::path dir = bench_support::make_scratch_dir("bench-dhan-charts");
  return dir;
}

void BM_DhanChunkMerge(benchmark::State& st) {
  const json body = {{"securityId", "35000"},
                     {"exchangeSegment", "NSE_FNO"},
                     {"instrument", "OPTIDX"},
                     {"interval", "1"},
                     {"oi", true},
                     {"fromDate", "2026-09-21 00:00:00"},
                     {"toDate", "2026-12-20 00:00:00"}};
  // Generated once outside the timed loop, so only reading, sorting and merging are measured.
  const json reply = testing::fakes::dhan::FakeDhanCharts::generated_candles(body, false);
  std::size_t merged = 0;
  for (auto _ : st) {
    // Read anew on each pass, because the sort works in place and the merge consumes the list by
    // move.
    auto candles = history::dhan_parse_candles(reply);
    if (!candles) {
      st.SkipWithError("the reply did not read");
      return;
    }
    broker_core::market::sort_history_candles(*candles);
    auto five = broker_core::market::aggregate_history_candles(std::move(*candles), 5);
    merged = five.size();
    benchmark::DoNotOptimize(five.data());
  }
  st.counters["candles"] = double(reply["timestamp"].size());
  st.counters["merged"] = double(merged);
}
BENCHMARK(BM_DhanChunkMerge)->Unit(benchmark::kMillisecond);

// The one description of the measured option. The filled store's key, the installed catalog and
// the route's token all derive from it, so a change here keeps them matched. The token is
// 536870912 (2 << 28) plus the security id: 536905912.
dhan_backend::catalog::Instrument bench_option() {
  dhan_backend::catalog::Instrument in;
  in.token = 536870912 + 35000;
  in.security = 35000;
  in.segment = "NSE_FNO";
  in.exchange = "NFO";
  in.symbol = "NIFTY-Dec2026-24000-CE";
  in.underlying = "NIFTY";
  in.kind = "OPTIDX";
  in.expiry = "2026-12-31";
  in.strike = 24000.0;
  in.option = "CE";
  in.lot = 75;
  return in;
}

// Puts a session straight into the client under its write lock, so the benchmarks need no login.
// It lasts 24 hours by the client's own clock. The client is taken by value so that the coroutine
// keeps it alive while suspended on the lock.
rt::Task<void> place_session(std::shared_ptr<const dhan_backend::client::DhanClient> client) {
  auto guard = co_await client->session->lock.write();
  client->session->value.emplace("access-token", 1, json{{"dataPlan", "Active"}},
                                 client->clock->now() + std::chrono::hours(24));
}

// 1,000,000 rows of today: 20,000 ticks of the option, the rest other series.
void fill_store(const fs::path& file, const std::string& key, std::int64_t now_ms) {
  // Opening the store comes first: nothing here creates chart_records, and the insert below needs
  // it.
  auto opened = charts::open_chart_store(file);
  if (!opened) std::abort();
  auto c = sql::Connection::open(file.string());
  // One transaction for all rows, since a commit per row would make the setup far slower. An error
  // returned from the lambda reaches done and aborts the run.
  auto done = sql::with_transaction(*c, [&](sql::Connection& conn) -> sql::Result<> {
    auto st = conn.prepare("INSERT INTO chart_records VALUES('tick',?,?,?,?)");
    if (!st) return std::unexpected(st.error());
    // All rows carry this one day, so a read of a single day finds the whole series.
    const std::string day = *charts::chart_day_of(now_ms);
    for (std::int64_t i = 0; i < kStoreRows; ++i) {
      // True for i = 0, 50, 100 and so on, which gives 1,000,000 / 50 = 20,000 rows.
      const bool ours = i % (kStoreRows / kSeriesRows) == 0;
      // Each row gets its own millisecond, from now_ms - 1,000,000 up to now_ms - 1, so the
      // option's ticks lie 50 ms apart.
      const std::int64_t ts = now_ms - kStoreRows + i;
      // The remaining 980,000 rows spread over 997 other keys, about 983 rows each.
      const std::string series = ours ? key : "other:" + std::to_string(i % 997);
      const std::string payload = R"({"average_traded_price":101.5,"oi":120000,"price":102.25,)"
                                  R"("qty":75,"timestamp":)" +
                                  std::to_string(ts) + R"(,"total_traded_quantity":150000})";
      if (auto b = st->bind_all(series, day, ts, payload); !b) return b;
      if (auto r = st->run(); !r) return r;
    }
    return {};
  });
  if (!done) std::abort();
  // As a running store is: its write-ahead log checkpointed into the file.
  if (!c->exec("PRAGMA wal_checkpoint(TRUNCATE)")) std::abort();
}

// A back end started over the filled store. The runtime is declared first because the listener
// needs its executor, and so it is also destroyed last, after the listener and the back end that
// use it.
struct Backend {
  rt::Runtime runtime{2};
  // Port 0 lets the system pick a free port. Nothing in this struct accepts or answers on it.
  foundation::net::Listener silent =
      foundation::net::Listener::bind(runtime.executor(), "127.0.0.1", 0).value();
  lib::DhanBrokerRuntime started;
  std::string target;
  Backend() {
    auto settings =
        lib::dhan_config_from_credentials(
            "1000000001", "123456", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", scratch_dir() / "dhan")
            .value();
    // Login, REST and scrip master addresses all point at the silent listener, so these requests
    // stay on this machine. They must be set before settings is moved into the start.
    const std::string local = "http://127.0.0.1:" + std::to_string(silent.port());
    settings.login_url = local + "/app/generateAccessToken";
    settings.rest_base_url = local + "/v2";
    settings.scrip_master_url = local + "/api-data/api-scrip-master-detailed.csv";
    const auto option = bench_option();
    fs::create_directories(settings.data_dir);
    // Filled before the start, so the back end opens a store that already holds its rows.
    fill_store(settings.data_dir / charts::kChartStoreFile,
               charts::chart_record_key(dhan_backend::normalize::dhan_kite_instrument(option)),
               foundation::time::unix_millis(rt::system_clock()->now()));
    rt::CancellationToken front;
    started = std::move(*runtime.block_on(lib::start_dhan_backend(
        std::move(settings), broker_core::limiter::RateLimiter(front), nullptr)));
    runtime.block_on(place_session(started.state->client));
    // The catalog holds just this option, the instrument whose token ends the request path.
    lib::dhan_install_catalog(
        *started.state, std::make_shared<const lib::DhanInstalledCatalog>(std::vector{option}));
    target = "/api/market/chart/ticks/" + std::to_string(option.token);
  }
};

// The slot is reachable apart from backend() so that main can destroy the back end without first
// building one.
std::unique_ptr<Backend>& backend_slot() {
  static std::unique_ptr<Backend> slot;
  return slot;
}

// Built on first use and shared by the route, read and flush benchmarks, so the million-row fill
// happens at most once, and not at all when only BM_DhanChunkMerge runs.
Backend& backend() {
  auto& slot = backend_slot();
  if (!slot) slot = std::make_unique<Backend>();
  return *slot;
}

void BM_DhanTicksRoute(benchmark::State& st) {
  auto& b = backend();
  std::size_t records = 0;
  for (auto _ : st) {
    // The calling thread blocks while the runtime's threads may do the work, hence wall time
    // rather than this thread's CPU time.
    auto reply = b.runtime.block_on(b.started.router(foundation::net::Request("GET", b.target)));
    if (reply.status != 200) {
      st.SkipWithError(("the route answered " + reply.body).c_str());
      return;
    }
    records = reply.body.size();
    benchmark::DoNotOptimize(reply.body.data());
  }
  st.counters["reply_bytes"] = double(records);
}
BENCHMARK(BM_DhanTicksRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DhanTicksStoreRead(benchmark::State& st) {
  auto& b = backend();
  const auto option = bench_option();
  // Derived exactly as in Backend, so it names the series that fill_store wrote.
  const std::string key =
      charts::chart_record_key(dhan_backend::normalize::dhan_kite_instrument(option));
  const std::string day =
      *charts::chart_day_of(foundation::time::unix_millis(rt::system_clock()->now()));
  for (auto _ : st) {
    auto r = charts::read_chart_records(b.started.state->chart_recorder->store, "tick", key, day);
    benchmark::DoNotOptimize(r);
    st.counters["records"] = double(r->size());
  }
}
BENCHMARK(BM_DhanTicksStoreRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DhanChartFlush(benchmark::State& st) {
  auto& b = backend();
  for (auto _ : st) {
    auto flushed =
        b.runtime.block_on(charts::flush_chart_recorder(b.started.state->chart_recorder));
    if (!flushed) {
      st.SkipWithError("the flush failed");
      return;
    }
  }
}
BENCHMARK(BM_DhanChartFlush)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN because the teardown below has an order to keep.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The back end goes before its folder does. Left to static destruction, it would outlive main
  // and still hold its store while the files were removed.
  backend_slot().reset();
  std::error_code ec;
  // With an error code, a failed removal does not throw and the run still exits with 0.
  fs::remove_all(scratch_dir(), ec);
  return 0;
}
