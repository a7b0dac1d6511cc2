// A Kotak back end behind the front door, signed in to the fake Kotak on this machine (its
// `ticks.db` on this machine's disk): quote frames sent by the fake SFeed for 10 s at 1,000 and at
// 2,000 a second, and the delay from each send to its `market_data` envelope on the front door's
// /ws/market, median and p99, with how many arrived and how many a second came through.
// Pin it to the quiet cores for the figures: taskset -c 6,7
// build/default/bench/bench_kotak_front_door
#include "bench/kotak_front_door.h"
#include "bench/kotak_quote_delay.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/websocket.h"
#include "testing/fakes/kotak/fake_sfeed.h"
#include "testing/fakes/kotak/sfeed_frames.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = foundation::net;
using namespace std::chrono_literals;

const std::string kToken = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";

void BM_FeedToFrontDoorDelay(benchmark::State& st) {
  const int per_second = static_cast<int>(st.range(0));
  const int messages = per_second * 10;
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / per_second);
  for (auto _ : st) {
    kotak_bench::KotakFrontDoor door(kToken, "bench-kotak-front");
    if (!door.kotak().sfeed().wait_for_authenticated(1, 20s)) {
      st.SkipWithError("the market feed never signed in");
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
    kotak_bench::send_sequenced_quotes(door.kotak().sfeed(), sent, begun, gap);
    reader.join();
    kotak_bench::report_delays(st, seen.delays_us, begun, seen.last_seen);
    if (!seen.ended.empty()) st.SetLabel("stream ended: " + seen.ended);
  }
}
BENCHMARK(BM_FeedToFrontDoorDelay)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
