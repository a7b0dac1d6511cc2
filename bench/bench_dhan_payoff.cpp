// The payoff graph and the banner's poll of the Dhan back end:
//   - BM_DhanPayoff: dhan_compute_payoff of 20 NIFTY option positions of the nearest expiry over
//     a catalog of about 250,000 records (a generated scrip master, each contract once), with fresh quotes
//     for the index and every option of that expiry (the request assembled under the locks, the
//     model's 1,000 intervals, the sorted reply). It runs on every poll of the payoff panel.
//   - BM_DhanTradingHealthThroughFrontDoor: GET /api/trading/health through the front door on a
//     loopback port, signed in to the fake Dhan: the unknown-order banner reads it every 2 s.
//     Counters: median and p99 of one round trip, in microseconds.
// Run it pinned to one core: taskset -c 6 build/default/bench/bench_dhan_payoff
#include "bench/dhan_front_door.h"
#include "bench/dhan_signed_in.h"
#include "bench/scratch_dir.h"
#include "broker-core/src/market/tick.h"
#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/market/payoff.h"
#include "foundation/src/net/http_client.h"
#include "testing/fakes/dhan/fake_scrip_master.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace lib = dhan_backend::lib;
namespace net = foundation::net;
using nlohmann::json;
using namespace std::chrono_literals;

// Generated rows; each contract once, about 250,000 records remain.
constexpr std::size_t kRows = 700'000;
constexpr std::size_t kPositions = 20;
const std::string kToken = "a11cea11a11cea11a11cea11a11cea11a11cea11a11cea11a11cea11a11cea11";

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = bench_support::make_scratch_dir("bench-dhan-payoff");
  return dir;
}

// The signed-in back end with the catalog installed, 20 positions committed and the quotes of
// the index and of the nearest NIFTY expiry's options cached, once.
const lib::DhanState& prepared() {
  static const lib::DhanState& state = [] -> const lib::DhanState& {
    const lib::DhanState& s = *bench_support::signed_in_backend(scratch_dir()).started.state;
    lib::dhan_install_catalog(s, std::make_shared<const lib::DhanInstalledCatalog>(
                                     bench_support::generated_chain_catalog(kRows)));
    const auto installed = lib::dhan_catalog_snapshot(s);
    const std::string expiry = lib::dhan_option_expiries(s, "NIFTY").front();
    json rows = json::array();
    std::vector<broker_core::market::Tick> ticks;
    for (const auto& in : installed->instruments) {
      const bool option = in.underlying == "NIFTY" && in.expiry == expiry &&
                          (in.option == "CE" || in.option == "PE") && in.strike;
      const bool index = in.underlying == "NIFTY" && in.segment == "IDX_I";
      if (!option && !index) continue;
      broker_core::market::Tick tick;
      tick.instrument_token = in.token;
      tick.last_price = index ? 22010.0 : 100.0 + static_cast<double>(ticks.size() % 50);
      ticks.push_back(tick);
      if (!option || rows.size() == kPositions) continue;
      const std::int64_t qty = rows.size() % 2 == 0 ? 75 : -75;
      rows.push_back(json{{"buy_amount", qty > 0 ? 7500.0 : 0.0},
                          {"buy_qty", qty > 0 ? 75 : 0},
                          {"entry_price", 100.0},
                          {"exchange_instrument_id", in.token},
                          {"multiplier", 1.0},
                          {"net_qty", qty},
                          {"product_type", "NRML"},
                          {"realized_mtm", 0.0},
                          {"sell_amount", qty < 0 ? 7500.0 : 0.0},
                          {"sell_qty", qty < 0 ? 75 : 0}});
    }
    {
      std::lock_guard lock(s.market_mutex);
      s.quotes.store_ticks(ticks);
    }
    std::lock_guard lock(s.trading_mutex);
    s.book.positions = std::make_shared<const json>(std::move(rows));
    s.book.synced = true;
    return s;
  }();
  return state;
}

void BM_DhanPayoff(benchmark::State& st) {
  const lib::DhanState& state = prepared();
  std::size_t legs = 0;
  for (auto _ : st) {
    auto reply = dhan_backend::market::dhan_compute_payoff(state, "NIFTY", std::nullopt);
    if (!reply) {
      st.SkipWithError(reply.error().c_str());
      return;
    }
    legs = (*reply)["legs"].size();
    benchmark::DoNotOptimize(reply);
  }
  st.counters["legs"] = static_cast<double>(legs);
  st.counters["catalog"] = static_cast<double>(lib::dhan_catalog_size(state));
}
BENCHMARK(BM_DhanPayoff)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DhanTradingHealthThroughFrontDoor(benchmark::State& st) {
  dhan_bench::DhanFrontDoor door(kToken, "bench-dhan-health");
  auto client = net::HttpClient::create().value();
  const std::string url = "http://127.0.0.1:" + std::to_string(door.port()) + "/api/trading/health";
  const auto read = [&] {
    net::HttpRequest request("GET", url);
    request.header("x-halvex-session", kToken);
    return door.runtime().block_on(client.send(std::move(request)));
  };
  // Signed in once the health route answers.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (true) {
    auto reply = read();
    if (reply && reply->status == 200) break;
    if (std::chrono::steady_clock::now() > until) {
      st.SkipWithError("the back end never signed in");
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::vector<double> us;
  for (auto _ : st) {
    const auto begun = std::chrono::steady_clock::now();
    auto reply = read();
    const auto took = std::chrono::steady_clock::now() - begun;
    if (!reply || reply->status != 200) {
      st.SkipWithError("the health read failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  std::sort(us.begin(), us.end());
  st.counters["median_us"] = us[us.size() / 2];
  st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_DhanTradingHealthThroughFrontDoor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_benchmarks(argc, argv, scratch_dir());
}
