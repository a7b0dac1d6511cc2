// A Dhan back end behind the front door, signed in to the fake Dhan on this machine (its
// `charts.sqlite` on this machine's disk): one sequenced quote packet per message sent by the fake
// market feed for 10 s at 1,000 and at 2,000 a second, and the delay from each send to its
// `market_data` envelope on the front door's /ws/market, median, p99 and max, with how many were
// sent and arrived and how many chart records the store holds after the stop.
// Pin it to the quiet cores for the figures: taskset -c 6,7
// build/default/bench/bench_dhan_front_door
#include "bench/dhan_front_door.h"
#include "bench/quote_delay.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/sqlite/sqlite.h"
#include "testing/fakes/dhan/feed_frames.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = foundation::net;
namespace feed = testing::fakes::dhan::feed;
using namespace std::chrono_literals;

const std::string kToken = "d4a2feedd4a2feedd4a2feedd4a2feedd4a2feedd4a2feedd4a2feedd4a2feed";

// The option tokens the back end subscribed (the default NIFTY chain), as (segment, security id).
std::vector<std::pair<std::uint8_t, std::int32_t>> subscribed_options(
    testing::fakes::dhan::FakeMarketFeed& market) {
  std::vector<std::pair<std::uint8_t, std::int32_t>> out;
  const auto sessions = market.subscribed();
  if (sessions.empty()) return out;
  for (const std::uint32_t token : sessions.front()) {
    if (token >> 28 == 2) {
      out.emplace_back(2, static_cast<std::int32_t>(token & ((1U << 28) - 1)));
    }
  }
  return out;
}

std::int64_t tick_records(const std::filesystem::path& store) {
  namespace sql = foundation::sqlite;
  auto c = sql::Connection::open(store.string());
  if (!c) return -1;
  auto st = c->prepare("SELECT count(*) FROM chart_records WHERE kind = 'tick'");
  if (!st || !st->step()) return -1;
  return st->column<std::int64_t>(0).value_or(-1);
}

void BM_DhanFeedToFrontDoorDelay(benchmark::State& st) {
  const int per_second = static_cast<int>(st.range(0));
  const int messages = per_second * 10;
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / per_second);
  for (auto _ : st) {
    dhan_bench::DhanFrontDoor door(kToken, "bench-dhan-front");
    auto& market = door.dhan().market_feed();
    const auto until = std::chrono::steady_clock::now() + 20s;
    std::vector<std::pair<std::uint8_t, std::int32_t>> options;
    while (options.size() < 10 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      options = subscribed_options(market);
    }
    if (options.empty()) {
      st.SkipWithError("the market feed never subscribed the chain");
      return;
    }
    auto ws = door.stream("/ws/market");
    if (!ws) {
      st.SkipWithError("no market stream");
      return;
    }
    auto& runtime = door.runtime();

    std::vector<std::chrono::steady_clock::time_point> sent(messages);
    const auto deadline = std::chrono::steady_clock::now() + messages * gap + 15s;
    quote_delay::StreamDelays seen;
    std::thread reader(
        [&] { seen = quote_delay::read_quote_delays(runtime, *ws, sent, deadline); });
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < messages; ++i) {
      std::this_thread::sleep_until(begun + i * gap);
      const auto& [segment, id] = options[static_cast<std::size_t>(i) % options.size()];
      feed::RawQuote q;
      q.segment = segment;
      q.security_id = id;
      q.last_price = static_cast<float>(100 + i) / 100.0F;  // the sequence, in paise
      q.last_quantity = 75;
      q.last_trade_time = 1'797'000'000U + static_cast<std::uint32_t>(i);
      q.volume = 1000 + static_cast<std::uint32_t>(i);
      sent[static_cast<std::size_t>(i)] = std::chrono::steady_clock::now();
      market.push_binary(feed::quote_packet(q));
    }
    reader.join();
    quote_delay::report_delays(st, seen.delays_us, begun, seen.last_seen);
    st.counters["sent"] = messages;
    st.counters["resync_required"] = seen.resync_required ? 1 : 0;
    door.stop();
    st.counters["chart_ticks"] = static_cast<double>(tick_records(door.chart_store()));
    if (!seen.ended.empty()) st.SetLabel("stream ended: " + seen.ended);
  }
}
BENCHMARK(BM_DhanFeedToFrontDoorDelay)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
