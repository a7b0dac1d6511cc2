// The Kotak back end's market-feed consumer and ATM straddle sampler, over a real back end
// started in a temporary folder on this machine's disk (its `ticks.db` with the rollback journal
// and SQLite's default sync):
//   - BM_ConsumeQuotes: quote messages per second through `kotak_consume_sfeed`, each handing its
//     tick row to the back end's recorder without waiting, and the time per message;
//   - BM_ConsumeMixed: the same with every tenth message an index value;
//   - BM_StoreTickAlone: the one-row tick insert on its own, for comparison;
//   - BM_SamplerStep: one ATM straddle sampler step with a 250,000-row registry installed (the
//     registry copy, the chain rows of the selection, the parity pick and the sample's insert);
//     BM_SamplerStepWithoutCommit the same against a store whose insert fails at once;
//   - BM_FeedToHubDelay: quote frames sent by the fake SFeed at 1,000 a second to the back end's
//     own feed worker, consumer and market relay; the delay from the send to the `market_data`
//     envelope on the hub's market stream, median and p99, and how many messages per second came
//     through.
// Pin it to the quiet cores for the figures: taskset -c 6,7
// build/default/bench/bench_kotak_consumer
#include "bench/kotak_quote_delay.h"
#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/runtime/backend.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/sfeed_consumer.h"
#include "revud-iri-diradad/src/lib/start.h"
#include "revud-iri-diradad/src/market/feed/client.h"
#include "revud-iri-diradad/src/market/storage/store.h"
#include "revud-iri-diradad/src/scheduler/sampler.h"
#include "testing/fakes/kotak/fake_sfeed.h"
#include "testing/fakes/kotak/sfeed_frames.h"

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace fs = std::filesystem;
namespace lib = revud_iri_diradad::lib;
namespace proto = revud_iri_diradad::market::feed::protocol;
namespace storage = revud_iri_diradad::market::storage;
namespace registry = revud_iri_diradad::market::registry;
using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder (on the disk here, not tmpfs).
fs::path scratch_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return fs::path(tmpl);
}

// A started back end in its own folder, stopped and removed at the end.
struct Backend {
  explicit Backend(const char* name) : dir(scratch_dir(name)) {
    auto config = revud_iri_diradad::desktop_kotak_config("key", "+910000000000", "YX1AB",
                                                          "JBSWY3DPEHPK3PXP", "1234", dir, 54321);
    // Nothing listens there: the back end's own sign-in fails at once and stays off the network.
    config.login_base_url = "http://127.0.0.1:1";
    auto started = rt_.block_on(lib::kotak_start_backend(config, limiter, nullptr));
    if (!started) std::abort();
    runtime = std::move(*started);
  }
  ~Backend() {
    (void)rt_.block_on(broker_core::runtime::stop_backend(std::move(runtime)));
    fs::remove_all(dir);
  }
  rt::Runtime& rt() { return rt_; }

  rt::Runtime rt_{2};
  fs::path dir;
  rt::CancellationToken front;
  broker_core::limiter::RateLimiter limiter{front};
  lib::KotakBrokerRuntime runtime;
};

proto::Quote quote_message(std::int64_t n) {
  proto::Quote q;
  q.exchange_segment = "nse_cm";
  q.token = std::to_string(1000 + n % 50);
  q.level = 4;
  q.ltp = 100.0 + static_cast<double>(n % 100) / 20.0;
  q.open = q.high = q.low = q.close = q.ltp;
  q.volume = 1000 + n;
  q.last_trade_time = 1'772'680'500 + n;
  q.bids = {{10, q.ltp - 0.05, 1}};
  q.asks = {{10, q.ltp + 0.05, 1}};
  return q;
}

proto::Index index_message(std::int64_t n) {
  proto::Index x;
  x.exchange_segment = "nse_cm";
  x.token = "26000";
  x.name = "Nifty 50";
  x.ltp = 24000.0 + static_cast<double>(n % 100);
  x.timestamp = 1'772'680'500 + n;
  return x;
}

// `count` messages through a consumer of the back end's state; yields once all are handled.
rt::Task<void> consume(lib::SharedKotakAppState state, std::vector<proto::SFeedMessage> batch) {
  auto [tx, rx] = rt::mpsc::channel<proto::SFeedMessage>(256);
  auto ex = co_await rt::asio::this_coro::executor;
  auto consumer =
      rt::spawn(ex, lib::kotak_consume_sfeed(std::move(rx), state, state->market_events));
  for (auto& m : batch) (void)co_await tx.send(std::move(m));
  tx = {};
  (void)co_await consumer.join();
}

void run_consumer(benchmark::State& st, int index_every) {
  Backend b("bench-kotak-consumer");
  constexpr int kBatch = 500;
  std::int64_t n = 0;
  for (auto _ : st) {
    std::vector<proto::SFeedMessage> batch;
    batch.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i, ++n) {
      if (index_every > 0 && n % index_every == 0) {
        batch.emplace_back(index_message(n));
      } else {
        batch.emplace_back(quote_message(n));
      }
    }
    b.rt().block_on(consume(b.runtime.state, std::move(batch)));
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
}

void BM_ConsumeQuotes(benchmark::State& st) {
  run_consumer(st, 0);
}
BENCHMARK(BM_ConsumeQuotes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_ConsumeMixed(benchmark::State& st) {
  run_consumer(st, 10);
}
BENCHMARK(BM_ConsumeMixed)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_StoreTickAlone(benchmark::State& st) {
  Backend b("bench-kotak-tick");
  std::int64_t n = 0;
  for (auto _ : st) {
    auto row = lib::kotak_tick_from_message(quote_message(n++), rt::SystemTime{});
    auto r = b.rt().block_on(storage::kotak_store_tick(b.runtime.state->storage, std::move(*row)));
    if (!r) st.SkipWithError("insert failed");
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_StoreTickAlone)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

// 250,000 rows: NIFTY at one expiry with 200 strikes, the index, and other instruments.
std::vector<registry::KotakInstrument> large_registry() {
  std::vector<registry::KotakInstrument> rows;
  rows.reserve(250'000);
  registry::KotakInstrument index;
  index.instrument_token = "26000";
  index.exchange_segment = "nse_cm";
  index.trading_symbol = "Nifty 50";
  index.instrument_name = "NIFTY";
  rows.push_back(index);
  for (int i = 0; i < 200; ++i) {
    const double strike = 19000.0 + 50.0 * i;
    for (const char* type : {"CE", "PE"}) {
      registry::KotakInstrument leg;
      leg.instrument_token = std::to_string(40000 + 2 * i + (type[0] == 'P'));
      leg.exchange_segment = "nse_fo";
      leg.trading_symbol = "NIFTY27MAR2025" + std::to_string(static_cast<int>(strike)) + type;
      leg.instrument_name = "NIFTY";
      leg.option_type = type;
      leg.strike_price = strike;
      leg.expiry = "27MAR2025";
      leg.lot_size = 75;
      rows.push_back(leg);
    }
  }
  for (int i = 0; rows.size() < 250'000; ++i) {
    registry::KotakInstrument other;
    other.instrument_token = std::to_string(100000 + i);
    other.exchange_segment = i % 2 ? "nse_fo" : "bse_fo";
    other.trading_symbol = "OTHER" + std::to_string(i);
    other.instrument_name = "STOCK" + std::to_string(i % 900);
    other.option_type = i % 3 ? "CE" : "PE";
    other.strike_price = 100.0 + i % 500;
    other.expiry = "27MAR2025";
    rows.push_back(other);
  }
  return rows;
}

void sampler_step(benchmark::State& st, bool write) {
  Backend b("bench-kotak-sampler");
  if (!write) {
    // Without its table the insert fails at once: the step's own work, without the commit.
    auto drop = [](foundation::sqlite::Connection& db)
        -> std::expected<void, revud_iri_diradad::KotakError> {
      if (auto r = db.exec("DROP TABLE atm_straddle"); !r)
        return std::unexpected(revud_iri_diradad::KotakError::storage(r.error().message));
      return {};
    };
    if (!b.rt().block_on(storage::kotak_store_call(b.runtime.state->storage, drop))) std::abort();
  }
  auto market = b.runtime.state->market;
  market->kotak_install_registry(registry::kotak_build_registry(large_registry()));
  market->kotak_install_chain("NIFTY", "27MAR2025", "nse_fo");
  market->kotak_record_quote("nse_cm", "26000", 24010.0);
  for (int i = 0; i < 200; ++i) {
    const double strike = 19000.0 + 50.0 * i;
    const double call = std::max(5.0, 24010.0 - strike) + 40.0;
    const double put = std::max(5.0, strike - 24010.0) + 40.0;
    market->kotak_record_quote("nse_fo", std::to_string(40000 + 2 * i), call);
    market->kotak_record_quote("nse_fo", std::to_string(40001 + 2 * i), put);
  }
  auto clock = rt::system_clock();
  for (auto _ : st) {
    auto r = b.rt().block_on(
        revud_iri_diradad::scheduler::sample_atm_straddle(market, b.runtime.state->storage, clock));
    if (static_cast<bool>(r) != write) st.SkipWithError("step failed");
  }
  st.counters["registry_rows"] = static_cast<double>(market->kotak_registry_snapshot()->size());
}

void BM_SamplerStep(benchmark::State& st) {
  sampler_step(st, true);
}
BENCHMARK(BM_SamplerStep)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

void BM_SamplerStepWithoutCommit(benchmark::State& st) {
  sampler_step(st, false);
}
BENCHMARK(BM_SamplerStepWithoutCommit)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

// --- the feed path end to end

void BM_FeedToHubDelay(benchmark::State& st) {
  constexpr int kMessages = 3000;
  constexpr auto kGap = 1ms;  // 1,000 a second
  for (auto _ : st) {
    Backend b("bench-kotak-feed");
    testing::fakes::kotak::FakeSfeed feed("sid-1", "YX1AB");
    revud_iri_diradad::KotakSession s;
    s.sid = "sid-1";
    s.ucc = "YX1AB";
    s.sfeed_url = feed.url();
    auto& state = b.runtime.state;
    b.rt().block_on(state->session->store(s));
    auto connected =
        b.rt().block_on([&]() -> rt::Task<revud_iri_diradad::market::feed::client::FeedResult> {
          auto guard = co_await state->market_feed->mutex.lock();
          co_return co_await revud_iri_diradad::market::feed::client::kotak_sfeed_connect(
              state->market_feed->value);
        }());
    if (!connected) {
      st.SkipWithError("feed connect failed");
      return;
    }
    auto stream = b.runtime.market_events.subscribe();
    std::vector<std::chrono::steady_clock::time_point> sent(kMessages);
    std::vector<double> delays;
    delays.reserve(kMessages);
    std::atomic<int> received{0};
    std::chrono::steady_clock::time_point last_seen;
    std::thread reader([&] {
      while (received.load() < kMessages) {
        auto e = b.rt().block_on(stream.recv_for(10s));
        if (!e) break;
        const auto& env = **e;
        if (env["event"] != "market_data") continue;
        const auto now = std::chrono::steady_clock::now();
        const int seq =
            kotak_bench::quote_sequence(env["data"]["price"].get<double>(), sent.size());
        if (seq < 0) continue;
        delays.push_back(std::chrono::duration<double, std::micro>(now - sent[seq]).count());
        last_seen = now;
        received.fetch_add(1);
      }
    });
    const auto begun = std::chrono::steady_clock::now();
    kotak_bench::send_sequenced_quotes(feed, sent, begun, kGap);
    reader.join();
    kotak_bench::report_delays(st, delays, begun, last_seen);
  }
}
BENCHMARK(BM_FeedToHubDelay)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
