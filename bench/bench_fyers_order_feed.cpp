// The Fyers order socket under a burst of fills, against the fake Fyers over real sockets:
//   - BM_FyersFillBurst: a started order socket signed in to the fake, the relays carrying its
//     events to the outward trading stream; 100 fills within one second, each an order message
//     followed by its trade and position messages. Measured: the delay from each order message
//     sent by the fake to its "order" envelope on the outward stream (what /ws/trading serves),
//     and the reconciliations the burst started. Goals: every order received, p99 under 20 ms,
//     at most 10 reconciliations (they are coalesced, and share the 10-a-second request bucket
//     with order placement).
#include "bench/fyers_option_catalog.h"
#include "bench/fyers_state.h"
#include "bench/scratch_dir.h"
#include "broker-core/src/charts/charts.h"
#include "broker-core/src/events/event.h"
#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/orders/send.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/task_group.h"
#include "fyers-backend/src/feeds/order_socket.h"
#include "fyers-backend/src/lib/hub.h"
#include "fyers-backend/src/state/publish.h"
#include "fyers-backend/src/state/state.h"
#include "testing/fakes/fyers/fake_fyers.h"
#include "testing/fakes/fyers/fake_fyers_book.h"
#include "testing/fakes/fyers/fake_order_socket.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace st = fyers_backend::state;
namespace fake = testing::fakes::fyers;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Used both as the size of the catalog and as the number of orders, so each index below stands for
// one symbol, one order and one burst step.
constexpr int kFills = 100;

std::string symbol_of(int i) {
  return bench_support::fyers_bench_symbol(static_cast<std::size_t>(i));
}

// The main thread plays the broker and stamps each send, while a reader thread polls the outward
// stream and stamps each arrival; the two stamps are paired by order id afterwards. The loop never
// pauses the timer, so the reported time also holds the set-up and the fixed waits: the result is
// in the counters.
void BM_FyersFillBurst(benchmark::State& bench) {
  const auto folder = bench_support::make_scratch_dir("bench-fyers-order-feed");
  for (auto _ : bench) {
    fake::FakeFyers fyers;
    fake::FakeFyersBook book(fyers.account().client_id);
    book.serve(fyers);
    fake::FakeOrderSocket socket(fyers, book);
    rt::Runtime runtime(4);
    rt::CancellationToken front_door;
    rt::CancellationToken stop;
    rt::TaskGroup tasks;
    broker_core::limiter::RateLimiter limiter(front_door, rt::steady_monotonic_clock());
    fyers_backend::lib::FyersSettings settings = bench_support::fyers_bench_settings(folder);
    settings.app_id = fyers.account().app_id;
    settings.client_id = fyers.account().client_id;
    settings.rest_base_url = fyers.api_url();
    settings.order_socket_url = socket.url();
    auto client = st::build_fyers_client(settings, limiter, stop);
    auto store =
        broker_core::charts::open_chart_store(folder / "charts.sqlite", rt::system_clock());
    if (!client || !store) std::abort();
    auto state = st::new_fyers_state(st::FyersStateParts(
        std::move(*client), std::move(*store), broker_core::events::new_module_channel(),
        broker_core::events::new_module_channel(),
        broker_core::orders::MutationTasks(tasks, stop, std::chrono::seconds(1)),
        rt::system_clock()));
    // The catalog is installed directly, so its ready flag is set by hand on the next statement.
    st::fyers_install_catalog(*state,
                              st::fyers_build_catalog(bench_support::fyers_option_catalog(kFills)));
    state->catalog_ready.store(true);
    const std::string token = "bench-access-token";
    fyers.accept_access_token(token);
    // The session is stored before the order socket starts, with the token the fake was just told
    // to accept. It expires eight hours ahead, well beyond the run.
    runtime.block_on(st::fyers_store_session(
        state->client, st::FyersSession(token, "bench-hsm-key", json{{"fy_id", settings.client_id}},
                                        st::fyers_next_session_generation(),
                                        rt::system_clock()->now() + std::chrono::hours(8))));
    // ids[i] belongs to symbol_of(i) and later to sent[i]; the three must keep the same order.
    std::vector<std::string> ids;
    for (int i = 0; i < kFills; ++i) {
      ids.push_back(
          book.place(fake::FakeFyersOrder{symbol_of(i), 75, 1, 1, "INTRADAY", 100.0, ""}));
    }
    auto hub = fyers_backend::lib::new_fyers_event_hub(state);
    // Subscribed before the relays and the socket start, so the "connected" event the reader waits
    // for cannot go by unseen.
    auto outward = hub.trading.subscribe();
    auto relays =
        fyers_backend::lib::fyers_spawn_event_relays(tasks, runtime.executor(), *state, hub);
    auto running =
        rt::spawn(runtime.executor(), fyers_backend::feeds::fyers_run_order_socket(state));

    // The reader: the first COMPLETE "order" envelope of each id, and "Connected".
    std::mutex mu;
    // Written by the reader and read by the main thread, under mu.
    std::map<std::string, Clock::time_point> received;
    std::atomic<bool> connected{false};
    std::atomic<bool> done{false};
    // Yields instead of sleeping when the stream is empty, so that polling adds little to the
    // measured delay. The loop ends only through done, so every way out must set done and then
    // join.
    std::thread reader([&] {
      while (!done.load()) {
        auto e = outward.try_recv();
        if (!e) {
          if (e.error().kind == rt::broadcast::RecvError::Kind::Empty) std::this_thread::yield();
          continue;
        }
        const json& envelope = **e;
        const auto& name = envelope.at("event").get_ref<const std::string&>();
        if (name == "connection_status" && envelope.at("data").value("connected", false)) {
          connected.store(true);
        } else if (name == "order" && envelope.at("data").value("status", "") == "COMPLETE") {
          // Taken before the lock, so that waiting for mu does not count as delivery delay.
          const auto now = Clock::now();
          std::lock_guard lock(mu);
          // emplace leaves an existing entry alone, so a repeated COMPLETE for the same order
          // cannot replace its first arrival time.
          received.emplace(envelope.at("data").value("order_id", ""), now);
        }
      }
    });
    const auto connect_deadline = Clock::now() + std::chrono::seconds(10);
    while (!connected.load() && Clock::now() < connect_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!connected.load()) {
      bench.SkipWithError("the order socket did not connect");
      done.store(true);
      reader.join();
      break;
    }
    // The baseline is read once connected, so order book reads served before then are not charged
    // to the burst.
    const auto reads_before = book.served(fake::kFakeOrderBookPath);
    std::vector<Clock::time_point> sent(kFills);
    for (int i = 0; i < kFills; ++i) {
      // The book is filled before anything is pushed, so the messages and any order book read that
      // follows find the order already filled.
      book.fill(ids[static_cast<std::size_t>(i)], 75, 101.0);
      // Stamped before the push, so the delay includes the fake's own sending.
      sent[static_cast<std::size_t>(i)] = Clock::now();
      socket.push_order(ids[static_cast<std::size_t>(i)]);
      socket.push_trade(ids[static_cast<std::size_t>(i)]);
      socket.push_position(symbol_of(i));
      // 100 pauses of 9 ms make 900 ms, which leaves about 100 ms for the pushes themselves if the
      // burst is to fit in one second.
      std::this_thread::sleep_for(std::chrono::milliseconds(9));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        // The lock is held for the size check only; keeping it through the sleep would hold up the
        // reader's inserts.
        std::lock_guard lock(mu);
        if (received.size() >= static_cast<std::size_t>(kFills)) break;
      }
      if (Clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // What the burst asked for: let the last follow-up finish.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Reconciliations are counted as order book reads served by the fake since the baseline.
    const auto reconciliations = book.served(fake::kFakeOrderBookPath) - reads_before;
    done.store(true);
    reader.join();
    // A reconciliation that failed with no message in flight ends the connection (3 s away).
    const bool dropped = !st::fyers_last_error(*state).empty();
    std::vector<double> delays;
    {
      std::lock_guard lock(mu);
      for (int i = 0; i < kFills; ++i) {
        const auto it = received.find(ids[static_cast<std::size_t>(i)]);
        // An order that never arrived adds no delay, so the percentiles cover received orders only
        // and mean little unless "received" equals "sent".
        if (it == received.end()) continue;
        const auto d = std::chrono::duration<double, std::micro>(it->second -
                                                                 sent[static_cast<std::size_t>(i)]);
        // The book is filled just before the send stamp, so an order book read in between could
        // deliver COMPLETE early; such a negative delay counts as zero.
        delays.push_back(std::max(0.0, d.count()));
      }
    }
    std::sort(delays.begin(), delays.end());
    // Needs delays sorted. The index is cut down to a whole number: with 100 delays, 0.5 x 99 =
    // 49.5 picks index 49 and 0.99 x 99 = 98.01 picks index 98, the second slowest. The empty
    // check also keeps size() - 1 from wrapping round.
    auto at = [&](double q) {
      return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(q * (delays.size() - 1))];
    };
    bench.counters["sent"] = kFills;
    bench.counters["received"] = static_cast<double>(delays.size());
    bench.counters["delay_median_us"] = at(0.5);
    bench.counters["delay_p99_us"] = at(0.99);
    bench.counters["reconciliations"] = static_cast<double>(reconciliations);
    if (dropped) bench.SetLabel("dropped: " + st::fyers_last_error(*state));
    // Cancelling comes first so the socket task can end by itself, with at most five seconds to do
    // so; whatever is left in the task group is aborted after that.
    stop.cancel();
    (void)runtime.block_on(rt::timeout(std::chrono::seconds(5), running.join()));
    tasks.abort_all();
  }
  // Removed after the loop, once the locals of the iteration that used the folder are gone.
  std::filesystem::remove_all(folder);
}
// One iteration, as the counters are assigned and not summed, so a further one would overwrite
// them. Real time is used because the run is mostly waiting.
BENCHMARK(BM_FyersFillBurst)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
