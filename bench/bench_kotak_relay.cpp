// What the Kotak back end's market relay costs: records published on `market_events` turned
// into envelopes on the hub's market stream (the relay's copy into the envelope included), read
// by one subscriber of the stream.
//
//  - throughput: records per second through the relay with the runtime on one thread, the
//    publisher (sending records made beforehand) pacing itself so that the module channel
//    never overwrites a record;
//  - delay: records published at 10,000 per second from a thread of their own, the median and
//    p99 time from the publish call to the subscriber's receipt.
//
// Pin it to one core for the figures: taskset -c 7 build/default/bench/bench_kotak_relay
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/module_events/events.h"
#include "revud-iri-diradad/src/module_events/hub.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace me = revud_iri_diradad::module_events;
using namespace std::chrono_literals;

nlohmann::json spot_data(std::int64_t n) {
  return {{"underlying", "NIFTY"}, {"spot", 24012.35 + static_cast<double>(n % 100) / 20.0},
          {"change", 41.2},        {"percent_change", 0.17},
          {"source", "sfeed"},     {"n", n}};
}

// Lets the relay and the subscriber run on the one runtime thread.
rt::Task<void> yield_now() {
  auto ex = co_await rt::asio::this_coro::executor;
  co_await rt::asio::post(ex, rt::asio::use_awaitable);
}

void BM_KotakMarketRelayThroughput(benchmark::State& state) {
  constexpr std::int64_t kRecords = 400'000;
  constexpr std::int64_t kBatch = 128;  // far below the channel's capacity
  rt::Runtime runtime(1);
  double seconds = 0;
  for (auto _ : state) {
    auto channel = me::new_kotak_module_channel();
    auto hub = rt::broadcast::channel<me::Envelope>(me::kMarketStreamCapacity).first;
    auto relays = me::kotak_spawn_event_relays(runtime.executor(), {{channel, hub}});
    auto stream = hub.subscribe();
    std::atomic<std::int64_t> received{0};
    auto reader = rt::spawn(runtime.executor(), [&]() -> rt::Task<void> {
      for (;;) {
        auto next = co_await stream.recv();
        if (!next) co_return;
        benchmark::DoNotOptimize(next->get());
        received.fetch_add(1, std::memory_order_relaxed);
      }
    });
    // The records are made before the clock starts: what is timed is the relay and the read.
    std::vector<me::KotakEventPtr> records;
    records.reserve(kRecords);
    for (std::int64_t i = 0; i < kRecords; ++i) {
      records.push_back(me::kotak_event_message("spot", spot_data(i)));
    }
    const auto begun = std::chrono::steady_clock::now();
    runtime.block_on([&]() -> rt::Task<void> {
      for (std::int64_t sent = 0; sent < kRecords;) {
        for (std::int64_t i = 0; i < kBatch; ++i, ++sent) {
          (void)channel.send(records[static_cast<std::size_t>(sent)]);
        }
        while (received.load(std::memory_order_relaxed) < sent) co_await yield_now();
      }
    }());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    if (received.load() != kRecords) state.SkipWithError("records were lost");
    for (auto& r : relays) r.abort();
    reader.abort();
    (void)runtime.block_on(reader.join());
  }
  state.counters["records_per_s"] = static_cast<double>(kRecords) / seconds;
}
BENCHMARK(BM_KotakMarketRelayThroughput)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_KotakMarketRelayDelayAt10k(benchmark::State& state) {
  constexpr int kRate = 10'000;
  constexpr auto kDuration = 3s;
  rt::Runtime runtime(1);
  std::vector<double> delays_us;
  std::int64_t lost = 0;
  for (auto _ : state) {
    auto channel = me::new_kotak_module_channel();
    auto hub = rt::broadcast::channel<me::Envelope>(me::kMarketStreamCapacity).first;
    auto relays = me::kotak_spawn_event_relays(runtime.executor(), {{channel, hub}});
    auto stream = hub.subscribe();
    std::mutex mu;
    std::vector<double> delays;
    delays.reserve(40'000);
    auto reader = rt::spawn(runtime.executor(), [&]() -> rt::Task<void> {
      for (;;) {
        auto next = co_await stream.recv();
        if (!next) co_return;
        const auto& data = (**next)["data"];
        if (!data.contains("sent_ns")) continue;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::lock_guard lk(mu);
        delays.push_back(static_cast<double>(now - data["sent_ns"].get<std::int64_t>()) / 1000.0);
      }
    });
    const auto period = std::chrono::nanoseconds(1'000'000'000 / kRate);
    const auto begun = std::chrono::steady_clock::now();
    std::int64_t sent = 0;
    for (auto next = begun; next < begun + kDuration; next += period, ++sent) {
      std::this_thread::sleep_until(next);
      auto data = spot_data(sent);
      data["sent_ns"] = std::chrono::steady_clock::now().time_since_epoch().count();
      (void)channel.send(me::kotak_event_message("spot", std::move(data)));
    }
    std::this_thread::sleep_for(200ms);
    for (auto& r : relays) r.abort();
    reader.abort();
    (void)runtime.block_on(reader.join());
    std::lock_guard lk(mu);
    delays_us = std::move(delays);
    lost = sent - static_cast<std::int64_t>(delays_us.size());
  }
  std::sort(delays_us.begin(), delays_us.end());
  if (!delays_us.empty()) {
    state.counters["median_us"] = delays_us[delays_us.size() / 2];
    state.counters["p99_us"] =
        delays_us[std::min(delays_us.size() - 1, delays_us.size() * 99 / 100)];
    state.counters["max_us"] = delays_us.back();
  }
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_KotakMarketRelayDelayAt10k)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
