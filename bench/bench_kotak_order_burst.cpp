// A Kotak back end behind the front door, signed in to the fake Kotak on this machine: a burst of
// 100 fill reports on the fake's order feed, each followed by a position report (every position
// report asks the back end for a position refresh, a REST read of the fake's positions), and the
// delay from each fill's send to its `order` event on the front door's /ws/trading, median and
// p99 (bench/percentiles.h), with how many arrived and how long the whole burst took to arrive.
//   - Arg 0: the 200 reports as fast as the fake can send them;
//   - Arg 50: 50 fills a second, each with its position report (a basket exit filling leg by leg).
// Pin it to the quiet cores for the figures: taskset -c 6,7
// build/default/bench/bench_kotak_order_burst
#include "bench/kotak_front_door.h"
#include "bench/percentiles.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/websocket.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_order_feed.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace net = foundation::net;
namespace fk = testing::fakes::kotak;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken = "0ddba1100ddba1100ddba1100ddba1100ddba1100ddba1100ddba1100ddba110";
constexpr int kFills = 100;
// Order numbers of the burst: kFirstOrder + the fill's sequence.
constexpr std::uint64_t kFirstOrder = 260216000500000;

// The published order report as a fill of its own order number, and the position report after it.
std::vector<std::pair<std::string, std::string>> burst_reports() {
  const json order = *foundation::json::parse(fk::fixture("order_feed_order.json"));
  const json position = *foundation::json::parse(fk::fixture("order_feed_position.json"));
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < kFills; ++i) {
    json o = order;
    o["data"]["nOrdNo"] = std::to_string(kFirstOrder + static_cast<std::uint64_t>(i));
    o["data"]["ordSt"] = "complete";
    o["data"]["fldQty"] = 1;
    o["data"]["unFldSz"] = 0;
    json p = position;
    p["data"]["flBuyQty"] = std::to_string(i + 1);
    out.emplace_back(o.dump(), p.dump());
  }
  return out;
}

// The fill's sequence from an `order` event, or -1 for any other order.
int fill_sequence(const json& event) {
  const auto data = event.find("data");
  if (data == event.end() || !data->is_object()) return -1;
  const auto id = data->find("order_id");
  if (id == data->end() || !id->is_string()) return -1;
  const std::uint64_t n = std::strtoull(id->get<std::string>().c_str(), nullptr, 10);
  if (n < kFirstOrder || n >= kFirstOrder + kFills) return -1;
  return static_cast<int>(n - kFirstOrder);
}

void BM_OrderReportDuringFillBurst(benchmark::State& st) {
  const int per_second = static_cast<int>(st.range(0));
  const auto gap = per_second > 0 ? std::chrono::nanoseconds(1'000'000'000 / per_second)
                                  : std::chrono::nanoseconds(0);
  const auto reports = burst_reports();
  for (auto _ : st) {
    kotak_bench::KotakFrontDoor door(kToken, "bench-kotak-orders");
    if (!door.kotak().order_feed().wait_for_acknowledged(1, 20s)) {
      st.SkipWithError("the order feed never signed in");
      return;
    }
    auto ws = door.stream("/ws/trading");
    if (!ws) {
      st.SkipWithError("no trading stream");
      return;
    }
    auto& runtime = door.runtime();
    auto& feed = door.kotak().order_feed();

    // Written by this thread before each send, read by the reader once the report is back.
    std::vector<std::atomic<std::int64_t>> sent(kFills);
    std::vector<char> seen(kFills, 0);
    std::vector<double> delays;
    delays.reserve(kFills);
    std::chrono::steady_clock::time_point last_seen;
    // One deadline for the whole burst: the stream's pings would keep a per-frame wait alive for
    // ever when a report never arrives, and a lost report must show as `received` below 100.
    const auto deadline = std::chrono::steady_clock::now() + kFills * gap + 15s;
    std::thread reader([&] {
      while (static_cast<int>(delays.size()) < kFills) {
        auto frame = runtime.block_on(ws->receive_until(deadline));
        if (!frame) break;
        if (frame->kind != net::FrameKind::Text) continue;
        const auto now = std::chrono::steady_clock::now();
        auto env = foundation::json::parse(frame->data);
        if (!env || (*env)["event"] != "order") continue;
        const int seq = fill_sequence(*env);
        if (seq < 0 || seen[seq]) continue;
        seen[seq] = 1;
        const auto sent_at = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(sent[seq].load(std::memory_order_acquire)));
        delays.push_back(std::chrono::duration<double, std::micro>(now - sent_at).count());
        last_seen = now;
      }
    });
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kFills; ++i) {
      if (per_second > 0) std::this_thread::sleep_until(begun + i * gap);
      sent[i].store(std::chrono::steady_clock::now().time_since_epoch().count(),
                    std::memory_order_release);
      feed.push_text(reports[i].first);
      feed.push_text(reports[i].second);
    }
    reader.join();
    st.counters["received"] = static_cast<double>(delays.size());
    st.counters["burst_ms"] =
        delays.empty() ? 0.0 : std::chrono::duration<double, std::milli>(last_seen - begun).count();
    bench_support::report_median_p99_us(st, delays);
  }
}
BENCHMARK(BM_OrderReportDuringFillBurst)
    ->Arg(0)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
