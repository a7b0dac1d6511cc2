// The Fyers market socket under a steady tick load, against the fake HSM socket over loopback:
//   - BM_FyersFeedToHubDelay: a started market socket signed in to the fake, 2,500 pinned
//     options (5,000 topics: each option's sf| and dp|), the chart recorder writing to a folder
//     beside the build folder (this machine's disk). After a first snapshot of every topic, the
//     fake sends frames of 50 deltas, 100 frames a second (5,000 ticks a second), for 5 seconds.
//     Measured: the delay from each frame sent by the fake to the market_data envelope of each
//     of its ticks on the internal market stream. Goals: p99 under 1 ms, median under 200 us,
//     every tick received, no chart record lost.
#include "bench/fyers_option_catalog.h"
#include "bench/fyers_state.h"
#include "bench/scratch_dir.h"
#include "broker-core/src/charts/charts.h"
#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/feeds/market_socket.h"
#include "fyers-backend/src/state/publish.h"
#include "fyers-backend/src/state/state.h"
#include "testing/fakes/fyers/fake_fyers.h"
#include "testing/fakes/fyers/fake_hsm.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace st = fyers_backend::state;
namespace fake = testing::fakes::fyers;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kOptions = 2500;
constexpr std::size_t kPerFrame = 50;
constexpr int kFramesPerSecond = 100;
constexpr int kSeconds = 5;

void BM_FyersFeedToHubDelay(benchmark::State& bench) {
  const auto folder = bench_support::make_scratch_dir("bench-fyers-feed");
  for (auto _ : bench) {
    fake::FakeFyers fyers;
    fake::FakeHsm hsm(fyers);
    rt::Runtime runtime(4);
    fyers_backend::lib::FyersSettings settings = bench_support::fyers_bench_settings(folder);
    settings.app_id = fyers.account().app_id;
    settings.client_id = fyers.account().client_id;
    settings.rest_base_url = fyers.api_url();
    settings.symbol_details_base_url = fyers.base_url() + "/sym_details";
    settings.market_socket_url = hsm.url();
    bench_support::FyersBenchState rig(folder, settings);
    const auto& state = rig.state;
    state->chart_recorder =
        broker_core::charts::spawn_chart_recorder(state->chart_store, rig.stop, runtime.executor());
    auto records = bench_support::fyers_option_catalog(kOptions);
    std::vector<std::string> stock_topics;
    for (auto& r : records) {
      r.fy_token = "1011000000" + std::to_string(r.token);
      stock_topics.push_back("sf|nse_fo|" + std::to_string(r.token));
    }
    st::fyers_install_catalog(*state, st::fyers_build_catalog(std::move(records)));
    state->catalog_ready.store(true);
    {
      std::lock_guard lock(state->pins_mu);
      for (std::uint32_t t = 1; t <= kOptions; ++t) state->pins["bench"].insert(t);
    }
    const std::string token = "bench-access-token";
    fyers.accept_access_token(token);
    fyers.accept_hsm_key("bench-hsm-key");
    runtime.block_on(st::fyers_store_session(
        state->client, st::FyersSession(token, "bench-hsm-key", json{{"fy_id", settings.client_id}},
                                        st::fyers_next_session_generation(),
                                        rig.wall->now() + std::chrono::hours(8))));
    auto internal = state->market_events.subscribe();
    auto running =
        rt::spawn(runtime.executor(), fyers_backend::feeds::fyers_run_market_socket(state));

    // The reader: when each token's latest market_data arrived, and "Connected".
    std::mutex mu;
    std::vector<Clock::time_point> sent_at(kOptions + 1);
    std::vector<double> delays;
    std::atomic<std::size_t> received{0};
    std::atomic<std::size_t> lagged{0};
    std::atomic<bool> measuring{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done.load()) {
        auto e = internal.try_recv();
        if (!e) {
          if (e.error().kind == rt::broadcast::RecvError::Kind::Empty) {
            std::this_thread::yield();
          } else {
            lagged.fetch_add(1);
          }
          continue;
        }
        const auto now = Clock::now();
        const auto& event = **e;
        if (event.event == "connection_status" && event.data.value("connected", false)) {
          connected.store(true);
        } else if (event.event == "market_data") {
          received.fetch_add(1);
          if (!measuring.load()) continue;
          const auto t = event.data.value("instrument_id", 0U);
          std::lock_guard lock(mu);
          if (t == 0 || t > kOptions) continue;
          delays.push_back(std::chrono::duration<double, std::micro>(now - sent_at[t]).count());
        }
      }
    });
    const auto wait_until = [](auto done_when, std::chrono::seconds limit) {
      const auto deadline = Clock::now() + limit;
      while (!done_when() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return done_when();
    };
    if (!wait_until([&] { return connected.load(); }, std::chrono::seconds(10))) {
      bench.SkipWithError(
          ("the market socket did not connect: " + st::fyers_last_error(*state)).c_str());
      done.store(true);
      reader.join();
      break;
    }
    // Every topic's snapshot first, so that the measured frames are deltas.
    (void)hsm.push_prices(100);
    (void)wait_until([&] { return received.load() >= kOptions; }, std::chrono::seconds(10));
    measuring.store(true);
    std::size_t sent = 0;
    std::size_t next = 0;
    auto due = Clock::now();
    for (int frame = 0; frame < kFramesPerSecond * kSeconds; ++frame) {
      std::vector<std::string> topics;
      std::vector<std::uint32_t> tokens;
      for (std::size_t i = 0; i < kPerFrame; ++i, next = (next + 1) % kOptions) {
        topics.push_back(stock_topics[next]);
        tokens.push_back(static_cast<std::uint32_t>(next + 1));
      }
      const std::string bytes = hsm.prices_frame_of(topics);
      std::this_thread::sleep_until(due);
      {
        std::lock_guard lock(mu);
        const auto now = Clock::now();
        for (const auto t : tokens) sent_at[t] = now;
      }
      if (hsm.push_binary(bytes) == 1) sent += tokens.size();
      due += std::chrono::microseconds(1'000'000 / kFramesPerSecond);
    }
    (void)wait_until(
        [&] {
          std::lock_guard lock(mu);
          return delays.size() >= sent;
        },
        std::chrono::seconds(10));
    done.store(true);
    reader.join();
    (void)runtime.block_on(broker_core::charts::flush_chart_recorder(state->chart_recorder));
    std::sort(delays.begin(), delays.end());
    auto at = [&](double q) {
      return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(q * (delays.size() - 1))];
    };
    bench.counters["sent"] = static_cast<double>(sent);
    bench.counters["received"] = static_cast<double>(delays.size());
    bench.counters["delay_median_us"] = at(0.5);
    bench.counters["delay_p99_us"] = at(0.99);
    bench.counters["chart_lost"] =
        static_cast<double>(state->chart_recorder->losses->dropped.load());
    if (lagged.load() > 0) bench.SetLabel("reader lagged " + std::to_string(lagged.load()));
    if (!st::fyers_last_error(*state).empty()) bench.SetLabel(st::fyers_last_error(*state));
    rig.stop.cancel();
    (void)runtime.block_on(rt::timeout(std::chrono::seconds(5), running.join()));
    rig.tasks.abort_all();
    while (!state->chart_recorder->stopped.borrow()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FyersFeedToHubDelay)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
