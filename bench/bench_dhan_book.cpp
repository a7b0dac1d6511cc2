// The Dhan trading book on one thread: one order alert merged into a cache of 1,000 orders with
// its events built (and how long the trading lock was held meanwhile, seen by a thread that spins
// on it), the fill check over 1,000 orders, 2,000 trades and 200 positions, and the journal: its
// copy under the trading lock, its serialisation, and one whole save on this machine's disk
// (scratch folder beside the build folder), median and p99.
//   build/default/bench/bench_dhan_book
#include "bench/percentiles.h"
#include "bench/scratch_dir.h"
#include "broker-core/src/events/event.h"
#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/orders/journal.h"
#include "dhan-backend/src/client/client.h"
#include "dhan-backend/src/lib/settings.h"
#include "dhan-backend/src/lib/state.h"
#include "dhan-backend/src/state/fills.h"
#include "dhan-backend/src/state/journal.h"
#include "dhan-backend/src/state/orders.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
namespace rt = foundation::runtime;
using Clock = std::chrono::steady_clock;

// One account id for the whole file: it goes into the settings, the order records, the trades and
// the journal bodies, and it is the client that the fill check is given, so all the fixtures
// belong to the same account.
constexpr std::string_view kClient = "1000000009";

// Reads the steady clock, so a change of the system time during a run cannot distort a sample; the
// result keeps fractions of a microsecond.
double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A trading state with its own event channel and one subscriber, without a started back end.
// Members are destroyed in reverse order, so the receiver goes before the state, and the token
// that the client and limiter were built with goes last.
struct BookState {
  explicit BookState(const std::filesystem::path& root) {
    auto settings = dhan_backend::lib::dhan_config_from_credentials(
                        kClient, "123456", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", root)
                        .value();
    // The folder is made here because the next statement moves `settings` away, after which
    // `data_dir` can no longer be relied on.
    std::filesystem::create_directories(settings.data_dir);
    auto client = dhan_backend::client::dhan_build_rest_client(
                      std::move(settings), token, broker_core::limiter::RateLimiter(token))
                      .value();
    state = std::make_shared<dhan_backend::lib::DhanState>(std::move(client), rt::system_clock());
    // The channel is replaced before the subscription below; a receiver taken from the earlier
    // channel would see none of the events published on this one.
    state->trading_events = broker_core::events::new_module_channel();
    receiver.emplace(state->trading_events.subscribe());
  }
  // Discards queued events until `try_recv` yields nothing. Callers run it outside the timed
  // spans, so emptying the channel does not count as merge time.
  void drain() {
    while (receiver->try_recv()) {
    }
  }
  rt::CancellationToken token;
  std::shared_ptr<dhan_backend::lib::DhanState> state;
  // Optional because the subscription can only be made in the constructor's body, once the channel
  // is in place.
  std::optional<broker_core::events::EventReceiver> receiver;
};

// A common order record as the normaliser writes it.
json order_record(int i, std::int64_t filled, const std::string& time) {
  // Filled and pending always add up to the quantity of 1800: with `filled` 1, pending is 1799.
  // The token repeats every 200 orders, so 1,000 orders share 200 instruments, five to each.
  return json{{"order_id", std::to_string(5200000000LL + i)},
              {"account_id", std::string(kClient)},
              {"status", "OPEN"},
              {"quantity", 1800},
              {"filled_quantity", filled},
              {"pending_quantity", 1800 - filled},
              {"price", 101.25},
              {"trigger_price", 0.0},
              {"average_price", 100.5},
              {"order_timestamp", "2027-01-20 09:15:00"},
              {"exchange_update_timestamp", time},
              {"tradingsymbol", "NIFTY-Jan2027-23000-CE"},
              {"status_message", ""},
              {"tag", "zq" + std::to_string(1000000000000000000LL + i)},
              {"validity", "DAY"},
              {"product", "NRML"},
              {"transaction_type", "SELL"},
              {"order_type", "LIMIT"},
              {"exchange", "NFO"},
              {"instrument_token", 536905912u + static_cast<unsigned>(i % 200)}};
}

// Preloads 1,000 unfilled orders, then merges alerts into them in rotation, so the cache stays at
// 1,000 entries however long the benchmark runs. The percentiles come from its own samples, which
// cover the merge call alone.
void BM_DhanApplyOrderUpdate(benchmark::State& bench) {
  const auto root = bench_support::make_scratch_dir("bench-dhan-book");
  {
    // The inner scope destroys the state before the folder it was configured with is removed.
    BookState book(root);
    const auto& state = *book.state;
    for (int i = 0; i < 1000; ++i) {
      dhan_backend::state::dhan_apply_order_update(state,
                                                   order_record(i, 0, "2027-01-20 09:15:00"));
    }
    book.drain();
    // With `watched`, a thread spinning on the trading lock: each run of failed attempts is one
    // hold it saw. Its traffic on the lock slows the merges, so they are timed without it too.
    const bool watched = bench.range(0) != 0;
    std::atomic<bool> stop{false};
    std::vector<double> holds;
    // Started in both modes so that the join below needs no condition; unwatched, it returns at
    // once. Only this thread touches `holds` until the join, so the vector needs no lock.
    std::thread watcher([&] {
      if (!watched) return;
      // Room for 1,048,576 samples up front, so that growing the vector does not interrupt the
      // spinning before then.
      holds.reserve(1 << 20);
      bool waiting = false;
      Clock::time_point since;
      while (!stop.load(std::memory_order_relaxed)) {
        // A successful attempt gives the lock straight back and closes any running wait. The
        // sample runs from the first failed attempt to the next success, so two holds with no
        // success between them count as one.
        if (state.trading_mutex.try_lock()) {
          state.trading_mutex.unlock();
          if (waiting) holds.push_back(micros_since(since));
          waiting = false;
        } else if (!waiting) {
          waiting = true;
          since = Clock::now();
        }
      }
    });
    std::vector<double> micros;
    std::int64_t step = 0;
    for (auto _ : bench) {
      ++step;
      // Step 1 gives order 1 a fill of 1, step 1000 gives order 0 a fill of 2, and step 1001 gives
      // order 1 a fill of 2. The alert time is the same throughout, so the growing fill is what
      // sets an order's later alerts apart.
      const int i = static_cast<int>(step % 1000);
      // Each alert adds one fill, so every merge is accepted and publishes both events.
      json alert = order_record(i, 1 + step / 1000, "2027-01-20 10:00:00");
      // The clock starts after the alert is built, which keeps the JSON construction out of the
      // sample.
      const auto start = Clock::now();
      dhan_backend::state::dhan_apply_order_update(state, std::move(alert));
      micros.push_back(micros_since(start));
      if (step % 4096 == 0) book.drain();
    }
    // Must come before the join: a watching thread leaves its loop only on this flag. After the
    // join `holds` can be read.
    stop = true;
    watcher.join();
    bench_support::report_median_p99_us(bench, micros);
    if (watched) bench_support::report_percentiles_us(bench, "lock_held", holds);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_DhanApplyOrderUpdate)
    ->ArgName("watched")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// Builds books that agree with each other: each order is filled for 150 by two trades of 75, and
// the positions are summed from the same orders. The inputs are made once and reused by every
// round.
void BM_DhanReconcileFills(benchmark::State& bench) {
  std::map<std::string, dhan_backend::lib::SharedJson, std::less<>> orders;
  json trades = json::array();
  std::map<int, std::int64_t> bought;  // security -> quantity
  for (int i = 0; i < 1000; ++i) {
    const std::string id = std::to_string(5200000000LL + i);
    // Orders 0, 200, 400, 600 and 800 all fall on security 35000, so each of the 200 securities
    // ends with 5 x 150 = 750 bought.
    const int security = 35000 + i % 200;
    orders.emplace(id, std::make_shared<const json>(json{
                           {"order_id", id}, {"filled_quantity", 150}, {"status", "COMPLETE"}}));
    // Trade ids step by `2 * i + t`, so none repeats: order 0 takes offsets 0 and 1, order 1 takes
    // 2 and 3.
    for (int t = 0; t < 2; ++t) {
      trades.push_back({{"dhanClientId", std::string(kClient)},
                        {"orderId", id},
                        {"exchangeTradeId", std::to_string(1500000000LL + 2 * i + t)},
                        {"exchangeSegment", "NSE_FNO"},
                        {"securityId", std::to_string(security)},
                        {"productType", "INTRADAY"},
                        {"transactionType", "BUY"},
                        {"tradedQuantity", 75},
                        {"tradedPrice", 101.5}});
    }
    bought[security] += 150;
  }
  // The whole quantity is bought today with nothing sold or carried forward, so each position is
  // explained by the trades alone.
  json positions = json::array();
  for (const auto& [security, quantity] : bought) {
    positions.push_back({{"exchangeSegment", "NSE_FNO"},
                         {"securityId", std::to_string(security)},
                         {"productType", "I"},
                         {"buyQty", quantity},
                         {"sellQty", 0},
                         {"dayBuyQty", quantity},
                         {"daySellQty", 0},
                         {"carryForwardBuyQty", 0},
                         {"carryForwardSellQty", 0}});
  }
  std::vector<dhan_backend::lib::SharedJson> cached;
  // Copies the shared pointers, not the order documents.
  for (const auto& [id, order] : orders) cached.push_back(order);
  std::vector<double> micros;
  for (auto _ : bench) {
    const auto start = Clock::now();
    auto agreed = dhan_backend::state::dhan_reconcile_fills(positions, trades, cached, kClient);
    micros.push_back(micros_since(start));
    if (!agreed) bench.SkipWithError(agreed.error().c_str());
    benchmark::DoNotOptimize(agreed);
  }
  bench_support::report_median_p99_us(bench, micros);
}
BENCHMARK(BM_DhanReconcileFills)->Unit(benchmark::kMicrosecond);

// A journal of `n` entries, each a place-order body of thirteen members.
broker_core::orders::PendingIntentJournal journal_of(std::int64_t n) {
  broker_core::orders::PendingIntentJournal journal;
  for (std::int64_t i = 0; i < n; ++i) {
    // The id is 2 + 9 + 19 = 30 characters long, is unique for each `i`, and serves as both the
    // journal key and the body's `correlationId`.
    const std::string id = "zq" + std::string(9, '0') + std::to_string(1000000000000000000LL + i);
    journal.emplace(id, json{{"afterMarketOrder", false},
                             {"correlationId", id},
                             {"dhanClientId", std::string(kClient)},
                             {"disclosedQuantity", 0},
                             {"exchangeSegment", "NSE_FNO"},
                             {"orderType", "LIMIT"},
                             {"price", 101.25},
                             {"productType", "MARGIN"},
                             {"quantity", 1800},
                             {"securityId", std::to_string(35000 + i % 200)},
                             {"transactionType", "SELL"},
                             {"triggerPrice", 0.0},
                             {"validity", "DAY"}});
  }
  return journal;
}

void BM_DhanJournalSerialize(benchmark::State& bench) {
  const auto journal = journal_of(bench.range(0));
  std::vector<double> micros;
  std::size_t bytes = 0;
  for (auto _ : bench) {
    const auto start = Clock::now();
    std::string text = broker_core::orders::serialize_pending_intents(journal);
    micros.push_back(micros_since(start));
    // The journal never changes between rounds, so the last size stands for them all.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  bench_support::report_median_p99_us(bench, micros);
  bench.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DhanJournalSerialize)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// What the save holds the trading lock for: the copy of the journal it then writes.
void BM_DhanJournalSnapshot(benchmark::State& bench) {
  const auto journal = journal_of(bench.range(0));
  std::vector<double> micros;
  for (auto _ : bench) {
    const auto start = Clock::now();
    // The copy lives until the end of the round, after the sample is taken, so freeing it is not
    // measured.
    auto copy = journal;
    micros.push_back(micros_since(start));
    benchmark::DoNotOptimize(copy);
  }
  bench_support::report_median_p99_us(bench, micros);
}
BENCHMARK(BM_DhanJournalSnapshot)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_DhanJournalSave(benchmark::State& bench) {
  const auto root = bench_support::make_scratch_dir("bench-dhan-journal");
  {
    BookState book(root);
    // Set directly, without the trading lock, because no other thread uses this state yet.
    book.state->book.pending_intents = journal_of(bench.range(0));
    rt::Runtime runtime{2};
    std::vector<double> micros;
    for (auto _ : bench) {
      const auto start = Clock::now();
      // The sample is the caller's whole wait, from handing the save to the runtime until its
      // result is back.
      auto saved = runtime.block_on(dhan_backend::state::dhan_save_pending_intents(book.state));
      micros.push_back(micros_since(start));
      if (!saved) bench.SkipWithError(saved.error().c_str());
    }
    bench_support::report_median_p99_us(bench, micros);
  }
  std::filesystem::remove_all(root);
}
// A fixed 200 rounds gives 200 samples for each size, so the p99 rests on the slowest few saves.
// Real time is used because the calling thread mostly waits, which its CPU time would not show.
BENCHMARK(BM_DhanJournalSave)
    ->Arg(10)
    ->Arg(1000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
