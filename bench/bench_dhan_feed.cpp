// Dhan market-feed decoding on one core: one binary message of 100 full packets (five depth
// levels a side) and a mixed message of ticker and quote packets, decoded into the socket's
// reused batch, and the full message into a new list; with the packets and bytes per second and
// the heap allocations per packet. Run it beside bench_kotak_sfeed_decode
// (BM_DecodeQuotesReused), pinned to the same core, to compare the two feeds' decoders:
//   taskset -c 7 build/default/bench/bench_kotak_sfeed_decode --benchmark_filter=QuotesReused
//   taskset -c 7 build/default/bench/bench_dhan_feed
//
// Then the tick path and the chains over a back end started for real (its folder beside the
// build folder, on the machine's disk) with a 250,000-instrument catalog: option ticks through
// dhan_publish_ticks to one subscribed receiver (ticks/s, median and p99 per tick), one chain
// analytics pass over 12 chains of 100 strikes (and how long the market lock is held), and the
// tick chart records into a charts.sqlite that already holds the store's 1,000,000 rows, at
// 10,000 ticks/s for 60 s and then 20,000 within one second (lost, records/s), and after them
// the 20,000 spread evenly over a second (lost_spread). The tick path is
// measured on one core with the back end's own threads (relays, recorder) beside it, as in the
// program: give it two, and the publishing thread keeps the last to itself (publisher_core.h):
//   taskset -c 6,7 build/default/bench/bench_dhan_feed --benchmark_filter='Publish|Recorder|Chain'
#include "bench/allocation_count.h"
#include "bench/chart_fill.h"
#include "bench/publisher_core.h"
#include "bench/scratch_dir.h"
#include "broker-core/src/charts/charts.h"
#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/runtime/backend.h"
#include "dhan-backend/src/binary/feed.h"
#include "dhan-backend/src/lib/start.h"
#include "dhan-backend/src/lib/state.h"
#include "dhan-backend/src/market/chains.h"
#include "dhan-backend/src/market/events.h"
#include "testing/fakes/dhan/feed_frames.h"

#include "foundation/src/bytes/bytes.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/sqlite/sqlite.h"
#include "foundation/src/time/time.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace feed = testing::fakes::dhan::feed;
using dhan_backend::binary::DhanTickBatch;

constexpr std::size_t kPackets = 100;

float price_near(std::mt19937& rng, float base) {
  return base + static_cast<float>(rng() % 2000) / 20.0F;
}

std::string full_message() {
  std::mt19937 rng(12345);
  std::string out;
  for (std::size_t i = 0; i < kPackets; ++i) {
    const float ltp = price_near(rng, 100.0F);
    feed::RawFull f{
        .quote = {.segment = 2,
                  .security_id = static_cast<std::int32_t>(35000 + rng() % 20000),
                  .last_price = ltp,
                  .last_quantity = static_cast<std::uint16_t>(75 * (1 + rng() % 20)),
                  .last_trade_time = 1754559677 + static_cast<std::uint32_t>(rng() % 20000),
                  .average_price = price_near(rng, 100.0F),
                  .volume = 1000000 + static_cast<std::uint32_t>(rng() % 50000000),
                  .total_sell = static_cast<std::uint32_t>(rng() % 500000),
                  .total_buy = static_cast<std::uint32_t>(rng() % 500000),
                  .open = price_near(rng, 90.0F),
                  .close = price_near(rng, 90.0F),
                  .high = price_near(rng, 150.0F),
                  .low = price_near(rng, 50.0F)},
        .oi = static_cast<std::uint32_t>(rng() % 5000000),
        .oi_high = 5000000,
        .oi_low = 100000};
    for (std::size_t level = 0; level < f.depth.size(); ++level) {
      const float step = 0.05F * static_cast<float>(level + 1);
      f.depth[level] = {.bid_quantity = 75 * (1 + static_cast<std::uint32_t>(rng() % 40)),
                        .ask_quantity = 75 * (1 + static_cast<std::uint32_t>(rng() % 40)),
                        .bid_orders = static_cast<std::uint16_t>(1 + rng() % 30),
                        .ask_orders = static_cast<std::uint16_t>(1 + rng() % 30),
                        .bid_price = ltp - step,
                        .ask_price = ltp + step};
    }
    out += feed::full_packet(f);
  }
  return out;
}

// 60 ticker and 40 quote packets, interleaved.
std::string mixed_message() {
  std::mt19937 rng(6789);
  std::string out;
  for (std::size_t i = 0; i < kPackets; ++i) {
    const auto id = static_cast<std::int32_t>(40000 + rng() % 10000);
    const float ltp = price_near(rng, 200.0F);
    if (i % 5 < 3) {
      out += feed::ticker_packet(
          {.segment = 2, .security_id = id, .last_price = ltp, .last_trade_time = 1754559677});
    } else {
      out += feed::quote_packet({.segment = 2,
                                 .security_id = id,
                                 .last_price = ltp,
                                 .last_quantity = 75,
                                 .last_trade_time = 1754559677,
                                 .average_price = ltp,
                                 .volume = 123456,
                                 .total_sell = 1000,
                                 .total_buy = 2000,
                                 .open = ltp,
                                 .close = ltp,
                                 .high = ltp + 1.0F,
                                 .low = ltp - 1.0F});
    }
  }
  return out;
}

void counters(benchmark::State& state, std::size_t packets, std::uint64_t allocations,
              std::size_t message_bytes) {
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * message_bytes), benchmark::Counter::kIsRate);
  state.counters["allocs/packet"] =
      packets == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(packets);
}

void decode_reused(benchmark::State& state, const std::string& message) {
  const auto bytes = foundation::bytes::as_bytes(message);
  DhanTickBatch batch;
  if (!dhan_decode_feed_frame_into(bytes, batch) || batch.size() != kPackets) {
    state.SkipWithError("the message does not decode");
    return;
  }
  std::size_t packets = 0;
  const auto before = bench_support::allocations();
  for (auto _ : state) {
    const auto ticks = dhan_decode_feed_frame_into(bytes, batch);
    packets += ticks->size();
    benchmark::DoNotOptimize(ticks->data());
  }
  counters(state, packets, bench_support::allocations() - before, message.size());
}

void BM_DhanDecodeFullReused(benchmark::State& state) {
  decode_reused(state, full_message());
}
void BM_DhanDecodeMixedReused(benchmark::State& state) {
  decode_reused(state, mixed_message());
}

void BM_DhanDecodeFullNewList(benchmark::State& state) {
  const std::string message = full_message();
  const auto bytes = foundation::bytes::as_bytes(message);
  std::size_t packets = 0;
  const auto before = bench_support::allocations();
  for (auto _ : state) {
    auto ticks = dhan_backend::binary::dhan_decode_feed_frame(bytes);
    packets += ticks->size();
    benchmark::DoNotOptimize(ticks->data());
  }
  counters(state, packets, bench_support::allocations() - before, message.size());
}

BENCHMARK(BM_DhanDecodeFullReused);
BENCHMARK(BM_DhanDecodeMixedReused);
BENCHMARK(BM_DhanDecodeFullNewList);

namespace lib = dhan_backend::lib;
namespace rt = foundation::runtime;
using broker_core::market::Tick;
using broker_core::market::TickMode;
using dhan_backend::catalog::Instrument;

constexpr std::size_t kCatalogSize = 250'000;
constexpr std::size_t kChainStrikes = 100;
constexpr std::size_t kChains = 12;
constexpr std::uint32_t kFno = 2u << 28;
constexpr std::string_view kUnderlyings[] = {"NIFTY",      "BANKNIFTY", "FINNIFTY",
                                             "MIDCPNIFTY", "SENSEX",    "BANKEX"};

std::string chain_expiry(std::size_t chain) {
  return chain < 6 ? "2027-01-28" : "2027-02-25";
}
double chain_strike(std::size_t chain, std::size_t s) {
  return 20000.0 + 100.0 * static_cast<double>(chain % 6) + 50.0 * static_cast<double>(s);
}
std::uint32_t leg_security(std::size_t chain, std::size_t s, bool put) {
  return static_cast<std::uint32_t>(100000 + chain * 1000 + s * 2 + (put ? 1 : 0));
}

// The six index records, 12 chains of 100 strikes (both legs) spread through the catalog, and
// futures of other names filling it to 250,000 records.
std::vector<Instrument> bench_catalog() {
  std::vector<Instrument> out;
  out.reserve(kCatalogSize);
  for (std::size_t u = 0; u < 6; ++u) {
    Instrument in;
    in.security = static_cast<std::uint32_t>(13 + u);
    in.token = in.security;
    in.segment = "IDX_I";
    in.exchange = "NSE";
    in.underlying = std::string(kUnderlyings[u]);
    in.symbol = in.underlying;
    in.kind = "INDEX";
    out.push_back(in);
  }
  const std::size_t legs = kChains * kChainStrikes * 2;
  const std::size_t filler_every = (kCatalogSize - out.size()) / legs;
  std::uint32_t filler = 1'000'000;
  const auto add_filler = [&] {
    Instrument in;
    in.security = ++filler;
    in.token = kFno + in.security;
    in.segment = "NSE_FNO";
    in.exchange = "NFO";
    in.underlying = "STOCK" + std::to_string(filler % 5000);
    in.symbol = in.underlying + "-FUT-" + std::to_string(filler);
    in.kind = "FUTSTK";
    in.expiry = "2027-01-28";
    in.lot = 500;
    out.push_back(in);
  };
  for (std::size_t c = 0; c < kChains; ++c) {
    for (std::size_t s = 0; s < kChainStrikes; ++s) {
      for (const bool put : {false, true}) {
        Instrument in;
        in.security = leg_security(c, s, put);
        in.token = kFno + in.security;
        in.segment = "NSE_FNO";
        in.exchange = "NFO";
        in.underlying = std::string(kUnderlyings[c % 6]);
        in.expiry = chain_expiry(c);
        in.strike = chain_strike(c, s);
        in.option = put ? "PE" : "CE";
        in.symbol = in.underlying + "-" + *in.expiry + "-" + std::to_string(s) + in.option;
        in.kind = "OPTIDX";
        in.lot = 75;
        out.push_back(in);
        for (std::size_t f = 0; f < filler_every && out.size() < kCatalogSize; ++f) add_filler();
      }
    }
  }
  while (out.size() < kCatalogSize) add_filler();
  return out;
}

// A back end started in a folder of its own, with the bench catalog installed, the 12 chains
// subscribed and one market-stream receiver. `prepare` runs on the folder before the start.
struct TickBackend {
  std::filesystem::path dir;
  rt::Runtime runtime{2};
  lib::DhanBrokerRuntime started;
  std::optional<broker_core::events::EventReceiver> receiver;

  template <class Prepare>
  explicit TickBackend(std::string_view name, Prepare&& prepare)
      : dir(bench_support::make_scratch_dir(name)) {
    auto settings = lib::dhan_config_from_credentials("1000000001", "123456",
                                                      "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", dir)
                        .value();
    std::filesystem::create_directories(settings.data_dir);
    prepare(settings.data_dir);
    rt::CancellationToken front;
    started = std::move(*runtime.block_on(lib::start_dhan_backend(
        std::move(settings), broker_core::limiter::RateLimiter(front), nullptr)));
    lib::dhan_install_catalog(state(),
                              std::make_shared<const lib::DhanInstalledCatalog>(bench_catalog()));
    std::vector<nlohmann::json> chains;
    for (std::size_t c = 0; c < kChains; ++c) {
      chains.push_back({{"expiry", chain_expiry(c)}, {"underlying", kUnderlyings[c % 6]}});
    }
    {
      std::lock_guard lock(state().subscriptions_mutex);
      state().subscriptions = std::move(chains);
    }
    receiver.emplace(state().market_events.subscribe());
  }
  explicit TickBackend(std::string_view name)
      : TickBackend(name, [](const std::filesystem::path&) {}) {}
  ~TickBackend() {
    receiver.reset();
    (void)runtime.block_on(broker_core::runtime::stop_backend(std::move(started)));
    std::filesystem::remove_all(dir);
  }
  const lib::DhanState& state() const { return *started.state; }
  void drain() {
    while (receiver->try_recv()) {
    }
  }
};

Tick option_tick(std::uint32_t token, double price, TickMode mode) {
  Tick t;
  t.instrument_token = token;
  t.last_price = price;
  t.tradable = true;
  t.mode = mode;
  t.last_quantity = 75;
  t.volume = 1'000'000;
  t.last_trade_time = 1'800'000'000;
  t.oi = 250'000;
  return t;
}

// The option ticks of 4 chains: tickers, with a full tick (five levels a side) every tenth.
std::vector<Tick> option_ticks() {
  std::vector<Tick> out;
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < 4000; ++i) {
    const std::size_t c = rng() % 4;
    const std::size_t s = rng() % kChainStrikes;
    const bool put = (rng() & 1) != 0;
    Tick t = option_tick(kFno + leg_security(c, s, put), 50.0 + (rng() % 2000) / 20.0,
                         i % 10 == 0 ? TickMode::DhanFull : TickMode::DhanTicker);
    if (t.mode == TickMode::DhanFull) {
      for (std::size_t level = 0; level < 5; ++level) {
        (void)t.buy.push_back({75, t.last_price - 0.05 * static_cast<double>(level + 1), 3});
        (void)t.sell.push_back({75, t.last_price + 0.05 * static_cast<double>(level + 1), 3});
      }
    } else {
      t.oi.reset();
    }
    out.push_back(t);
  }
  return out;
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

void BM_DhanPublishOptionTicks(benchmark::State& state) {
  TickBackend backend("bench-dhan-ticks");
  const bench_support::PublisherCore core;
  const std::vector<Tick> ticks = option_ticks();
  std::vector<double> costs;
  costs.reserve(1 << 20);
  std::size_t i = 0;
  const auto allocations_before = bench_support::allocations();
  const auto own_before = bench_support::thread_allocations();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    dhan_backend::market::dhan_publish_ticks(backend.state(), ticks[i % ticks.size()]);
    costs.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    if (++i % 256 == 0) backend.drain();
  }
  state.counters["ticks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["allocs/tick"] =
      static_cast<double>(bench_support::allocations() - allocations_before) /
      static_cast<double>(state.iterations());
  // Those of the publishing thread alone (the rest are the relay's and the recorder's).
  state.counters["publisher_allocs/tick"] =
      static_cast<double>(bench_support::thread_allocations() - own_before) /
      static_cast<double>(state.iterations());
  state.counters["median_ns"] = percentile(costs, 0.5);
  state.counters["p99_ns"] = percentile(costs, 0.99);
  // The recorder writes on its own thread and is not the subject here: past its sustained rate
  // it drops records, counted so.
  state.counters["chart_dropped"] =
      static_cast<double>(backend.state().chart_recorder->losses->dropped.load());
}
BENCHMARK(BM_DhanPublishOptionTicks)->Iterations(200'000)->UseRealTime();

void BM_DhanChainAnalytics(benchmark::State& state) {
  TickBackend backend("bench-dhan-chains");
  const bench_support::PublisherCore core;
  // Every index and leg of the 12 chains quoted, fresh.
  std::vector<Tick> ticks;
  for (std::size_t u = 0; u < 6; ++u) {
    ticks.push_back(option_tick(static_cast<std::uint32_t>(13 + u),
                                chain_strike(u, kChainStrikes / 2) + 10.0, TickMode::DhanIndex));
  }
  for (std::size_t c = 0; c < kChains; ++c) {
    for (std::size_t s = 0; s < kChainStrikes; ++s) {
      const double distance = std::abs(static_cast<double>(s) - kChainStrikes / 2.0);
      ticks.push_back(
          option_tick(kFno + leg_security(c, s, false), 60.0 + distance, TickMode::DhanTicker));
      ticks.push_back(
          option_tick(kFno + leg_security(c, s, true), 50.0 + distance, TickMode::DhanTicker));
    }
  }
  dhan_backend::market::dhan_publish_ticks(backend.state(), std::span<const Tick>(ticks));
  backend.drain();
  std::vector<double> passes;
  std::vector<double> holds;
  // Room for the copies, kept from one pass to the next as the pass keeps its own.
  broker_core::market::QuoteCache::CopiedQuotes copies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    dhan_backend::market::dhan_publish_chain_analytics(backend.state());
    passes.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    state.PauseTiming();
    backend.drain();
    {
      // What the pass does under the market lock: the copy of every chain's quotes.
      const lib::DhanState& s = backend.state();
      std::lock_guard catalog_lock(s.catalog_mutex);
      std::vector<nlohmann::json> chains;
      {
        std::lock_guard subscriptions_lock(s.subscriptions_mutex);
        chains = s.subscriptions;
      }
      const auto tokens = broker_core::feed::chain_quote_tokens(s.catalog->market, chains);
      copies.reserve(tokens.size());
      const auto held_from = std::chrono::steady_clock::now();
      std::lock_guard market_lock(s.market_mutex);
      benchmark::DoNotOptimize(s.clock->now());
      s.quotes.copy_quotes_to(tokens, copies);
      holds.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - held_from)
              .count());
      broker_core::market::QuoteCache(s.clock).take_copied_quotes(copies);
    }
    state.ResumeTiming();
  }
  state.counters["pass_ms_median"] = percentile(passes, 0.5);
  state.counters["lock_ms_median"] = percentile(holds, 0.5);
  state.counters["lock_ms_max"] = *std::ranges::max_element(holds);
}
BENCHMARK(BM_DhanChainAnalytics)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_DhanTickRecorder(benchmark::State& state) {
  TickBackend backend("bench-dhan-recorder", bench_support::fill_chart_store);
  const bench_support::PublisherCore core;
  const lib::DhanState& s = backend.state();
  const std::vector<Tick> ticks = option_ticks();
  const auto& losses = *s.chart_recorder->losses;
  std::size_t i = 0;
  double seconds = 0;
  std::uint64_t written_before = 0;
  std::uint64_t written_through_burst = 0;
  std::uint64_t lost_through_burst = 0;
  for (auto _ : state) {
    written_before = losses.written.load();
    const auto start = std::chrono::steady_clock::now();
    // 10,000 ticks a second for 60 s, in slices of 100 every 10 ms.
    for (int slice = 0; slice < 6000; ++slice) {
      for (int k = 0; k < 100; ++k) {
        dhan_backend::market::dhan_publish_ticks(s, ticks[i++ % ticks.size()]);
      }
      backend.drain();
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (slice + 1)));
    }
    state.counters["lost_sustained"] = static_cast<double>(losses.lost());
    // Then 20,000 within one second, as fast as they come.
    const auto burst = std::chrono::steady_clock::now();
    for (int k = 0; k < 20000; ++k) {
      dhan_backend::market::dhan_publish_ticks(s, ticks[i++ % ticks.size()]);
      if (k % 256 == 0) backend.drain();
    }
    state.counters["burst_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - burst).count();
    auto flushed =
        backend.runtime.block_on(broker_core::charts::flush_chart_recorder(s.chart_recorder));
    if (!flushed) state.SkipWithError("flush failed");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    written_through_burst = losses.written.load();
    lost_through_burst = losses.lost();
    // Then the burst's 20,000 spread evenly over its second (200 every 10 ms), with the records
    // it alone lost.
    const auto spread = std::chrono::steady_clock::now();
    for (int slice = 0; slice < 100; ++slice) {
      for (int k = 0; k < 200; ++k) {
        dhan_backend::market::dhan_publish_ticks(s, ticks[i++ % ticks.size()]);
      }
      backend.drain();
      std::this_thread::sleep_until(spread + std::chrono::milliseconds(10 * (slice + 1)));
    }
    flushed = backend.runtime.block_on(broker_core::charts::flush_chart_recorder(s.chart_recorder));
    if (!flushed) state.SkipWithError("flush failed");
    state.counters["lost_spread"] = static_cast<double>(losses.lost() - lost_through_burst);
  }
  state.counters["lost"] = static_cast<double>(lost_through_burst);
  state.counters["records/s"] =
      static_cast<double>(written_through_burst - written_before) / seconds;
  state.counters["incomplete"] = s.chart_recorder->store.history_incomplete() ? 1.0 : 0.0;
}
BENCHMARK(BM_DhanTickRecorder)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
