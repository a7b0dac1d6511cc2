// The automation engine's market stream on one core: text frames of a mix shaped like the
// Zerodha market stream (for every option tick a `market_data` with its full tick record and an
// `option_chain_delta` with Greeks, an `oi_update` for one in four, for every twentieth tick an
// index tick with its `spot_update`, and now and then an `option_chain_snapshot` of 80 rows),
// each read (JSON parsed, event read) outside the price state's lock and stored under it, as the
// socket task does. Reports events per second and, per kind of event stored, how long the lock
// is held (median and 99th percentile, the destruction of a replaced snapshot left to after the
// lock). Then the same frames parsed with Node's JSON.parse and applied to Maps, as the web front
// end consumes the stream (bench/automation_stream.js), in the same run.
//
// Extra flags (before the benchmark library's own): --js_seconds=N (default 3), --no_js.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "app/src/automation/market_stream.h"
#include "bench/child_process.h"
#include "broker-core/src/events/envelope.h"
#include "foundation/src/json/json.h"
#include "foundation/src/runtime/clock.h"
#include "foundation/src/time/time.h"
#include "zerodha-backend/src/market/fanout.h"
#include "zerodha-backend/src/market/protocol.h"

namespace {

namespace au = app::automation;
namespace rt = foundation::runtime;
namespace zm = zerodha_backend::market;
using Json = nlohmann::json;

// The option ticks and the snapshot rows draw on the same 80 strikes, so each delta names a strike
// that the snapshots list.
constexpr std::size_t kStrikes = 80;
constexpr std::uint32_t kIndexToken = 256265;
constexpr std::size_t kFrames = 20'000;
// Compared with the frame count only when a new option tick begins. A tick adds two to five
// frames, so the count can step over a multiple, and then no snapshot is added there.
constexpr std::size_t kSnapshotEvery = 2'000;  // frames

// 04:00 UTC on 5 March 2026, which is 1'772'683'200 in Unix seconds. The trade times in full_tick
// and the received times in snapshot are written from that same number, so a change of date has to
// be made in all three places.
const rt::SystemTime kPublished =
    rt::SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 5).time_since_epoch()) +
    std::chrono::hours(4);
// The engine reads each frame 0.4 ms after it was published: every tick is fresh.
const rt::SystemTime kRead = kPublished + std::chrono::microseconds(400);

// The kind is kept beside the text so that frames can be selected and grouped without parsing
// them. It has to equal the event name given to frame_text.
struct Frame {
  std::string kind;
  std::string text;
};

// Strike 0 gives 3072003 for the call and 3072259 for the put. Two numbers per strike keep the
// sides apart, and the low byte of 3 keeps them all distinct from kIndexToken, whose low byte is
// 9.
std::uint32_t option_token(std::size_t strike, bool call) {
  return static_cast<std::uint32_t>(((12'000 + strike * 2 + (call ? 0 : 1)) << 8) | 3);
}

// Runs from 20,000 for index 0 to 23,950 for index 79.
double strike_of(std::size_t i) {
  return 20'000.0 + 50.0 * static_cast<double>(i);
}

zm::Tick full_tick(std::uint32_t token, double price, std::mt19937& rng) {
  zm::Tick t;
  t.instrument_token = token;
  t.last_price = price;
  t.tradable = true;
  t.mode = zm::TickMode::Full;
  t.last_quantity = 75 * (1 + rng() % 20);
  t.average_price = price * 0.98;
  t.volume = 1'000'000 + rng() % 50'000'000;
  t.total_buy = rng() % 5'000'000;
  t.total_sell = rng() % 5'000'000;
  t.open = price * 0.9;
  t.high = price * 1.1;
  t.low = price * 0.85;
  t.close = price * 0.95;
  // Stored before the exchange timestamp, which copies it and would otherwise read an empty
  // optional.
  t.last_trade_time = 1'772'683'200 + rng() % 20'000;
  t.exchange_timestamp = *t.last_trade_time;
  t.oi = 100'000 + rng() % 5'000'000;
  // Open interest starts at 100,000, so the low bound below never falls under 90,000.
  t.oi_high = *t.oi + 10'000;
  t.oi_low = *t.oi - 10'000;
  // Side is -1 for bids and 1 for asks, and level 0 is the nearest to the price: at a price of 100
  // the first two bids are 99.95 and 99.90, the first two asks 100.05 and 100.10.
  auto level = [&rng, price](std::size_t l, double side) {
    return zm::DepthLevel{75u * static_cast<std::uint32_t>(1 + rng() % 40),
                          price + side * 0.05 * static_cast<double>(l + 1),
                          static_cast<std::uint16_t>(1 + rng() % 30)};
  };
  t.buy.assign_generated(zm::DepthSide::kCapacity, [&](std::size_t l) { return level(l, -1.0); });
  t.sell.assign_generated(zm::DepthSide::kCapacity, [&](std::size_t l) { return level(l, 1.0); });
  return t;
}

Json greeks(std::mt19937& rng) {
  // A fraction from 0 to 0.9999 in steps of 0.0001, which the lines below scale; the volatility,
  // for example, lies between 0.1 and 0.3.
  auto u = [&rng] { return static_cast<double>(rng() % 10'000) / 10'000.0; };
  nlohmann::ordered_json g = nlohmann::ordered_json::object();
  g["iv"] = 0.1 + u() * 0.2;
  g["delta"] = u();
  g["gamma"] = u() / 1000.0;
  g["theta"] = -u() * 20.0;
  g["vega"] = u() * 15.0;
  g["rho"] = u();
  // The conversion to Json sorts the keys by name, so the order of insertion above decides only
  // which random draw each value gets.
  return Json(g);
}

std::string frame_text(const std::string& event, Json data) {
  // A clock standing still at kPublished replaces the real one, which keeps the distance to kRead
  // fixed whenever the benchmark is run.
  const rt::ManualClock at(kPublished);
  return foundation::json::write(broker_core::events::event_envelope(event, std::move(data), at));
}

Json snapshot(std::mt19937& rng) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < kStrikes; ++i) {
    Json row = Json::object();
    row["strike"] = strike_of(i);
    for (const bool call : {true, false}) {
      const std::string side = call ? "ce" : "pe";
      row[side + "_id"] = option_token(i, call);
      row[side + "_lot"] = 75;
      row[side + "_greeks"] = greeks(rng);
      row[side + "_received_at"] = 1'772'683'200'000LL + rng() % 1000;
      row[side + "_price"] = 50.0 + static_cast<double>(rng() % 20'000) / 100.0;
      row[side + "_oi"] = 100'000 + rng() % 5'000'000;
    }
    // Needs both prices, so it follows the loop over the two sides: 120.50 and 80.25 give 200.75.
    row["straddle"] = row["ce_price"].get<double>() + row["pe_price"].get<double>();
    rows.push_back(std::move(row));
  }
  // The at-the-money strike of 22,000 is row 40 of the ladder, so it is a strike that the rows
  // contain.
  return {{"index", "NIFTY"},
          {"expiry", "2026-03-26"},
          {"rows", std::move(rows)},
          {"atm_strike", 22'000.0},
          {"synthetic_futures", 22'012.5}};
}

std::vector<Frame> build_frames() {
  // The fixed seed makes each run draw the same sequence. Adding, removing or moving a draw
  // anywhere in the helpers changes all the frames after it, and results from before and after are
  // then no longer taken on the same input.
  std::mt19937 rng(20260305);
  std::vector<Frame> frames;
  std::size_t option_ticks = 0;
  // Tested once per option tick, so the last tick is written whole and the list can end up to four
  // frames above kFrames. Twenty ticks give 47 frames without snapshots: 40 for the ticks and
  // deltas, 5 for open interest and 2 for the index.
  while (frames.size() < kFrames) {
    // The count is 0 on the first pass, so the list opens with a snapshot and a replay from the
    // start meets the chain before any delta for it.
    if (frames.size() % kSnapshotEvery == 0) {
      frames.push_back(
          {"option_chain_snapshot", frame_text("option_chain_snapshot", snapshot(rng))});
    }
    const std::size_t strike = rng() % kStrikes;
    const bool call = rng() % 2 == 0;
    const std::uint32_t token = option_token(strike, call);
    const double price = 50.0 + static_cast<double>(rng() % 20'000) / 100.0;
    const zm::Tick tick = full_tick(token, price, rng);
    frames.push_back({"market_data", frame_text("market_data", {{"instrument_id", token},
                                                                {"price", price},
                                                                {"tick", zm::tick_record(tick)}})});
    Json head = {{"index", "NIFTY"},
                 {"expiry", "2026-03-26"},
                 {"strike", strike_of(strike)},
                 {"option_type", call ? "CE" : "PE"},
                 {"instrument_id", token}};
    // Copied while head holds only the fields that identify the option; the price, straddle and
    // Greeks added next belong to the delta alone, and head is moved away after that.
    Json oi = head;
    head["price"] = price;
    head["straddle"] = nullptr;
    head["greeks"] = greeks(rng);
    frames.push_back({"option_chain_delta", frame_text("option_chain_delta", std::move(head))});
    if (++option_ticks % 4 == 0) {
      oi["open_interest"] = *tick.oi;
      frames.push_back({"oi_update", frame_text("oi_update", std::move(oi))});
    }
    if (option_ticks % 20 == 0) {
      // Between 21,800.0 and 22,199.9, around the at-the-money strike of the snapshots.
      const double spot = 22'000.0 + static_cast<double>(rng() % 4'000) / 10.0 - 200.0;
      zm::Tick index;
      index.instrument_token = kIndexToken;
      index.last_price = spot;
      index.mode = zm::TickMode::Full;
      frames.push_back(
          {"market_data", frame_text("market_data", {{"instrument_id", kIndexToken},
                                                     {"price", spot},
                                                     {"tick", zm::tick_record(index)}})});
      frames.push_back(
          {"spot_update", frame_text("spot_update", {{"index", "NIFTY"}, {"spot", spot}})});
    }
  }
  return frames;
}

const std::vector<Frame>& frames() {
  // Built on the first call and then shared. The callers fetch it before their timed loops, so the
  // building is not measured, and pointers into it stay valid until the program ends.
  static const std::vector<Frame> all = build_frames();
  return all;
}

// One frame as the socket task handles it: read outside the lock, stored under it.
inline void handle(au::PriceState& prices, const std::string& text, rt::TimePoint now) {
  // Declared before the lock is taken, and therefore destroyed after it is released. Moving it
  // inside the locked part would add the freeing of whatever the update still holds to the lock's
  // hold time.
  au::MarketUpdate update = au::read_market_frame(text, kRead, now);
  if (std::holds_alternative<au::market_update::Ignored>(update) ||
      std::holds_alternative<au::market_update::EndConnection>(update)) {
    return;
  }
  std::lock_guard lk(prices.mu);
  au::store_market_update(prices, update);
}

void BM_StreamMix(benchmark::State& state) {
  const auto& all = frames();
  au::PriceState prices;
  // One monotonic time serves all frames, which keeps clock reads out of the measured loop.
  const rt::TimePoint now = std::chrono::steady_clock::now();
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Frame& f = all[i];
    handle(prices, f.text, now);
    bytes += f.text.size();
    // Starts the list again with the same price state, so after the first round the frames update
    // entries that are already there.
    if (++i == all.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["ticks_held"] = static_cast<double>(prices.ticks.size());
}
BENCHMARK(BM_StreamMix)->MinTime(2.0);

// One kind of event alone, to see what each costs.
void BM_StreamKind(benchmark::State& state, std::string kind) {
  // The kind must occur in frames(), because the loop starts with the first selected frame. The
  // price state receives this kind only: deltas measured here, for example, run without a snapshot
  // having been stored.
  std::vector<const Frame*> only;
  for (const auto& f : frames()) {
    if (f.kind == kind) only.push_back(&f);
  }
  au::PriceState prices;
  const rt::TimePoint now = std::chrono::steady_clock::now();
  std::size_t i = 0;
  for (auto _ : state) {
    handle(prices, only[i]->text, now);
    if (++i == only.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // The size of the first selected frame, a sample and not an average.
  state.counters["bytes_per_frame"] = static_cast<double>(only[0]->text.size());
}
BENCHMARK_CAPTURE(BM_StreamKind, market_data, std::string("market_data"));
BENCHMARK_CAPTURE(BM_StreamKind, option_chain_delta, std::string("option_chain_delta"));
BENCHMARK_CAPTURE(BM_StreamKind, spot_update, std::string("spot_update"));
BENCHMARK_CAPTURE(BM_StreamKind, option_chain_snapshot, std::string("option_chain_snapshot"))
    ->Unit(benchmark::kMicrosecond);

// How long the price state's lock is held per stored event, by kind: from the moment it is
// taken to the moment it is released (a replaced snapshot is destroyed after that).
void report_lock_hold() {
  std::map<std::string, std::vector<double>> held;
  au::PriceState prices;
  const rt::TimePoint now = std::chrono::steady_clock::now();
  for (int round = 0; round < 10; ++round) {
    for (const auto& f : frames()) {
      au::MarketUpdate update = au::read_market_frame(f.text, kRead, now);
      if (std::holds_alternative<au::market_update::Ignored>(update)) continue;
      // Declared outside the locked block so that the sample can be computed and appended after
      // the release, which keeps the growth of the vector out of the hold time.
      std::chrono::steady_clock::time_point taken;
      std::chrono::steady_clock::time_point released;
      {
        std::lock_guard lk(prices.mu);
        // Read once the lock is already held, so the time spent acquiring it is not counted.
        taken = std::chrono::steady_clock::now();
        au::store_market_update(prices, update);
        released = std::chrono::steady_clock::now();
      }
      held[f.kind].push_back(std::chrono::duration<double, std::nano>(released - taken).count());
    }
  }
  std::printf("\nPriceState lock held per stored event (ns, %d rounds of the mix):\n", 10);
  for (auto& [kind, samples] : held) {
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    // For up to 100 samples this index is the last one. Snapshots have at most 100, ten per round,
    // so their p99 equals their maximum.
    const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    std::printf("  %-22s  n=%7zu  median %7.0f  p99 %7.0f  max %8.0f\n", kind.c_str(),
                samples.size(), median, p99, samples.back());
  }
}

// Events per second of the mix through the engine's own path, for the comparison.
double our_events_per_second(double seconds) {
  const auto& all = frames();
  au::PriceState prices;
  const rt::TimePoint now = std::chrono::steady_clock::now();
  std::size_t events = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto budget = std::chrono::duration<double>(seconds);
  // Checked between whole passes over the frames, so the run can exceed the budget by part of a
  // pass. The rate divides by the time that really elapsed, not by the budget.
  while (std::chrono::steady_clock::now() - start < budget) {
    for (const auto& f : all) handle(prices, f.text, now);
    events += all.size();
  }
  return static_cast<double>(events) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void compare_with_node(double seconds) {
  const std::filesystem::path script = std::filesystem::path(HZ_BENCH_DIR) / "automation_stream.js";
  // A writable array, because mkstemp puts the name it chose in place of the X characters.
  char path[] = "/tmp/automation_stream_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  std::string lines;
  for (const auto& f : frames()) {
    lines += f.text;
    lines += '\n';
  }
  // A short write counts as a failure: node is not started, child stays empty, and the check
  // further down reports it after the file has been removed.
  const bool written = write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  close(fd);
  std::optional<bench_support::Child> child;
  if (written) {
    child = bench_support::run_child(
        {"node", script.string(), path, std::to_string(seconds),
         foundation::time::format_rfc3339(kRead, foundation::time::Offset::Utc)});
  }
  // Comes before the result is examined, so the early returns below leave no temporary file
  // behind.
  std::remove(path);
  if (!bench_support::exited_cleanly(child)) {
    std::printf("Node comparison failed: could not run node\n");
    return;
  }
  const auto result = foundation::json::parse(child->out);
  // Both keys are checked first because at() throws on a missing one.
  if (!result || !result->contains("events_per_second") || !result->contains("ticks")) {
    std::printf("Node comparison failed: unreadable output\n");
    return;
  }
  const double js = result->at("events_per_second").get<double>();
  // Measured after the node process has delivered its output, so the two do not compete for the
  // processor.
  const double ours = our_events_per_second(seconds);
  au::PriceState prices;
  const rt::TimePoint now = std::chrono::steady_clock::now();
  for (const auto& f : frames()) handle(prices, f.text, now);
  std::printf("\nSame %zu frames (%zu bytes), parsed and applied, one core:\n", frames().size(),
              lines.size());
  // Eight characters hold a version such as v20.11.1 without the line break after it. If this
  // second start of node fails, the empty Child prints an empty version.
  std::printf("  Node %s JSON.parse + Map: %12.0f events/s\n",
              bench_support::run_child({"node", "--version"})
                  .value_or(bench_support::Child{})
                  .out.substr(0, 8)
                  .c_str(),
              js);
  std::printf("  ours (read + PriceState):  %12.0f events/s\n", ours);
  std::printf("  ratio ours / Node: %.2fx\n", ours / js);
  std::printf("  prices held: ours %zu, Node %lld\n", prices.ticks.size(),
              static_cast<long long>(result->at("ticks").get<std::int64_t>()));
}

}  // namespace

int main(int argc, char** argv) {
  bool js = true;
  double js_seconds = 3;
  std::vector<char*> rest;
  // Starts at 0 so that the program name stays in front, where benchmark::Initialize expects it.
  // The two flags of this program are held back, as the library would report them as unrecognized.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no_js") == 0) {
      js = false;
    } else if (std::strncmp(argv[i], "--js_seconds=", 13) == 0) {
      js_seconds = std::atof(argv[i] + 13);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  // Takes out the flags it knows and lowers rest_argc; whatever is left apart from the program
  // name ends the program with 1 before anything is measured.
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the benchmarks whichever of them a filter selected.
  report_lock_hold();
  if (js) compare_with_node(js_seconds);
  return 0;
}
