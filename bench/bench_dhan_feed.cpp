// Dhan market-feed decoding on one core: one binary message of 100 full packets (five depth
// levels a side) and a mixed message of ticker and quote packets, decoded into the socket's
// reused batch, and the full message into a new list; with the packets and bytes per second and
// the heap allocations per packet. Run it beside bench_kotak_sfeed_decode
// (BM_DecodeQuotesReused), pinned to the same core, to compare the two feeds' decoders:
//   taskset -c 7 build/default/bench/bench_kotak_sfeed_decode --benchmark_filter=QuotesReused
//   taskset -c 7 build/default/bench/bench_dhan_feed
#include "bench/allocation_count.h"
#include "dhan-backend/src/binary/feed.h"
#include "testing/fakes/dhan/feed_frames.h"

#include "foundation/src/bytes/bytes.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

namespace feed = testing::fakes::dhan::feed;
using dhan_backend::binary::DhanTickBatch;

constexpr std::size_t kPackets = 100;

float price_near(std::mt19937& rng, float base) {
  return base + static_cast<float>(rng() % 2000) / 20.0F;
}

std::string full_message() {
  std::mt19937 rng(12345);
  std::string out;
  for (std::size_t i = 0; i < kPackets; ++i) {
    const float ltp = price_near(rng, 100.0F);
    feed::RawFull f{
        .quote = {.segment = 2,
                  .security_id = static_cast<std::int32_t>(35000 + rng() % 20000),
                  .last_price = ltp,
                  .last_quantity = static_cast<std::uint16_t>(75 * (1 + rng() % 20)),
                  .last_trade_time = 1754559677 + static_cast<std::uint32_t>(rng() % 20000),
                  .average_price = price_near(rng, 100.0F),
                  .volume = 1000000 + static_cast<std::uint32_t>(rng() % 50000000),
                  .total_sell = static_cast<std::uint32_t>(rng() % 500000),
                  .total_buy = static_cast<std::uint32_t>(rng() % 500000),
                  .open = price_near(rng, 90.0F),
                  .close = price_near(rng, 90.0F),
                  .high = price_near(rng, 150.0F),
                  .low = price_near(rng, 50.0F)},
        .oi = static_cast<std::uint32_t>(rng() % 5000000),
        .oi_high = 5000000,
        .oi_low = 100000};
    for (std::size_t level = 0; level < f.depth.size(); ++level) {
      const float step = 0.05F * static_cast<float>(level + 1);
      f.depth[level] = {.bid_quantity = 75 * (1 + static_cast<std::uint32_t>(rng() % 40)),
                        .ask_quantity = 75 * (1 + static_cast<std::uint32_t>(rng() % 40)),
                        .bid_orders = static_cast<std::uint16_t>(1 + rng() % 30),
                        .ask_orders = static_cast<std::uint16_t>(1 + rng() % 30),
                        .bid_price = ltp - step,
                        .ask_price = ltp + step};
    }
    out += feed::full_packet(f);
  }
  return out;
}

// 60 ticker and 40 quote packets, interleaved.
std::string mixed_message() {
  std::mt19937 rng(6789);
  std::string out;
  for (std::size_t i = 0; i < kPackets; ++i) {
    const auto id = static_cast<std::int32_t>(40000 + rng() % 10000);
    const float ltp = price_near(rng, 200.0F);
    if (i % 5 < 3) {
      out += feed::ticker_packet(
          {.segment = 2, .security_id = id, .last_price = ltp, .last_trade_time = 1754559677});
    } else {
      out += feed::quote_packet({.segment = 2,
                                 .security_id = id,
                                 .last_price = ltp,
                                 .last_quantity = 75,
                                 .last_trade_time = 1754559677,
                                 .average_price = ltp,
                                 .volume = 123456,
                                 .total_sell = 1000,
                                 .total_buy = 2000,
                                 .open = ltp,
                                 .close = ltp,
                                 .high = ltp + 1.0F,
                                 .low = ltp - 1.0F});
    }
  }
  return out;
}

void counters(benchmark::State& state, std::size_t packets, std::uint64_t allocations,
              std::size_t message_bytes) {
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * message_bytes), benchmark::Counter::kIsRate);
  state.counters["allocs/packet"] =
      packets == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(packets);
}

void decode_reused(benchmark::State& state, const std::string& message) {
  const auto bytes = foundation::bytes::as_bytes(message);
  DhanTickBatch batch;
  if (!dhan_decode_feed_frame_into(bytes, batch) || batch.size() != kPackets) {
    state.SkipWithError("the message does not decode");
    return;
  }
  std::size_t packets = 0;
  const auto before = bench_support::allocations();
  for (auto _ : state) {
    const auto ticks = dhan_decode_feed_frame_into(bytes, batch);
    packets += ticks->size();
    benchmark::DoNotOptimize(ticks->data());
  }
  counters(state, packets, bench_support::allocations() - before, message.size());
}

void BM_DhanDecodeFullReused(benchmark::State& state) {
  decode_reused(state, full_message());
}
void BM_DhanDecodeMixedReused(benchmark::State& state) {
  decode_reused(state, mixed_message());
}

void BM_DhanDecodeFullNewList(benchmark::State& state) {
  const std::string message = full_message();
  const auto bytes = foundation::bytes::as_bytes(message);
  std::size_t packets = 0;
  const auto before = bench_support::allocations();
  for (auto _ : state) {
    auto ticks = dhan_backend::binary::dhan_decode_feed_frame(bytes);
    packets += ticks->size();
    benchmark::DoNotOptimize(ticks->data());
  }
  counters(state, packets, bench_support::allocations() - before, message.size());
}

BENCHMARK(BM_DhanDecodeFullReused);
BENCHMARK(BM_DhanDecodeMixedReused);
BENCHMARK(BM_DhanDecodeFullNewList);

}  // namespace

BENCHMARK_MAIN();
