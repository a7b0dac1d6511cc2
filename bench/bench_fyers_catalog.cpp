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
// Run it pinned to one core: taskset -c 6 build/default/bench/bench_fyers_catalog
#include "bench/fyers_state.h"
#include "bench/scratch_dir.h"
#include "foundation/src/fs/fs_testing.h"
#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/market/catalog_load.h"
#include "fyers-backend/src/market/instrument.h"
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
  struct Removed {
    std::filesystem::path folder;
    ~Removed() { std::filesystem::remove_all(folder); }
  } removed{folder};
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

}  // namespace

BENCHMARK_MAIN();
