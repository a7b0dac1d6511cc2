// The automation document on a large, realistic account: 400 entries in each of the five row
// maps, 24 rules, four active straddle cycles with hedges and one submission in flight (about
// 130 KB written). Measures the writer and the reader in MB/s (the reader beside the untyped
// ordered reader of the same text), and the whole write step of the
// store (`persist_journal`: copy, write, sync, rename, folder sync) beside a bare
// `foundation::fs::replace_file` of the same bytes on this machine's disk, with the median and
// the 99th percentile of single writes. The store's write runs under the automation's lock, so
// its p99 is how long the lock can be held by a write.
#include "app/src/automation/journal.h"
#include "bench/automation_large_document.h"
#include "app/src/automation/state.h"
#include "app/src/automation/store.h"
#include "foundation/src/fs/fs.h"
#include "foundation/src/json/json.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace au = app::automation;
using nlohmann::json;

using automation_bench::key_of;
using automation_bench::large_journal;

void BM_SerializeJournal(benchmark::State& state) {
  const auto journal = large_journal();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = au::serialize_journal(journal);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerializeJournal)->Unit(benchmark::kMicrosecond);

void BM_ReadJournal(benchmark::State& state) {
  const auto text = au::serialize_journal(large_journal());
  for (auto _ : state) {
    auto read = au::read_journal(text);
    if (!read) {
      state.SkipWithError("the large document did not read back");
      return;
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadJournal)->Unit(benchmark::kMicrosecond);

// The untyped ordered reader over the same text: the yardstick of the typed reader above.
void BM_ParseOrderedJournalText(benchmark::State& state) {
  const auto text = au::serialize_journal(large_journal());
  for (auto _ : state) {
    auto parsed = foundation::json::parse_ordered(text);
    if (!parsed) {
      state.SkipWithError("the large document did not parse");
      return;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOrderedJournalText)->Unit(benchmark::kMicrosecond);

std::filesystem::path bench_folder() {
  auto base =
      std::filesystem::temp_directory_path() / ("hz-bench-journal-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  return base;
}

// Median and 99th percentile of single timed writes, as counters in milliseconds.
template <typename Write>
void timed_writes(benchmark::State& state, Write write) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!write()) {
      state.SkipWithError("a write failed");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_PersistJournal(benchmark::State& state) {
  const auto base = bench_folder();
  auto automation = au::new_automation_state();
  if (!au::load_automation_store(*automation, au::BrokerKind::Kotak, "YX1AB", base)) {
    state.SkipWithError("the store did not load");
    return;
  }
  {
    std::lock_guard lock(automation->mu);
    const auto large = large_journal();
    if (!au::persist_journal(automation->state, [&](au::Journal& j) { j = large; })) {
      state.SkipWithError("the first write failed");
      return;
    }
  }
  double stop = 90.0;
  timed_writes(state, [&] {
    std::lock_guard lock(automation->mu);
    stop += 0.05;
    return au::persist_journal(automation->state,
                               [&](au::Journal& j) { j.settings.rows.rowSls[key_of(1)] = stop; })
        .has_value();
  });
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_PersistJournal)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_BareReplaceFile(benchmark::State& state) {
  const auto base = bench_folder();
  const auto text = au::serialize_journal(large_journal());
  const auto target = base / "document.json";
  const foundation::fs::ReplaceOptions options{.side = foundation::fs::SideName::unique(".tmp")};
  timed_writes(state,
               [&] { return foundation::fs::replace_file(target, text, options).has_value(); });
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_BareReplaceFile)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
