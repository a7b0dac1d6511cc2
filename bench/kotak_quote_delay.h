// What the Kotak delay benchmarks share: sequenced quote frames sent by a fake SFeed at a steady
// rate (each price, in paise, is 100 + its sequence number); the sequence read back from a
// `market_data` price and the delay figures are quote_delay.h's.
#pragma once

#include "bench/quote_delay.h"
#include "testing/fakes/kotak/fake_sfeed.h"
#include "testing/fakes/kotak/sfeed_frames.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kotak_bench {

// Sends sent.size() quotes `gap` apart from `begun`, noting each send's instant in `sent`.
inline void send_sequenced_quotes(testing::fakes::kotak::FakeSfeed& feed,
                                  std::vector<std::chrono::steady_clock::time_point>& sent,
                                  std::chrono::steady_clock::time_point begun,
                                  std::chrono::steady_clock::duration gap) {
  namespace frames = testing::fakes::kotak::sfeed;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::this_thread::sleep_until(begun + static_cast<long>(i) * gap);
    frames::RawQuote q;
    q.segment = 1;
    q.token = 1000 + static_cast<std::uint32_t>(i % 50);
    q.ltp = static_cast<std::uint32_t>(100 + i);  // the sequence, in paise
    q.volume = 10;
    q.last_trade_time = 1'772'680'500 + static_cast<std::int64_t>(i);
    sent[i] = std::chrono::steady_clock::now();
    feed.push_binary(frames::quote_frame(q));
  }
}

using quote_delay::percentile;
using quote_delay::quote_sequence;
using quote_delay::report_delays;

}  // namespace kotak_bench
