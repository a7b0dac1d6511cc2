// The buffered log layer: the file it leaves is the one the default layer leaves, a reader sees
// every committed row and nothing of a transaction still open or rolled back (also one larger
// than the writer's page cache), a rolled-back transaction never writes over the frames of
// another writer, a commit takes a few write calls instead of two a page, and a failed write of
// the gathered frames fails the commit.
#include "foundation/src/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace foundation::sqlite {
namespace {

namespace stdfs = std::filesystem;

OpenOptions buffered() {
  OpenOptions o;
  o.buffered_log = true;
  return o;
}

// The write calls this process has made so far.
std::int64_t write_calls() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::int64_t value = 0;
  while (io >> name >> value) {
    if (name == "syscw:") return value;
  }
  return -1;
}

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BufferedLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hz-buffered-log-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  // A writer as a store's: no automatic checkpoints, a page cache of `cache_pages`, and a table
  // with an index whose keys spread every transaction over many pages.
  static Connection writer(const std::string& file, const OpenOptions& options,
                           int cache_pages = 2000) {
    auto c = Connection::open(file, options);
    EXPECT_TRUE(c) << c.error().message;
    const std::string setup =
        "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0; PRAGMA "
        "cache_size=" +
        std::to_string(cache_pages) +
        "; CREATE TABLE IF NOT EXISTS rows(id INTEGER PRIMARY KEY, key "
        "TEXT NOT NULL, text TEXT NOT NULL); CREATE INDEX IF NOT EXISTS "
        "rows_key ON rows(key)";
    EXPECT_TRUE(c->exec(setup));
    return std::move(*c);
  }

  // Rows `from` .. `from + count - 1` in one transaction, committed unless told otherwise.
  static Result<> write_rows(Connection& c, int from, int count, bool commit = true) {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error());
    {
      auto st = c.prepare("INSERT INTO rows VALUES(?, ?, ?)");
      if (!st) return std::unexpected(st.error());
      for (int id = from; id < from + count; ++id) {
        const std::string key = std::to_string((id * 7919) % 100003) + ":key";
        if (auto b = st->bind_all(id, key, std::string(400, static_cast<char>('a' + id % 26)));
            !b) {
          return b;
        }
        if (auto r = st->run(); !r) return r;
      }
    }
    if (!commit) return tx->rollback();
    return tx->commit();
  }

  static std::int64_t count(Connection& c) {
    auto st = c.prepare("SELECT COUNT(*) FROM rows");
    if (!st || !st->step().value_or(false)) return -1;
    return st->column<std::int64_t>(0).value_or(-1);
  }

  static std::string integrity(Connection& c) {
    auto st = c.prepare("PRAGMA integrity_check");
    if (!st || !st->step().value_or(false)) return "no answer";
    return st->column<std::string>(0).value_or("no text");
  }

  stdfs::path dir_;
};

TEST_F(BufferedLogTest, TheFileIsTheOneTheDefaultLayerWrites) {
  for (const bool gathered : {false, true}) {
    OpenOptions options;
    options.buffered_log = gathered;
    const std::string file = path(gathered ? "gathered.sqlite" : "default.sqlite");
    Connection c = writer(file, options, 50);
    // Transactions larger than the page cache (their frames are written before the commit),
    // one rolled back, then copied into the file.
    for (int t = 0; t < 6; ++t) ASSERT_TRUE(write_rows(c, t * 500, 500, t != 3));
    ASSERT_TRUE(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    EXPECT_EQ(count(c), 2500);
    EXPECT_EQ(integrity(c), "ok");
  }
  const auto plain = file_bytes(path("default.sqlite"));
  ASSERT_GT(plain.size(), 100'000u);
  EXPECT_TRUE(plain == file_bytes(path("gathered.sqlite")));
}

TEST_F(BufferedLogTest, AReaderSeesEveryCommitAndNothingElse) {
  struct Case {
    const char* name;
    int cache_pages;
  };
  // A page cache that holds the transaction, and one it spills from (the writer reads its own
  // frames back from the log).
  for (const Case& c : {Case{"held", 2000}, Case{"spilled", 20}}) {
    SCOPED_TRACE(c.name);
    const std::string file = path(c.name);
    Connection w = writer(file, buffered(), c.cache_pages);
    auto reader = Connection::open(file);
    ASSERT_TRUE(reader);
    int rows = 0;
    for (int t = 0; t < 8; ++t) {
      if (t % 3 == 2) {
        // Still open: the reader sees what was committed before it.
        auto tx = Transaction::begin(w);
        ASSERT_TRUE(tx);
        auto st = w.prepare("INSERT INTO rows VALUES(?, ?, ?)");
        ASSERT_TRUE(st);
        for (int id = rows; id < rows + 300; ++id) {
          ASSERT_TRUE(st->bind_all(id + 1'000'000, std::to_string(id), std::string(400, 'z')));
          ASSERT_TRUE(st->run());
        }
        EXPECT_EQ(count(*reader), rows);
        st = w.prepare("SELECT 1");
        ASSERT_TRUE(tx->rollback());
        EXPECT_EQ(count(*reader), rows);
        continue;
      }
      ASSERT_TRUE(write_rows(w, rows, 300));
      rows += 300;
      EXPECT_EQ(count(*reader), rows);
    }
    EXPECT_EQ(count(w), rows);
    EXPECT_EQ(integrity(*reader), "ok");
  }
}

TEST_F(BufferedLogTest, ARolledBackTransactionNeverWritesOverAnotherWritersFrames) {
  const std::string file = path("two.sqlite");
  // Its transaction spills frames into the log before it is rolled back.
  Connection first = writer(file, buffered(), 20);
  Connection second = writer(file, OpenOptions{});
  ASSERT_TRUE(write_rows(first, 0, 100));
  ASSERT_TRUE(write_rows(first, 100, 300, false));
  // The other connection's frames go where the rolled-back ones were.
  ASSERT_TRUE(write_rows(second, 100, 300));
  ASSERT_TRUE(write_rows(first, 400, 300));
  auto reader = Connection::open(file);
  ASSERT_TRUE(reader);
  EXPECT_EQ(count(*reader), 700);
  EXPECT_EQ(integrity(*reader), "ok");
}

TEST_F(BufferedLogTest, ACommitTakesAFewWriteCallsNotTwoAPage) {
  Connection plain = writer(path("default.sqlite"), OpenOptions{});
  Connection gathered = writer(path("gathered.sqlite"), buffered());
  ASSERT_TRUE(write_rows(plain, 0, 10));
  ASSERT_TRUE(write_rows(gathered, 0, 10));
  // About 250 pages of rows and index.
  std::int64_t before = write_calls();
  ASSERT_GE(before, 0);
  ASSERT_TRUE(write_rows(plain, 10, 2000));
  const std::int64_t plain_calls = write_calls() - before;
  before = write_calls();
  ASSERT_TRUE(write_rows(gathered, 10, 2000));
  const std::int64_t gathered_calls = write_calls() - before;
  EXPECT_GT(plain_calls, 400);
  EXPECT_LT(gathered_calls * 10, plain_calls) << gathered_calls << " against " << plain_calls;
  EXPECT_EQ(count(gathered), 2010);
}

// The default layer's write call, failing every write larger than one frame: only gathered
// frames are written so, and the commit frame after them goes through.
ssize_t large_writes_fail(int fd, const void* data, size_t size, off_t offset) {
  if (size > 24 + 4096) {
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, data, size, offset);
}

TEST_F(BufferedLogTest, AGatheredWriteThatFailsFailsTheCommit) {
  const std::string file = path("failing.sqlite");
  Connection w = writer(file, buffered());
  ASSERT_TRUE(write_rows(w, 0, 100));
  auto reader = Connection::open(file);
  ASSERT_TRUE(reader);
  ASSERT_EQ(count(*reader), 100);

  sqlite3_vfs* unix_layer = sqlite3_vfs_find("unix");
  ASSERT_NE(unix_layer, nullptr);
  ASSERT_EQ(unix_layer->xSetSystemCall(unix_layer, "pwrite",
                                       reinterpret_cast<sqlite3_syscall_ptr>(&large_writes_fail)),
            SQLITE_OK);
  (void)unix_layer->xSetSystemCall(unix_layer, "pwrite64",
                                   reinterpret_cast<sqlite3_syscall_ptr>(&large_writes_fail));
  const auto failed = write_rows(w, 100, 500);
  (void)unix_layer->xSetSystemCall(unix_layer, "pwrite", nullptr);
  (void)unix_layer->xSetSystemCall(unix_layer, "pwrite64", nullptr);

  ASSERT_FALSE(failed);
  EXPECT_FALSE(w.in_transaction());
  EXPECT_EQ(count(*reader), 100);
  // The next transaction writes over what the failed one left in the log.
  ASSERT_TRUE(write_rows(w, 100, 500));
  EXPECT_EQ(count(*reader), 600);
  EXPECT_EQ(integrity(*reader), "ok");
}

}  // namespace
}  // namespace foundation::sqlite
