/*
 * Opens and migrates the SQLite tick file and runs the reads, writes, purges and instrument
 * replacements on its one connection. The asynchronous store calls pack their SQL into a function
 * that `locked` sends to the blocking pool, where `under_lock` runs it while holding the store's
 * mutex; the recorder's batch write takes the same mutex on its own thread. Beside the connection,
 * the cell holds the lost spans: the recorder adds to them, range reads check them before
 * querying, and a purge trims them. Times are stored and compared as UTC text, so every bound must
 * use that layout.
 */
#include "revud-iri-diradad/src/market/storage/store.h"

#include "foundation/src/sqlite/recorder.h"
#include "foundation/src/text/ascii.h"
#include "revud-iri-diradad/src/market/master/rows.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <limits>

namespace revud_iri_diradad::market::storage {

namespace {

namespace rt = foundation::runtime;
namespace sql = foundation::sqlite;
namespace ftime = foundation::time;
using foundation::text::iequals;

// Only the message survives; every SQLite failure reaches callers as the storage kind.
KotakError storage_error(const sql::Error& e) {
  return KotakError::storage(e.message);
}

// Returned for every call after an exception has escaped once; nothing in the store's functions
// clears the flag.
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// The instrument tables' indexes, also built again by every replace of their table.
constexpr std::string_view kInstrumentsTokenIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_instruments_token_segment ON "
    "instruments(instrument_token, exchange_segment)";
constexpr std::string_view kInstrumentsSymbolIndex =
    "CREATE INDEX IF NOT EXISTS idx_instruments_symbol_segment ON "
    "instruments(trading_symbol, exchange_segment)";
constexpr std::string_view kRawInstrumentsTokenIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_raw_instruments_token_segment ON "
    "raw_instruments(instrument_token, exchange_segment)";

// The order matters, as an index needs its table first. IF NOT EXISTS lets the list run on every
// open, but it also leaves an older ticks table as it is, which is why missing columns are added
// separately. The indexes on ticks are absent from the list because one of them needs the `name`
// column, which an older file gains only during migration.
constexpr std::array<std::string_view, 10> kSchema = {
    "CREATE TABLE IF NOT EXISTS ticks (token TEXT NOT NULL, ts TEXT NOT NULL, name TEXT, "
    "level INTEGER, ltp REAL NOT NULL, open REAL, high REAL, low REAL, close REAL, "
    "avg_price REAL, volume INTEGER, oi INTEGER, change REAL, net_change_percent REAL, "
    "bid REAL, ask REAL)",
    "CREATE TABLE IF NOT EXISTS ohlc (token TEXT NOT NULL, date TEXT NOT NULL, "
    "interval INTEGER NOT NULL, open REAL NOT NULL, high REAL NOT NULL, low REAL NOT NULL, "
    "close REAL NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_ohlc_token_date_interval ON ohlc(token, date, interval)",
    "CREATE TABLE IF NOT EXISTS atm_straddle (token TEXT NOT NULL, ts TEXT NOT NULL, "
    "underlying TEXT NOT NULL, expiry TEXT NOT NULL, strike INTEGER NOT NULL, ce_token TEXT, "
    "pe_token TEXT, ce_ltp REAL NOT NULL, pe_ltp REAL NOT NULL, sum REAL NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_atm_straddle_token_ts ON atm_straddle(token, ts)",
    "CREATE TABLE IF NOT EXISTS instruments (instrument_token TEXT NOT NULL, "
    "exchange_segment TEXT NOT NULL, trading_symbol TEXT NOT NULL, instrument_name TEXT, "
    "option_type TEXT, strike_price REAL, expiry TEXT, lot_size INTEGER, multiplier INTEGER, "
    "updated_at TEXT NOT NULL)",
    kInstrumentsTokenIndex,
    kInstrumentsSymbolIndex,
    "CREATE TABLE IF NOT EXISTS raw_instruments (instrument_token TEXT NOT NULL, "
    "exchange_segment TEXT NOT NULL, trading_symbol TEXT NOT NULL, instrument_name TEXT, "
    "option_type TEXT, strike_price REAL, expiry TEXT, lot_size INTEGER, multiplier INTEGER, "
    "updated_at TEXT NOT NULL)",
    kRawInstrumentsTokenIndex,
};

// The columns older files may lack, added in this order. Fixed text: no value reaches SQL.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kMigrated = {{
    {"name", "ALTER TABLE ticks ADD COLUMN name TEXT"},
    {"level", "ALTER TABLE ticks ADD COLUMN level INTEGER"},
    {"open", "ALTER TABLE ticks ADD COLUMN open REAL"},
    {"high", "ALTER TABLE ticks ADD COLUMN high REAL"},
    {"low", "ALTER TABLE ticks ADD COLUMN low REAL"},
    {"close", "ALTER TABLE ticks ADD COLUMN close REAL"},
    {"avg_price", "ALTER TABLE ticks ADD COLUMN avg_price REAL"},
    {"change", "ALTER TABLE ticks ADD COLUMN change REAL"},
    {"net_change_percent", "ALTER TABLE ticks ADD COLUMN net_change_percent REAL"},
}};

// Runs `fn` with the connection under the store's mutex on the calling thread; an exception
// escaping `fn` poisons the store.
template <class T, class F>
std::expected<T, KotakError> under_lock(StoreCell& cell, F& fn) {
  // A returned error leaves the store usable; only a thrown exception poisons it.
  std::lock_guard lk(cell.mu);
  if (cell.poisoned) return std::unexpected(KotakError::storage(std::string(kPoisoned)));
  try {
    return fn(cell.db);
  } catch (const std::exception& e) {
    // The exception may have cut `fn` short between two statements, so the connection's state is
    // unknown. The flag is set while the mutex is still held, so the next caller is sure to see
    // it.
    cell.poisoned = true;
    return std::unexpected(KotakError::storage(e.what()));
  } catch (...) {
    cell.poisoned = true;
    return std::unexpected(KotakError::storage("task failed"));
  }
}

// under_lock on the blocking pool. Deliberately not a coroutine: callers pass lambda temporaries
// inside co_await, which GCC 12 would destroy twice.
template <class T, class F>
rt::Task<std::expected<T, KotakError>> locked(KotakTickStore store, F fn) {
  // The closure owns both the function and a share of the cell, so the connection stays open until
  // the work ends even if the caller has let go of its store. It is mutable because under_lock
  // takes the function by non-const reference.
  return rt::spawn_blocking(
      [cell = std::move(store.cell), fn = std::move(fn)]() mutable -> std::expected<T, KotakError> {
        return under_lock<T>(*cell, fn);
      });
}

// The sixteen parameters are filled by position in `insert`, so a new column needs its place in
// this text and the same place in the bind_all call.
constexpr std::string_view kInsertTick =
    "INSERT INTO ticks ( token, ts, name, level, ltp, open, high, low, close, avg_price, "
    "volume, oi, change, net_change_percent, bid, ask ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";
constexpr std::string_view kInsertStraddle =
    "INSERT INTO atm_straddle (token, ts, underlying, expiry, strike, ce_token, pe_token, "
    "ce_ltp, pe_ltp, sum) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Binds one row to its prepared INSERT and runs it.
sql::Result<> insert(sql::Statement& s, const KotakTickRow& row) {
  if (auto b = s.bind_all(row.token, kotak_time_text(row.time), row.name, row.level, row.ltp,
                          row.open, row.high, row.low, row.close, row.avg_price, row.volume, row.oi,
                          row.change, row.net_change_percent, row.bid, row.ask);
      !b) {
    return b;
  }
  return s.run();
}
sql::Result<> insert(sql::Statement& s, const KotakStraddleSample& sample) {
  // Only the instant of `ts` is stored, written as UTC; the offset it came with is not kept.
  if (auto b = s.bind_all(sample.token, kotak_time_text(sample.ts.time), sample.underlying,
                          sample.expiry, sample.strike, sample.ce_token, sample.pe_token,
                          sample.ce_ltp, sample.pe_ltp, sample.sum);
      !b) {
    return b;
  }
  return s.run();
}

// One prepared statement for one row, prepared and run at once.
template <class Row>
std::expected<void, KotakError> insert_one(sql::Connection& db, std::string_view text,
                                           const Row& row) {
  // Outside a transaction SQLite commits each INSERT by itself, so this way costs one commit per
  // row; batches go through kotak_write_records.
  auto s = db.prepare(text);
  if (!s) return std::unexpected(storage_error(s.error()));
  if (auto r = insert(*s, row); !r) return std::unexpected(storage_error(r.error()));
  return {};
}

// A replace writes every page of a table and its indexes in one transaction. With SQLite's
// default page cache of 2 MiB the dirty pages spill to the file long before the commit, each
// spill behind a sync of the rollback journal; a cache that holds the whole replace writes the
// pages once, at the commit, with the journal and sync of the file unchanged. The cache size is
// the connection's own (not stored in the file) and is set back when the replace ends.
constexpr std::int64_t kReplaceCacheKib = 64 * 1024;

// Widens the page cache for as long as the object lives and puts the old size back when it is
// destroyed. It is best effort: if the current size cannot be read or the new one cannot be set,
// `previous_` stays empty and the replace simply runs with the cache it has.
class ReplaceCache {
 public:
  explicit ReplaceCache(sql::Connection& db) : db_(db) {
    auto s = db_.prepare("PRAGMA cache_size");
    if (!s) return;
    auto row = s->step();
    if (!row || !*row) return;
    auto v = s->column<std::int64_t>(0);
    if (!v) return;
    // Positive sizes count pages, negative ones KiB.
    if (*v < 0 && -*v >= kReplaceCacheKib) return;
    // The size set is -65536, meaning 65536 KiB. A connection at -2000 is raised and -2000
    // remembered, while one at -100000 has already been left alone above. A positive page count is
    // replaced whatever its size. The old value is stored only when the change succeeded, so the
    // destructor undoes nothing that was not done.
    if (db_.exec("PRAGMA cache_size = " + std::to_string(-kReplaceCacheKib))) previous_ = *v;
  }
  ~ReplaceCache() {
    if (previous_) (void)db_.exec("PRAGMA cache_size = " + std::to_string(*previous_));
  }
  // A copy would set the size back when it was destroyed, possibly while the replace was still
  // running.
  ReplaceCache(const ReplaceCache&) = delete;
  ReplaceCache& operator=(const ReplaceCache&) = delete;

 private:
  // Held by reference, so the connection must outlive this object.
  sql::Connection& db_;
  // Empty means there is nothing to set back.
  std::optional<std::int64_t> previous_;
};

constexpr std::string_view kGapText =
    "Live chart recording encountered a gap in this period; some recorded points were lost.";

// Result columns are counted from 0, while bound parameters are counted from 1.
template <class T>
std::expected<T, KotakError> column(const sql::Statement& s, int i) {
  auto v = s.column<T>(i);
  if (!v) return std::unexpected(storage_error(v.error()));
  return std::move(*v);
}

// A stored text that is not an RFC 3339 time is an error for the caller, not a skipped row.
std::expected<ftime::OffsetTime, KotakError> parse_ts(std::string_view text) {
  auto t = ftime::parse_rfc3339_offset(text);
  if (!t) return std::unexpected(KotakError::storage(t.error()));
  return *t;
}

// Turns null, negative and too large numbers into an empty optional, so an odd stored value blanks
// one field and does not fail the read. For an 8-bit T, 255 is kept while 256 and -1 become empty.
// The test for negatives is needed on its own: with a 64-bit T, -1 cast to unsigned equals the
// maximum and would pass the upper bound.
template <class T>
std::optional<T> in_range(std::optional<std::int64_t> v) {
  if (!v || *v < 0 || static_cast<std::uint64_t>(*v) > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return static_cast<T>(*v);
}

// Runs a range or table read: binds `args`, steps every row and maps it with `row`; the first row
// that does not convert ends the read.
template <class Item, class RowFn, class... Args>
std::expected<std::vector<Item>, KotakError> select_rows(sql::Connection& db, std::string_view text,
                                                         RowFn row, const Args&... args) {
  auto s = db.prepare(text);
  if (!s) return std::unexpected(storage_error(s.error()));
  // The arguments fill ?1, ?2 and so on in order; a number used twice in the text takes one
  // argument.
  if (auto b = s->bind_all(args...); !b) return std::unexpected(storage_error(b.error()));
  std::vector<Item> out;
  for (;;) {
    auto more = s->step();
    if (!more) return std::unexpected(storage_error(more.error()));
    if (!*more) break;
    auto item = row(*s);
    // The rows converted so far are dropped, so a caller gets the full list or an error and never
    // a part of it.
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

// Widens the first span that the new one meets, or appends a new span. With 10:00 to 10:05
// recorded, adding 10:03 to 10:08 leaves 10:00 to 10:08. A widened span may come to overlap a
// later one; the two are not joined, which changes no answer because the lookups test each span
// separately.
void KotakLostSpans::add(std::string first, std::string last) {
  if (last < first) std::swap(first, last);
  std::lock_guard lk(mu_);
  for (auto& span : spans_) {
    // Both ends of a span belong to it, so spans that share just one instant are joined.
    if (first <= span.second && last >= span.first) {
      if (first < span.first) span.first = std::move(first);
      if (last > span.second) span.second = std::move(last);
      return;
    }
  }
  spans_.emplace_back(std::move(first), std::move(last));
  if (spans_.size() <= kMaxSpans) return;
  // Bounded: the two newest spans become one that covers both.
  auto newest = std::move(spans_.back());
  // The time between the two spans counts as lost from then on as well. The bound is kept at the
  // price of refusing some reads that missed nothing, never by forgetting a loss.
  spans_.pop_back();
  auto& other = spans_.back();
  if (newest.first < other.first) other.first = std::move(newest.first);
  if (newest.second > other.second) other.second = std::move(newest.second);
}

// Compares a half-open read range with spans that include both ends. For a span from 10:00 to
// 10:05, a read ending at 10:00 does not meet it, but a read starting at 10:05 does.
bool KotakLostSpans::overlaps(std::string_view start, std::string_view end) const {
  std::lock_guard lk(mu_);
  return std::any_of(spans_.begin(), spans_.end(), [&](const auto& span) {
    return std::string_view(span.first) < end && std::string_view(span.second) >= start;
  });
}

// A span that reaches the cutoff or goes past it is kept whole, in line with the purge, which
// deletes only rows strictly before the cutoff.
void KotakLostSpans::forget_before(std::string_view cutoff) {
  std::lock_guard lk(mu_);
  std::erase_if(spans_, [&](const auto& span) { return std::string_view(span.second) < cutoff; });
}

bool KotakLostSpans::empty() const {
  std::lock_guard lk(mu_);
  return spans_.empty();
}

// Writing every time in UTC makes text order equal time order, even with fractions of varying
// length: 09:15:00+00:00 sorts before 09:15:00.5+00:00 because "+" comes before ".", and .5+00:00
// sorts before .51+00:00 because "+" comes before the digits.
std::string kotak_time_text(rt::SystemTime t) {
  return ftime::format_rfc3339(t, ftime::Offset::Utc);
}

std::expected<std::pair<std::string, std::string>, KotakError> kotak_day_range(
    std::chrono::year_month_day first, std::chrono::year_month_day last) {
  // The end is the midnight after `last`, so the half-open range holds all of that day. Going
  // through sys_days carries over month and year ends: 2024-12-31 gives 2025-01-01.
  const auto next = std::chrono::year_month_day(std::chrono::sys_days(last) + std::chrono::days(1));
  char date[16];
  // After 9999-12-31 the year would need five digits, and the text would no longer sort after the
  // earlier ones. The error names `last`, the day the caller asked for.
  if (!next.ok() || int(next.year()) > 9999) {
    std::snprintf(date, sizeof date, "%04d-%02u-%02u", int(last.year()), unsigned(last.month()),
                  unsigned(last.day()));
    return std::unexpected(KotakError::storage(std::string("invalid date boundary for ") + date));
  }
  auto text = [](std::chrono::year_month_day d) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT00:00:00+00:00", int(d.year()),
                  unsigned(d.month()), unsigned(d.day()));
    return std::string(buf);
  };
  return std::pair{text(first), text(next)};
}

// Brings a new or older file to the current layout: tables first, then missing tick columns, then
// the tick indexes. The statements are not wrapped in one transaction, so a failure leaves the
// earlier ones in place; the next open can go through the same steps again, as each checks for
// what already exists.
std::expected<KotakTickStore, KotakError> init_market_schema(const std::filesystem::path& path) {
  // The tick store keeps SQLite's rollback journal: no WAL, no PRAGMA at open.
  sql::OpenOptions options;
  options.wal = false;
  auto db = sql::Connection::open(path.string(), options);
  if (!db) return std::unexpected(storage_error(db.error()));
  auto run = [&](std::string_view s) -> std::expected<void, KotakError> {
    if (auto r = db->exec(s); !r) return std::unexpected(storage_error(r.error()));
    return {};
  };
  for (std::size_t i = 0; i < kSchema.size(); ++i) {
    if (auto r = run(kSchema[i]); !r) return std::unexpected(r.error());
  }
  // No unique index on ticks is made in its place, so the schema built here keeps two ticks of the
  // same token and time as two rows.
  if (auto r = run("DROP INDEX IF EXISTS idx_ticks_unique"); !r) return std::unexpected(r.error());
  std::vector<std::string> present;
  {
    auto info = db->prepare("PRAGMA table_info(ticks)");
    if (!info) return std::unexpected(storage_error(info.error()));
    for (;;) {
      auto more = info->step();
      if (!more) return std::unexpected(storage_error(more.error()));
      if (!*more) break;
      auto name = column<std::string>(*info, 1);
      if (!name) return std::unexpected(name.error());
      present.push_back(std::move(*name));
    }
  }
  for (auto [column_name, alter] : kMigrated) {
    // SQLite treats column names that differ only in ASCII case as the same, so an exact
    // comparison could try to add a column that exists and fail the open.
    const bool found = std::any_of(present.begin(), present.end(),
                                   [&](const std::string& p) { return iequals(p, column_name); });
    if (!found) {
      // The added columns have no default, so older rows hold NULL there and read back as empty
      // optionals.
      if (auto r = run(alter); !r) return std::unexpected(r.error());
    }
  }
  if (auto r = run("CREATE INDEX IF NOT EXISTS idx_ticks_token_ts ON ticks(token, ts)"); !r) {
    return std::unexpected(r.error());
  }
  // This must follow the migration, which may have just added `name`. The two tick indexes match
  // the two halves of the `token = ?1 OR name = ?1` condition in kotak_ticks_between.
  if (auto r = run("CREATE INDEX IF NOT EXISTS idx_ticks_name_ts ON ticks(name, ts)"); !r) {
    return std::unexpected(r.error());
  }
  // The connection moves into a shared cell, so copies of the store share one connection, one
  // mutex and one set of lost spans.
  return KotakTickStore{std::make_shared<StoreCell>(std::move(*db))};
}

rt::Task<std::expected<KotakTickStore, TickStoreOpenError>> kotak_open_tick_store(
    std::filesystem::path path) {
  // Two layers of result keep the cases apart: the outer error means an exception escaped, the
  // inner one is an ordinary failure to open or migrate.
  auto open = [path = std::move(path)]()
      -> std::expected<std::expected<KotakTickStore, KotakError>, std::string> {
    try {
      return init_market_schema(path);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("task failed"));
    }
  };
  auto r = co_await rt::spawn_blocking(std::move(open));
  // An escaped exception is reported with a fixed text and an empty cause, while an ordinary
  // failure carries its KotakError as the cause.
  if (!r) co_return std::unexpected(TickStoreOpenError{"tick storage initialization panicked", {}});
  if (!*r) co_return std::unexpected(TickStoreOpenError{"failed to open tick storage", r->error()});
  co_return std::move(**r);
}

// `fn` runs with the store's mutex held, so slow work in it delays every other store call. A
// transaction it begins must be ended before it returns, or the next caller's statements would run
// inside it.
StoreResult<void> kotak_store_call(
    KotakTickStore store, std::function<std::expected<void, KotakError>(sql::Connection&)> fn) {
  co_return co_await locked<void>(std::move(store), std::move(fn));
}

StoreResult<void> kotak_store_tick(KotakTickStore store, KotakTickRow row) {
  auto fn = [row = std::move(row)](sql::Connection& db) -> std::expected<void, KotakError> {
    return insert_one(db, kInsertTick, row);
  };
  auto result = co_await locked<void>(std::move(store), std::move(fn));
  co_return result;
}

// Blocks the calling thread for the lock and the write, so it belongs on a thread that may wait,
// such as the recorder's writer. The span is only borrowed, which is enough because the work is
// finished on return.
std::expected<void, KotakError> kotak_write_records(const KotakTickStore& store,
                                                    std::span<const KotakRecord> records) {
  auto fn = [records](sql::Connection& db) -> std::expected<void, KotakError> {
    // A record's variant index selects its statement, so this order must follow the alternatives
    // of KotakRecord.
    const std::string_view statements[] = {kInsertTick, kInsertStraddle};
    auto written = sql::write_rows<KotakRecord>(
        db, statements, records, [](std::span<sql::Statement> st, const KotakRecord& record) {
          return std::visit([&](const auto& row) { return insert(st[record.index()], row); },
                            record);
        });
    if (!written) return std::unexpected(storage_error(written.error()));
    return {};
  };
  return under_lock<void>(*store.cell, fn);
}

StoreResult<std::vector<KotakTickPoint>> kotak_ticks_between(KotakTickStore store, std::string key,
                                                             std::string start, std::string end) {
  using Out = std::vector<KotakTickPoint>;
  // The check must come before the closure below, which moves `start` and `end` away.
  if (store.cell->lost_ticks.overlaps(start, end)) {
    co_return std::unexpected(KotakError::storage(std::string(kGapText)));
  }
  auto fn = [key = std::move(key), start = std::move(start),
             end = std::move(end)](sql::Connection& db) -> std::expected<Out, KotakError> {
    // The key is bound once and matched against both token and name, so a caller may pass either.
    return select_rows<KotakTickPoint>(
        db,
        "SELECT ts, name, level, ltp, open, high, low, close, avg_price, volume, oi, change, "
        "net_change_percent, bid, ask FROM ticks WHERE (token = ?1 OR name = ?1) AND ts >= ?2 "
        "AND ts < ?3 ORDER BY ts ASC",
        [](const sql::Statement& st) -> std::expected<KotakTickPoint, KotakError> {
          const sql::Statement* s = &st;
          KotakTickPoint p;
          auto ts = column<std::string>(*s, 0);
          if (!ts) return std::unexpected(ts.error());
          auto parsed = parse_ts(*ts);
          if (!parsed) return std::unexpected(parsed.error());
          p.ts = *parsed;
          auto name = column<std::optional<std::string>>(*s, 1);
          auto level = column<std::optional<std::int64_t>>(*s, 2);
          auto ltp = column<double>(*s, 3);
          auto volume = column<std::optional<std::int64_t>>(*s, 9);
          auto oi = column<std::optional<std::int64_t>>(*s, 10);
          if (!name || !level || !ltp || !volume || !oi) {
            // When several columns fail, the error of the leftmost one is returned.
            return std::unexpected(!name     ? name.error()
                                   : !level  ? level.error()
                                   : !ltp    ? ltp.error()
                                   : !volume ? volume.error()
                                             : oi.error());
          }
          p.name = *name;
          p.level = in_range<std::uint8_t>(*level);
          p.ltp = *ltp;
          p.volume = in_range<std::uint64_t>(*volume);
          p.oi = in_range<std::uint32_t>(*oi);
          // Each number is a place in the SELECT list. 9 and 10 are left out because volume and oi
          // are integers and were read above; a change to the list has to be repeated here.
          const std::pair<int, std::optional<double>*> reals[] = {{4, &p.open},
                                                                  {5, &p.high},
                                                                  {6, &p.low},
                                                                  {7, &p.close},
                                                                  {8, &p.avg_price},
                                                                  {11, &p.change},
                                                                  {12, &p.net_change_percent},
                                                                  {13, &p.bid},
                                                                  {14, &p.ask}};
          for (auto [i, target] : reals) {
            auto v = column<std::optional<double>>(*s, i);
            if (!v) return std::unexpected(v.error());
            *target = *v;
          }
          return p;
        },
        key, start, end);
  };
  auto result = co_await locked<Out>(std::move(store), std::move(fn));
  co_return result;
}

StoreResult<void> kotak_store_straddle_sample(KotakTickStore store, KotakStraddleSample sample) {
  auto fn = [sample = std::move(sample)](sql::Connection& db) -> std::expected<void, KotakError> {
    return insert_one(db, kInsertStraddle, sample);
  };
  auto result = co_await locked<void>(std::move(store), std::move(fn));
  co_return result;
}

StoreResult<std::vector<KotakStraddleSample>> kotak_straddle_samples_between(KotakTickStore store,
                                                                             std::string key,
                                                                             std::string start,
                                                                             std::string end) {
  using Out = std::vector<KotakStraddleSample>;
  // Only the straddle spans count, so a loss of ticks alone does not refuse this read.
  if (store.cell->lost_straddles.overlaps(start, end)) {
    co_return std::unexpected(KotakError::storage(std::string(kGapText)));
  }
  auto fn = [key = std::move(key), start = std::move(start),
             end = std::move(end)](sql::Connection& db) -> std::expected<Out, KotakError> {
    return select_rows<KotakStraddleSample>(
        db,
        "SELECT ts, underlying, expiry, strike, ce_token, pe_token, ce_ltp, pe_ltp, sum FROM "
        "atm_straddle WHERE token = ?1 AND ts >= ?2 AND ts < ?3 ORDER BY ts ASC",
        [&key](const sql::Statement& st) -> std::expected<KotakStraddleSample, KotakError> {
          const sql::Statement* s = &st;
          KotakStraddleSample x;
          // The token is not selected, as the WHERE clause already fixes it to the key. Capturing
          // the key by reference works because it lives in the enclosing closure for the whole
          // read.
          x.token = key;
          auto ts = column<std::string>(*s, 0);
          if (!ts) return std::unexpected(ts.error());
          auto parsed = parse_ts(*ts);
          if (!parsed) return std::unexpected(parsed.error());
          x.ts = *parsed;
          auto u = column<std::string>(*s, 1);
          auto e = column<std::string>(*s, 2);
          auto k = column<std::int64_t>(*s, 3);
          auto ce = column<std::optional<std::string>>(*s, 4);
          auto pe = column<std::optional<std::string>>(*s, 5);
          auto cl = column<double>(*s, 6);
          auto pl = column<double>(*s, 7);
          auto sm = column<double>(*s, 8);
          // A null pointer stands for a column that was read; the first real error in column order
          // ends the row.
          for (const KotakError* err :
               {u ? nullptr : &u.error(), e ? nullptr : &e.error(), k ? nullptr : &k.error(),
                ce ? nullptr : &ce.error(), pe ? nullptr : &pe.error(), cl ? nullptr : &cl.error(),
                pl ? nullptr : &pl.error(), sm ? nullptr : &sm.error()}) {
            if (err) return std::unexpected(*err);
          }
          x.underlying = *u;
          x.expiry = *e;
          x.strike = *k;
          x.ce_token = *ce;
          x.pe_token = *pe;
          x.ce_ltp = *cl;
          x.pe_ltp = *pl;
          x.sum = *sm;
          return x;
        },
        key, start, end);
  };
  auto result = co_await locked<Out>(std::move(store), std::move(fn));
  co_return result;
}

// Deletes ticks, ohlc and straddle rows before the cutoff and returns how many went from the three
// tables together.
StoreResult<std::int64_t> kotak_purge_before(KotakTickStore store, std::string cutoff) {
  // Lost rows older than the cutoff are gone from every read with the rows kept around them.
  store.cell->lost_ticks.forget_before(cutoff);
  store.cell->lost_straddles.forget_before(cutoff);
  auto fn =
      [cutoff = std::move(cutoff)](sql::Connection& db) -> std::expected<std::int64_t, KotakError> {
    std::int64_t removed = 0;
    for (std::string_view text :
         {"DELETE FROM ticks WHERE ts < ?1", "DELETE FROM ohlc WHERE date < ?1",
          "DELETE FROM atm_straddle WHERE ts < ?1"}) {
      // Each DELETE commits by itself, so after an error the tables already done stay purged, and
      // a repeat of the call removes the rest.
      auto s = db.prepare(text);
      if (!s) return std::unexpected(storage_error(s.error()));
      if (auto b = s->bind_all(cutoff); !b) return std::unexpected(storage_error(b.error()));
      if (auto r = s->run(); !r) return std::unexpected(storage_error(r.error()));
      // The count covers only the latest statement, so it is added up after each run.
      removed += db.changes();
    }
    return removed;
  };
  auto result = co_await locked<std::int64_t>(std::move(store), std::move(fn));
  co_return result;
}

// Replaces the whole content of one instrument table in a single transaction. `rows` is only a
// view: the caller must keep the instruments alive and unchanged until the task has completed.
StoreResult<void> kotak_store_instrument_rows(KotakTickStore store, std::string table,
                                              std::span<const KotakInstrument> rows,
                                              std::shared_ptr<const rt::Clock> clock) {
  // Table names cannot be bound: only the fixed statements of the two tables are ever run.
  // The table's indexes are dropped with its rows and built again from the new rows in the same
  // transaction: SQLite builds an index from all its rows in one sort, several times faster than
  // keeping it while every row is inserted at its own place, and the schema reads the same
  // afterwards (the index statements are the schema's). A duplicate key still fails the whole
  // replace, at the unique index's build, and the rollback restores the old rows and indexes.
  std::string_view del, ins;
  std::vector<std::string_view> drops, creates;
  // The name must match exactly; any other name is refused before the file is touched.
  if (table == "instruments") {
    del = "DELETE FROM instruments";
    ins =
        "INSERT INTO instruments ( instrument_token, exchange_segment, trading_symbol, "
        "instrument_name, option_type, strike_price, expiry, lot_size, multiplier, updated_at ) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
    drops = {"DROP INDEX IF EXISTS idx_instruments_token_segment",
             "DROP INDEX IF EXISTS idx_instruments_symbol_segment"};
    creates = {kInstrumentsTokenIndex, kInstrumentsSymbolIndex};
  } else if (table == "raw_instruments") {
    del = "DELETE FROM raw_instruments";
    ins =
        "INSERT INTO raw_instruments ( instrument_token, exchange_segment, trading_symbol, "
        "instrument_name, option_type, strike_price, expiry, lot_size, multiplier, updated_at ) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
    drops = {"DROP INDEX IF EXISTS idx_raw_instruments_token_segment"};
    creates = {kRawInstrumentsTokenIndex};
  } else {
    co_return std::unexpected(KotakError::storage("unknown instrument table " + table));
  }
  // One time is taken for the whole replace, so all its rows carry the same `updated_at`, the
  // value kotak_instruments_updated_at later reads back.
  std::string updated_at = kotak_time_text(clock->now());
  auto fn = [rows, updated_at = std::move(updated_at), del, ins, drops = std::move(drops),
             creates = std::move(creates)](sql::Connection& db) -> std::expected<void, KotakError> {
    // Declared before the transaction begins, so the old cache size returns only after COMMIT or
    // ROLLBACK has run.
    ReplaceCache cache(db);
    // When this fails no transaction is open, so it returns without a rollback.
    if (auto r = db.exec("BEGIN DEFERRED"); !r) return std::unexpected(storage_error(r.error()));
    // Having the steps in their own function sends every early return to the one ROLLBACK below.
    // It also destroys the prepared INSERT before the transaction is ended.
    auto body = [&]() -> std::expected<void, KotakError> {
      for (auto drop : drops) {
        if (auto r = db.exec(drop); !r) return std::unexpected(storage_error(r.error()));
      }
      if (auto r = db.exec(del); !r) return std::unexpected(storage_error(r.error()));
      auto s = db.prepare(ins);
      if (!s) return std::unexpected(storage_error(s.error()));
      // One statement rebound per row; the texts are bound without a copy, as the rows and
      // `updated_at` outlive every step.
      auto bind_row = [&](const KotakInstrument& row) -> sql::Result<> {
        // SQLite refuses new values on a statement that has been stepped and not reset. A reset
        // keeps the old values, so all ten parameters are bound for each row, nulls included. The
        // first failure stays in `b` and skips the remaining binds.
        sql::Result<> b = s->reset();
        if (b) b = s->bind_unowned(1, row.instrument_token);
        if (b) b = s->bind_unowned(2, row.exchange_segment);
        if (b) b = s->bind_unowned(3, row.trading_symbol);
        if (b) b = s->bind_unowned(4, row.instrument_name);
        if (b) b = s->bind_unowned(5, row.option_type);
        if (b) b = s->bind(6, row.strike_price);
        if (b) b = s->bind_unowned(7, row.expiry);
        if (b) b = s->bind(8, row.lot_size);
        if (b) b = s->bind(9, row.multiplier);
        if (b) b = s->bind_unowned(10, updated_at);
        return b;
      };
      // With no rows the loop does nothing and the transaction still commits, leaving the table
      // empty.
      for (const auto& row : rows) {
        if (auto b = bind_row(row); !b) return std::unexpected(storage_error(b.error()));
        if (auto r = s->run(); !r) return std::unexpected(storage_error(r.error()));
      }
      for (auto create : creates) {
        if (auto r = db.exec(create); !r) return std::unexpected(storage_error(r.error()));
      }
      return {};
    };
    auto r = body();
    if (r) {
      // A failed COMMIT can leave the transaction open, so it falls through to the ROLLBACK and
      // its error becomes the result.
      auto c = db.exec("COMMIT");
      if (c) return {};
      r = std::unexpected(storage_error(c.error()));
    }
    (void)db.exec("ROLLBACK");
    // The rollback's own outcome is ignored, so the caller sees the error that caused it.
    return r;
  };
  auto result = co_await locked<void>(std::move(store), std::move(fn));
  co_return result;
}

StoreResult<void> kotak_store_instruments(KotakTickStore store, std::string table,
                                          std::vector<KotakInstrument> rows,
                                          std::shared_ptr<const rt::Clock> clock) {
  // The rows live in this frame until the write has ended.
  co_return co_await kotak_store_instrument_rows(std::move(store), std::move(table), rows,
                                                 std::move(clock));
}

// Reads the `instruments` table only, not `raw_instruments`. The query has no ORDER BY, so callers
// must not rely on the order of the rows.
StoreResult<std::vector<KotakInstrument>> kotak_load_instruments(KotakTickStore store) {
  using Out = std::vector<KotakInstrument>;
  auto fn = [](sql::Connection& db) -> std::expected<Out, KotakError> {
    return select_rows<KotakInstrument>(
        db,
        "SELECT instrument_token, exchange_segment, trading_symbol, instrument_name, option_type, "
        "strike_price, expiry, lot_size, multiplier FROM instruments",
        [](const sql::Statement& st) -> std::expected<KotakInstrument, KotakError> {
          const sql::Statement* s = &st;
          auto token = column<std::string>(*s, 0);
          auto segment = column<std::string>(*s, 1);
          auto symbol = column<std::string>(*s, 2);
          auto name = column<std::optional<std::string>>(*s, 3);
          auto type = column<std::optional<std::string>>(*s, 4);
          auto strike = column<std::optional<double>>(*s, 5);
          auto expiry = column<std::optional<std::string>>(*s, 6);
          auto lot = column<std::optional<std::int64_t>>(*s, 7);
          auto mult = column<std::optional<std::int64_t>>(*s, 8);
          for (const KotakError* err :
               {token ? nullptr : &token.error(), segment ? nullptr : &segment.error(),
                symbol ? nullptr : &symbol.error(), name ? nullptr : &name.error(),
                type ? nullptr : &type.error(), strike ? nullptr : &strike.error(),
                expiry ? nullptr : &expiry.error(), lot ? nullptr : &lot.error(),
                mult ? nullptr : &mult.error()}) {
            if (err) return std::unexpected(*err);
          }
          // The values are placed by position, so this list has to follow the field order of
          // KotakInstrument.
          KotakInstrument row{*token,  *segment, *symbol, *name, *type,
                              *strike, *expiry,  *lot,    *mult};
          // The expiry is normalised on the way out, by the rules of the row's segment; the stored
          // text stays as written.
          if (row.expiry)
            row.expiry = registry::kotak_normalize_expiry(*row.expiry, row.exchange_segment);
          return row;
        });
  };
  auto result = co_await locked<Out>(std::move(store), std::move(fn));
  co_return result;
}

StoreResult<std::optional<ftime::OffsetTime>> kotak_instruments_updated_at(KotakTickStore store) {
  using Out = std::optional<ftime::OffsetTime>;
  auto fn = [](sql::Connection& db) -> std::expected<Out, KotakError> {
    // MAX works on the stored texts because their order is time order. On an empty table it still
    // returns one row, holding NULL, so that case ends at the null check further down and not at
    // the check for a missing row.
    auto s = db.prepare("SELECT MAX(updated_at) FROM instruments");
    if (!s) return std::unexpected(storage_error(s.error()));
    auto more = s->step();
    if (!more) return std::unexpected(storage_error(more.error()));
    if (!*more) return Out{};
    auto text = column<std::optional<std::string>>(*s, 0);
    if (!text) return std::unexpected(text.error());
    if (!*text) return Out{};
    auto t = parse_ts(**text);
    if (!t) return std::unexpected(t.error());
    return Out{*t};
  };
  auto result = co_await locked<Out>(std::move(store), std::move(fn));
  co_return result;
}

// Parses the files on the blocking pool without using the store or its lock, so tick reads and
// writes go on meanwhile.
StoreResult<registry::InstrumentRegistry> kotak_parse_master_blocking(
    std::vector<std::filesystem::path> paths) {
  using R = std::expected<std::expected<registry::InstrumentRegistry, KotakError>, std::string>;
  auto parse = [paths = std::move(paths)]() -> R {
    try {
      return master::kotak_parse_scrip_master_files(paths);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("task failed"));
    }
  };
  auto r = co_await rt::spawn_blocking(std::move(parse));
  // Only an escaped exception gets this prefix; an error the parser returned itself is passed on
  // unchanged.
  if (!r) co_return std::unexpected(KotakError::storage("CSV parsing task failed: " + r.error()));
  co_return std::move(*r);
}

}  // namespace revud_iri_diradad::market::storage
