// Kotak market feed (SFeed) decoding on one core: one binary message of 100 level-16 quote frames
// with five bids and five asks each, and a mixed message of quotes, briefs and index records,
// decoded into a reused list (the worker's path) and into a new one; beside them, a plain pass
// over the same bytes as the memory-bound reference; the heap allocations per frame; and the
// worker's cost per binary message on loopback (divisor-map copy, decode, queue) against the
// fake SFeed.
#include "bench/allocation_count.h"
#include "revud-iri-diradad/src/market/feed/client.h"
#include "revud-iri-diradad/src/market/feed/protocol.h"
#include "testing/fakes/kotak/fake_sfeed.h"
#include "testing/fakes/kotak/sfeed_frames.h"

#include "foundation/src/bytes/bytes.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

namespace sf = testing::fakes::kotak::sfeed;
namespace rt = foundation::runtime;
using namespace revud_iri_diradad::market::feed;
using protocol::PriceDivisors;
using protocol::SFeedMessage;

constexpr std::size_t kFrames = 100;
const PriceDivisors kDivisors = {{1, 100}, {2, 100}, {3, 10000000}, {7, 10000000}};

sf::RawQuote random_quote(std::mt19937& rng, std::uint8_t level, std::uint32_t depth_each) {
  sf::RawQuote q;
  q.segment = 2;
  q.level = level;
  q.token = 35000 + rng() % 20000;
  q.ltp = 5000 + rng() % 20000;
  q.open = q.ltp - 100 + rng() % 200;
  q.high = q.ltp + rng() % 300;
  q.low = q.ltp - rng() % 300;
  q.close = q.ltp - 250 + rng() % 500;
  q.average_trade_price = q.ltp - 50 + rng() % 100;
  q.volume = 1000000 + rng() % 50000000;
  q.last_trade_time = 1754559677 + rng() % 20000;
  q.open_interest = rng() % 5000000;
  q.change = static_cast<std::int32_t>(q.ltp) - static_cast<std::int32_t>(q.close);
  q.change_percent = static_cast<std::int32_t>(rng() % 2000) - 1000;
  q.bid_count = q.ask_count = depth_each;
  const std::uint32_t entries = level == 4 ? 2 : 2 * depth_each;
  for (std::uint32_t i = 0; i < entries; ++i) {
    q.depth.push_back(
        {75 * (1 + rng() % 40), static_cast<std::int32_t>(q.ltp - 10 + i), 1 + rng() % 30});
  }
  return q;
}

std::string quote_message() {
  std::mt19937 rng(12345);
  std::string out;
  for (std::size_t i = 0; i < kFrames; ++i) out += sf::quote_frame(random_quote(rng, 16, 5));
  return out;
}

// 50 level-4 quotes, 30 briefs and 20 index records, interleaved.
std::string mixed_message() {
  std::mt19937 rng(6789);
  std::string out;
  for (std::size_t i = 0; i < kFrames; ++i) {
    if (i % 5 == 1 || i % 5 == 3) {
      sf::RawBrief b;
      b.segment = 2;
      b.token = 40000 + rng() % 10000;
      b.ltp = 10000 + rng() % 5000;
      b.last_trade_time = 1754559677;
      out += (i % 10 == 3) ? sf::index_frame({1, 26000, 2400000, 2390000, 2410000, 2380000, 2405000,
                                              1754559677, 0, 0, 63, "Nifty 50"})
                           : sf::brief_frame(b);
    } else if (i % 5 == 4) {
      out += sf::index_frame({1, 26009, 5100000, 5090000, 5110000, 5080000, 5105000, 1754559677, 0,
                              0, 29, "Nifty Bank"});
    } else {
      out += sf::quote_frame(random_quote(rng, 4, 1));
    }
  }
  return out;
}

void decode_into(benchmark::State& state, const std::string& message) {
  const auto bytes = foundation::bytes::as_bytes(message);
  std::vector<SFeedMessage> out;
  out.reserve(kFrames);
  std::size_t frames = 0;
  const auto before = bench_support::allocations();
  for (auto _ : state) {
    out.clear();
    protocol::kotak_decode_sfeed_frames_into(bytes, kDivisors, out);
    frames += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  const auto allocations = bench_support::allocations() - before;
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["allocs/frame"] = static_cast<double>(allocations) / static_cast<double>(frames);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

void BM_DecodeQuotesReused(benchmark::State& state) {
  decode_into(state, quote_message());
}
void BM_DecodeMixedReused(benchmark::State& state) {
  decode_into(state, mixed_message());
}

void BM_DecodeQuotesNewList(benchmark::State& state) {
  const std::string message = quote_message();
  const auto bytes = foundation::bytes::as_bytes(message);
  std::size_t frames = 0;
  for (auto _ : state) {
    auto out = protocol::kotak_decode_sfeed_frames(bytes, kDivisors);
    frames += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

// The memory-bound reference: every byte of the message read once, eight at a time.
void plain_pass(benchmark::State& state, const std::string& message) {
  const auto* p = reinterpret_cast<const std::byte*>(message.data());
  for (auto _ : state) {
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 8 <= message.size(); i += 8) sum += foundation::bytes::little_endian::load64(p + i);
    for (; i < message.size(); ++i) sum += static_cast<std::uint8_t>(message[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
void BM_PlainPassQuotes(benchmark::State& state) {
  plain_pass(state, quote_message());
}
void BM_PlainPassMixed(benchmark::State& state) {
  plain_pass(state, mixed_message());
}

// The worker's path on loopback: the fake sends one binary message of 100 quotes, the worker
// copies the divisor map, decodes and queues; the consumer takes the 100 messages.
void BM_WorkerPerBinaryMessage(benchmark::State& state) {
  rt::Runtime runtime(2);
  testing::fakes::kotak::FakeSfeed feed("sid-bench", "BENCH1");
  auto session = revud_iri_diradad::new_kotak_session_cell();
  revud_iri_diradad::KotakSession s;
  s.sid = "sid-bench";
  s.ucc = "BENCH1";
  s.sfeed_url = feed.url();
  runtime.block_on(session->store(s));
  auto client = client::new_kotak_feed_queues(session);
  if (!runtime.block_on(client::kotak_sfeed_connect(client))) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string message = quote_message();
  auto& messages = *client.messages;
  for (auto _ : state) {
    feed.push_binary(message);
    runtime.block_on([&]() -> rt::Task<void> {
      for (std::size_t i = 0; i < kFrames; ++i) (void)co_await messages.recv();
    }());
  }
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrames),
                                                  benchmark::Counter::kIsRate);
  runtime.block_on(client::kotak_sfeed_disconnect(client));
}

BENCHMARK(BM_DecodeQuotesReused);
BENCHMARK(BM_DecodeQuotesNewList);
BENCHMARK(BM_PlainPassQuotes);
BENCHMARK(BM_DecodeMixedReused);
BENCHMARK(BM_PlainPassMixed);
BENCHMARK(BM_WorkerPerBinaryMessage)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
