// The automation commands on the large document (bench/automation_large_document.h), armed, with
// live stops and the positions of the active cycles: how long each holds the automation state's
// lock, as the median and 99th percentile of single calls (counters median_us and p99_us).
// The commands run on the window shell's main thread, and the page asks for the view every
// 750 ms while the runtime loop waits for the same lock.
//
// - BM_ViewLockHold: `automation_get` (the lock taken, the view built, the lock released).
// - BM_SaveOneRowWithoutSyncs: `automation_save` of one row's stop, on a file system that writes
//   the document (serialised, written, renamed) but skips the file and folder syncs: the save's
//   own work besides the two syncs that bench_automation_journal measures. The call takes the
//   lock twice: the save, then the view (BM_ViewLockHold).
// - BM_SaveOneRowWithSyncs: the same on the real file system, syncs included.
// - BM_SaveOneRowOwnWork (real file system) and BM_SaveOneRowOwnWorkWithoutSyncs: the save's
//   hold of the lock (`save_automation_settings`, the view left out), split into the document
//   write and the save's own work. The write is
//   `serialize_journal` of the saved journal (timed on its own right after the save, the same
//   work on the same journal, the text's freeing included) plus the file steps, timed by a file
//   system that wraps the other from the side file's open to the end of the folder sync (write,
//   sync, close, rename included). Own work = the call's time - write: the patch, the checks,
//   the journal copy, the session reset, the making of the document's folder (a few mkdir
//   calls), and the freeing of the replaced settings, which the save leaves until after the lock
//   is released, so the figure is a little above the lock's hold.
//   Counters total_*, write_*, serialize_*, own_* (median, p99, max in microseconds), and
//   own_cpu_*: the own work in this thread's CPU time, which leaves out waits for a core on a busy
//   machine.
// - BM_GetWhileLoopCommits: `automation_get` while another thread commits plans back to back (a
//   pending submission written, then cleared, each under the lock with real syncs, thousands of
//   writes a run): a worst case far above the loop's real pace, where std::mutex's unfairness
//   lets the writer take the lock again and again ahead of the waiting main thread.
// - BM_GetAtLoopCadence/<seconds>: the loop at its real cadence. A stand-in loop, once per
//   300 ms pass, commits a plan (`persist_new_submission`, real syncs) under the lock, leaves the
//   lock while the orders would be sent (5 ms), and writes the result
//   (`persist_submission_results`) under the lock; the main thread meanwhile calls for the view
//   at a random pace (5 to 45 ms apart, the page's 750 ms shortened to gather samples) for the
//   given seconds. Counters: wait_* (how long the main thread waited for the lock), get_* (wait
//   plus view), gets, met_write (gets that asked while the loop held the lock for a write) and
//   met_write_pct, wait_met_* (the wait of those), commit_* and result_* (how long each loop
//   write held the lock: the longest wait one get can meet).
#include "app/src/automation/commands.h"
#include "app/src/automation/state.h"
#include "app/src/automation/store.h"
#include "bench/automation_large_document.h"
#include "bench/percentiles.h"
#include "bench/timed_file_system.h"
#include "foundation/src/fs/fs.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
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

using bench_support::Stopwatch;
using bench_support::TimedFileSystem;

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

// The patch of one row's stop, a new value on every call.
json one_row_patch(double& stop) {
  stop += 0.05;
  return {{"rowPatch", {{"rowSls", {{key_of(1), stop}}}}}};
}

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
    const json patch = one_row_patch(stop);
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

void save_one_row_own_work(benchmark::State& state, fs::FileSystem& base) {
  Engine engine;
  // Without a pending exit: its expected position must not be edited.
  if (!engine.ready(false)) {
    state.SkipWithError("the document did not load");
    return;
  }
  TimedFileSystem timed(base);
  std::vector<double> total, write, serialize, own, own_cpu;
  double stop = 90.0;
  for (auto _ : state) {
    const json patch = one_row_patch(stop);
    const Stopwatch call;
    auto saved = au::save_automation_settings(*engine.automation, "main", kAccount, patch, timed);
    const auto held = call.spent();
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(saved);
    const auto files = timed.take_spent();
    Stopwatch::Spent serialised;
    {
      std::lock_guard lock(engine.automation->mu);
      const Stopwatch serialising;
      {
        // The text is freed inside the save too.
        auto text = au::serialize_journal(engine.automation->state.journal);
        benchmark::DoNotOptimize(text);
      }
      serialised = serialising.spent();
    }
    total.push_back(held.wall_us);
    write.push_back(files.wall_us + serialised.wall_us);
    serialize.push_back(serialised.wall_us);
    own.push_back(held.wall_us - files.wall_us - serialised.wall_us);
    own_cpu.push_back(held.cpu_us - files.cpu_us - serialised.cpu_us);
  }
  bench_support::report_percentiles_us(state, "total", total);
  bench_support::report_percentiles_us(state, "write", write);
  bench_support::report_percentiles_us(state, "serialize", serialize);
  bench_support::report_percentiles_us(state, "own", own);
  bench_support::report_percentiles_us(state, "own_cpu", own_cpu);
}

void BM_SaveOneRowOwnWork(benchmark::State& state) {
  save_one_row_own_work(state, fs::real_file_system());
}
BENCHMARK(BM_SaveOneRowOwnWork)->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_SaveOneRowOwnWorkWithoutSyncs(benchmark::State& state) {
  NoSyncFileSystem no_sync;
  save_one_row_own_work(state, no_sync);
}
BENCHMARK(BM_SaveOneRowOwnWorkWithoutSyncs)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// The plan a stand-in loop commits: the exit of one row.
au::Plan row_exit_plan() {
  au::Plan plan;
  plan.key = "row:" + key_of(3) + ":SL";
  plan.orders = {au::Order{41003, "NFO", "NRML", 75, true, true}};
  return plan;
}

void BM_GetWhileLoopCommits(benchmark::State& state) {
  Engine engine;
  if (!engine.ready(false)) {
    state.SkipWithError("the document did not load");
    return;
  }
  const au::Plan plan = row_exit_plan();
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

void BM_GetAtLoopCadence(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Engine engine;
  if (!engine.ready(false)) {
    state.SkipWithError("the document did not load");
    return;
  }
  const au::Plan plan = row_exit_plan();
  au::Submission results;
  results.plan = plan;
  results.pending = au::Pending{{"250122000624385"}, false};
  results.sources["250122000624385"] = 0;

  struct Hold {
    Clock::time_point from, to;
  };
  // The loop's writes in order, alternately a commit and a result; the loop thread's until it
  // is joined.
  std::vector<Hold> writes;
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::thread loop([&] {
    // One write under the lock, its hold recorded.
    const auto write = [&](auto&& persist) {
      std::unique_lock lock(engine.automation->mu);
      const auto from = Clock::now();
      const bool ok = persist(engine.automation->state).has_value();
      writes.push_back({from, Clock::now()});
      return ok;
    };
    auto pass = Clock::now();
    while (!stop.load()) {
      const bool committed =
          write([&](au::AutomationState& s) { return au::persist_new_submission(s, plan); });
      // The orders are sent outside the lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const bool written =
          write([&](au::AutomationState& s) { return au::persist_submission_results(s, results); });
      if (!committed || !written) {
        failed = true;
        return;
      }
      // Passes that ran late are skipped, not caught up.
      pass = std::max(pass + std::chrono::milliseconds(300), Clock::now());
      std::this_thread::sleep_until(pass);
    }
  });

  struct Get {
    Clock::time_point asked;
    double wait_us, total_us;
  };
  std::vector<Get> gets;
  std::mt19937 pace(20250122);
  std::uniform_int_distribution<int> gap_ms(5, 45);
  for (auto _ : state) {
    const auto until = Clock::now() + std::chrono::seconds(state.range(0));
    while (Clock::now() < until && !failed.load()) {
      const auto asked = Clock::now();
      // automation_get, with the wait for the lock timed apart from the view.
      std::unique_lock lock(engine.automation->mu);
      const double wait = micros_since(asked);
      auto view = au::automation_view(engine.automation->state);
      lock.unlock();
      gets.push_back({asked, wait, micros_since(asked)});
      benchmark::DoNotOptimize(view);
      std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(pace)));
    }
  }
  stop = true;
  loop.join();
  if (failed.load()) {
    state.SkipWithError("a loop write failed");
    return;
  }

  // A get met a write when it asked while the loop held the lock for one (holds are in order).
  const auto met_write = [&](Clock::time_point t) {
    auto after = std::upper_bound(writes.begin(), writes.end(), t,
                                  [](Clock::time_point x, const Hold& h) { return x < h.from; });
    return after != writes.begin() && t <= std::prev(after)->to;
  };
  std::vector<double> wait, total, wait_met;
  for (const auto& g : gets) {
    wait.push_back(g.wait_us);
    total.push_back(g.total_us);
    if (met_write(g.asked)) wait_met.push_back(g.wait_us);
  }
  const auto held_us = [](const std::vector<Hold>& holds, std::size_t first, std::size_t step) {
    std::vector<double> out;
    for (std::size_t i = first; i < holds.size(); i += step) {
      out.push_back(std::chrono::duration<double, std::micro>(holds[i].to - holds[i].from).count());
    }
    return out;
  };
  auto commit_us = held_us(writes, 0, 2);
  auto result_us = held_us(writes, 1, 2);
  bench_support::report_percentiles_us(state, "wait", wait);
  bench_support::report_percentiles_us(state, "get", total);
  bench_support::report_percentiles_us(state, "wait_met", wait_met);
  bench_support::report_percentiles_us(state, "commit", commit_us);
  bench_support::report_percentiles_us(state, "result", result_us);
  state.counters["gets"] = static_cast<double>(gets.size());
  state.counters["met_write"] = static_cast<double>(wait_met.size());
  state.counters["met_write_pct"] =
      gets.empty() ? 0.0 : 100.0 * static_cast<double>(wait_met.size()) / gets.size();
  state.counters["loop_passes"] = static_cast<double>(writes.size() / 2);
}
BENCHMARK(BM_GetAtLoopCadence)
    ->Arg(25)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
