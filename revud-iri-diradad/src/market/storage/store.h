// revud_iri_diradad::market::storage: the Kotak tick store, `ticks.db`.
//
// One SQLite file in the back end's data folder holds the feed ticks (`ticks`), candles
// (`ohlc`, only purged), ATM straddle samples (`atm_straddle`) and the instrument master as
// parsed (`raw_instruments`) and as the registry uses it (`instruments`). The file keeps SQLite's
// default rollback journal with a 5000 ms busy timeout: it is opened without WAL and no PRAGMA
// but `table_info` is issued. Opening creates what is missing and upgrades older files in place
// (a dropped `idx_ticks_unique`, nine `ticks` columns added when absent); running it again
// changes nothing.
//
// Times are stored as RFC 3339 UTC texts with +00:00 and the shortest exact fraction, so text
// order is time order and ranges compare texts ([start, end)). A day is a UTC calendar day.
//
// `KotakTickStore` is a shared handle to one connection behind one mutex. Every operation runs
// on the blocking pool, takes the mutex there, and returns a Storage error on failure. An
// operation that ends by an unexpected failure inside the mutex poisons the store: from then on
// every operation answers "poisoned lock: another task failed inside".
//
// The feed's ticks and straddle samples reach the file through the recorder (recorder.h), which
// commits them in batches with `kotak_write_records`. Rows it lost are marked in the store's lost
// spans, and the tick and straddle reads refuse a range that holds one, so a chart never shows
// a history with a silent gap.
//
// Thread safety: operations may be awaited from any task; they are served one at a time.
#pragma once

#include "foundation/src/runtime/clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/sqlite/sqlite.h"
#include "foundation/src/time/time.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/market/registry.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace revud_iri_diradad::market::storage {

using registry::KotakInstrument;

// The stored times of rows that were lost on their way into one table (the recorder's full
// queue, a failed batch), as a few spans [first, last] of time texts. Reads of a range that
// holds a lost row's time are refused. At most 64 spans: beyond, the newest two are joined,
// which can only widen what is refused. Its own short lock, never the store's mutex: producers
// mark losses without waiting for the database.
class KotakLostSpans {
 public:
  static constexpr std::size_t kMaxSpans = 64;
  void add(std::string first, std::string last);
  // True when a lost time t has start <= t < end (text order, as the reads compare).
  [[nodiscard]] bool overlaps(std::string_view start, std::string_view end) const;
  // Drops the spans that end before `cutoff` (their rows' days are purged).
  void forget_before(std::string_view cutoff);
  [[nodiscard]] bool empty() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> spans_;
};

struct StoreCell {
  explicit StoreCell(foundation::sqlite::Connection c) : db(std::move(c)) {}
  std::mutex mu;
  bool poisoned = false;
  foundation::sqlite::Connection db;
  // Rows of `ticks` and of `atm_straddle` that never reached the file.
  KotakLostSpans lost_ticks;
  KotakLostSpans lost_straddles;
};

struct KotakTickStore {
  std::shared_ptr<StoreCell> cell;
};

// What the feed consumer stores per tick.
struct KotakTickRow {
  std::string token;
  foundation::runtime::SystemTime time;
  std::optional<std::string> name;
  std::optional<std::uint8_t> level;
  double ltp = 0.0;
  std::optional<double> open, high, low, close, avg_price;
  std::optional<std::uint64_t> volume;
  std::optional<std::uint32_t> oi;
  std::optional<double> change, net_change_percent, bid, ask;
};
// The piece-wide name of the same row.
using KotakTick = KotakTickRow;

// One stored tick read back.
struct KotakTickPoint {
  foundation::time::OffsetTime ts;
  std::optional<std::string> name;
  std::optional<std::uint8_t> level;
  double ltp = 0.0;
  std::optional<double> open, high, low, close, avg_price;
  std::optional<std::uint64_t> volume;
  std::optional<std::uint32_t> oi;
  std::optional<double> change, net_change_percent, bid, ask;
};

struct KotakStraddleSample {
  std::string token;  // the series key
  foundation::time::OffsetTime ts;
  std::string underlying;
  std::string expiry;
  std::int64_t strike = 0;
  std::optional<std::string> ce_token, pe_token;
  double ce_ltp = 0.0, pe_ltp = 0.0, sum = 0.0;
};

// A failed open: the context and the error beneath it.
struct TickStoreOpenError {
  std::string message;  // "failed to open tick storage" or "tick storage initialization panicked"
  std::optional<KotakError> cause;
};

// --- schema

// The RFC 3339 UTC text of `t` (+00:00, shortest exact fraction).
[[nodiscard]] std::string kotak_time_text(foundation::runtime::SystemTime t);
// [first 00:00:00+00:00, day after last 00:00:00+00:00). Error (Storage): "invalid date boundary
// for YYYY-MM-DD" at the end of the calendar.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, KotakError> kotak_day_range(
    std::chrono::year_month_day first, std::chrono::year_month_day last);
// Opens (creating) the file and runs the schema steps; blocking.
[[nodiscard]] std::expected<KotakTickStore, KotakError> init_market_schema(
    const std::filesystem::path& path);
// init_market_schema on the blocking pool, its failure under "failed to open tick storage".
[[nodiscard]] foundation::runtime::Task<std::expected<KotakTickStore, TickStoreOpenError>>
kotak_open_tick_store(std::filesystem::path path);

// --- operations

template <class T>
using StoreResult = foundation::runtime::Task<std::expected<T, KotakError>>;

[[nodiscard]] StoreResult<void> kotak_store_tick(KotakTickStore store, KotakTickRow row);
// What the feed's recorder writes: a `ticks` row or an `atm_straddle` row.
using KotakRecord = std::variant<KotakTickRow, KotakStraddleSample>;
// Writes every record in one transaction, each table's INSERT prepared once and rebound per row
// (the same statements as kotak_store_tick and kotak_store_straddle_sample): all or nothing.
// BLOCKING: runs on the calling thread (the recorder's writer, on the blocking pool) under the
// store's mutex, with the same poisoning. Errors: Storage with the database's text.
[[nodiscard]] std::expected<void, KotakError> kotak_write_records(
    const KotakTickStore& store, std::span<const KotakRecord> records);
// Rows whose token or name is `key`, start <= ts < end, ts ascending. Error (Storage), before
// the database is asked: "Live chart recording encountered a gap in this period; some recorded
// points were lost." when a lost tick's time is in the range.
[[nodiscard]] StoreResult<std::vector<KotakTickPoint>> kotak_ticks_between(KotakTickStore store,
                                                                           std::string key,
                                                                           std::string start,
                                                                           std::string end);
// The sample with its UTC instant (its `ts` offset is ignored on write).
[[nodiscard]] StoreResult<void> kotak_store_straddle_sample(KotakTickStore store,
                                                            KotakStraddleSample sample);
// Samples of `key`, start <= ts < end, ts ascending; the same gap error for a lost sample.
[[nodiscard]] StoreResult<std::vector<KotakStraddleSample>> kotak_straddle_samples_between(
    KotakTickStore store, std::string key, std::string start, std::string end);
// Deletes ticks, candles and samples before `cutoff`, and forgets lost spans that end before it;
// yields how many rows went.
[[nodiscard]] StoreResult<std::int64_t> kotak_purge_before(KotakTickStore store,
                                                           std::string cutoff);
// Replaces "instruments" or "raw_instruments" whole in one transaction; a failure keeps the
// previous rows. Any other table name is refused without touching the database.
[[nodiscard]] StoreResult<void> kotak_store_instruments(
    KotakTickStore store, std::string table, std::vector<KotakInstrument> rows,
    std::shared_ptr<const foundation::runtime::Clock> clock = foundation::runtime::system_clock());
// The same replace from rows the caller keeps: `rows` must stay alive and unchanged until the
// returned task has ended (await it at once).
[[nodiscard]] StoreResult<void> kotak_store_instrument_rows(
    KotakTickStore store, std::string table, std::span<const KotakInstrument> rows,
    std::shared_ptr<const foundation::runtime::Clock> clock = foundation::runtime::system_clock());
// `instruments` in storage order, expiries normalised where they parse.
[[nodiscard]] StoreResult<std::vector<KotakInstrument>> kotak_load_instruments(
    KotakTickStore store);
// The latest replace of `instruments`, none when it is empty.
[[nodiscard]] StoreResult<std::optional<foundation::time::OffsetTime>> kotak_instruments_updated_at(
    KotakTickStore store);
// The scrip-master parse on the blocking pool; a failed task reads "CSV parsing task failed: ".
[[nodiscard]] StoreResult<registry::InstrumentRegistry> kotak_parse_master_blocking(
    std::vector<std::filesystem::path> paths);

// The operations' own shape, for work of the same kind: `fn` runs with the connection on the
// blocking pool under the store's mutex; an exception escaping it poisons the store.
[[nodiscard]] StoreResult<void> kotak_store_call(
    KotakTickStore store,
    std::function<std::expected<void, KotakError>(foundation::sqlite::Connection&)> fn);

// The piece-wide names of the same operations.
[[nodiscard]] inline StoreResult<std::optional<foundation::time::OffsetTime>>
kotak_last_instrument_update(KotakTickStore store) {
  return kotak_instruments_updated_at(std::move(store));
}
[[nodiscard]] inline StoreResult<std::int64_t> kotak_purge_history_before(KotakTickStore store,
                                                                          std::string cutoff) {
  return kotak_purge_before(std::move(store), std::move(cutoff));
}
[[nodiscard]] inline StoreResult<void> kotak_store_atm_straddle_sample(KotakTickStore store,
                                                                       KotakStraddleSample s) {
  return kotak_store_straddle_sample(std::move(store), std::move(s));
}

}  // namespace revud_iri_diradad::market::storage
