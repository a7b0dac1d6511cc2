// Fyers HSM market socket decoding and the order and position converters, on one core:
//   - BM_FyersDecodeDeltas: data frames of 100 sf| delta records on random topics of a 500-topic
//     subscription (the snapshots decoded once before), into a reused outcome; records/s (one
//     record is one topic's update), ticks/s, bytes/s and allocs/record (goal: at least 5 million
//     records a second with no allocation per record).
//   - BM_FyersDecodeDepth: the same with frames of 100 dp| (five-level depth) deltas.
//   - BM_FyersPlainPass*: every byte of the same frames read once, the memory-bound reference.
//   - BM_FyersNormalizeBook: 500 orders and 200 positions against a 150,000-record catalog with
//     the symbol index (goal: under 2 ms); BM_FyersNormalizeBookScan the same with a walk of the
//     catalog per record, for comparison.
// Run it pinned to one core: taskset -c 6 build/default/bench/bench_fyers_hsm_decode
#include "bench/allocation_count.h"
#include "foundation/src/bytes/bytes.h"
#include "foundation/src/runtime/clock.h"
#include "fyers-backend/src/normalize/orders.h"
#include "fyers-backend/src/normalize/positions.h"
#include "fyers-backend/src/wire/hsm.h"
#include "testing/fakes/fyers/hsm_frames.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <random>

namespace {

namespace hsm = testing::fakes::fyers::hsm;
namespace wire = fyers_backend::wire;
namespace norm = fyers_backend::normalize;
using fyers_backend::market::Instrument;

// Times the frame decoder and the record converters on input built in memory from fixed random
// seeds, so each run handles the same data. For decoding, one naming rule feeds both the
// subscription map and the snapshot frames; the snapshots must go through the decoder first,
// because a delta record is built from a topic's number and carries no name. The same decoder then
// cycles through the delta frames, and a plain pass rebuilds identical frames for its own reading.
// For the converters, one catalog built on first use supplies the symbols of the orders and
// positions and backs both kinds of symbol lookup.
constexpr std::size_t kTopics = 500;
constexpr std::size_t kRecordsPerFrame = 100;
constexpr std::size_t kFrames = 64;  // distinct frames, cycled

// The number is the topic's index plus 40000: index 0 without depth gives sf|nse_fo|40000, index
// 499 with depth gives dp|nse_fo|40499. The map and the snapshots must both take their names from
// here, or the decoder would meet topics that were never subscribed.
std::string topic_name(bool depth, std::size_t i) {
  return std::string(depth ? "dp|" : "sf|") + "nse_fo|" + std::to_string(40000 + i);
}

wire::HsmSubscriptions subscriptions(bool depth) {
  wire::HsmSubscriptions::Map map;
  for (std::size_t i = 0; i < kTopics; ++i) {
    // Topic 0 maps to 1000 and topic 499 to 1499.
    map.emplace(topic_name(depth, i), static_cast<std::uint32_t>(1000 + i));
  }
  return wire::HsmSubscriptions(std::move(map));
}

// One snapshot frame per 100 topics, with every value present.
std::vector<std::string> snapshot_frames(bool depth) {
  std::mt19937 rng(99);
  std::vector<std::string> frames;
  std::vector<std::string> records;
  for (std::size_t i = 0; i < kTopics; ++i) {
    // A stock snapshot has 21 values and a depth snapshot 30; the stock deltas below cover just
    // the first 11 of the 21.
    hsm::RawValues v(depth ? 30 : 21);
    for (auto& x : v) x = static_cast<std::int32_t>(10000 + rng() % 90000);
    // The index i is the topic number that delta records refer to later, so it must run over the
    // same 0 to 499. The explicit length 3 keeps the zero bytes, as a view made from the literal
    // alone would stop at the first one.
    records.push_back(hsm::snapshot_record(static_cast<std::uint16_t>(i), topic_name(depth, i), v,
                                           1, 2, std::string_view("\0\0\0", 3)));
    // A frame goes out only when full, so kTopics has to stay a multiple of kRecordsPerFrame: 500
    // topics make 5 frames, while 550 would leave the last 50 without a snapshot.
    if (records.size() == kRecordsPerFrame) {
      frames.push_back(hsm::data_frame(static_cast<std::uint32_t>(frames.size()), records));
      records.clear();
    }
  }
  return frames;
}

// Delta frames: stock deltas carry price, volume, times, best quotes and quantities (positions
// 0 to 10, some unchanged); depth deltas all 30 positions, a third of them unchanged.
std::vector<std::string> delta_frames(bool depth) {
  // A fixed seed per kind makes a second call return the same bytes, which lets the plain pass be
  // compared with the decoding.
  std::mt19937 rng(depth ? 7 : 5);
  std::vector<std::string> frames;
  for (std::size_t f = 0; f < kFrames; ++f) {
    std::vector<std::string> records;
    for (std::size_t r = 0; r < kRecordsPerFrame; ++r) {
      hsm::RawValues v(depth ? 30 : 11);
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Position 0 is always filled, so no record is without a change. A skipped position stays
        // as RawValues created it.
        if (i != 0 && rng() % 3 == 0) continue;  // unchanged
        v[i] = static_cast<std::int32_t>(10000 + rng() % 90000);
      }
      // Drawn from all the topics, so a frame may hold the same topic more than once.
      records.push_back(hsm::delta_record(static_cast<std::uint16_t>(rng() % kTopics), v));
    }
    frames.push_back(hsm::data_frame(static_cast<std::uint32_t>(1000 + f), records));
  }
  return frames;
}

// Decodes the frames in turn; the decoder has seen the snapshots.
void decode_deltas(benchmark::State& state, bool depth) {
  const wire::HsmSubscriptions subs = subscriptions(depth);
  wire::HsmDecoder decoder;
  // Shared by the snapshots and the timed loop, so whatever storage it gained from the snapshots
  // is in place before allocations are counted.
  wire::HsmFrameOutcome out;
  for (const std::string& f : snapshot_frames(depth)) {
    if (!wire::decode_hsm_frame_into(decoder, foundation::bytes::as_bytes(f), subs, out)) {
      state.SkipWithError("snapshot refused");
      return;
    }
  }
  const std::vector<std::string> frames = delta_frames(depth);
  std::vector<std::span<const std::byte>> spans;
  // The spans only point into the strings of frames, which must therefore stay unchanged until the
  // loop ends.
  for (const auto& f : frames) spans.push_back(foundation::bytes::as_bytes(f));
  std::size_t records = 0, ticks = 0, bytes = 0, next = 0;
  // Read after all the input is built, so that the difference taken after the loop leaves out the
  // set-up.
  const auto before = bench_support::allocations();
  for (auto _ : state) {
    const auto& frame = spans[next];
    // Wraps from 63 to 0 with a comparison, which avoids a division in the timed loop.
    next = next + 1 == spans.size() ? 0 : next + 1;
    if (!wire::decode_hsm_frame_into(decoder, frame, subs, out)) {
      state.SkipWithError("delta refused");
      break;
    }
    records += kRecordsPerFrame;
    ticks += out.ticks.size();
    bytes += frame.size();
    benchmark::DoNotOptimize(out.ticks.data());
  }
  const auto allocations = bench_support::allocations() - before;
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.counters["ticks/s"] =
      benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate);
  // The guard covers a first frame that is refused: the loop then ends with zero records.
  state.counters["allocs/record"] =
      records ? static_cast<double>(allocations) / static_cast<double>(records) : 0.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_FyersDecodeDeltas(benchmark::State& state) {
  decode_deltas(state, false);
}
void BM_FyersDecodeDepth(benchmark::State& state) {
  decode_deltas(state, true);
}

void plain_pass(benchmark::State& state, bool depth) {
  const std::vector<std::string> frames = delta_frames(depth);
  std::size_t next = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& m = frames[next];
    next = next + 1 == frames.size() ? 0 : next + 1;
    const auto* p = reinterpret_cast<const std::byte*>(m.data());
    std::uint64_t sum = 0;
    std::size_t i = 0;
    // Eight bytes at a time while a whole load still fits, then the rest singly: 20 bytes take
    // loads at 0 and 8, then bytes 16 to 19. The sum may wrap, as it is there only to make the
    // reads count.
    for (; i + 8 <= m.size(); i += 8) sum += foundation::bytes::little_endian::load64(p + i);
    for (; i < m.size(); ++i) sum += static_cast<std::uint8_t>(m[i]);
    // Without this use of the sum the compiler could drop the reads altogether.
    benchmark::DoNotOptimize(sum);
    bytes += m.size();
  }
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kRecordsPerFrame), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
void BM_FyersPlainPassDeltas(benchmark::State& state) {
  plain_pass(state, false);
}
void BM_FyersPlainPassDepth(benchmark::State& state) {
  plain_pass(state, true);
}

// ---------------------------------------------------------------------------------------------
// The converters

constexpr std::size_t kCatalog = 150'000;

const std::vector<Instrument>& catalog() {
  // Built once, on the first call, and shared by reference from then on, so the index, the scan
  // and the book all see the same records.
  static const std::vector<Instrument> records = [] {
    std::vector<Instrument> out;
    out.reserve(kCatalog);
    for (std::size_t i = 0; i < kCatalog; ++i) {
      Instrument r;
      r.token = static_cast<std::uint32_t>(i + 1);
      r.segment = "NSE_FO";
      r.exchange = "NFO";
      // The number makes each symbol unique, so a lookup has one right answer: i = 0 gives
      // NSE:NIFTY26JAN10000PE with token 1, i = 1 gives NSE:NIFTY26JAN10001CE with token 2.
      r.symbol = "NSE:NIFTY26JAN" + std::to_string(10000 + i) + (i % 2 ? "CE" : "PE");
      r.underlying = "NIFTY";
      r.kind = "OPT";
      r.expiry = "2026-01-27";
      r.strike = static_cast<double>(10000 + i);
      r.option = i % 2 ? "CE" : "PE";
      r.lot = 75;
      r.fy_token = "1011260127" + std::to_string(40000 + i);
      out.push_back(std::move(r));
    }
    return out;
  }();
  return records;
}

struct Book {
  std::vector<nlohmann::json> orders;
  std::vector<nlohmann::json> positions;
};

const Book& book() {
  static const Book b = [] {
    std::mt19937 rng(3);
    Book out;
    for (std::size_t i = 0; i < 500; ++i) {
      // Taking the symbol from the catalog ensures that the lookup can find it. The draws spread
      // over the whole catalog, so the scan meets near and far records alike.
      const Instrument& r = catalog()[rng() % kCatalog];
      out.orders.push_back({{"id", std::to_string(26011900000 + i)},
                            {"clientId", "XA0001"},
                            {"symbol", r.symbol},
                            {"qty", 75},
                            {"filledQty", 0},
                            {"remainingQuantity", 75},
                            {"limitPrice", 101.5},
                            {"stopPrice", 0},
                            {"tradedPrice", 0},
                            {"status", 6},
                            {"type", 1},
                            {"side", 1},
                            {"productType", "INTRADAY"},
                            {"message", ""},
                            {"orderTag", "t"},
                            {"orderValidity", "DAY"},
                            {"orderDateTime", "19-Jan-2026 09:15:01"}});
    }
    for (std::size_t i = 0; i < 200; ++i) {
      const Instrument& r = catalog()[rng() % kCatalog];
      // The figures agree with each other: 150 bought less 75 sold leaves 75, and 75 sold at 104.0
      // against 101.5 realizes 187.5.
      out.positions.push_back({{"clientId", "XA0001"},
                               {"symbol", r.symbol},
                               {"buyQty", 150},
                               {"sellQty", 75},
                               {"netQty", 75},
                               {"buyAvg", 101.5},
                               {"sellAvg", 104.0},
                               {"realized_profit", 187.5},
                               {"unrealized_profit", -20.0},
                               {"netAvg", 99.0},
                               {"avgPrice", 0},
                               {"crossCurrency", "N"},
                               {"qtyMulti_com", 1},
                               {"productType", "MARGIN"}});
    }
    return out;
  }();
  return b;
}

void normalize_book(benchmark::State& state, const norm::FyersSymbolLookup& symbols) {
  // Fetched before the loop, so building the book is not timed.
  const Book& b = book();
  const auto clock = foundation::runtime::system_clock();
  for (auto _ : state) {
    std::size_t ok = 0;
    for (const auto& o : b.orders) ok += norm::fyers_normalize_order(o, "XA0001", symbols) ? 1 : 0;
    for (const auto& p : b.positions) {
      ok += norm::fyers_normalize_position(p, "XA0001", symbols, *clock) ? 1 : 0;
    }
    // All 700 records must convert, since a refused one could cost less work and flatter the
    // figure.
    if (ok != b.orders.size() + b.positions.size()) {
      state.SkipWithError("a record was refused");
      break;
    }
    benchmark::DoNotOptimize(ok);
  }
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * (b.orders.size() + b.positions.size())),
      benchmark::Counter::kIsRate);
}

void BM_FyersNormalizeBook(benchmark::State& state) {
  // Static, so the index is built once however often the library calls this function to settle its
  // iteration count, and building it stays outside the timing.
  static const norm::FyersSymbolIndex index(catalog());
  normalize_book(state, index);
}
void BM_FyersNormalizeBookScan(benchmark::State& state) {
  // The temporary lives until the call returns, which covers the whole loop.
  normalize_book(state, norm::FyersCatalogScan(catalog()));
}

BENCHMARK(BM_FyersDecodeDeltas);
BENCHMARK(BM_FyersDecodeDepth);
BENCHMARK(BM_FyersPlainPassDeltas);
BENCHMARK(BM_FyersPlainPassDepth);
// Shown in milliseconds, to be read directly against the 2 ms goal; one iteration is the whole
// book.
BENCHMARK(BM_FyersNormalizeBook)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FyersNormalizeBookScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
