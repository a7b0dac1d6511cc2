// The automation commands on the large document (bench/automation_large_document.h), armed, with
// live stops and the positions of the active cycles: how long each holds the automation state's
// lock, as the median and 99th percentile of single calls (counters median_us and p99_us).
// The commands run on the window shell's main thread, and the page asks for the view every
// 750 ms while the runtime loop waits for the same lock.
//
// - BM_ViewLockHold: `automation_get` (the lock taken, the view built, the lock released).
// - BM_SaveOneRowWithoutSyncs: `automation_save` of one row's stop, on a file system that writes
//   the document (serialised, written, renamed) but skips the file and folder syncs: the save's
//   own work besides the two syncs that bench_automation_journal measures.
// - BM_SaveOneRowWithSyncs: the same on the real file system, syncs included.
// - BM_GetWhileLoopCommits: `automation_get` while another thread commits plans the way the
//   runtime loop does (a pending submission written, then cleared, each under the lock with
//   real syncs): how long the main thread waits for the lock plus the view.
#include "app/src/automation/commands.h"
#include "app/src/automation/state.h"
#include "app/src/automation/store.h"
#include "bench/automation_large_document.h"
#include "bench/percentiles.h"
#include "foundation/src/fs/fs.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace au = app::automation;
namespace fs = foundation::fs;
using automation_bench::key_of;
using automation_bench::large_journal;
using nlohmann::json;

constexpr const char* kAccount = "YX1AB";

// Writes and renames like the real file system, without syncing files or folders.
class NoSyncFileSystem final : public fs::FileSystem {
 public:
  class File final : public fs::WritableFile {
   public:
    explicit File(std::unique_ptr<fs::WritableFile> f) : f_(std::move(f)) {}
    fs::Result<> append(std::span<const std::byte> data) override { return f_->append(data); }
    fs::Result<> sync() override { return {}; }
    fs::Result<> close() override { return f_->close(); }

   private:
    std::unique_ptr<fs::WritableFile> f_;
  };
  fs::Result<std::unique_ptr<fs::WritableFile>> open_for_write(const std::filesystem::path& path,
                                                               fs::FileSystem::CreateMode mode,
                                                               unsigned permissions) override {
    auto f = base().open_for_write(path, mode, permissions);
    if (!f) return std::unexpected(f.error());
    return std::unique_ptr<fs::WritableFile>(std::make_unique<File>(std::move(*f)));
  }
  fs::Result<> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return base().rename(from, to);
  }
  fs::Result<> remove(const std::filesystem::path& path) override { return base().remove(path); }
  fs::Result<> sync_dir(const std::filesystem::path&) override { return {}; }
  fs::Result<> create_directories(const std::filesystem::path& dir) override {
    return base().create_directories(dir);
  }

 private:
  static fs::FileSystem& base() { return fs::real_file_system(); }
};

// The positions of the cycles' legs, as the broker reports them.
std::vector<au::model::Position> leg_positions() {
  std::vector<au::model::Position> out;
  for (int i = 100; i < 116; ++i) {
    au::model::Position p;
    p.account_id = kAccount;
    p.exchange_instrument_id = static_cast<std::uint32_t>(41000 + i);
    p.exchange_segment = "NFO";
    p.trading_symbol = "NIFTY25DEC" + std::to_string(20000 + 50 * i) + (i % 2 == 0 ? "CE" : "PE");
    p.product_type = "NRML";
    p.net_qty = -150;
    p.sell_qty = 150;
    p.market_lot = 75;
    p.instrument = json{{"strike", 20000 + 50 * i}, {"optionType", i % 2 == 0 ? "CE" : "PE"}};
    out.push_back(std::move(p));
  }
  return out;
}

struct Engine {
  std::filesystem::path base;
  std::shared_ptr<au::Automation> automation = au::new_automation_state();

  Engine() {
    base = std::filesystem::temp_directory_path() /
           ("hz-bench-commands-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
  }
  ~Engine() { std::filesystem::remove_all(base); }

  // The large document loaded and armed, with a live stop on every tenth row.
  bool ready(bool with_pending = true) {
    if (!au::load_automation_store(*automation, au::BrokerKind::Kotak, kAccount, base)) {
      return false;
    }
    std::lock_guard lock(automation->mu);
    auto journal = large_journal();
    if (!with_pending) journal.pending.reset();
    if (!au::persist_journal(automation->state, [&](au::Journal& j) { j = journal; })) {
      return false;
    }
    auto& s = automation->state;
    s.ready = true;
    s.positions = leg_positions();
    au::ArmedSession session;
    session.baseline = au::arming_baseline(s.positions);
    for (int i = 0; i < 400; i += 10) session.live_stops[key_of(i)] = 95.0 + i;
    for (const auto& [k, t] : s.journal.settings.rows.rowTrailingConfigs) session.trailing[k] = t;
    s.session = std::move(session);
    return true;
  }
};

double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_ViewLockHold(benchmark::State& state) {
  Engine engine;
  if (!engine.ready()) {
    state.SkipWithError("the document did not load");
    return;
  }
  std::vector<double> micros;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto view = au::automation_get(*engine.automation);
    micros.push_back(micros_since(start));
    bytes = view.size();
    benchmark::DoNotOptimize(view);
  }
  bench_support::report_median_p99_us(state, micros);
  state.counters["view_members"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ViewLockHold)->Unit(benchmark::kMicrosecond)->Iterations(2000);

template <class FileSystem>
void save_one_row(benchmark::State& state, FileSystem& file_system) {
  Engine engine;
  // Without a pending exit: its expected position must not be edited.
  if (!engine.ready(false)) {
    state.SkipWithError("the document did not load");
    return;
  }
  std::vector<double> micros;
  double stop = 90.0;
  for (auto _ : state) {
    stop += 0.05;
    const json patch = {{"rowPatch", {{"rowSls", {{key_of(1), stop}}}}}};
    const auto start = std::chrono::steady_clock::now();
    auto saved = au::automation_save(*engine.automation, "main", kAccount, patch, file_system);
    micros.push_back(micros_since(start));
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(saved);
  }
  bench_support::report_median_p99_us(state, micros);
}

void BM_SaveOneRowWithoutSyncs(benchmark::State& state) {
  NoSyncFileSystem no_sync;
  save_one_row(state, no_sync);
}
BENCHMARK(BM_SaveOneRowWithoutSyncs)->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_SaveOneRowWithSyncs(benchmark::State& state) {
  save_one_row(state, fs::real_file_system());
}
BENCHMARK(BM_SaveOneRowWithSyncs)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_GetWhileLoopCommits(benchmark::State& state) {
  Engine engine;
  if (!engine.ready(false)) {
    state.SkipWithError("the document did not load");
    return;
  }
  au::Plan plan;
  plan.key = "row:" + key_of(3) + ":SL";
  plan.orders = {au::Order{41003, "NFO", "NRML", 75, true, true}};
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread loop([&] {
    while (!stop.load()) {
      {
        std::lock_guard lock(engine.automation->mu);
        if (!au::persist_new_submission(engine.automation->state, plan)) return;
      }
      {
        std::lock_guard lock(engine.automation->mu);
        if (!au::persist_cleared_submission(engine.automation->state)) return;
      }
      ++commits;
    }
  });
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto view = au::automation_get(*engine.automation);
    micros.push_back(micros_since(start));
    benchmark::DoNotOptimize(view);
    // The page's pace, shortened: enough calls to land during commits.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  loop.join();
  bench_support::report_median_p99_us(state, micros);
  state.counters["loop_writes"] = 2.0 * commits.load();
}
BENCHMARK(BM_GetWhileLoopCommits)->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
