// The WAL checkpointer: the log stays bounded while readers see every committed row, a reader
// that holds old frames only delays the log's start over, a writer waits at most once for a copy
// that cannot end, and a stop ends the thread and gives the writer back its own checkpoints.
#include "foundation/src/sqlite/checkpoint.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace foundation::sqlite {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kPage = 4096;
// Frames a log of `frames` frames takes on the disk (its header, then each frame's header and
// page).
std::uintmax_t log_bytes(std::int64_t frames) {
  return static_cast<std::uintmax_t>(32 + frames * (24 + kPage));
}

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hz-checkpoint-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "log.sqlite").string();
    auto c = Connection::open(path_);
    ASSERT_TRUE(c) << c.error().message;
    // No automatic checkpoints of its own: only the checkpointer keeps the log short.
    ASSERT_TRUE(
        c->exec("PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE rows(id "
                "INTEGER PRIMARY KEY, text TEXT NOT NULL)"));
    writer_.emplace(std::move(*c));
  }
  void TearDown() override {
    writer_.reset();
    stdfs::remove_all(dir_);
  }

  // One transaction of one row of about a page, as a writer with a checkpointer writes it.
  void write_row(WalCheckpointer* checkpointer, int id) {
    const WalCheckpointer::Writing writing(checkpointer);
    auto tx = Transaction::begin(*writer_);
    ASSERT_TRUE(tx);
    auto st = writer_->prepare("INSERT INTO rows VALUES(?, ?)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(id, std::string(3000, 'x')));
    ASSERT_TRUE(st->run());
    st = writer_->prepare("SELECT 1");  // no statement open across the commit
    ASSERT_TRUE(tx->commit());
  }

  std::int64_t rows_seen(Connection& reader) {
    auto st = reader.prepare("SELECT COUNT(*) FROM rows");
    if (!st || !st->step().value_or(false)) return -1;
    return st->column<std::int64_t>(0).value_or(-1);
  }

  std::uintmax_t log_size() const {
    std::error_code ec;
    const auto size = stdfs::file_size(path_ + "-wal", ec);
    return ec ? 0 : size;
  }

  stdfs::path dir_;
  std::string path_;
  std::optional<Connection> writer_;
};

// The writer waits as long as it takes, so every try starts the log over.
CheckpointOptions small(std::chrono::milliseconds writer_wait = 60s) {
  return CheckpointOptions{.copy_frames = 8,
                           .restart_frames = 64,
                           .writer_wait = writer_wait,
                           .writer_wait_limit = writer_wait};
}

TEST_F(CheckpointTest, TheLogStaysBoundedAndReadersSeeEveryCommittedRow) {
  auto checkpointer = WalCheckpointer::start(*writer_, path_, small());
  ASSERT_TRUE(checkpointer) << checkpointer.error().message;
  auto reader = Connection::open(path_);
  ASSERT_TRUE(reader);
  for (int id = 1; id <= 400; ++id) {
    write_row(checkpointer->get(), id);
    // The log never holds more than the restart size and the one transaction past it.
    ASSERT_LE(log_size(), log_bytes(64 + 8)) << "after row " << id;
    if (id % 50 == 0) {
      ASSERT_EQ(rows_seen(*reader), id);
    }
  }
  EXPECT_GE((*checkpointer)->restarts(), 5u);
  EXPECT_GT((*checkpointer)->checkpoints(), (*checkpointer)->restarts());
  // Without it the log holds every row of the run.
  (*checkpointer)->stop();
  ASSERT_TRUE(writer_->exec("PRAGMA wal_autocheckpoint=0"));
  for (int id = 401; id <= 700; ++id) write_row(nullptr, id);
  EXPECT_GT(log_size(), log_bytes(250));
  EXPECT_EQ(rows_seen(*reader), 700);
}

TEST_F(CheckpointTest, AReaderOnOldFramesDelaysTheStartOverUntilItEnds) {
  auto checkpointer = WalCheckpointer::start(*writer_, path_, small());
  ASSERT_TRUE(checkpointer);
  write_row(checkpointer->get(), 1);
  auto reader = Connection::open(path_);
  ASSERT_TRUE(reader);
  auto tx = Transaction::begin(*reader);
  ASSERT_TRUE(tx);
  ASSERT_EQ(rows_seen(*reader), 1);
  for (int id = 2; id <= 300; ++id) write_row(checkpointer->get(), id);
  // The reader's snapshot holds the log: it grew past the restart size, and the reader still
  // sees its own snapshot.
  EXPECT_EQ((*checkpointer)->restarts(), 0u);
  EXPECT_GT(log_size(), log_bytes(200));
  EXPECT_EQ(rows_seen(*reader), 1);
  ASSERT_TRUE(tx->commit());
  // Once it ends, the next try starts the log over (one per restart size of growth).
  int id = 300;
  while ((*checkpointer)->restarts() == 0 && id < 600) write_row(checkpointer->get(), ++id);
  EXPECT_EQ((*checkpointer)->restarts(), 1u);
  EXPECT_EQ(rows_seen(*reader), id);
}

// While closed, every read of another thread than the test's (the checkpointer's) waits.
std::atomic<bool> g_reads_closed{false};
std::thread::id g_test_thread;
ssize_t gated_read(int fd, void* data, size_t size, off_t offset) {
  while (g_reads_closed.load() && std::this_thread::get_id() != g_test_thread) {
    std::this_thread::sleep_for(1ms);
  }
  return ::pread(fd, data, size, offset);
}

TEST_F(CheckpointTest, AWriterThatRanOutOfItsWaitDoesNotWaitForThatCopyAgain) {
  sqlite3_vfs* unix_layer = sqlite3_vfs_find("unix");
  ASSERT_NE(unix_layer, nullptr);
  g_test_thread = std::this_thread::get_id();
  g_reads_closed = true;
  ASSERT_EQ(unix_layer->xSetSystemCall(unix_layer, "pread",
                                       reinterpret_cast<sqlite3_syscall_ptr>(&gated_read)),
            SQLITE_OK);
  (void)unix_layer->xSetSystemCall(unix_layer, "pread64",
                                   reinterpret_cast<sqlite3_syscall_ptr>(&gated_read));
  constexpr auto kWait = 100ms;
  auto checkpointer = WalCheckpointer::start(*writer_, path_, small(kWait));
  ASSERT_TRUE(checkpointer);
  // The checkpointer's copies cannot read the log: the log passes the restart size, and the
  // writer's wait for the whole copy runs out once.
  int id = 0;
  while (log_size() < log_bytes(64)) write_row(checkpointer->get(), ++id);
  write_row(checkpointer->get(), ++id);
  // The copy still cannot end; the writer no longer waits for it.
  constexpr int kRows = 30;
  const auto from = std::chrono::steady_clock::now();
  for (int k = 0; k < kRows; ++k) write_row(checkpointer->get(), ++id);
  const auto took = std::chrono::steady_clock::now() - from;
  g_reads_closed = false;
  (void)unix_layer->xSetSystemCall(unix_layer, "pread", nullptr);
  (void)unix_layer->xSetSystemCall(unix_layer, "pread64", nullptr);
  EXPECT_LT(took, kRows * kWait);
  // Once the copies read again, a later try starts the log over.
  while ((*checkpointer)->restarts() == 0 && id < 2000) write_row(checkpointer->get(), ++id);
  EXPECT_GE((*checkpointer)->restarts(), 1u);
  auto reader = Connection::open(path_);
  ASSERT_TRUE(reader);
  EXPECT_EQ(rows_seen(*reader), id);
}

TEST_F(CheckpointTest, AStopEndsTheThreadAndTheWriterCopiesTheLogItselfAgain) {
  auto checkpointer = WalCheckpointer::start(*writer_, path_, small());
  ASSERT_TRUE(checkpointer);
  for (int id = 1; id <= 20; ++id) write_row(checkpointer->get(), id);
  (*checkpointer)->stop();
  (*checkpointer)->stop();  // again: nothing more to do
  const std::uint64_t checkpoints = (*checkpointer)->checkpoints();
  // SQLite's own interval (1,000 pages) keeps the log short again.
  for (int id = 21; id <= 700; ++id) write_row(nullptr, id);
  EXPECT_EQ((*checkpointer)->checkpoints(), checkpoints);
  EXPECT_LE(log_size(), log_bytes(1000 + 8));
  checkpointer->reset();
  auto reader = Connection::open(path_);
  ASSERT_TRUE(reader);
  EXPECT_EQ(rows_seen(*reader), 700);
}

TEST_F(CheckpointTest, AFileThatCannotBeOpenedIsAnError) {
  auto checkpointer = WalCheckpointer::start(*writer_, (dir_ / "missing" / "x.sqlite").string());
  ASSERT_FALSE(checkpointer);
  EXPECT_NE(checkpointer.error().message.find("open"), std::string::npos);
}

}  // namespace
}  // namespace foundation::sqlite
