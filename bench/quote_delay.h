// What the feed-to-front-door delay benchmarks share: each quote's price, in paise, is 100 + its
// sequence number, read back from a `market_data` price; the delay figures as counters.
#pragma once

#include "foundation/src/json/json.h"
#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/runtime.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace quote_delay {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The sequence number of a `market_data` price, or -1 outside [0, count).
inline int quote_sequence(double price, std::size_t count) {
  const auto seq = static_cast<long>(std::lround(price * 100.0)) - 100;
  return seq >= 0 && static_cast<std::size_t>(seq) < count ? static_cast<int>(seq) : -1;
}

inline void report_delays(benchmark::State& st, const std::vector<double>& delays_us,
                          std::chrono::steady_clock::time_point begun,
                          std::chrono::steady_clock::time_point last_seen) {
  const double seconds = std::chrono::duration<double>(last_seen - begun).count();
  st.counters["received"] = static_cast<double>(delays_us.size());
  st.counters["delay_median_us"] = percentile(delays_us, 0.5);
  st.counters["delay_p99_us"] = percentile(delays_us, 0.99);
  st.counters["delay_max_us"] = percentile(delays_us, 1.0);
  st.counters["messages_per_s"] = seconds > 0 ? static_cast<double>(delays_us.size()) / seconds : 0;
}

// What a stream reader saw of the sequenced quotes.
struct StreamDelays {
  std::vector<double> delays_us;  // one per quote received, in arrival order
  std::chrono::steady_clock::time_point last_seen;
  std::string ended;  // why the stream ended before every quote came, when it did
  bool resync_required = false;
};

// Reads `ws` until every quote of `sent` came or `deadline` passed, noting each `market_data`
// envelope's delay from its send. One deadline for the whole burst: the stream's heartbeat
// (every 10 s) would keep a per-frame wait alive for ever once a quote is missing, and a missing
// quote must show as `received` below the count sent. `sent` is written by the sender meanwhile;
// an entry is read only once its quote came back.
inline StreamDelays read_quote_delays(
    foundation::runtime::Runtime& runtime, const foundation::net::WebSocket& ws,
    const std::vector<std::chrono::steady_clock::time_point>& sent,
    std::chrono::steady_clock::time_point deadline) {
  StreamDelays out;
  out.delays_us.reserve(sent.size());
  while (out.delays_us.size() < sent.size()) {
    auto frame = runtime.block_on(ws.receive_until(deadline));
    if (!frame) {
      out.ended = frame.error().message;
      break;
    }
    if (frame->kind != foundation::net::FrameKind::Text) continue;
    const auto now = std::chrono::steady_clock::now();
    auto env = foundation::json::parse(frame->data);
    if (!env) continue;
    if ((*env)["event"] == "resync_required") out.resync_required = true;
    if ((*env)["event"] != "market_data") continue;
    const int seq = quote_sequence((*env)["data"]["price"].get<double>(), sent.size());
    if (seq < 0) continue;
    out.delays_us.push_back(std::chrono::duration<double, std::micro>(now - sent[seq]).count());
    out.last_seen = now;
  }
  return out;
}

}  // namespace quote_delay
