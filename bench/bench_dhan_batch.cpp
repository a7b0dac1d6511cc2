// The Dhan order batch:
//   - BM_DhanBatchOwnWorkPerSlice: what the batch does for a slice besides the network and the
//     two journal syncs, for a 100-leg batch of 1,000 slices against a 250,000-row catalog: the
//     body read, every leg looked up, validated and sliced, then for each slice the correlation
//     id, the place-order body (built, and written as the text journalled and sent), the journal
//     entry and the journal's serialisation (twice: with the entry, then without it), the
//     acknowledgement completed, normalised and merged into the order cache (which publishes it),
//     and its result; then the batch summary and its reply. Counter `us_per_slice` (goal: under 10
//     us).
//   - BM_DhanJournalSyncedSaves: the two synced saves of the journal per slice on this machine's
//     disk (a scratch folder beside the build folder, not tmpfs), each save timed alone;
//     counters `median_us` and `p99_us`.
//   - BM_DhanBatch100SlicesLoopback: a back end started for real over the fake Dhan answering at
//     once, placing a batch of 100 one-slice legs through the real order queue and its
//     per-second slot; `slot_to_wire_*` and `wall_s` against the rate floor 9.0 s + 10 d, d the
//     whole time of a one-slice batch measured alone in the same run.
// Run it pinned to a quiet core: taskset -c 6 build/default/bench/bench_dhan_batch
#include "bench/dhan_signed_in.h"
#include "bench/scratch_dir.h"
#include "bench/slot_to_wire.h"
#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/orders/batch_outcome.h"
#include "broker-core/src/orders/journal.h"
#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/execution/batch.h"
#include "dhan-backend/src/execution/batch_reply.h"
#include "dhan-backend/src/execution/dispatch.h"
#include "dhan-backend/src/execution/order_request.h"
#include "dhan-backend/src/lib/start.h"
#include "dhan-backend/src/state/orders.h"
#include "dhan-backend/src/state/reconcile.h"
#include "foundation/src/json/json.h"
#include "testing/fakes/dhan/fake_dhan.h"
#include "testing/fakes/dhan/fake_scrip_master.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace lib = dhan_backend::lib;
namespace ex = dhan_backend::execution;
namespace bo = broker_core::orders;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCatalogRows = 250'000;
constexpr std::size_t kLegs = 100;

const std::filesystem::path& scratch_dir() {
  static const auto dir = bench_support::make_scratch_dir("bench-dhan-batch");
  return dir;
}

// The catalog installed once; the batch body: 100 legs of ten full slices each, on 100 options.
const json& batch_body(const lib::DhanState& state) {
  static const json body = [&state] {
    auto records =
        dhan_backend::catalog::dhan_parse_catalog_csv(
            testing::fakes::dhan::generated_dhan_scrip_master_csv({.rows = kCatalogRows}))
            .value();
    json legs = json::array();
    for (const auto& r : records) {
      if (legs.size() == kLegs) break;
      if (r.segment != "NSE_FNO" || r.option.empty() || !r.freeze) continue;
      legs.push_back(json{{"exchange", r.exchange},
                          {"instrument_token", r.token},
                          {"order_type", "LIMIT"},
                          {"price", 100.0},
                          {"product", "NRML"},
                          {"quantity", *r.freeze * 10},
                          {"transaction_type", "BUY"}});
    }
    lib::dhan_install_catalog(
        state, std::make_shared<const lib::DhanInstalledCatalog>(std::move(records)));
    return json{{"orders", std::move(legs)}};
  }();
  return body;
}

void BM_DhanBatchOwnWorkPerSlice(benchmark::State& st) {
  auto& backend = bench_support::signed_in_backend(scratch_dir());
  const lib::DhanState& state = *backend.started.state;
  const json& body = batch_body(state);
  const std::string client_id = state.settings().client_id;
  std::uint64_t next_id = 7'000'000'000;
  std::size_t slices_done = 0;
  for (auto _ : st) {
    auto prepared = ex::dhan_prepare_order_batch(state, body);
    if (!prepared) {
      st.SkipWithError(prepared.error().c_str());
      return;
    }
    std::vector<bo::SliceResult> results;
    results.reserve(prepared->size());
    for (const auto& slice : *prepared) {
      const std::string tag = ex::dhan_correlation_id().value();
      // As dispatch does: the body's members, and its text, which the journal keeps and which
      // is also what is sent.
      const auto sent =
          ex::dhan_order_request_members(slice.order, slice.instrument, client_id, tag);
      const json entry =
          foundation::json::embed_record_text(ex::dhan_order_request_text(sent).value());
      {
        std::lock_guard lock(state.trading_mutex);
        state.book.pending_intents[tag] = entry;
        benchmark::DoNotOptimize(
            bo::serialize_pending_intents_checked(state.book.pending_intents, "Dhan"));
      }
      const std::string id = std::to_string(next_id++);
      auto record = ex::dhan_acknowledged_order(json{{"orderId", id}, {"orderStatus", "TRANSIT"}},
                                                id, sent, slice, client_id);
      dhan_backend::state::dhan_apply_order_update(state, std::move(*record));
      {
        std::lock_guard lock(state.trading_mutex);
        state.book.pending_intents.erase(tag);
        benchmark::DoNotOptimize(
            bo::serialize_pending_intents_checked(state.book.pending_intents, "Dhan"));
      }
      results.push_back(bo::accepted_record(slice.source_index, slice.slice_index,
                                            slice.order.quantity, slice.order.quantity, 0, id));
    }
    slices_done += results.size();
    benchmark::DoNotOptimize(
        ex::dhan_batch_outcome_json(bo::summarize_order_batch(std::move(results))));
    // The next batch starts from a day's cache of this size, not an ever-growing one.
    st.PauseTiming();
    {
      std::lock_guard lock(state.trading_mutex);
      state.book.orders.clear();
    }
    st.ResumeTiming();
  }
  st.counters["slices"] = static_cast<double>(slices_done) / static_cast<double>(st.iterations());
  st.counters["us_per_slice"] =
      benchmark::Counter(static_cast<double>(slices_done) * 1e-6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DhanBatchOwnWorkPerSlice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DhanJournalSyncedSaves(benchmark::State& st) {
  const auto folder = scratch_dir() / "journal";
  std::filesystem::create_directories(folder);
  bo::PendingIntentJournal journal;
  const json body = {{"correlationId", "kq0123456789abcdef0123456789ab"},
                     {"quantity", 1800},
                     {"securityId", "35003"}};
  std::vector<double> micros;
  for (auto _ : st) {
    // With the entry, then without it: the two saves of one slice.
    for (int save = 0; save < 2; ++save) {
      if (save == 0) {
        journal["kq0123456789abcdef0123456789ab"] = body;
      } else {
        journal.clear();
      }
      const auto start = Clock::now();
      auto saved = bo::save_pending_intents(folder, "Dhan", journal);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (!saved) {
        st.SkipWithError(saved.error().c_str());
        return;
      }
    }
  }
  std::sort(micros.begin(), micros.end());
  st.counters["median_us"] = micros[micros.size() / 2];
  st.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_DhanJournalSyncedSaves)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DhanBatch100SlicesLoopback(benchmark::State& st) {
  namespace rt = foundation::runtime;
  for (auto _ : st) {
    st.PauseTiming();
    rt::Runtime runtime{3};
    testing::fakes::dhan::FakeDhan fake;
    fake.book().new_day();
    const auto folder = scratch_dir() / "loopback";
    std::filesystem::remove_all(folder);
    const auto account = fake.account();
    auto settings = lib::dhan_config_from_credentials(account.client_id, account.pin,
                                                      account.totp_secret, folder)
                        .value();
    settings.login_url = fake.login_url();
    settings.rest_base_url = fake.rest_base_url();
    settings.scrip_master_url = fake.scrip_master_url();
    auto silent = foundation::net::Listener::bind(runtime.executor(), "127.0.0.1", 0).value();
    settings.order_update_url = "ws://127.0.0.1:" + std::to_string(silent.port());
    settings.market_feed_url = settings.order_update_url;
    rt::CancellationToken front;
    broker_core::limiter::RateLimiter limiter(front);
    auto started = runtime.block_on(lib::start_dhan_backend(std::move(settings), limiter, nullptr));
    if (!started) std::abort();
    auto backend = std::move(*started);
    const auto state = backend.state;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (lib::dhan_catalog_size(*state) == 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state->order_feed_connected = true;
    state->market_feed_connected = true;
    if (!runtime.block_on(dhan_backend::state::dhan_reconcile_snapshot(state))) std::abort();
    const auto catalog = lib::dhan_catalog_snapshot(*state);
    std::uint32_t token = 0;
    for (const auto& r : catalog->instruments) {
      if (r.segment == "NSE_FNO" && r.underlying == "NIFTY" && r.option == "CE") {
        token = r.token;
        break;
      }
    }
    const json leg{{"exchange", "NFO"},        {"instrument_token", token}, {"order_type", "LIMIT"},
                   {"price", 100.0},           {"product", "NRML"},         {"quantity", 75},
                   {"transaction_type", "BUY"}};
    // d: one slice alone, then a pause so that the batch starts with a whole second's slots.
    const auto one_begin = Clock::now();
    auto one = runtime.block_on(ex::dhan_place_order_batch(state, json{{"orders", {leg}}}));
    const double d = std::chrono::duration<double>(Clock::now() - one_begin).count();
    if (!one || (*one)["data"]["succeeded"] != 1) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::size_t before = fake.orders().placements().size();
    json legs = json::array();
    for (int i = 0; i < 100; ++i) legs.push_back(leg);
    bench_support::GrantSampler sampler(limiter);
    st.ResumeTiming();

    const auto begin = Clock::now();
    auto reply = runtime.block_on(ex::dhan_place_order_batch(state, json{{"orders", legs}}));
    const auto wall = Clock::now() - begin;

    st.PauseTiming();
    const auto grants = sampler.finish();
    if (!reply || (*reply)["data"]["succeeded"] != 100) std::abort();
    std::vector<rt::TimePoint> arrivals;
    for (const auto& r : fake.requests_to("/v2/orders")) {
      if (r.request.method == "POST") arrivals.push_back(r.arrived);
    }
    arrivals.erase(arrivals.begin(), arrivals.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(before, arrivals.size())));
    std::set<bench_support::GrantTime> batch_grants;
    for (auto g : grants) {
      if (g >= begin) batch_grants.insert(g);
    }
    st.counters["d_ms"] = d * 1000.0;
    bench_support::report_wall_against_floor(st, wall, 9.0 + 10.0 * d);
    bench_support::report_slot_to_wire(st, batch_grants, std::move(arrivals));
    (void)runtime.block_on(broker_core::runtime::stop_backend(std::move(backend)));
    st.ResumeTiming();
  }
}
BENCHMARK(BM_DhanBatch100SlicesLoopback)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_support::run_benchmarks(argc, argv, scratch_dir());
}
