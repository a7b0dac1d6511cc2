// How fast a stop-loss becomes an exit order: the automation runtime loop, on the real clock with
// its 300 ms pass period, against the fake local API over loopback (its GETs answer at once),
// armed with a short option position of 150 units whose stop is confirmed by one tick. The
// document holds the stop among 400 entries in each row map, so the commit writes a document of
// realistic size.
//
// BM_StopToExitOrder, one run per iteration (manual time: the first figure below):
//   - from the `market_data` event that takes the price beyond the stop arriving in the engine's
//     price state (the benchmark's thread watches for it) to the order batch arriving at the
//     fake local API (its request hook): `median_us`, `p99_us`;
//   - from the start of the pass that confirms the stop (the arrival of that pass's first
//     request, its readiness probe) to the batch's arrival: `pass_median_us`, `pass_p99_us`;
//   - from the last request before the batch (the second readiness probe's health request) to
//     the batch's arrival: the health reply, the section under both locks (the last checks, the
//     second evaluation and the commit's journal write) and the batch's start, an upper bound of
//     the time the locks are held at the commit: `commit_median_us`, `commit_p99_us`.
// Between runs the order is filled at the fake, the engine tracks it (the stop leaves the
// document), the position is opened again, the stop saved again and the engine armed again
// (a fired key stays fired for the armed session); a price below the stop is streamed first and
// the beyond-stop event is sent at a random moment of the pass period.
//
// BM_CommitJournalWrite: the commit's journal write (persist_new_submission of the exit plan on
// the same document), which the loop makes while it holds the price state's and the automation
// state's locks: `median_us`, `p99_us` and the document's size.
#include "app/src/automation/commands.h"
#include "app/src/automation/journal.h"
#include "app/src/automation/model/position.h"
#include "app/src/automation/runtime_loop.h"
#include "app/src/automation/state.h"
#include "app/src/automation/store.h"
#include "bench/automation_large_document.h"
#include "bench/percentiles.h"
#include "foundation/src/runtime/runtime.h"
#include "testing/fakes/local-api/fake_local_api.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace au = app::automation;
namespace rt = foundation::runtime;
namespace fakes = ::testing::fakes;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAccount = "FA1234";
constexpr std::uint32_t kToken = 41422;
constexpr std::int64_t kShort = 150;
constexpr double kStop = 100.0;

std::filesystem::path scratch_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hz-exit-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The document: the row maps of the large document (positions this account does not hold) with
// the stop of the held position among them.
au::Journal bench_journal(const std::string& key) {
  au::Journal j;
  j.settings.rows = automation_bench::large_journal().settings.rows;
  j.settings.rows.rowSls[key] = kStop;
  j.settings.execution = json{{"triggerTicks", 1}};
  return j;
}

template <class F>
bool wait_for(F done, Clock::duration limit = 30s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Rig {
 public:
  Rig() {
    api_.set_orders(json::array());
    api_.simulate_book(true);
    fakes::FakePosition p;
    p.account_id = std::string(kAccount);
    p.token = kToken;
    p.symbol = "NIFTY26MAR22000CE";
    p.net_qty = -kShort;
    short_row_ = api_.row(p);
    auto read = au::model::read_positions(json::array({short_row_}));
    if (!read) std::abort();
    key_ = au::model::position_key(read->front());
    api_.set_positions(json::array({short_row_}));
    document_ = au::automation_document_path(dir_, au::BrokerKind::Zerodha, kAccount);
    std::filesystem::create_directories(document_.parent_path());
    std::ofstream(document_, std::ios::binary) << au::serialize_journal(bench_journal(key_));

    api_.on_request([this](const foundation::net::Request& r) {
      const auto now = Clock::now();
      std::lock_guard lk(mu_);
      arrivals_.push_back({r.method + " " + std::string(r.path()), now});
      if (r.method == "POST" && r.path() == "/api/trading/orders") {
        batch_at_ = now;
        cv_.notify_all();
      }
    });

    au::RuntimeOptions o;
    o.pass_ended = [this](const std::shared_ptr<au::PriceState>& prices) {
      std::lock_guard lk(mu_);
      prices_ = prices;
      ++passes_;
      cv_.notify_all();
    };
    loop_ = rt::spawn(runtime_.executor(),
                      au::run_automation_runtime(api_.token(), dir_, automation_, api_.port(),
                                                 static_cast<std::uint8_t>(api_.broker()),
                                                 std::move(o)));
  }
  ~Rig() {
    loop_->abort();
    (void)runtime_.block_on(loop_->join());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Ready with the short position and armed on its stop, the last price below the stop.
  bool prepare() {
    if (!wait_for([&] { return stream_connected() && short_position_ready(); })) return false;
    if (!tick(kStop - 1.0)) return false;
    {
      std::lock_guard lk(automation_->mu);
      automation_->state.notice.clear();
    }
    (void)au::automation_arm(*automation_, "main", kAccount, false);
    auto saved = au::automation_save(*automation_, "main", kAccount,
                                     json{{"rowPatch", {{"rowSls", {{key_, kStop}}}}}});
    if (!saved) return false;
    auto armed = au::automation_arm(*automation_, "main", kAccount, true);
    return armed.has_value();
  }

  struct Run {
    Clock::duration from_event;
    Clock::duration from_pass;
    Clock::duration from_probe;
  };

  // One stop: the beyond-stop event at a random moment of the pass period, then the batch.
  std::optional<Run> fire(std::mt19937& random) {
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300'000)(random)));
    std::size_t from = 0;
    {
      std::lock_guard lk(mu_);
      batch_at_.reset();
      from = arrivals_.size();
    }
    api_.push_event("market_data", {{"instrument_id", kToken}, {"price", kStop + 1.0}});
    Clock::time_point seen;
    for (;;) {  // the price state holds it: the event has arrived on the engine's stream
      if (price_is(kStop + 1.0)) {
        seen = Clock::now();
        break;
      }
      std::this_thread::yield();
    }
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return batch_at_.has_value(); })) return std::nullopt;
    // The confirming pass began with the readiness probe before its local positions request,
    // the last one before the batch.
    std::optional<Clock::time_point> pass_start;
    std::optional<Clock::time_point> last_probe;
    bool positions_seen = false;
    for (std::size_t i = arrivals_.size(); i-- > (from > 40 ? from - 40 : 0);) {
      const auto& [what, at] = arrivals_[i];
      if (at > *batch_at_) continue;
      if (!last_probe && what == "GET /api/trading/health") last_probe = at;
      if (!positions_seen) {
        positions_seen = what == "GET /api/trading/positions/local";
      } else if (what == "GET /api/market/status") {
        pass_start = at;
        break;
      }
    }
    if (!pass_start || !last_probe) return std::nullopt;
    return Run{*batch_at_ - seen, *batch_at_ - *pass_start, *batch_at_ - *last_probe};
  }

  // Fills the exit order and waits until the engine has tracked it and the position is open
  // again at the broker.
  // Empty when done, else what did not happen.
  std::string settle() {
    // The batch hook runs before the fake books the order: the ids are read once the engine
    // has stored them.
    if (!wait_for([&] { return submission_sent(); })) return "the order ids were not stored";
    const auto ids = api_.book_order_ids();
    if (ids.empty()) return "no order in the book";
    if (!api_.settle_order(ids.back(), "COMPLETE", kShort, kStop + 1.0)) {
      return "the order could not be filled";
    }
    if (!wait_for([&] { return stop_cleared(); })) return "the stop stayed: " + reason();
    api_.set_positions(json::array({short_row_}));
    return {};
  }

  std::size_t document_bytes() const { return std::filesystem::file_size(document_); }
  const std::string& key() const { return key_; }

 private:
  std::shared_ptr<au::PriceState> prices() {
    std::lock_guard lk(mu_);
    return prices_;
  }
  bool stream_connected() {
    auto p = prices();
    if (!p) return false;
    std::lock_guard lk(p->mu);
    return p->connected;
  }
  bool price_is(double price) {
    auto p = prices();
    if (!p) return false;
    std::lock_guard lk(p->mu);
    auto it = p->ticks.find(kToken);
    return it != p->ticks.end() && it->second.price == price;
  }
  bool tick(double price) {
    api_.push_event("market_data", {{"instrument_id", kToken}, {"price", price}});
    return wait_for([&] { return price_is(price); });
  }
  bool short_position_ready() {
    std::lock_guard lk(automation_->mu);
    const auto& s = automation_->state;
    return s.ready && !s.journal.pending &&
           std::any_of(s.positions.begin(), s.positions.end(),
                       [](const au::model::Position& p) { return p.net_qty == -kShort; });
  }
  bool submission_sent() {
    std::lock_guard lk(automation_->mu);
    const auto& s = automation_->state;
    return !s.submitting && s.journal.pending && !s.journal.pending->pending.ids.empty();
  }
  std::string reason() {
    std::lock_guard lk(automation_->mu);
    return automation_->state.reason;
  }
  bool stop_cleared() {
    std::lock_guard lk(automation_->mu);
    const auto& s = automation_->state;
    return !s.journal.pending && !s.journal.settings.rows.rowSls.contains(key_);
  }

  rt::Runtime runtime_{2};
  fakes::FakeLocalApi api_{fakes::LocalApiBroker::Zerodha};
  std::shared_ptr<au::Automation> automation_ = au::new_automation_state();
  std::filesystem::path dir_ = scratch_dir();
  std::filesystem::path document_;
  json short_row_;
  std::string key_;
  std::optional<rt::JoinHandle<void>> loop_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<au::PriceState> prices_;
  std::size_t passes_ = 0;
  std::vector<std::pair<std::string, Clock::time_point>> arrivals_;
  std::optional<Clock::time_point> batch_at_;
};

void BM_StopToExitOrder(benchmark::State& state) {
  Rig rig;
  std::mt19937 random(7);
  std::vector<double> from_event;
  std::vector<double> from_pass;
  std::vector<double> from_probe;
  for (auto _ : state) {
    if (!rig.prepare()) {
      state.SkipWithError("the engine did not get ready and armed");
      return;
    }
    auto run = rig.fire(random);
    if (!run) {
      state.SkipWithError("no order batch after the stop");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(run->from_event).count());
    from_event.push_back(micros(run->from_event));
    from_pass.push_back(micros(run->from_pass));
    from_probe.push_back(micros(run->from_probe));
    if (const std::string failed = rig.settle(); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
  }
  bench_support::report_median_p99_us(state, from_probe);
  state.counters["commit_median_us"] = state.counters["median_us"];
  state.counters["commit_p99_us"] = state.counters["p99_us"];
  bench_support::report_median_p99_us(state, from_pass);
  state.counters["pass_median_us"] = state.counters["median_us"];
  state.counters["pass_p99_us"] = state.counters["p99_us"];
  bench_support::report_median_p99_us(state, from_event);
  state.counters["document_bytes"] = static_cast<double>(rig.document_bytes());
}
BENCHMARK(BM_StopToExitOrder)->UseManualTime()->Iterations(220)->Unit(benchmark::kMillisecond);

void BM_CommitJournalWrite(benchmark::State& state) {
  const auto dir = scratch_dir();
  auto automation = au::new_automation_state();
  const std::string key = automation_bench::key_of(900);
  const auto document = au::automation_document_path(dir, au::BrokerKind::Zerodha, kAccount);
  std::filesystem::create_directories(document.parent_path());
  std::ofstream(document, std::ios::binary) << au::serialize_journal(bench_journal(key));
  if (auto loaded = au::load_automation_store(*automation, au::BrokerKind::Zerodha, kAccount, dir);
      !loaded) {
    state.SkipWithError("the document did not load");
    return;
  }
  au::Plan plan;
  plan.key = "row:" + key + ":SL";
  plan.orders = {au::Order{kToken, "NFO", "NRML", kShort, true, true}};
  plan.expected[key] = {-kShort, 0, kShort};
  std::vector<double> samples;
  for (auto _ : state) {
    std::lock_guard lk(automation->mu);
    const auto start = Clock::now();
    auto written = au::persist_new_submission(automation->state, plan);
    const auto took = Clock::now() - start;
    if (!written) {
      state.SkipWithError("the commit could not be written");
      break;
    }
    automation->state.journal.pending.reset();  // in memory only: the next write is the same size
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    samples.push_back(micros(took));
  }
  bench_support::report_median_p99_us(state, samples);
  state.counters["document_bytes"] = static_cast<double>(std::filesystem::file_size(document));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_CommitJournalWrite)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
