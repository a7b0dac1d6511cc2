/*
 * Runs the SQLite wrapper against real database files and checks the settings, values, error codes
 * and messages it hands back. The fixture gives each test its own temporary folder with one
 * database path, and repeated calls to its opener yield separate connections to that one file, so
 * tests can set writers and readers against each other. Statements go through prepare, bind, step
 * or run, then typed column reads. Results come back as values or as errors with a code and
 * message, and the tests compare both exactly.
 */
#include "foundation/src/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace foundation::sqlite {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hz-sqlite-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "test.sqlite").string();
  }
  // Takes the whole folder, so side files SQLite leaves next to the database go with it. The test
  // body's own connections are already destroyed by then.
  void TearDown() override { stdfs::remove_all(dir_); }

  // Each call opens the same path_, creating the file the first time. The connection is moved out
  // of the local result, so the caller owns it and its scope decides when it closes.
  Connection open(OpenOptions o = {}) {
    auto c = Connection::open(path_, o);
    EXPECT_TRUE(c.has_value()) << c.error().message;
    return std::move(*c);
  }

  // Returns the first column of the first row as text, whatever its stored type, so that "wal" and
  // 5000 can both be compared as strings.
  static std::string pragma_text(Connection& c, const char* sql) {
    auto st = c.prepare(sql).value();
    EXPECT_TRUE(st.step().value());
    // The type has to be asked first because typed reads do not convert: reading an integer column
    // as a string fails with SQLITE_MISMATCH.
    auto t = st.column_type(0) == ColumnType::kInteger
                 ? std::to_string(st.column<int64_t>(0).value())
                 : st.column<std::string>(0).value();
    return t;
  }

  // Takes a complete query, not a table name, and returns its first column. It runs on the given
  // connection, so inside a transaction it also counts that connection's uncommitted changes.
  static int64_t count(Connection& c, const char* table_sql) {
    auto st = c.prepare(table_sql).value();
    EXPECT_TRUE(st.step().value());
    return st.column<int64_t>(0).value();
  }

  stdfs::path dir_;
  std::string path_;
};

TEST_F(SqliteTest, EveryConnectionHasWalAndBusyTimeout) {
  auto c = open();
  EXPECT_EQ(pragma_text(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma_text(c, "PRAGMA busy_timeout"), "5000");
  // A second connection to the same file gets the same settings.
  auto d = open();
  EXPECT_EQ(pragma_text(d, "PRAGMA journal_mode"), "wal");
  // Unlike WAL mode, which SQLite records in the file, the busy timeout belongs to one connection,
  // so this holds only if opening sets it each time.
  EXPECT_EQ(pragma_text(d, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(sqlite3_extended_errcode(c.handle()), SQLITE_OK);
}

TEST_F(SqliteTest, RollbackJournalWhenWalIsOff) {
  auto c = open({.wal = false});
  // "delete" is SQLite's default for a new file. The check needs a fresh path, since a file once
  // switched to WAL stays in WAL.
  EXPECT_EQ(pragma_text(c, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(pragma_text(c, "PRAGMA busy_timeout"), "5000");
  // An in-memory database cannot use WAL: asking for it is an error, not silently ignored.
  EXPECT_FALSE(Connection::open(":memory:").has_value());
  EXPECT_TRUE(Connection::open(":memory:", {.wal = false}).has_value());
}

TEST_F(SqliteTest, OpenFailureIsAnError) {
  auto c = Connection::open((dir_ / "no-such-folder" / "x.sqlite").string());
  ASSERT_FALSE(c.has_value());
  // SQLite creates a missing file but not a missing folder.
  EXPECT_EQ(c.error().code, SQLITE_CANTOPEN);
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test.
  EXPECT_EQ(c.error().message.rfind("open ", 0), 0u) << c.error().message;

  // Must succeed before going on: without the file, the open below would simply create a new
  // database and not fail.
  ASSERT_TRUE(std::system(("printf 'not a database, definitely not a database at all' > " +
                           (dir_ / "junk.sqlite").string())
                              .c_str()) == 0);
  auto junk = Connection::open((dir_ / "junk.sqlite").string());
  ASSERT_FALSE(junk.has_value());
  // SQLite itself does not look at the content until the file is first read, so the error can
  // surface here only because opening also reads the file.
  EXPECT_EQ(junk.error().code, SQLITE_NOTADB);
}

// Reads are strict about the stored type, with integer to double as the one widening shown. A
// wrong type gives SQLITE_MISMATCH, while a right type whose value does not fit gives
// SQLITE_RANGE.
TEST_F(SqliteTest, TypedColumnReads) {
  auto c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER, big INTEGER, "
                     "neg INTEGER)")
                  .has_value());
  auto ins = c.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)").value();
  // The leading zero byte would cut the value to nothing if it were handled as a C string.
  const std::byte blob[] = {std::byte{0}, std::byte{0xff}, std::byte{7}};
  // 4294967296 is 2^32, one more than uint32_t can hold, and -1 fits no unsigned type; both feed
  // the range refusals below. nullptr is stored as NULL.
  ASSERT_TRUE(ins.bind_all(int64_t{42}, 2.5, std::string_view("NIFTY"),
                           std::span<const std::byte>(blob), nullptr, int64_t{4294967296},
                           int64_t{-1})
                  .has_value());
  ASSERT_TRUE(ins.run().has_value());

  // The order of this list fixes the indexes used below, counted from 0: i is 0, s is 2, n is 4,
  // neg is 6.
  auto st = c.prepare("SELECT i, r, s, b, n, big, neg FROM t").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_count(), 7);
  EXPECT_EQ(st.column_name(2), "s");
  EXPECT_EQ(st.column<int64_t>(0).value(), 42);
  EXPECT_EQ(st.column<uint32_t>(0).value(), 42u);
  EXPECT_EQ(st.column<double>(0).value(), 42.0);  // integer read as a number
  EXPECT_EQ(st.column<double>(1).value(), 2.5);
  EXPECT_EQ(st.column<std::string>(2).value(), "NIFTY");
  EXPECT_EQ(st.column<std::string_view>(2).value(), "NIFTY");
  EXPECT_EQ(st.column<std::vector<std::byte>>(3).value(),
            std::vector<std::byte>(std::begin(blob), std::end(blob)));
  // NULL can be read only through std::optional; the same column read as plain int64_t is refused
  // below.
  EXPECT_EQ(st.column<std::optional<int64_t>>(4).value(), std::nullopt);
  EXPECT_EQ(st.column<std::optional<int64_t>>(0).value(), 42);
  EXPECT_EQ(st.column<std::optional<double>>(1).value(), 2.5);
  EXPECT_EQ(st.column<uint64_t>(5).value(), 4294967296u);
  EXPECT_TRUE(st.column<bool>(0).value());

  // The code of a refused read, or 0 when the read succeeded.
  auto refused = [&st]<class T>(int col) -> int {
    // 0 is SQLITE_OK, so it cannot be mistaken for the code of a refusal.
    auto r = st.column<T>(col);
    return r ? 0 : r.error().code;
  };
  // T appears in no parameter and cannot be deduced, hence the explicit operator() call.
  EXPECT_EQ(refused.operator()<int64_t>(1), SQLITE_MISMATCH);      // real as integer
  EXPECT_EQ(refused.operator()<int64_t>(2), SQLITE_MISMATCH);      // text as integer
  EXPECT_EQ(refused.operator()<double>(2), SQLITE_MISMATCH);       // text as number
  EXPECT_EQ(refused.operator()<std::string>(0), SQLITE_MISMATCH);  // integer as text
  EXPECT_EQ(refused.operator()<int64_t>(4), SQLITE_MISMATCH);      // NULL as integer
  EXPECT_EQ(refused.operator()<std::vector<std::byte>>(0), SQLITE_MISMATCH);
  EXPECT_EQ(refused.operator()<uint32_t>(5), SQLITE_RANGE);                 // 2^32
  EXPECT_EQ(refused.operator()<uint32_t>(6), SQLITE_RANGE);                 // -1
  // optional excuses only NULL; a value that is present is still checked against the inner type.
  EXPECT_EQ(refused.operator()<std::optional<uint64_t>>(6), SQLITE_RANGE);  // -1
  EXPECT_EQ(refused.operator()<int64_t>(9), SQLITE_RANGE);                  // no such column
  EXPECT_EQ(st.column<int64_t>(2).error().message, "column 2 (s): expected integer, found text");
  // There is one row, so the second step reports the end as false, which is not an error.
  EXPECT_FALSE(st.step().value());
}

TEST_F(SqliteTest, BoundValuesAreDataNeverSql) {
  auto c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t(name TEXT); CREATE TABLE keep(x);").has_value());
  // Pasted into the SQL text, this would close the literal and run the DROP; bound, it must come
  // back byte for byte.
  const std::string hostile = "x'); DROP TABLE keep; --";
  auto ins = c.prepare("INSERT INTO t(name) VALUES (?)").value();
  ASSERT_TRUE(ins.bind_all(hostile).has_value());
  ASSERT_TRUE(ins.run().has_value());
  auto sel = c.prepare("SELECT name FROM t WHERE name = ?1").value();
  ASSERT_TRUE(sel.bind_all(hostile).has_value());
  ASSERT_TRUE(sel.step().value());
  EXPECT_EQ(sel.column<std::string>(0).value(), hostile);
  EXPECT_EQ(count(c, "SELECT count(*) FROM sqlite_master WHERE name = 'keep'"), 1);
}

TEST_F(SqliteTest, BindKindsAndRanges) {
  auto c = open();
  // typeof reports the storage class of the seventh value, since reading an empty blob alone would
  // not tell it from NULL.
  auto st = c.prepare("SELECT ?1, ?2, ?3, ?4, ?5, ?6, typeof(?7)").value();
  std::optional<int> none;
  std::optional<std::string> some = "v";
  const std::string owned = "owned";
  // 4000000000 is above the int32_t maximum of 2147483647 and would turn negative if narrowed.
  // 1.25 is exact in float and double, so equality is fair.
  ASSERT_TRUE(st.bind_all(true, uint32_t{4000000000u}, 1.25f, owned, none, some,
                          std::span<const std::byte>())
                  .has_value());
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column<int64_t>(0).value(), 1);
  EXPECT_EQ(st.column<int64_t>(1).value(), 4000000000);
  EXPECT_EQ(st.column<double>(2).value(), 1.25);
  EXPECT_EQ(st.column<std::string>(3).value(), "owned");
  EXPECT_EQ(st.column_type(4), ColumnType::kNull);
  EXPECT_EQ(st.column<std::string>(5).value(), "v");
  EXPECT_EQ(st.column<std::string>(6).value(), "blob");  // an empty blob stays a blob

  // The largest uint64_t is beyond SQLite's signed 64-bit integers and must be refused, not
  // wrapped to -1.
  auto r = st.bind(1, std::numeric_limits<uint64_t>::max());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, SQLITE_RANGE);
  // SQLite rejects binding to a statement that is still on a row, so it is reset first and the bad
  // index is the only error left.
  ASSERT_TRUE(st.reset().has_value());
  // Parameters count from 1 and the statement has seven, so 8 is the first index past the end.
  auto out_of_range = st.bind(8, 1);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().code, SQLITE_RANGE);
}

TEST_F(SqliteTest, PrepareAndStepErrors) {
  auto c = open();
  auto bad = c.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, SQLITE_ERROR);
  EXPECT_EQ(bad.error().message, "prepare: near \"SELEC\": syntax error");
  // exec runs statements in turn and stops at the first failure. With no transaction around them
  // the first CREATE stays, which the count of 1 confirms.
  EXPECT_FALSE(c.exec("CREATE TABLE t(id INTEGER PRIMARY KEY); CREATE TABLE t(id);").has_value());
  EXPECT_EQ(count(c, "SELECT count(*) FROM sqlite_master WHERE name = 't'"), 1);

  auto ins = c.prepare("INSERT INTO t(id) VALUES (?)").value();
  ASSERT_TRUE(ins.bind_all(1).has_value());
  ASSERT_TRUE(ins.run().has_value());
  ASSERT_TRUE(ins.bind_all(1).has_value());
  auto dup = ins.run();
  ASSERT_FALSE(dup.has_value());
  // This is the extended code; plain SQLITE_CONSTRAINT would not say which kind of constraint
  // failed.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(dup.error().message, "step: UNIQUE constraint failed: t.id");
  // The statement can be used again after the failure.
  ASSERT_TRUE(ins.bind_all(2).has_value());
  EXPECT_TRUE(ins.run().has_value());
  // An INTEGER PRIMARY KEY column is the rowid itself, so the id just inserted is what comes back.
  EXPECT_EQ(c.last_insert_rowid(), 2);
  EXPECT_EQ(c.changes(), 1);
}

// The callback's result decides the outcome: a value commits and is passed on, an error rolls back
// and is returned unchanged.
TEST_F(SqliteTest, TransactionCommitsOrRollsBackWhole) {
  auto c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)").has_value());

  // Success: one statement reused for many rows, committed once.
  auto ok = with_transaction(c, [](Connection& conn) -> Result<int> {
    auto ins = conn.prepare("INSERT INTO t(id, v) VALUES (?, ?)");
    if (!ins) return std::unexpected(ins.error());
    for (int i = 1; i <= 500; ++i) {
      if (auto r = ins->bind_all(i, "row"); !r) return std::unexpected(r.error());
      if (auto r = ins->run(); !r) return std::unexpected(r.error());
    }
    return 500;
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, 500);
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c, "SELECT count(*) FROM t"), 500);

  // A failing statement half-way: nothing of the batch stays.
  auto failed = with_transaction(c, [](Connection& conn) -> Result<> {
    if (auto r = conn.exec("DELETE FROM t WHERE id <= 100"); !r) return r;
    if (auto r = conn.exec("INSERT INTO t(id, v) VALUES (1000, 'new')"); !r) return r;
    // Ids 101 to 500 are still there after the DELETE, so 200 collides. Had the earlier steps
    // stayed, the table would hold 500 - 100 + 1 = 401 rows.
    return conn.exec("INSERT INTO t(id, v) VALUES (200, 'duplicate')");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c, "SELECT count(*) FROM t"), 500);
  EXPECT_EQ(count(c, "SELECT count(*) FROM t WHERE id = 1000"), 0);

  // A caller's own failure rolls back too.
  auto refused = with_transaction(c, [](Connection& conn) -> Result<> {
    if (auto r = conn.exec("DELETE FROM t"); !r) return r;
    return std::unexpected(Error{SQLITE_ERROR, "validate: row count mismatch"});
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "validate: row count mismatch");
  EXPECT_EQ(count(c, "SELECT count(*) FROM t"), 500);

  // A Transaction dropped without commit rolls back; others never saw its changes.
  auto other = open();
  {
    // Lives only to the end of this block and works on c, which must outlive it.
    auto tx = Transaction::begin(c).value();
    ASSERT_TRUE(c.exec("DELETE FROM t").has_value());
    EXPECT_EQ(count(c, "SELECT count(*) FROM t"), 0);
    // The other connection reads the last committed state, while c already sees its own DELETE.
    EXPECT_EQ(count(other, "SELECT count(*) FROM t"), 500);
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(count(c, "SELECT count(*) FROM t"), 500);

  // Begin inside a transaction fails; explicit rollback works.
  auto tx = Transaction::begin(c).value();
  // SQLite does not nest BEGIN. The refused attempt must leave the first transaction open, as the
  // rollback through tx shows.
  EXPECT_FALSE(Transaction::begin(c).has_value());
  ASSERT_TRUE(c.exec("DELETE FROM t").has_value());
  EXPECT_TRUE(tx.rollback().has_value());
  EXPECT_FALSE(tx.commit().has_value());  // already finished
  EXPECT_EQ(count(c, "SELECT count(*) FROM t"), 500);
}

TEST_F(SqliteTest, WaitsForALockUpToTheBusyTimeout) {
  {
    auto c = open();
    ASSERT_TRUE(c.exec("CREATE TABLE t(x)").has_value());
  }
  // Writer A holds the write lock; B, with a short timeout, gives up with SQLITE_BUSY after
  // waiting about that long.
  auto a = open();
  auto b = open({.busy_timeout = 200ms});
  // BEGIN IMMEDIATE takes the write lock at once, and a keeps it until the COMMIT in the thread
  // below.
  ASSERT_TRUE(a.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1);").has_value());
  auto t0 = std::chrono::steady_clock::now();
  auto r = b.exec("INSERT INTO t VALUES (2)");
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().busy()) << r.error().message;
  // The lower bound leaves slack under the 200 ms asked for; the upper one stays below the 5 s
  // default, proving that b used its own timeout.
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 3s);

  // With the default 5 s, C waits for A to commit and then succeeds.
  auto c = open();
  // The thread uses a while this one uses only c; a is not touched here again until after the
  // join.
  std::thread releaser([&] {
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(a.exec("COMMIT").has_value());
  });
  t0 = std::chrono::steady_clock::now();
  auto w = c.exec("INSERT INTO t VALUES (3)");
  waited = std::chrono::steady_clock::now() - t0;
  // Joined before any ASSERT can return, because destroying a std::thread that is still joinable
  // ends the program.
  releaser.join();
  ASSERT_TRUE(w.has_value()) << w.error().message;
  EXPECT_GE(waited, 100ms);
  // Rows 1 and 3: the insert of 2 was given up.
  EXPECT_EQ(count(c, "SELECT count(*) FROM t"), 2);

  // WAL: a reader is not blocked by an open write transaction and sees the last commit.
  ASSERT_TRUE(a.exec("BEGIN IMMEDIATE; DELETE FROM t;").has_value());
  // With no waiting allowed, a reader that met a lock would fail at once.
  auto reader = open({.busy_timeout = 0ms});
  EXPECT_EQ(count(reader, "SELECT count(*) FROM t"), 2);
  ASSERT_TRUE(a.exec("ROLLBACK").has_value());
}

}  // namespace
}  // namespace foundation::sqlite
