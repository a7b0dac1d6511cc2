/*
 * Runs the tick database against real SQLite files and checks its schema, its upgrade of older
 * files, its time-range reads, the replacement of instrument tables, the purge and its errors.
 * Each fixture test gets its own directory; a test opens the store there, drives the store's tasks
 * to completion one at a time, and looks at the file through a second connection where the store's
 * own reads would not show enough. Times are compared as text ranges that include their start and
 * exclude their end, so many cases sit exactly on midnight. A call that returns an error leaves
 * the store usable, while an exception thrown inside a store call blocks it from then on.
 */
#include "revud-iri-diradad/src/market/storage/store.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <stdexcept>

namespace {

namespace rt = foundation::runtime;
namespace sql = foundation::sqlite;
using namespace revud_iri_diradad::market::storage;
using revud_iri_diradad::error::kotak_error_display;
namespace fs = std::filesystem;
using namespace std::chrono;

rt::SystemTime at(std::string_view text) {
  return foundation::time::parse_rfc3339(text).value();
}

class TickStoreTest : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so tests running in parallel
  // processes do not share a database file.
  TickStoreTest()
      : dir_(fs::temp_directory_path() /
             ("kotak-ticks-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        path_(dir_ / "ticks.db") {
    // A directory left by an earlier process with the same id would bring old rows into the test.
    // The directory must then exist before open(), because SQLite creates a database file but not
    // its parent directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~TickStoreTest() override { fs::remove_all(dir_); }

  KotakTickStore open() {
    auto s = init_market_schema(path_);
    EXPECT_TRUE(s) << (s ? "" : kotak_error_display(s.error()));
    return *s;
  }
  // Reads with a separate connection (no WAL switch either).
  std::vector<std::string> strings(const std::string& query) {
    // Turning WAL off matters here: the journal mode is stored in the file, so a helper that
    // switched it would spoil the checks on the mode and on the -wal file.
    sql::OpenOptions o;
    o.wal = false;
    auto db = sql::Connection::open(path_.string(), o).value();
    auto s = db.prepare(query).value();
    std::vector<std::string> out;
    while (s.step().value()) out.push_back(s.column<std::string>(0).value());
    // Only column 0 is read, as text, so queries join several columns into one string or cast a
    // count to TEXT.
    return out;
  }
  template <class T>
  T run(rt::Task<T> t) {
    // Blocks until the task has finished, so the store calls of a test run strictly in the order
    // written.
    return rt_.block_on(std::move(t));
  }
  // Sets only the token, time and price; a test fills in the name or volume itself when it needs
  // them.
  KotakTickRow tick(std::string token, std::string_view ts, double ltp) {
    KotakTickRow r;
    r.token = std::move(token);
    r.time = at(ts);
    r.ltp = ltp;
    return r;
  }

  rt::Runtime rt_{2};
  // Must stay declared before path_, which is built from it: members are initialised in
  // declaration order.
  fs::path dir_;
  fs::path path_;
};

TEST_F(TickStoreTest, FreshFileHasTheWholeSchemaWithoutWal) {
  open();
  EXPECT_EQ(strings("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{"atm_straddle", "instruments", "ohlc", "raw_instruments",
                                      "ticks"}));
  EXPECT_EQ(strings("SELECT name FROM sqlite_master WHERE type='index' ORDER BY name"),
            (std::vector<std::string>{
                "idx_atm_straddle_token_ts", "idx_instruments_symbol_segment",
                "idx_instruments_token_segment", "idx_ohlc_token_date_interval",
                "idx_raw_instruments_token_segment", "idx_ticks_name_ts", "idx_ticks_token_ts"}));
  EXPECT_EQ(strings("SELECT name FROM pragma_table_info('ticks')"),
            (std::vector<std::string>{"token", "ts", "name", "level", "ltp", "open", "high", "low",
                                      "close", "avg_price", "volume", "oi", "change",
                                      "net_change_percent", "bid", "ask"}));
  // "delete" is SQLite's rollback journal mode. Because WAL mode persists in the file, this
  // separate connection would report "wal" if opening the store had switched it.
  EXPECT_EQ(strings("PRAGMA journal_mode"), (std::vector<std::string>{"delete"}));
  EXPECT_FALSE(fs::exists(dir_ / "ticks.db-wal"));
  // A second open changes nothing.
  const auto before = strings("SELECT sql FROM sqlite_master ORDER BY name");
  open();
  EXPECT_EQ(strings("SELECT sql FROM sqlite_master ORDER BY name"), before);
}

// The old table lacks eight columns, spells one as NAME, and has a unique index on (token, ts).
// The inner block closes the connection that builds it before the store opens the file.
TEST_F(TickStoreTest, OlderFilesAreUpgradedInPlace) {
  {
    sql::OpenOptions o;
    o.wal = false;
    auto db = sql::Connection::open(path_.string(), o).value();
    ASSERT_TRUE(db.exec(
        "CREATE TABLE ticks (token TEXT NOT NULL, ts TEXT NOT NULL, NAME TEXT, "
        "ltp REAL NOT NULL, volume INTEGER, oi INTEGER, bid REAL, ask REAL);"
        "CREATE UNIQUE INDEX idx_ticks_unique ON ticks(token, ts);"
        "INSERT INTO ticks (token, ts, ltp) VALUES ('1', '2025-03-09T10:00:00+00:00', 5);"));
  }
  auto store = open();
  // SQLite compares column names without regard to case, so NAME counts as the existing name
  // column and is not added again. The eight missing columns follow the old ones, which is why the
  // order differs from that of a fresh file.
  EXPECT_EQ(strings("SELECT name FROM pragma_table_info('ticks')"),
            (std::vector<std::string>{"token", "ts", "NAME", "ltp", "volume", "oi", "bid", "ask",
                                      "level", "open", "high", "low", "close", "avg_price",
                                      "change", "net_change_percent"}));
  EXPECT_TRUE(strings("SELECT name FROM sqlite_master WHERE name='idx_ticks_unique'").empty());
  EXPECT_EQ(strings("SELECT name FROM sqlite_master WHERE name LIKE 'idx_ticks%' ORDER BY name"),
            (std::vector<std::string>{"idx_ticks_name_ts", "idx_ticks_token_ts"}));
  // The old row is kept, and two identical ticks now both store.
  ASSERT_TRUE(run(kotak_store_tick(store, tick("1", "2025-03-09T10:00:00+00:00", 5))));
  auto points = run(
      kotak_ticks_between(store, "1", "2025-03-09T00:00:00+00:00", "2025-03-10T00:00:00+00:00"));
  ASSERT_TRUE(points);
  EXPECT_EQ(points->size(), 2u);
}

// The range runs from midnight of the first day to midnight after the last, so 2024-12-30 to
// 2024-12-31 ends at 2025-01-01.
TEST(DayRangeTest, Boundaries) {
  using D = year_month_day;
  auto r = kotak_day_range(D{year(2025), March, day(9)}, D{year(2025), March, day(9)});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::pair<std::string, std::string>{"2025-03-09T00:00:00+00:00",
                                                     "2025-03-10T00:00:00+00:00"}));
  r = kotak_day_range(D{year(2024), December, day(30)}, D{year(2024), December, day(31)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, "2025-01-01T00:00:00+00:00");
  // The end of this range would fall in year 10000, which does not fit a four-digit year, so the
  // call returns an error instead of a range.
  r = kotak_day_range(D{year(9999), December, day(31)}, D{year(9999), December, day(31)});
  ASSERT_FALSE(r);
  EXPECT_EQ(kotak_error_display(r.error()), "storage error: invalid date boundary for 9999-12-31");
}

TEST_F(TickStoreTest, TicksByTokenOrNameInTimeOrder) {
  auto store = open();
  // This tick is found through its name, while the others carry "Nifty 50" as their token; one
  // query must return both kinds merged by time.
  auto index = tick("26000", "2025-03-09T10:00:01.5+00:00", 22500);
  index.name = "Nifty 50";
  ASSERT_TRUE(run(kotak_store_tick(store, tick("Nifty 50", "2025-03-09T10:00:02+00:00", 22501))));
  ASSERT_TRUE(run(kotak_store_tick(store, index)));
  ASSERT_TRUE(run(kotak_store_tick(store, tick("Nifty 50", "2025-03-09T10:00:01+00:00", 22499))));
  ASSERT_TRUE(run(kotak_store_tick(store, tick("Nifty 50", "2025-03-10T00:00:00+00:00", 1))));
  ASSERT_TRUE(run(kotak_store_tick(store, tick("Nifty 50", "2025-03-09T23:59:59.999+00:00", 2))));
  auto day = kotak_day_range(year(2025) / March / 9, year(2025) / March / 9).value();
  auto points = run(kotak_ticks_between(store, "Nifty 50", day.first, day.second));
  ASSERT_TRUE(points) << kotak_error_display(points.error());
  std::vector<double> ltps;
  for (auto& p : *points) ltps.push_back(p.ltp);
  // The ticks were stored out of order. The tick at 10:00:01.5 belongs between 10:00:01 and
  // 10:00:02, and text order agrees, since '+' sorts before '.'. The last one, at 23:59:59.999, is
  // still inside the day, and the tick at the next midnight is left out.
  EXPECT_EQ(ltps, (std::vector<double>{22499, 22500, 22501, 2}));
  EXPECT_EQ((*points)[1].name, "Nifty 50");
  EXPECT_EQ((*points)[1].ts.time, at("2025-03-09T10:00:01.5Z"));
  auto next = kotak_day_range(year(2025) / March / 10, year(2025) / March / 10).value();
  // The midnight tick shows up here and not in the day before, so adjacent ranges neither overlap
  // nor leave a hole.
  points = run(kotak_ticks_between(store, "Nifty 50", next.first, next.second));
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ((*points)[0].ltp, 1.0);
}

TEST_F(TickStoreTest, OutOfRangeValuesReadBackAbsent) {
  auto store = open();
  // Raw SQL puts in values that the store's own row type is not meant to carry: 300 is above 255,
  // -1 is negative, and 5000000000 is above the unsigned 32-bit maximum of 4294967295. Reading
  // must drop just those fields and keep the row with its price.
  ASSERT_TRUE(run(kotak_store_call(
      store, [](sql::Connection& db) -> std::expected<void, revud_iri_diradad::KotakError> {
        EXPECT_TRUE(
            db.exec("INSERT INTO ticks (token, ts, level, ltp, volume, oi) VALUES "
                    "('7', '2025-03-09 10:00:00+00:00', 300, 5, -1, 5000000000)"));
        return {};
      })));
  // Shorter bounds work because the comparison is on text: "2025-03-09" is a prefix of the stored
  // time and sorts before it, and "2025-03-10" sorts after it. The stored time has a space in
  // place of the T and still parses.
  auto points = run(kotak_ticks_between(store, "7", "2025-03-09", "2025-03-10"));
  ASSERT_TRUE(points) << kotak_error_display(points.error());
  ASSERT_EQ(points->size(), 1u);
  EXPECT_FALSE((*points)[0].level);
  EXPECT_FALSE((*points)[0].volume);
  EXPECT_FALSE((*points)[0].oi);
  EXPECT_EQ((*points)[0].ltp, 5.0);

  auto big = tick("8", "2025-03-09T10:00:00+00:00", 1);
  // 2^63 is one more than the largest integer SQLite can hold, 9223372036854775807. The store must
  // refuse the tick rather than let the volume wrap to a negative number, and no row may remain.
  big.volume = std::uint64_t{1} << 63;
  auto r = run(kotak_store_tick(store, big));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), revud_iri_diradad::KotakError::Kind::Storage);
  EXPECT_TRUE(run(kotak_ticks_between(store, "8", "2025", "2026"))->empty());
}

// The segment is fixed and the symbol derives from the token, so two instruments with the same
// token collide in the unique (token, segment) index.
revud_iri_diradad::market::registry::KotakInstrument instrument(
    std::string token, std::optional<std::string> expiry = {}) {
  revud_iri_diradad::market::registry::KotakInstrument i;
  i.instrument_token = std::move(token);
  i.exchange_segment = "nse_fo";
  i.trading_symbol = "SYM" + i.instrument_token;
  i.expiry = std::move(expiry);
  i.lot_size = 75;
  return i;
}

TEST_F(TickStoreTest, InstrumentReplaceLoadAndAge) {
  auto store = open();
  // Two layers of result: the call succeeds, but the value inside is absent because the table has
  // no rows.
  EXPECT_FALSE(run(kotak_instruments_updated_at(store)).value());
  auto clock = std::make_shared<rt::ManualClock>(at("2025-03-09T09:15:00.25Z"));
  ASSERT_TRUE(run(kotak_store_instruments(
      store, "instruments",
      {instrument("3", "1403222400"), instrument("1", "soon"), instrument("2")}, clock)));
  auto rows = run(kotak_load_instruments(store));
  ASSERT_TRUE(rows) << kotak_error_display(rows.error());
  ASSERT_EQ(rows->size(), 3u);
  // Rows come back in the order they were given, 3, 1, 2, not sorted by token.
  EXPECT_EQ((*rows)[0].instrument_token, "3");
  // A numeric expiry comes back as a date text, text that is not a number comes back unchanged,
  // and a missing expiry stays missing.
  EXPECT_EQ((*rows)[0].expiry, "18JUN2024");
  EXPECT_EQ((*rows)[1].expiry, "soon");
  EXPECT_FALSE((*rows)[2].expiry);
  EXPECT_EQ((*rows)[2].lot_size, 75);
  auto updated = run(kotak_instruments_updated_at(store));
  ASSERT_TRUE(updated && *updated);
  // The age comes from the clock passed to the replace, with its quarter second kept.
  EXPECT_EQ((*updated)->time, clock->now());

  // Two rows of one (token, segment): the unique index refuses, the previous rows stay.
  auto dup =
      run(kotak_store_instruments(store, "instruments", {instrument("9"), instrument("9")}, clock));
  ASSERT_FALSE(dup);
  EXPECT_NE(kotak_error_display(dup.error()).find("UNIQUE constraint failed"), std::string::npos)
      << kotak_error_display(dup.error());
  EXPECT_EQ(run(kotak_load_instruments(store))->size(), 3u);
  // An empty list is a valid replacement: it clears the table, and the update time goes with the
  // rows.
  ASSERT_TRUE(run(kotak_store_instruments(store, "instruments", {}, clock)));
  EXPECT_TRUE(run(kotak_load_instruments(store))->empty());
  EXPECT_FALSE(run(kotak_instruments_updated_at(store)).value());
  // SQL cannot bind a table name as a parameter, so the call has to reject a name that is not an
  // instrument table, even with no rows to write.
  EXPECT_FALSE(run(kotak_store_instruments(store, "ticks; DROP TABLE ticks", {}, clock)));
}

TEST_F(TickStoreTest, ReplacingAnInstrumentTableKeepsTheFileSchemaAndIndexes) {
  auto store = open();
  auto clock = std::make_shared<rt::ManualClock>(at("2025-03-09T09:15:00Z"));
  // The ifnull is needed because joining NULL to text gives NULL in SQLite, which would hide the
  // whole entry.
  const std::string schema_query =
      "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || ifnull(sql, '') FROM "
      "sqlite_master ORDER BY name";
  const auto schema = strings(schema_query);
  struct Case {
    std::string table;
    std::vector<std::string> indexes;
  };
  for (const auto& c :
       {Case{"raw_instruments", {"idx_raw_instruments_token_segment"}},
        Case{"instruments", {"idx_instruments_symbol_segment", "idx_instruments_token_segment"}}}) {
    const std::string index_query =
        "SELECT name FROM sqlite_master WHERE type='index' AND "
        "tbl_name='" +
        c.table + "' ORDER BY name";
    std::vector<revud_iri_diradad::market::registry::KotakInstrument> rows;
    // 7919 shares no factor with 1000, so the 500 tokens are distinct but out of order: 0, 919,
    // 838, 757 and so on. A repeated token would break the unique index.
    for (int i = 0; i < 500; ++i) rows.push_back(instrument(std::to_string(i * 7919 % 1000)));
    ASSERT_TRUE(run(kotak_store_instruments(store, c.table, rows, clock))) << c.table;
    // A second replace, into a file that holds the table's rows.
    rows.resize(300);
    // The second list is shorter than the first, so any row surviving from the first replace would
    // push the count above 300.
    ASSERT_TRUE(run(kotak_store_instruments(store, c.table, rows, clock))) << c.table;
    EXPECT_EQ(strings("SELECT CAST(count(*) AS TEXT) FROM " + c.table),
              (std::vector<std::string>{"300"}));
    EXPECT_EQ(strings(index_query), c.indexes) << c.table;
    // Comparing the full definitions catches an index that returns under the same name but with
    // different columns or without its uniqueness.
    EXPECT_EQ(strings(schema_query), schema) << c.table;
    // The indexes hold every row: a lookup through each finds the same rows as the table.
    for (const auto& index : c.indexes) {
      // INDEXED BY makes SQLite use the named index or fail the query. The conditions hold for
      // every row and exist to make each index usable, so an index missing entries would give a
      // count below 300.
      EXPECT_EQ(strings("SELECT CAST(count(*) AS TEXT) FROM " + c.table + " INDEXED BY " + index +
                        " WHERE exchange_segment = 'nse_fo' AND instrument_token >= '' AND "
                        "trading_symbol >= ''"),
                (std::vector<std::string>{"300"}))
          << index;
    }

    // A duplicate key fails the replace as a whole: the earlier rows and indexes stay.
    auto dup =
        run(kotak_store_instruments(store, c.table, {instrument("5"), instrument("5")}, clock));
    ASSERT_FALSE(dup) << c.table;
    EXPECT_NE(kotak_error_display(dup.error()).find("UNIQUE constraint failed"), std::string::npos)
        << kotak_error_display(dup.error());
    EXPECT_EQ(strings("SELECT CAST(count(*) AS TEXT) FROM " + c.table),
              (std::vector<std::string>{"300"}));
    EXPECT_EQ(strings(index_query), c.indexes) << c.table;
    EXPECT_EQ(strings(schema_query), schema) << c.table;
  }
  EXPECT_EQ(strings("PRAGMA journal_mode"), (std::vector<std::string>{"delete"}));
  EXPECT_FALSE(fs::exists(dir_ / "ticks.db-wal"));
  // In this journal mode SQLite deletes the journal when a transaction ends, so a file left here
  // would mean one was still open.
  EXPECT_FALSE(fs::exists(dir_ / "ticks.db-journal"));
}

TEST_F(TickStoreTest, PurgeBefore) {
  auto store = open();
  // The three times lie one microsecond before the cutoff, exactly on it, and eight days before
  // it. Each is stored both as a tick and as a straddle sample.
  for (auto ts : {"2025-03-08T23:59:59.999999+00:00", "2025-03-09T00:00:00+00:00",
                  "2025-03-01T00:00:00+00:00"}) {
    ASSERT_TRUE(run(kotak_store_tick(store, tick("1", ts, 1))));
    KotakStraddleSample s;
    s.token = "NIFTY|27MAR2025";
    s.ts.time = at(ts);
    s.underlying = "NIFTY";
    s.expiry = "27MAR2025";
    s.strike = 22500;
    s.ce_ltp = 100;
    s.pe_ltp = 90.5;
    s.sum = 190.5;
    ASSERT_TRUE(run(kotak_store_straddle_sample(store, s)));
  }
  auto removed = run(kotak_purge_before(store, "2025-03-09T00:00:00+00:00"));
  ASSERT_TRUE(removed);
  // Two of the three times are before the cutoff in each of two tables, which makes 4. The rows
  // exactly at the cutoff stay.
  EXPECT_EQ(*removed, 4);
  auto left = run(kotak_straddle_samples_between(store, "NIFTY|27MAR2025", "2025", "2026"));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].ts.time, at("2025-03-09T00:00:00Z"));
  EXPECT_EQ((*left)[0].sum, 190.5);
  EXPECT_EQ((*left)[0].strike, 22500);
  EXPECT_EQ(run(kotak_ticks_between(store, "1", "2025", "2026"))->size(), 1u);
}

TEST_F(TickStoreTest, AFailureInsideTheLockPoisonsTheStore) {
  auto store = open();
  // The closure throws instead of returning an error. The caller still gets an ordinary storage
  // error with the exception's text, but the store is unusable afterwards, unlike after a refused
  // duplicate, where later reads go on working.
  auto r = run(kotak_store_call(
      store, [](sql::Connection&) -> std::expected<void, revud_iri_diradad::KotakError> {
        throw std::runtime_error("disk on fire");
      }));
  ASSERT_FALSE(r);
  EXPECT_EQ(kotak_error_display(r.error()), "storage error: disk on fire");
  // Trying twice shows that reporting the poisoned state does not clear it.
  for (int i = 0; i < 2; ++i) {
    auto later = run(kotak_store_tick(store, tick("1", "2025-03-09T10:00:00+00:00", 1)));
    ASSERT_FALSE(later);
    EXPECT_EQ(kotak_error_display(later.error()),
              "storage error: poisoned lock: another task failed inside");
  }
  // Reads are refused as well as writes.
  auto load = run(kotak_load_instruments(store));
  ASSERT_FALSE(load);
  EXPECT_EQ(kotak_error_display(load.error()),
            "storage error: poisoned lock: another task failed inside");
}

TEST_F(TickStoreTest, OpenFailureCarriesItsContext) {
  // The parent directory does not exist, so the open fails. The outer error says what was being
  // attempted, and its cause keeps the underlying storage error.
  auto r = run(kotak_open_tick_store(dir_ / "missing" / "ticks.db"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to open tick storage");
  ASSERT_TRUE(r.error().cause);
  EXPECT_EQ(r.error().cause->kind(), revud_iri_diradad::KotakError::Kind::Storage);
  auto ok = run(kotak_open_tick_store(path_));
  EXPECT_TRUE(ok);
}

}  // namespace
