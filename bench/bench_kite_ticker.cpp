// Kite ticker decoding throughput on one core: a full-mode message of 100 instruments, decoded
// into a reused batch (the stream worker's path), into a new list and into a list kept across
// messages; the quote cache's store and its memory per instrument; and the same message decoded by
// the broker's own JavaScript client under Node, with the ratio of the two and a field-by-field
// check that they agree.
//
// Extra flags (before the benchmark library's own): --kite_js_seconds=N (default 3),
// --no_kite_js (skip the Node side).
#include "bench/child_process.h"
#include "testing/fakes/kite/ticker_frames.h"
#include "zerodha-backend/src/market/protocol.h"
#include "zerodha-backend/src/market/quotes.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace wire = testing::fakes::kite;
using namespace zerodha_backend::market;

constexpr std::size_t kInstruments = 100;

// 100 option contracts of the derivatives segment (token low byte 2) with realistic values.
std::string full_message() {
  // The C++ standard fixes what mt19937 yields for a given seed, so each run builds the same bytes
  // and figures from separate runs can be compared.
  std::mt19937 engine(12345);
  auto rng = [&engine] { return static_cast<std::uint32_t>(engine()); };
  // Gives a value from centre - spread to centre + spread, both ends included: around(15'000,
  // 10'000) lies in 5,000 to 25,000. The arithmetic is unsigned, so spread must not exceed centre
  // or the subtraction wraps. The smallest ltp is 5,000 and the widest spread taken around it is
  // 2,500, so the calls below stay in range.
  auto around = [&rng](std::uint32_t centre, std::uint32_t spread) {
    return centre - spread + rng() % (2 * spread + 1);
  };
  wire::MessageBuilder b;
  for (std::uint32_t i = 0; i < kInstruments; ++i) {
    // Steps of 37 above the low byte keep the tokens distinct: i = 0 gives 2,560,002 and i = 1
    // gives 2,569,474.
    const std::uint32_t token = ((10'000 + i * 37) << 8) | 2;
    const std::uint32_t ltp = around(15'000, 10'000);  // 50.00 to 250.00
    // Members in a braced list are evaluated in the order written, and each rng() call moves the
    // engine on, so adding, removing or reordering a draw changes the values after it. High is
    // never below ltp and low never above it, but open and close are drawn on their own and may
    // fall outside that range.
    wire::FullPacket f{.quote = {.token = token,
                                 .last_price = ltp,
                                 .last_quantity = 75 * (1 + rng() % 20),
                                 .average_price = around(ltp, 500),
                                 .volume = 1'000'000 + rng() % 50'000'000,
                                 .total_buy = rng() % 5'000'000,
                                 .total_sell = rng() % 5'000'000,
                                 .open = around(ltp, 2000),
                                 .high = ltp + rng() % 3000,
                                 .low = ltp - rng() % 3000,
                                 .close = around(ltp, 2500)},
                       .last_trade_time = 1'735'000'000 + rng() % 20'000,
                       .oi = rng() % 20'000'000,
                       .oi_high = 20'000'000 + rng() % 1'000'000,
                       .oi_low = rng() % 1'000'000,
                       .exchange_timestamp = 1'735'000'000 + rng() % 20'000};
    // Five levels a side, each 5 units further from ltp: at 15,000 the buys run from 14,995 down
    // to 14,975 and the sells from 15,005 up to 15,025. Quantities are multiples of 75, up to
    // 30,000.
    for (std::uint32_t level = 0; level < 5; ++level) {
      f.buy[level] = {75 * (1 + rng() % 400), ltp - 5 * (level + 1),
                      static_cast<std::uint16_t>(1 + rng() % 60)};
      f.sell[level] = {75 * (1 + rng() % 400), ltp + 5 * (level + 1),
                       static_cast<std::uint16_t>(1 + rng() % 60)};
    }
    b.add(f);
  }
  return b.build();
}

// Built on the first call and kept until the program ends, so the benchmarks, the cache
// measurement and the Node comparison all read the same bytes.
const std::string& message() {
  static const std::string m = full_message();
  return m;
}

// A view of the static message, not a copy, so it stays valid for as long as the benchmarks run.
std::span<const std::byte> message_bytes() {
  return std::as_bytes(std::span<const char>(message().data(), message().size()));
}

void BM_DecodeFull100(benchmark::State& state) {
  // Declared outside the loop so that its storage carries over from one message to the next;
  // inside, each iteration would also pay for setting up a batch.
  TickBatch batch;
  const auto bytes = message_bytes();
  for (auto _ : state) {
    auto ticks = decode_kite_message(bytes, batch);
    benchmark::DoNotOptimize(ticks);
    // Makes the compiler treat memory as read here, so it cannot drop the writes into the reused
    // batch as dead stores.
    benchmark::ClobberMemory();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["messages/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  // One iteration decodes one message, so ticks are iterations times 100, and kIsRate divides that
  // by the measured time. Reporter looks this counter up by its name and the benchmark's, so
  // renaming either here means changing it there too.
  state.counters["ticks/s"] = benchmark::Counter(n * kInstruments, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeFull100);

void BM_ParseKiteTicksFull100(benchmark::State& state) {
  const auto bytes = message_bytes();
  for (auto _ : state) {
    // The result is created and destroyed within the iteration, so the cost of allocating and
    // freeing it is part of the time.
    auto ticks = parse_kite_ticks(bytes);
    benchmark::DoNotOptimize(ticks);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["messages/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["ticks/s"] = benchmark::Counter(n * kInstruments, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseKiteTicksFull100);

// The list form kept across messages: its capacity and ticks are reused.
void BM_ParseKiteTicksIntoFull100(benchmark::State& state) {
  const auto bytes = message_bytes();
  std::vector<Tick> ticks;
  for (auto _ : state) {
    auto done = parse_kite_ticks_into(bytes, ticks);
    benchmark::DoNotOptimize(done);
    // The ticks land in the list rather than in `done`, so keeping `done` alive is not enough;
    // this keeps the writes to the list as well.
    benchmark::ClobberMemory();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["messages/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["ticks/s"] = benchmark::Counter(n * kInstruments, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseKiteTicksIntoFull100);

// Decode plus storing every tick in the quote cache (tokens already known): one clock reading
// per tick (store_tick, arg 0) or per message (store_ticks, arg 1).
void BM_DecodeAndStoreFull100(benchmark::State& state) {
  TickBatch batch;
  // Shared by all iterations: the first message adds the 100 tokens and later ones update them, so
  // the cost of adding them fades over a long run.
  QuoteCache cache(foundation::runtime::system_clock());
  const auto bytes = message_bytes();
  const bool per_message = state.range(0) == 1;
  for (auto _ : state) {
    // The decode is timed in both variants, so the difference between them comes from the storing
    // alone.
    auto ticks = decode_kite_message(bytes, batch);
    if (per_message) {
      cache.store_ticks(*ticks);
    } else {
      for (const Tick& t : *ticks) cache.store_tick(t);
    }
    benchmark::ClobberMemory();
  }
  state.counters["ticks/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kInstruments, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAndStoreFull100)->ArgName("per_message")->Arg(0)->Arg(1);

// The JSON form of one full tick (the market_data event's payload).
void BM_TickJsonFull(benchmark::State& state) {
  TickBatch batch;
  // Decoded once, before the loop, and copied out of the result, so only the conversion to JSON is
  // timed.
  const Tick tick = (*decode_kite_message(message_bytes(), batch))[0];
  for (auto _ : state) {
    auto j = tick_json(tick);
    benchmark::DoNotOptimize(j);
  }
  // Each iteration converts a single tick, so there is no factor of kInstruments here.
  state.counters["ticks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TickJsonFull);

// Keeps the decode benchmark's ticks/s for the comparison printed after the run: the median
// when repetitions are aggregated, else the best run.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // Returns 0 when the decode benchmark did not run, for example when a filter left it out; main
  // takes that as the sign to skip the comparison.
  [[nodiscard]] double decode_ticks_per_second() const { return median_ > 0 ? median_ : best_; }

  // Picks out the figure and then passes the runs on to the base class, so the console table
  // prints as usual.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_name.function_name != "BM_DecodeFull100") continue;
      const auto it = run.counters.find("ticks/s");
      if (it == run.counters.end()) continue;
      // Only plain runs compete for the best. Aggregates such as the mean or the standard
      // deviation come through the same list and must not enter the maximum; of those, only the
      // median is kept.
      if (run.run_type == Run::RT_Iteration) {
        best_ = std::max(best_, it->second.value);
      } else if (run.aggregate_name == "median") {
        median_ = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  double best_ = 0;
  double median_ = 0;
};

// Heap bytes per instrument of a cache holding `n` tokens, measured with the allocator's own
// accounting (glibc mallinfo2), so hash-map nodes and buckets are included.
double cache_bytes_per_instrument(std::size_t n) {
  TickBatch batch;
  const Tick sample = (*decode_kite_message(message_bytes(), batch))[0];
  const std::size_t before = mallinfo2().uordblks;
  auto cache = std::make_unique<QuoteCache>(foundation::runtime::system_clock());
  // Read after the cache is constructed and the sample decoded, so the fixed cost of both stays
  // out of the per-instrument figure.
  const std::size_t empty = mallinfo2().uordblks;
  for (std::size_t i = 0; i < n; ++i) {
    Tick t = sample;
    // A new token for each pass, so each store adds an entry instead of replacing one: i = 0 gives
    // 258 and i = 1 gives 514. The low byte stays 2, as in the message.
    t.instrument_token = static_cast<std::uint32_t>((i + 1) << 8 | 2);
    cache->store_tick(t);
  }
  // Must be read while the cache is still alive, or its memory would already have been given back.
  const std::size_t full = mallinfo2().uordblks;
  (void)before;
  return static_cast<double>(full - empty) / static_cast<double>(n);
}

// Counts the ticks on which the JavaScript client read the same values as our decoder.
std::size_t agreeing_ticks(const nlohmann::json& js, std::span<const Tick> ours) {
  // Ticks are paired by position, so lists of different lengths count as no agreement at all.
  if (!js.is_array() || js.size() != ours.size()) return 0;
  std::size_t agree = 0;
  // A missing or non-numeric field becomes NaN, which equals nothing, so it counts as a
  // disagreement even where our side falls back to 0.
  auto num = [](const nlohmann::json& j, const char* key) -> double {
    return j.contains(key) && j[key].is_number() ? j[key].get<double>() : std::nan("");
  };
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const nlohmann::json& j = js[i];
    const Tick& t = ours[i];
    // Values are compared exactly, with no tolerance, so a price that differs only by rounding
    // counts as different. A field our decoder left unset matches only if the client reports 0.
    bool same =
        j.value("mode", "") == tick_mode_text(t.mode) &&
        num(j, "instrument_token") == t.instrument_token && num(j, "last_price") == t.last_price &&
        num(j, "last_traded_quantity") == t.last_quantity.value_or(0) &&
        num(j, "average_traded_price") == t.average_price.value_or(0) &&
        num(j, "volume_traded") == t.volume.value_or(0) &&
        num(j, "total_buy_quantity") == t.total_buy.value_or(0) &&
        num(j, "total_sell_quantity") == t.total_sell.value_or(0) &&
        num(j["ohlc"], "open") == t.open.value_or(0) &&
        num(j["ohlc"], "high") == t.high.value_or(0) &&
        num(j["ohlc"], "low") == t.low.value_or(0) &&
        num(j["ohlc"], "close") == t.close.value_or(0) && num(j, "oi") == t.oi.value_or(0) &&
        num(j, "oi_day_high") == t.oi_high.value_or(0) &&
        num(j, "oi_day_low") == t.oi_low.value_or(0) &&
        num(j, "last_trade_time") == t.last_trade_time.value_or(0) &&
        num(j, "exchange_timestamp") == t.exchange_timestamp.value_or(0);
    const auto& depth = j["depth"];
    // Testing `same` in the loop condition skips the depth when a field above already differed,
    // and stops at the first level that does.
    for (std::size_t l = 0; same && l < 5; ++l) {
      same = num(depth["buy"][l], "quantity") == t.buy[l].quantity &&
             num(depth["buy"][l], "price") == t.buy[l].price &&
             num(depth["buy"][l], "orders") == t.buy[l].orders &&
             num(depth["sell"][l], "quantity") == t.sell[l].quantity &&
             num(depth["sell"][l], "price") == t.sell[l].price &&
             num(depth["sell"][l], "orders") == t.sell[l].orders;
    }
    agree += same ? 1 : 0;
  }
  return agree;
}

void compare_with_kite_js(double our_ticks_per_second, double seconds) {
  const std::filesystem::path dir = HZ_KITE_JS_DIR;
  // The Node side is optional: without the installed package this prints a hint and returns, and
  // the program still exits with 0.
  if (!std::filesystem::exists(dir / "node_modules" / "kiteconnect" / "package.json")) {
    std::printf("kiteconnect (JavaScript) comparison skipped: run `npm ci` in %s\n", dir.c_str());
    return;
  }
  // A writable array, because mkstemp replaces the X characters in place and `path` then names the
  // file it created.
  char path[] = "/tmp/kite_full100_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  const std::string& m = message();
  const bool written = write(fd, m.data(), m.size()) == static_cast<ssize_t>(m.size());
  close(fd);
  std::optional<bench_support::Child> child;
  // After a short write `child` stays empty, so Node is never timed on a truncated message.
  if (written) {
    child = bench_support::run_child(
        {"node", (dir / "decode_bench.js").string(), path, std::to_string(seconds)});
  }
  // Removed before the result is checked, so none of the returns below leaves the temporary file
  // behind.
  std::remove(path);
  if (!bench_support::exited_cleanly(child)) {
    std::printf("kiteconnect (JavaScript) comparison failed: could not run node\n");
    return;
  }
  // With the last argument false, bad JSON gives a discarded value instead of an exception, which
  // the next check turns into a message.
  const auto result = nlohmann::json::parse(child->out, nullptr, false);
  if (result.is_discarded() || !result.contains("ticks_per_second")) {
    std::printf("kiteconnect (JavaScript) comparison failed: unreadable output\n");
    return;
  }
  TickBatch batch;
  const auto ours = decode_kite_message(message_bytes(), batch);
  const double js_ticks = result["ticks_per_second"].get<double>();
  std::printf("\nSame %zu-instrument full-mode message (%zu bytes):\n", kInstruments, m.size());
  // If the version call gives no child, an empty one stands in and the version prints blank. The
  // temporaries live until the printf ends, so the c_str() pointer stays valid.
  std::printf("  kiteconnect JS (Node %s): %12.0f ticks/s  %10.0f messages/s\n",
              bench_support::run_child({"node", "--version"})
                  .value_or(bench_support::Child{})
                  .out.substr(0, 8)
                  .c_str(),
              js_ticks, result["messages_per_second"].get<double>());
  // Messages per second is derived from the tick rate: 50,000,000 ticks/s would print as 500,000
  // messages/s.
  std::printf("  ours (decode_kite_message): %10.0f ticks/s  %10.0f messages/s\n",
              our_ticks_per_second, our_ticks_per_second / kInstruments);
  std::printf("  ratio ours / kiteconnect: %.0fx\n", our_ticks_per_second / js_ticks);
  std::printf("  ticks decoded alike by both: %zu of %zu\n", agreeing_ticks(result["ticks"], *ours),
              kInstruments);
}

}  // namespace

int main(int argc, char** argv) {
  bool kite_js = true;
  double kite_js_seconds = 3;
  std::vector<char*> rest;
  // Takes out this program's own flags first, since the library would report them as unrecognised.
  // Starting at 0 keeps the program name in front, where Initialize expects it.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no_kite_js") == 0) {
      kite_js = false;
    } else if (std::strncmp(argv[i], "--kite_js_seconds=", 18) == 0) {
      // 18 is the length of "--kite_js_seconds=", so the number starts right after it. Text that
      // is not a number gives 0.
      kite_js_seconds = std::atof(argv[i] + 18);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_argc = static_cast<int>(rest.size());
  // Initialize removes the flags it knows and lowers rest_argc; anything left after the program
  // name ends the run with exit code 1.
  benchmark::Initialize(&rest_argc, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;

  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Measured at two sizes because a hash map grows its buckets in steps, so the share per
  // instrument depends on how many it holds.
  std::printf(
      "\nQuote cache heap per instrument: %.0f bytes at 100 tokens, %.0f at 3,000 "
      "(sizeof(Tick) = %zu)\n",
      cache_bytes_per_instrument(100), cache_bytes_per_instrument(3000), sizeof(Tick));
  if (kite_js && reporter.decode_ticks_per_second() > 0) {
    compare_with_kite_js(reporter.decode_ticks_per_second(), kite_js_seconds);
  }
  return 0;
}
