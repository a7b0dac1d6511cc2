// The Fyers catalog load, on one core:
//   - BM_FyersCatalogLoad: the whole load against the fake public symbol masters on loopback,
//     six generated masters shaped like Fyers' segments (150,000 records), the registry and
//     `catalog.json` written to a folder on this disk, with the counters
//       peak_rss_MiB        the process's peak resident size;
//       catalog_lock_ms_max the longest a reader of the catalog waited for its lock during the
//                           load (a reader polls it throughout);
//       execution_lock_ms   from the new catalog's install to the execution lock's release
//                           (a waiting batch's delay);
//       write_ms            the registry's write, the catalog's serialisation (timed again
//                           over the installed catalog, as the load makes it off the locks)
//                           and its write, flushes included.
//     Goals: under 4 s; catalog_lock_ms_max under 1; execution_lock_ms under 300.
//   - BM_FyersCollectFeedTokens: the market socket's token set over the catalog of the same
//     masters (with index records of their underlyings, each with a price), 12 chain
//     subscriptions without bounds (each gets its window of 21 strikes) and 3,000 pinned tokens.
//     It runs under the subscription, pin and quote locks on every subscription and pin change
//     and at every market-socket heartbeat. Goal: under 1 ms.
// Run it pinned to one core: taskset -c 6 build/default/bench/bench_fyers_catalog
#include "bench/fyers_state.h"
#include "bench/scratch_dir.h"
#include "foundation/src/fs/fs_testing.h"
#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/market/catalog_load.h"
#include "fyers-backend/src/market/feed_tokens.h"
#include "fyers-backend/src/market/instrument.h"
#include "fyers-backend/src/market/registry.h"
#include "fyers-backend/src/market/symbol_master.h"
#include "fyers-backend/src/state/state.h"
#include "testing/fakes/fyers/fake_symbol_master.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace rt = foundation::runtime;
namespace st = fyers_backend::state;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecords = 150'000;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Removes a benchmark's scratch folder when it goes.
struct RemovedAtEnd {
  std::filesystem::path folder;
  ~RemovedAtEnd() { std::filesystem::remove_all(folder); }
};

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

fyers_backend::lib::FyersSettings settings_in(const std::filesystem::path& folder,
                                              std::string masters) {
  fyers_backend::lib::FyersSettings settings;
  settings.client_id = "XY01234";
  settings.account_dir = folder;
  settings.symbol_details_base_url = std::move(masters);
  // Room for a slow disk or a busy core: the figures, not a time-out, tell how long it took.
  settings.timeouts =
      fyers_backend::lib::FyersTimeouts{std::chrono::seconds(10), std::chrono::seconds(120)};
  return settings;
}

// The fake public masters of 150,000 records and a state whose client loads from them.
struct Rig {
  explicit Rig(const std::filesystem::path& folder)
      : fyers(folder, settings_in(folder, masters.base_url())), state(fyers.state) {
    testing::fakes::fyers::MasterOptions options;
    options.records = kRecords;
    options.now_unix =
        std::chrono::duration_cast<std::chrono::seconds>(fyers.wall->now().time_since_epoch())
            .count();
    masters.serve(testing::fakes::fyers::generate_symbol_masters(options));
  }

  testing::fakes::fyers::FakeSymbolMaster masters;
  bench_support::FyersBenchState fyers;
  std::shared_ptr<st::FyersState> state;
};

void BM_FyersCatalogLoad(benchmark::State& bench) {
  const auto folder = bench_support::make_scratch_dir("bench-fyers-catalog");
  // Declared first, so that it goes last, after the state that writes there.
  const RemovedAtEnd removed{folder};
  Rig rig(folder);
  rt::Runtime runtime(2);
  double lock_max = 0, execution = 0, writes = 0;
  std::size_t count = 0;
  for (auto _ : bench) {
    // Each run starts from an empty folder: a first sign-in's load.
    bench.PauseTiming();
    std::filesystem::remove(folder / "instrument-identities.json");
    std::filesystem::remove(folder / "catalog.json");
    {
      std::lock_guard lk(rig.state->chain_subscriptions_mu);
      rig.state->chain_subscriptions.clear();
    }
    const auto before = st::fyers_catalog_snapshot(*rig.state);
    bench.ResumeTiming();

    // A reader of the catalog throughout, as the tick path is: the longest it waited, and when
    // it first saw the new catalog.
    std::atomic<bool> done{false};
    Clock::time_point installed{};
    double waited_max = 0;
    std::thread reader([&] {
      while (!done.load()) {
        const auto asked = Clock::now();
        const auto seen = st::fyers_catalog_snapshot(*rig.state);
        const auto now = Clock::now();
        waited_max = std::max(waited_max, ms(now - asked));
        if (seen != before && installed == Clock::time_point{}) installed = now;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });

    // The instants of the load's file steps.
    foundation::fs::FaultInjectionFileSystem files;
    std::mutex steps_mu;
    std::vector<std::pair<std::string, Clock::time_point>> steps;
    files.on_step([&](std::string_view name) {
      std::lock_guard lk(steps_mu);
      steps.emplace_back(std::string(name), Clock::now());
    });

    auto result = runtime.block_on(fyers_backend::market::fyers_load_catalog(rig.state, files));
    // The execution lock as the next batch finds it.
    auto batch = runtime.block_on(rig.state->execution_lock.lock());
    const auto released = Clock::now();
    batch.unlock();
    done.store(true);
    reader.join();
    if (!result) {
      bench.SkipWithError(result.error().c_str());
      return;
    }
    count = (*result)["instrument_count"].get<std::size_t>();

    // The step log names each step's file; the registry's come first, the catalog's last.
    const auto log = files.log();
    std::size_t first_catalog = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].subject.ends_with("catalog.pending")) {
        first_catalog = i;
        break;
      }
    }
    if (first_catalog == 0 || first_catalog >= log.size() || installed == Clock::time_point{}) {
      bench.SkipWithError("the load's steps were not seen");
      return;
    }
    lock_max = std::max(lock_max, waited_max);
    execution = std::max(execution, ms(released - installed));
    // The catalog's text is made off the locks before the install; timed here over the same
    // installed catalog.
    const auto serialised_from = Clock::now();
    const std::string text =
        fyers_backend::market::fyers_catalog_json(st::fyers_catalog_snapshot(*rig.state)->records);
    benchmark::DoNotOptimize(text.data());
    const double serialise_ms = ms(Clock::now() - serialised_from);
    writes =
        std::max(writes, ms(steps[first_catalog - 1].second - steps.front().second) + serialise_ms +
                             ms(steps.back().second - steps[first_catalog].second));
  }
  bench.counters["records"] = double(count);
  bench.counters["peak_rss_MiB"] = peak_rss_mib();
  bench.counters["catalog_lock_ms_max"] = lock_max;
  bench.counters["execution_lock_ms"] = execution;
  bench.counters["write_ms"] = writes;
}
BENCHMARK(BM_FyersCatalogLoad)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

struct Chain {
  std::string underlying;
  std::string expiry;
  double spot;
};

// Twelve chains shaped like the index chains Fyers lists: 150 strikes each, one call and one put
// per strike (the generator's own option records repeat each strike many times over).
const std::vector<Chain>& chain_list() {
  static const std::vector<Chain> chains = [] {
    std::vector<Chain> out;
    const std::array<std::pair<std::string_view, double>, 6> indices = {{{"NIFTY", 22500},
                                                                         {"BANKNIFTY", 48000},
                                                                         {"FINNIFTY", 23000},
                                                                         {"MIDCPNIFTY", 12000},
                                                                         {"SENSEX", 74000},
                                                                         {"CRUDEOIL", 6000}}};
    for (const auto& [name, spot] : indices) {
      for (const char* expiry : {"2026-06-25", "2026-07-30"}) {
        out.push_back({std::string(name), expiry, spot});
      }
    }
    return out;
  }();
  return chains;
}

// The records of the generated masters with their tokens, an index record for each underlying
// the generator uses, and the chains of chain_list().
std::vector<fyers_backend::market::Instrument> catalog_records(std::int64_t now_unix) {
  testing::fakes::fyers::MasterOptions options;
  options.records = kRecords;
  options.now_unix = now_unix;
  std::vector<fyers_backend::market::Instrument> records;
  const std::array<std::string_view, 8> underlyings = {
      "NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "RELIANCE", "CRUDEOIL", "USDINR"};
  for (std::size_t i = 0; i < underlyings.size(); ++i) {
    fyers_backend::market::Instrument index;
    index.segment = "IDX_I";
    index.exchange = "NSE";
    index.symbol = "NSE:" + std::string(underlyings[i]) + "-INDEX";
    index.underlying = std::string(underlyings[i]);
    index.kind = "INDEX";
    index.lot = 1;
    index.tick = 0.05;
    index.fy_token = "1010000000" + std::to_string(i);
    records.push_back(std::move(index));
  }
  std::uint32_t security = 900'000;
  for (const Chain& chain : chain_list()) {
    const double step = chain.spot / 1000.0;
    for (int k = -75; k < 75; ++k) {
      for (const char* option : {"CE", "PE"}) {
        fyers_backend::market::Instrument r;
        r.security = ++security;
        r.segment = "NSEFO";
        r.exchange = "NFO";
        r.strike = chain.spot + step * k;
        r.symbol = "NSE:" + chain.underlying + chain.expiry + std::to_string(k) + option;
        r.underlying = chain.underlying;
        r.kind = "OPT";
        r.expiry = chain.expiry;
        r.option = option;
        r.lot = 75;
        r.tick = 0.05;
        r.fy_token = "1011" + std::to_string(r.security);
        records.push_back(std::move(r));
      }
    }
  }
  for (const auto& master : testing::fakes::fyers::generate_symbol_masters(options)) {
    auto parsed = fyers_backend::market::fyers_parse_symbol_master(master.json);
    if (!parsed) std::abort();
    records.insert(records.end(), parsed->begin(), parsed->end());
  }
  fyers_backend::market::FyersIdentityRegistry registry;
  if (!fyers_backend::market::fyers_assign_instrument_tokens(records, registry)) std::abort();
  return records;
}

void BM_FyersCollectFeedTokens(benchmark::State& bench) {
  const auto folder = bench_support::make_scratch_dir("bench-fyers-feed-tokens");
  const RemovedAtEnd removed{folder};
  fyers_backend::lib::FyersSettings settings;
  settings.account_dir = folder;
  bench_support::FyersBenchState fyers(folder, settings);
  st::FyersState& state = *fyers.state;
  st::fyers_install_catalog(
      state,
      st::fyers_build_catalog(catalog_records(
          std::chrono::duration_cast<std::chrono::seconds>(fyers.wall->now().time_since_epoch())
              .count())));
  const auto catalog = st::fyers_catalog_snapshot(state);
  const auto& index = st::fyers_market_index(*catalog);

  // 12 chains subscribed without bounds, each with a price for its index in the middle.
  std::size_t chain_rows = 0;
  {
    std::lock_guard subscriptions_lock(state.chain_subscriptions_mu);
    std::lock_guard quotes_lock(state.quotes_mu);
    for (const auto& [underlying, expiry, spot] : chain_list()) {
      state.chain_subscriptions.push_back(
          nlohmann::json{{"expiry", expiry}, {"underlying", underlying}});
      chain_rows += index.group(underlying, expiry)->legs.size() * 2;
      broker_core::market::Tick tick;
      tick.last_price = spot;
      for (const auto& record : catalog->records) {
        if (record.segment == "IDX_I" && record.underlying == underlying) {
          tick.instrument_token = record.token;
          break;
        }
      }
      state.quotes.store_tick(tick);
    }
  }
  // 3,000 pins, spread over the catalog.
  {
    std::lock_guard pins_lock(state.pins_mu);
    auto& pins = state.pins["charts"];
    for (std::size_t i = 0; pins.size() < 3000; i += 47) {
      pins.insert(catalog->records[i % catalog->records.size()].token);
    }
  }
  std::size_t count = 0;
  for (auto _ : bench) {
    auto tokens = fyers_backend::market::fyers_collect_feed_tokens(state);
    if (!tokens) {
      bench.SkipWithError(tokens.error().c_str());
      return;
    }
    count = tokens->size();
    benchmark::DoNotOptimize(tokens->data());
  }
  bench.counters["tokens"] = double(count);
  bench.counters["subscriptions"] = double(chain_list().size());
  bench.counters["chain_rows"] = double(chain_rows);
}
BENCHMARK(BM_FyersCollectFeedTokens)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
