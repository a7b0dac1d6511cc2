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
#include <string>
#include <utility>
#include <vector>

namespace revud_iri_diradad::market::storage {

using registry::KotakInstrument;

struct StoreCell {
  explicit StoreCell(foundation::sqlite::Connection c) : db(std::move(c)) {}
  std::mutex mu;
  bool poisoned = false;
  foundation::sqlite::Connection db;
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
// Rows whose token or name is `key`, start <= ts < end, ts ascending.
[[nodiscard]] StoreResult<std::vector<KotakTickPoint>> kotak_ticks_between(KotakTickStore store,
                                                                           std::string key,
                                                                           std::string start,
                                                                           std::string end);
// The sample with its UTC instant (its `ts` offset is ignored on write).
[[nodiscard]] StoreResult<void> kotak_store_straddle_sample(KotakTickStore store,
                                                            KotakStraddleSample sample);
[[nodiscard]] StoreResult<std::vector<KotakStraddleSample>> kotak_straddle_samples_between(
    KotakTickStore store, std::string key, std::string start, std::string end);
// Deletes ticks, candles and samples before `cutoff`; yields how many rows went.
[[nodiscard]] StoreResult<std::int64_t> kotak_purge_before(KotakTickStore store,
                                                           std::string cutoff);
// Replaces "instruments" or "raw_instruments" whole in one transaction; a failure keeps the
// previous rows. Any other table name is refused without touching the database.
[[nodiscard]] StoreResult<void> kotak_store_instruments(
    KotakTickStore store, std::string table, std::vector<KotakInstrument> rows,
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
