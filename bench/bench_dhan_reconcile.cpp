// The Dhan reconciliation and order updates:
//   - BM_DhanReconcileLocal: what one reconciliation costs once the three reports are in (parse,
//     normalise, merge, fill check, commit, events), over a back end started for real with a
//     250,000-row catalog installed: 1,000 orders of 200 contracts, each filled in two trades
//     (2,000 trades, 200 positions), the fake account's reply texts preloaded, no network. A
//     watcher thread takes the trading lock in a loop; `trading_lock_wait_max_us` is the longest
//     it waited, which bounds how long the reconciliation held the lock at a time. `parse_ms` is
//     the mean time the reply texts took to parse (with the reader the client uses),
//     `after_parse_ms` the mean of the rest (the reconciliation on the back end's runtime, which
//     its event relay shares); `after_parse_cpu_ms` the mean CPU time the process spent meanwhile
//     (the main thread waits then, so it is the runtime's and the watcher's), which shows how much
//     of `after_parse_ms` is work rather than waiting. Run after run the reports are the same, so
//     from the second run on every order row is repeated from the memo of the last report, and
//     from the third every row is taken from the reader's memos instead of read again;
//     BM_DhanReconcileLocalEveryReportChanged empties those memos before each run, as a first
//     reconciliation (or one where every order changed) finds it.
//   - BM_DhanAlertToFrontDoor: 100 orders filled at the fake Dhan within one second, each alert
//     sent by the fake order feed, to its COMPLETE "order" event on the front door's /ws/trading;
//     the delays' median and p99, how many reconciliations started meanwhile and the most that
//     ran at once (from the stream's "sync_status" events).
// Run it pinned to two quiet cores: taskset -c 6,7 build/default/bench/bench_dhan_reconcile
#include "bench/dhan_front_door.h"
#include "bench/dhan_signed_in.h"
#include "bench/scratch_dir.h"
#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/state/reconcile.h"
#include "foundation/src/json/json.h"
#include "testing/fakes/dhan/fake_account.h"
#include "testing/fakes/dhan/fake_scrip_master.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace lib = dhan_backend::lib;
namespace fakes = testing::fakes::dhan;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCatalogRows = 250'000;
constexpr std::size_t kContracts = 200;
constexpr std::size_t kOrders = 1'000;

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = bench_support::make_scratch_dir("bench-dhan-reconcile");
  return dir;
}

// CPU time of the whole process so far.
std::chrono::nanoseconds process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

struct Replies {
  std::string orders;
  std::string positions;
  std::string trades;
};

// The catalog installed and the account's books: `kOrders` orders over `kContracts` contracts
// spread through the catalog, each filled in two trades.
const Replies& replies(const lib::DhanState& s) {
  static const Replies r = [&s] {
    auto records = dhan_backend::catalog::dhan_parse_catalog_csv(
                       fakes::generated_dhan_scrip_master_csv({.rows = kCatalogRows}))
                       .value();
    std::vector<const dhan_backend::catalog::Instrument*> contracts;
    const std::size_t step = records.size() / kContracts;
    for (std::size_t i = step - 1; contracts.size() < kContracts; i += step) {
      contracts.push_back(&records[i]);
    }
    fakes::FakeDhanBook book(s.settings().client_id);
    book.new_day();
    for (std::size_t i = 0; i < kOrders; ++i) {
      const auto& in = *contracts[i % kContracts];
      fakes::FakeDhanOrderSeed seed;
      seed.exchange_segment = in.segment;
      seed.security_id = std::to_string(in.security);
      seed.trading_symbol = in.symbol;
      seed.quantity = 2 * in.lot;
      seed.price = 100.0 + static_cast<double>(i % 50);
      const std::string id = book.seed(seed);
      (void)book.fill(id, in.lot);
      (void)book.fill(id);
    }
    Replies out{book.orders().dump(), book.positions().dump(), book.trades().dump()};
    lib::dhan_install_catalog(
        s, std::make_shared<const lib::DhanInstalledCatalog>(std::move(records)));
    return out;
  }();
  return r;
}

// With `forget`, the reconciliation's memo of the last order report and the reader's memos of the
// reports' rows are emptied before each run (untimed), so that every row is read and every order
// row normalised and merged as on a first run.
void reconcile_local(benchmark::State& st, bool forget) {
  auto& backend = bench_support::signed_in_backend(scratch_dir());
  const lib::SharedDhanState state = backend.started.state;
  const Replies& r = replies(*state);
  std::uint64_t generation = 0;
  {
    auto session =
        backend.runtime.block_on(dhan_backend::client::dhan_current_session(state->client));
    generation = session.value().session_generation;
  }

  std::atomic<bool> done{false};
  std::atomic<std::int64_t> wait_max_ns{0};
  std::thread watcher([&] {
    while (!done.load(std::memory_order_relaxed)) {
      const auto t0 = Clock::now();
      { std::lock_guard lock(state->trading_mutex); }
      const std::int64_t waited = (Clock::now() - t0).count();
      if (waited > wait_max_ns.load(std::memory_order_relaxed)) wait_max_ns.store(waited);
      std::this_thread::sleep_for(20us);
    }
  });

  const auto catalog_before = lib::dhan_catalog_snapshot(*state);
  std::size_t failures = 0;
  Clock::duration parse_time{};
  Clock::duration local_time{};
  std::chrono::nanoseconds local_cpu{};
  std::size_t runs = 0;
  for (auto _ : st) {
    if (forget) {
      st.PauseTiming();
      auto held = backend.runtime.block_on(state->reconcile_lock.lock());
      state->order_report_memo.clear();
      for (auto* memo : {&state->report_rows.orders, &state->report_rows.positions,
                         &state->report_rows.trades}) {
        memo->clear();
      }
      st.ResumeTiming();
    }
    std::uint64_t epoch = 0;
    {
      std::lock_guard lock(state->trading_mutex);
      epoch = state->book.book_epoch;
    }
    const auto parse_start = Clock::now();
    // The reader the client reads Dhan's reports with, keeping what the reconciliation reads.
    namespace ds = dhan_backend::state;
    auto& memos = state->report_rows;
    auto orders =
        foundation::json::parse_rows(r.orders, ds::dhan_order_report_members(), memos.orders);
    auto positions = foundation::json::parse_rows(r.positions, ds::dhan_position_report_members(),
                                                  memos.positions);
    auto trades =
        foundation::json::parse_rows(r.trades, ds::dhan_trade_report_members(), memos.trades);
    if (!orders || !positions || !trades) {
      st.SkipWithError("a reply text did not parse");
      break;
    }
    dhan_backend::state::DhanReconcileReplies in(std::move(*orders), std::move(*positions),
                                                 std::move(*trades), &memos);
    const auto local_start = Clock::now();
    const auto cpu_start = process_cpu();
    auto outcome = backend.runtime.block_on(
        dhan_backend::state::dhan_reconcile_replies(state, generation, epoch, std::move(in)));
    local_cpu += process_cpu() - cpu_start;
    parse_time += local_start - parse_start;
    local_time += Clock::now() - local_start;
    ++runs;
    if (!outcome) {
      ++failures;
      st.SkipWithError(outcome.error().c_str());
      break;
    }
  }
  done = true;
  watcher.join();
  const auto catalog_after = lib::dhan_catalog_snapshot(*state);
  const auto mean_ms = [&](Clock::duration d) {
    return runs == 0
               ? 0.0
               : std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(runs);
  };
  st.counters["parse_ms"] = mean_ms(parse_time);
  st.counters["after_parse_ms"] = mean_ms(local_time);
  st.counters["after_parse_cpu_ms"] = mean_ms(local_cpu);
  st.counters["trading_lock_wait_max_us"] = static_cast<double>(wait_max_ns.load()) / 1000.0;
  st.counters["catalog_unchanged"] = catalog_before == catalog_after ? 1 : 0;
  st.counters["orders"] = static_cast<double>(kOrders);
  st.counters["failures"] = static_cast<double>(failures);
  {
    std::lock_guard lock(state->trading_mutex);
    st.counters["cached_orders"] = static_cast<double>(state->book.orders.size());
    st.counters["positions"] = static_cast<double>(state->book.positions->size());
  }
}
void BM_DhanReconcileLocal(benchmark::State& st) {
  reconcile_local(st, false);
}
void BM_DhanReconcileLocalEveryReportChanged(benchmark::State& st) {
  reconcile_local(st, true);
}
BENCHMARK(BM_DhanReconcileLocal)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DhanReconcileLocalEveryReportChanged)->Unit(benchmark::kMillisecond)->MinTime(2.0);

const std::string kToken = "d4a2beefd4a2beefd4a2beefd4a2beefd4a2beefd4a2beefd4a2beefd4a2beef";
constexpr int kFills = 100;

void BM_DhanAlertToFrontDoor(benchmark::State& st) {
  for (auto _ : st) {
    dhan_bench::DhanFrontDoor door(kToken, "bench-dhan-alerts");
    auto& feed = door.dhan().order_feed();
    auto& book = door.dhan().book();
    std::vector<std::string> ids;
    for (int i = 0; i < kFills; ++i) {
      fakes::FakeDhanOrderSeed seed;
      seed.quantity = 1;
      seed.price = 100.0 + i;
      ids.push_back(book.seed(seed));
    }
    auto ws = door.stream("/ws/trading");
    if (!ws) {
      st.SkipWithError(ws.error().c_str());
      return;
    }
    // Signed in, the order feed up and its first reconciliation committed (it lists the orders).
    auto& runtime = door.runtime();
    const auto ready_by = Clock::now() + 30s;
    bool ready = false;
    while (!ready && Clock::now() < ready_by) {
      auto frame = runtime.block_on(ws->receive_until(ready_by));
      if (!frame) break;
      auto env = foundation::json::parse(frame->data);
      ready = env && (*env)["event"] == "sync_status" && (*env)["data"].value("synced", false) &&
              feed.live_sessions() == 1;
    }
    if (!ready) {
      st.SkipWithError("the order feed did not come up");
      return;
    }

    std::map<std::string, Clock::time_point, std::less<>> sent_at;
    std::map<std::string, Clock::time_point, std::less<>> got_at;
    std::atomic<int> sent{0};
    std::jthread sender([&] {
      const auto start = Clock::now();
      for (int i = 0; i < kFills; ++i) {
        std::this_thread::sleep_until(start + i * 10ms);
        (void)book.fill(ids[i]);
        const auto at = Clock::now();
        if (feed.send_alert(ids[i]) == 1) {
          sent_at[ids[i]] = at;
          ++sent;
        }
      }
    });
    int running = 0;
    int most_running = 0;
    int reconciliations = 0;
    std::string previous;
    const auto until = Clock::now() + 6s;
    while (got_at.size() < static_cast<std::size_t>(kFills)) {
      auto frame = runtime.block_on(ws->receive_until(until));
      if (!frame) break;
      const auto at = Clock::now();
      auto env = foundation::json::parse(frame->data);
      if (!env) continue;
      const json& data = (*env)["data"];
      if ((*env)["event"] == "order" && data.value("status", "") == "COMPLETE") {
        got_at.try_emplace(data.value("order_id", ""), at);
      } else if ((*env)["event"] == "sync_status") {
        // A reconciliation opens with a plain "synchronizing" and closes with the status after
        // its "position", or with its failure; a fill's own status is neither.
        const bool plain = data.value("error", "") == "";
        if (previous == "position" || (!plain && !data.value("synchronizing", true))) {
          running = std::max(0, running - 1);
        } else if (plain && data.value("synchronizing", false)) {
          ++reconciliations;
          most_running = std::max(most_running, ++running);
        }
      }
      previous = (*env)["event"].get<std::string>();
      if (std::getenv("BENCH_TRACE")) std::fprintf(stderr, "%s\n", frame->data.c_str());
    }
    sender.join();
    std::vector<double> delays;
    for (const auto& [id, at] : sent_at) {
      if (auto got = got_at.find(id); got != got_at.end()) {
        delays.push_back(std::chrono::duration<double, std::micro>(got->second - at).count());
      }
    }
    std::sort(delays.begin(), delays.end());
    auto pick = [&](double q) {
      return delays.empty() ? -1.0 : delays[static_cast<std::size_t>(q * (delays.size() - 1))];
    };
    st.counters["sent"] = sent.load();
    st.counters["received"] = static_cast<double>(delays.size());
    st.counters["delay_median_us"] = pick(0.5);
    st.counters["delay_p99_us"] = pick(0.99);
    st.counters["reconciliations"] = reconciliations;
    st.counters["most_running"] = most_running;
  }
}
BENCHMARK(BM_DhanAlertToFrontDoor)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_benchmarks(argc, argv, scratch_dir());
}
