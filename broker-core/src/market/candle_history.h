// broker_core::market candle history: the one order of a back end's chart-history request, which
// each back end runs over its own source of candles (the broker's session, catalog and history
// service).
//
// `fetch_chart_history(source, token, start, end, interval, fresh)`, in order, the first failure
// ending it with its text: the source's session generation; its instrument of `token` (a copy
// kept); the range (candles.h: kChartDateText, kChartRangeText); the source's fetch resolution of
// the interval (`interval_text` when none). Then, under the cache's lock, held through every
// broker call so that the back end's history requests run one at a time: expired entries
// dropped, a cached answer unless `fresh`, else the range in chunks (candles.h), each fetched by
// the source; the session generation and the instrument looked up again
// (`session_changed_text`, `instrument_changed_text` when the symbol or the expiry changed); the
// candles sorted and de-duplicated, grouped into the interval when it is not the resolution (from
// the source's anchor minute of the instrument), and stored under history_cache_key. A failed
// request stores nothing and drops what earlier chunks brought.
//
// A source is a value (the frame keeps it) with:
//   Task<std::expected<std::uint64_t, std::string>> session_generation();
//   std::expected<Instrument, std::string> instrument(std::uint32_t token) const;
//   std::optional<std::uint32_t> resolution(std::uint32_t interval) const;
//   std::int64_t anchor_minute(const Instrument&) const;
//   Task<std::expected<std::vector<HistoryCandle>, std::string>> fetch_chunk(
//       const Instrument&, std::uint32_t resolution, Date chunk_start, Date chunk_end);
//   HistoryCandleCache& cache() const;  const MonotonicClock& clock() const;
//   static constexpr std::string_view interval_text, session_changed_text,
//       instrument_changed_text;
//
// Thread safety: as the source's calls; the cache only under its lock.
#pragma once

#include "broker-core/src/market/candles.h"
#include "foundation/src/runtime/runtime.h"

#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace broker_core::market {

template <class Source>
foundation::runtime::Task<std::expected<std::vector<HistoryCandle>, std::string>>
fetch_chart_history(Source source, std::uint32_t token, std::string start_date,
                    std::string end_date, std::uint32_t interval, bool fresh) {
  using Out = std::expected<std::vector<HistoryCandle>, std::string>;
  auto generation = co_await source.session_generation();
  if (!generation) co_return Out(std::unexpect, std::move(generation.error()));
  auto instrument = source.instrument(token);
  if (!instrument) co_return Out(std::unexpect, std::move(instrument.error()));
  const auto range = chart_history_range(start_date, end_date);
  if (!range) co_return Out(std::unexpect, range.error());
  const auto resolution = source.resolution(interval);
  if (!resolution) co_return Out(std::unexpect, std::string(Source::interval_text));

  std::string key = history_cache_key(*generation, token, instrument->symbol, instrument->expiry,
                                      start_date, end_date, interval);
  HistoryCandleCache& cache = source.cache();
  auto guard = co_await cache.lock.lock();
  cache.entries.expire(source.clock().now());
  if (!fresh) {
    if (const auto* hit = cache.entries.find(key)) co_return hit->candles;
  }

  std::vector<HistoryCandle> candles;
  for (const auto& [chunk_start, chunk_end] :
       chart_history_chunks(range->first, range->second, *resolution == kDailyInterval)) {
    auto chunk = co_await source.fetch_chunk(*instrument, *resolution, chunk_start, chunk_end);
    if (!chunk) co_return Out(std::unexpect, std::move(chunk.error()));
    if (candles.empty()) {
      candles = std::move(*chunk);
    } else {
      candles.insert(candles.end(), std::make_move_iterator(chunk->begin()),
                     std::make_move_iterator(chunk->end()));
    }
  }

  auto again = co_await source.session_generation();
  if (!again) co_return Out(std::unexpect, std::move(again.error()));
  if (*again != *generation)
    co_return Out(std::unexpect, std::string(Source::session_changed_text));
  auto record = source.instrument(token);
  if (!record) co_return Out(std::unexpect, std::move(record.error()));
  if (record->symbol != instrument->symbol || record->expiry != instrument->expiry) {
    co_return Out(std::unexpect, std::string(Source::instrument_changed_text));
  }

  sort_history_candles(candles);
  if (*resolution != interval) {
    candles =
        aggregate_history_candles(std::move(candles), interval, source.anchor_minute(*instrument));
  }
  cache.entries.insert(std::move(key), candles, source.clock().now());
  co_return candles;
}

}  // namespace broker_core::market
