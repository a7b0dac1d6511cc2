// Tick latency through the market stream: from a binary tick message leaving the fake ticker on
// loopback to its `market_data` envelope on the event hub's market stream, with the real
// market socket worker, ticker session, decoder, quote cache and module-event relay in between.
//
// The fake ticker sends one full-mode tick per message at a steady 5,000 ticks per second for
// 3 seconds (15,000 ticks); each tick carries its sequence number in `volume`. A thread polls
// the hub stream and stamps each envelope as it appears. Reported: the median, 99th percentile
// and maximum of (envelope seen - message sent), in microseconds. The time includes the loopback
// hop and the WebSocket layers of both ends, so it bounds the back end's own share from above;
// the fan-out-to-hub figures give the part after the receive and the decode (quote cache,
// module event, relay, hub stream).
#include "foundation/src/json/json.h"
#include "foundation/src/runtime/runtime.h"
#include "testing/fakes/kite/fake_ticker.h"
#include "zerodha-backend/src/app/state.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/market/workers.h"
#include "zerodha-backend/src/module_events/hub.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zerodha_backend::market::Feed;

constexpr std::uint32_t kToken = 12345;  // an NSE F&O token (segment 57 scales by 100)

void BM_TickToHubLatency(benchmark::State& bench) {
  const int rate = static_cast<int>(bench.range(0));
  const int count = rate * 3;
  for (auto _ : bench) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hz-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    const std::filesystem::path dir = tmpl;
    std::filesystem::create_directories(dir / "sessions");

    testing::fakes::kite::FakeTicker ticker("bench_key", "bench_token");
    rt::Runtime runtime(2);
    zerodha_backend::app::ZerodhaSettings settings;
    settings.api_key = "bench_key";
    auto state = zerodha_backend::app::new_zerodha_state(settings, {}, {}, rt::CancellationToken{});
    state.subscriptions->value.desired_tokens = {kToken};

    zerodha_backend::auth::KiteSessionStore::Options o;
    o.file = zerodha_backend::auth::SessionFileOptions{dir / "user-data.key", nullptr};
    auto store = zerodha_backend::auth::new_kite_session_store(std::string("bench_key"),
                                                               dir / "sessions", o);
    auto started = store->begin_kite_login();
    auto claimed = store->claim_login_state(started->state, "r", std::nullopt);
    (void)store->install_kite_session(*claimed, {"bench_token", "AB1234", ""});

    auto hub = zerodha_backend::module_events::new_zerodha_event_hub(state);
    auto relays = zerodha_backend::module_events::spawn_module_event_relays(
        runtime.executor(),
        {{state.market_events, hub.market}, {state.trading_events, hub.trading}});
    auto client = hub.market.subscribe();

    zerodha_backend::market::StreamContext context;
    context.session = store;
    context.market_data =
        std::make_shared<zerodha_backend::market::MarketDataState>(rt::system_clock());
    context.ticker_url = ticker.url();
    // Stamps each tick as the session hands it to the market fan-out (after the receive and
    // the decode), to split the time into socket-to-fan-out and fan-out-to-hub.
    std::vector<Clock::time_point> fanned(count);
    auto fan_out = zerodha_backend::market::default_stream_services().publish_market_update;
    context.services.publish_market_update = [&fanned, fan_out, count](
                                                 const zerodha_backend::app::ZerodhaState& s,
                                                 const zerodha_backend::market::StreamContext& c,
                                                 const zerodha_backend::market::Tick& tick) {
      if (tick.volume && *tick.volume < static_cast<std::uint32_t>(count)) {
        fanned[*tick.volume] = Clock::now();
      }
      fan_out(s, c, tick);
    };
    auto stop = state.token.child();
    auto worker = rt::spawn(runtime.executor(), zerodha_backend::market::run_broker_socket_worker(
                                                    state, context, "bench_token", stop,
                                                    store->generation(), Feed::Market));
    const auto ready_by = Clock::now() + 5s;
    while (ticker.subscriptions().empty() && Clock::now() < ready_by) {
      std::this_thread::sleep_for(1ms);
    }
    if (ticker.subscriptions().empty()) {
      bench.SkipWithError("the market socket did not subscribe");
      break;
    }

    std::vector<Clock::time_point> sent(count);
    std::vector<Clock::time_point> seen(count);
    std::atomic<bool> done{false};
    std::thread reader([&] {
      int got = 0;
      const auto give_up = Clock::now() + 30s;
      while (got < count && Clock::now() < give_up) {
        auto next = client.try_recv();
        if (!next) {
          if (next.error().kind == rt::broadcast::RecvError::Kind::Empty) continue;
          if (next.error().kind == rt::broadcast::RecvError::Kind::Lagged) continue;
          break;
        }
        const auto at = Clock::now();
        const auto& env = **next;
        if (env["event"] != "market_data") continue;
        // The tick rides in the event as an embedded record, its sequence number in `volume`.
        auto tick = foundation::json::embedded_record(env["data"]["tick"]);
        if (!tick) continue;
        const auto volume = tick->find("volume");
        if (volume == tick->end() || !volume->is_number_unsigned()) continue;
        const auto i = volume->get<std::uint32_t>();
        if (i < static_cast<std::uint32_t>(count)) {
          seen[i] = at;
          ++got;
        }
      }
      done = true;
    });

    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    const auto start = Clock::now() + 10ms;
    testing::fakes::kite::FullPacket p;
    p.quote.token = kToken;
    p.quote.last_price = 2'000'000;
    for (int i = 0; i < count; ++i) {
      const auto due = start + i * period;
      while (Clock::now() < due) {
      }
      p.quote.volume = static_cast<std::uint32_t>(i);
      p.quote.last_price += 5;
      sent[i] = Clock::now();
      ticker.stream(std::span(&p, 1));
    }
    reader.join();

    std::vector<double> micros;
    std::vector<double> hub_micros;
    micros.reserve(count);
    for (int i = 0; i < count; ++i) {
      if (seen[i] != Clock::time_point{}) {
        micros.push_back(std::chrono::duration<double, std::micro>(seen[i] - sent[i]).count());
        hub_micros.push_back(
            std::chrono::duration<double, std::micro>(seen[i] - fanned[i]).count());
      }
    }
    std::sort(micros.begin(), micros.end());
    std::sort(hub_micros.begin(), hub_micros.end());
    if (micros.empty()) {
      bench.SkipWithError("no tick reached the hub");
    } else {
      bench.counters["ticks"] = static_cast<double>(micros.size());
      bench.counters["lost"] = static_cast<double>(count - static_cast<int>(micros.size()));
      bench.counters["median_us"] = micros[micros.size() / 2];
      bench.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
      bench.counters["max_us"] = micros.back();
      bench.counters["fanout_to_hub_median_us"] = hub_micros[hub_micros.size() / 2];
      bench.counters["fanout_to_hub_p99_us"] =
          hub_micros[std::min(hub_micros.size() - 1, hub_micros.size() * 99 / 100)];
    }

    stop.cancel();
    while (!worker.is_finished()) std::this_thread::sleep_for(1ms);
    state.token.cancel();
    runtime.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}
BENCHMARK(BM_TickToHubLatency)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
