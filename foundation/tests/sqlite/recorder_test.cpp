// The batched recorder: batch boundaries (limit and window), a failing batch, a full queue,
// draining at stop, the gap flag, the flush; and the standard batch write.
#include "foundation/src/sqlite/recorder.h"

#include "foundation/src/log/log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace foundation::sqlite {
namespace {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

struct Row {
  int id = 0;
  std::string text;
};

bool eventually(const std::function<bool()>& f) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

constexpr std::string_view kInsert = "INSERT INTO rows(id, text) VALUES(?, ?)";

// A real table behind a writer that records each batch's first id and size, can be held shut
// (to make a stall) and can be told to fail.
struct Probe {
  explicit Probe(const stdfs::path& file) : file(file.string()) {
    auto c = Connection::open(this->file);
    if (!c || !c->exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, text TEXT NOT NULL)")) {
      ADD_FAILURE() << "no table";
    }
  }

  BatchWriter<Row> writer() {
    return [this](std::vector<Row>& rows) -> std::expected<void, std::string> {
      {
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [this] { return !held || permits > 0; });
        if (held) --permits;
        batches.emplace_back(rows.front().id, rows.size());
      }
      auto c = Connection::open(file);
      if (!c) return std::unexpected(c.error().message);
      const std::string_view statements[] = {kInsert};
      auto r = write_rows<Row>(*c, statements, std::span<const Row>(rows),
                               [](std::span<Statement> st, const Row& row) -> Result<> {
                                 if (auto b = st[0].bind_all(row.id, row.text); !b) return b;
                                 return st[0].run();
                               });
      if (!r) return std::unexpected(r.error().message);
      return {};
    };
  }
  void hold() {
    std::lock_guard lk(mu);
    held = true;
  }
  void release() {
    std::lock_guard lk(mu);
    held = false;
    cv.notify_all();
  }
  // Lets one batch through while held, and waits for the next batch to come.
  void release_one() {
    std::lock_guard lk(mu);
    ++permits;
    entered = false;
    cv.notify_all();
  }
  bool wait_entered() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [this] { return entered; });
  }
  std::vector<std::pair<int, std::size_t>> seen() {
    std::lock_guard lk(mu);
    return batches;
  }
  std::int64_t stored() {
    auto c = Connection::open(file);
    auto st = c->prepare("SELECT COUNT(*) FROM rows");
    if (!st || !*st->step()) return -1;
    return st->column<std::int64_t>(0).value_or(-1);
  }

  std::string file;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::size_t>> batches;  // (first id, size)
  bool held = false;
  bool entered = false;
  int permits = 0;
};

class RecorderTest : public ::testing::Test {
 protected:
  RecorderTest() {
    char tmpl[] = "/tmp/hz-recorder-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    probe_.emplace(dir_ / "rows.sqlite");
    logs_ = std::make_shared<flog::CaptureSink>();
    flog::logger().install(logs_, flog::Filter(flog::Level::Debug));
    options_.queue_capacity = 64;
    options_.batch_limit = 4;
    options_.batch_window = 0ms;
    options_.clock = clock_;
    options_.log_target = "tests::recorder";
    options_.operation = "test_recording";
    options_.lost_message = "Test queue full";
    options_.failed_message = "Test batch failed";
  }
  ~RecorderTest() override {
    if (probe_) probe_->release();  // a failed check may leave the writer held
    token_.cancel();
    if (task_) (void)runtime_.block_on(task_->join());
    flog::logger().reset();
    stdfs::remove_all(dir_);
  }

  // Makes the queue; `start` false leaves the writer unstarted so rows can be queued first.
  void make(bool start = true) {
    auto [tx, rx] = rt::mpsc::channel<Row>(options_.queue_capacity);
    auto [stop_tx, stop_rx] = rt::watch::channel<bool>(false);
    queue_.emplace(std::move(tx));
    receiver_.emplace(std::move(rx));
    stop_sender_.emplace(std::move(stop_tx));
    stopped_ = stop_rx;
    if (start) this->start();
  }
  void start() {
    task_ = rt::spawn(runtime_.executor(),
                      run_recorder<Row>(std::move(*receiver_), token_, std::move(*stop_sender_),
                                        ledger_, options_, probe_->writer()));
  }
  // Queues ids [from, from + count); yields how many the queue took.
  int queue(int from, int count) {
    int taken = 0;
    for (int id = from; id < from + count; ++id) {
      if (record(*queue_, *ledger_, options_, Row{id, "r" + std::to_string(id)})) ++taken;
    }
    return taken;
  }
  std::vector<flog::CaptureSink::Event> logged(std::string_view message) const {
    std::vector<flog::CaptureSink::Event> out;
    for (auto& e : logs_->events())
      if (e.message == message) out.push_back(e);
    return out;
  }

  using Batches = std::vector<std::pair<int, std::size_t>>;

  stdfs::path dir_;
  std::optional<Probe> probe_;
  std::shared_ptr<flog::CaptureSink> logs_;
  std::shared_ptr<rt::ManualMonotonicClock> clock_ = std::make_shared<rt::ManualMonotonicClock>();
  RecorderOptions options_;
  std::shared_ptr<RecorderLedger> ledger_ = std::make_shared<RecorderLedger>();
  rt::Runtime runtime_{2};
  rt::CancellationToken token_;
  std::optional<rt::mpsc::Sender<Row>> queue_;
  std::optional<rt::mpsc::Receiver<Row>> receiver_;
  std::optional<rt::watch::Sender<bool>> stop_sender_;
  rt::watch::Receiver<bool> stopped_;
  std::optional<rt::JoinHandle<void>> task_;
};

TEST_F(RecorderTest, QueuedRowsGoInBatchesOfTheLimitInQueueOrder) {
  make(false);
  ASSERT_EQ(queue(0, 10), 10);
  start();
  ASSERT_TRUE(eventually([&] { return ledger_->settled() && ledger_->written == 10; }));
  EXPECT_EQ(probe_->seen(), (Batches{{0, 4}, {4, 4}, {8, 2}}));
  EXPECT_EQ(probe_->stored(), 10);
  EXPECT_FALSE(ledger_->gap);
  EXPECT_EQ(ledger_->queued, 10u);
}

TEST_F(RecorderTest, WithoutAWindowALoneRowIsWrittenAtOnce) {
  make();
  queue(7, 1);
  ASSERT_TRUE(eventually([&] { return probe_->stored() == 1; }));
  EXPECT_EQ(probe_->seen(), (Batches{{7, 1}}));
}

TEST_F(RecorderTest, RowsArrivingWithinTheWindowJoinTheBatch) {
  options_.batch_limit = 100;
  options_.batch_window = 200ms;
  make();
  queue(0, 1);
  // The writer holds row 0 and sleeps until the window ends.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
  queue(1, 2);
  clock_->advance(199ms);
  EXPECT_TRUE(probe_->seen().empty());
  clock_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return ledger_->written == 3; }));
  // A row after the window starts the next batch.
  queue(3, 1);
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
  clock_->advance(200ms);
  ASSERT_TRUE(eventually([&] { return ledger_->written == 4; }));
  EXPECT_EQ(probe_->seen(), (Batches{{0, 3}, {3, 1}}));
}

TEST_F(RecorderTest, AFullBatchIsWrittenBeforeItsWindowEnds) {
  options_.batch_limit = 3;
  options_.batch_window = 1h;
  make();
  queue(0, 1);
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
  queue(1, 2);  // the clock never moves
  ASSERT_TRUE(eventually([&] { return ledger_->written == 3; }));
  EXPECT_EQ(probe_->seen(), (Batches{{0, 3}}));
}

TEST_F(RecorderTest, AFailingBatchIsRolledBackCountedAndLoggedAndLaterBatchesAreWritten) {
  make(false);
  queue(0, 2);
  queue(1, 1);  // a duplicate key: the first batch (0, 1, 1) fails at its third row
  queue(10, 2);
  start();
  ASSERT_TRUE(eventually([&] { return ledger_->settled() && ledger_->queued == 5; }));
  EXPECT_EQ(probe_->seen(), (Batches{{0, 4}, {11, 1}}));
  // Nothing of the failed batch stayed; the next one is in.
  EXPECT_EQ(probe_->stored(), 1);
  EXPECT_EQ(ledger_->failed, 4u);
  EXPECT_EQ(ledger_->written, 1u);
  EXPECT_EQ(ledger_->lost(), 4u);
  EXPECT_TRUE(ledger_->gap);
  const auto failed = logged("Test batch failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, flog::Level::Error);
  EXPECT_EQ(failed[0].target, "tests::recorder");
  EXPECT_EQ(failed[0].field("operation"), "test_recording");
  EXPECT_EQ(failed[0].field("lost"), "4");
  EXPECT_EQ(failed[0].field("error"), "step: UNIQUE constraint failed: rows.id");
  EXPECT_TRUE(logged("Test queue full").empty());
}

TEST_F(RecorderTest, AWriterThatThrowsCountsAsAFailedBatch) {
  options_.batch_window = 0ms;
  auto [tx, rx] = rt::mpsc::channel<Row>(8);
  auto [stop_tx, stop_rx] = rt::watch::channel<bool>(false);
  BatchWriter<Row> throws = [](std::vector<Row>&) -> std::expected<void, std::string> {
    throw std::runtime_error("bad row");
  };
  task_ =
      rt::spawn(runtime_.executor(), run_recorder<Row>(std::move(rx), token_, std::move(stop_tx),
                                                       ledger_, options_, std::move(throws)));
  ASSERT_TRUE(record(tx, *ledger_, options_, Row{1, "a"}));
  ASSERT_TRUE(eventually([&] { return ledger_->failed == 1; }));
  EXPECT_TRUE(ledger_->gap);
  ASSERT_TRUE(eventually([&] { return logged("Test batch failed").size() == 1; }));
  EXPECT_EQ(logged("Test batch failed")[0].field("error"), "batch writer failed: bad row");
}

TEST_F(RecorderTest, AFullQueueLosesTheOverflowWithoutWaitingAndTheWriterLogsItOnce) {
  options_.queue_capacity = 8;
  options_.batch_limit = 100;
  make();
  probe_->hold();
  queue(0, 1);  // the writer takes it and waits in the batch writer
  ASSERT_TRUE(probe_->wait_entered());
  EXPECT_EQ(queue(1, 11), 8);  // 8 fit, 3 are lost
  EXPECT_EQ(ledger_->dropped, 3u);
  EXPECT_TRUE(ledger_->gap);
  // Nothing is logged on the producers' path.
  EXPECT_TRUE(logged("Test queue full").empty());
  probe_->release();
  ASSERT_TRUE(eventually([&] { return ledger_->written == 9; }));
  ASSERT_TRUE(eventually([&] { return logged("Test queue full").size() == 1; }));
  const auto warned = logged("Test queue full");
  EXPECT_EQ(warned[0].level, flog::Level::Warn);
  EXPECT_EQ(warned[0].field("lost"), "3");
  EXPECT_EQ(warned[0].field("operation"), "test_recording");
  // A later stall is a new line with its own count.
  probe_->hold();
  {
    std::lock_guard lk(probe_->mu);
    probe_->entered = false;
  }
  queue(100, 1);
  ASSERT_TRUE(probe_->wait_entered());
  EXPECT_EQ(queue(101, 10), 8);
  probe_->release();
  ASSERT_TRUE(eventually([&] { return logged("Test queue full").size() == 2; }));
  EXPECT_EQ(logged("Test queue full")[1].field("lost"), "2");
  ASSERT_TRUE(eventually([&] { return ledger_->written == 18; }));
  EXPECT_EQ(probe_->stored(), 18);
}

TEST_F(RecorderTest, AStopWritesEverythingQueuedThenSignalsAndRefusesMore) {
  make();
  probe_->hold();
  queue(0, 1);
  ASSERT_TRUE(probe_->wait_entered());
  queue(1, 30);
  token_.cancel();
  probe_->release();
  runtime_.block_on(wait_for_stop(stopped_));
  EXPECT_TRUE(stopped_.borrow());
  EXPECT_EQ(probe_->stored(), 31);
  EXPECT_FALSE(ledger_->gap);
  // After the end: refused, counted, and the first such loss logged by its producer, once.
  EXPECT_EQ(queue(100, 2), 0);
  EXPECT_TRUE(ledger_->gap);
  EXPECT_EQ(ledger_->dropped, 2u);
  const auto late = logged("Test queue full");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].field("lost"), "1");
}

TEST_F(RecorderTest, AStopInsideTheWindowWritesTheBatchWithoutWaitingForIt) {
  options_.batch_limit = 100;
  options_.batch_window = 1h;
  make();
  queue(0, 2);
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
  token_.cancel();  // the clock never moves
  runtime_.block_on(wait_for_stop(stopped_));
  EXPECT_EQ(probe_->seen(), (Batches{{0, 2}}));
  EXPECT_EQ(probe_->stored(), 2);
}

TEST_F(RecorderTest, TheWriterEndsWhenEveryProducerIsGone) {
  make(false);
  queue(0, 5);
  queue_.reset();  // the only sender
  start();
  runtime_.block_on(wait_for_stop(stopped_));
  EXPECT_EQ(probe_->stored(), 5);
}

TEST_F(RecorderTest, TheGapFlagIsSetByTheFirstLossAndNeverCleared) {
  options_.queue_capacity = 1;
  make();
  queue(0, 1);
  ASSERT_TRUE(eventually([&] { return ledger_->written == 1; }));
  EXPECT_FALSE(ledger_->gap);
  probe_->hold();
  {
    std::lock_guard lk(probe_->mu);
    probe_->entered = false;
  }
  queue(1, 1);
  ASSERT_TRUE(probe_->wait_entered());
  EXPECT_EQ(queue(2, 2), 1);  // one fits, one is lost
  EXPECT_TRUE(ledger_->gap);
  probe_->release();
  ASSERT_TRUE(eventually([&] { return ledger_->written == 3; }));
  queue(10, 1);
  ASSERT_TRUE(eventually([&] { return ledger_->written == 4; }));
  EXPECT_TRUE(ledger_->gap);
}

TEST_F(RecorderTest, SpawnedRecorderHandleRecordsAndStops) {
  rt::CancellationToken token;
  options_.batch_window = 50ms;
  options_.clock = rt::steady_monotonic_clock();
  auto recorder = spawn_recorder<Row>(options_, probe_->writer(), token, runtime_.executor());
  for (int id = 0; id < 20; ++id) EXPECT_TRUE(recorder->record(Row{id, "x"}));
  token.cancel();
  runtime_.block_on(recorder->wait_stopped());
  EXPECT_TRUE(recorder->stopped());
  EXPECT_EQ(recorder->ledger().written, 20u);
  EXPECT_EQ(probe_->stored(), 20);
}

// The flush: what it waits for, what it does not, and when it fails. Every case runs with a
// manual clock that never moves and a batch writer that can be held shut.
struct FlushCase {
  const char* name;
  std::chrono::milliseconds window;
  std::size_t capacity;
  bool hold;                // the writer is held shut inside its first batch
  std::vector<int> before;  // ids queued before the flush (the first alone when held)
  int taken_before;         // how many of them the queue takes
  int after;                // rows queued after the flush, while it waits
  bool end_writer;          // the writer has ended before the flush
  // At the answer: success, rows committed and counted lost so far, whether that is exact (the
  // rows after the flush still held back).
  bool answers;
  std::uint64_t written;
  std::uint64_t failed;
  bool exact;
};

class RecorderFlushTest : public RecorderTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(RecorderFlushTest, AnswersAfterEveryRowQueuedBeforeIt) {
  const FlushCase& c = GetParam();
  options_.batch_window = c.window;
  options_.queue_capacity = c.capacity;
  options_.batch_limit = 100;
  make();
  if (c.hold) probe_->hold();
  int taken = 0;
  for (std::size_t i = 0; i < c.before.size(); ++i) {
    if (record(*queue_, *ledger_, options_, Row{c.before[i], "b"})) ++taken;
    if (i == 0 && c.hold) ASSERT_TRUE(probe_->wait_entered());
  }
  EXPECT_EQ(taken, c.taken_before);
  if (c.window > 0ms && !c.hold) ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
  if (c.end_writer) {
    token_.cancel();
    runtime_.block_on(wait_for_stop(stopped_));
  }

  std::atomic<bool> done{false};
  std::uint64_t written_at = 0, failed_at = 0;
  // The flush takes its place in the queue when called, here, before the rows after it.
  auto flushed = flush(*queue_, ledger_);
  auto flushing = [&]() -> rt::Task<std::expected<void, std::string>> {
    auto r = co_await std::move(flushed);
    written_at = ledger_->written.load();
    failed_at = ledger_->failed.load();
    done = true;
    co_return r;
  };
  auto answer = rt::spawn(runtime_.executor(), flushing());
  if (c.end_writer) {
    auto r = runtime_.block_on(answer.join());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), "channel closed");
    return;
  }

  // Producers go on without waiting while the flush waits.
  const auto before_after = std::chrono::steady_clock::now();
  for (int i = 0; i < c.after; ++i) {
    EXPECT_TRUE(record(*queue_, *ledger_, options_, Row{1000 + i, "a"}));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before_after, 1s);
  if (c.hold) {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done) << "answered while its rows were still held";
    // The first batch goes through; with rows after the flush the next one stays held.
    probe_->release_one();
    if (c.after == 0) probe_->release();
  }
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  auto r = runtime_.block_on(answer.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->has_value(), c.answers);
  if (c.exact) {
    EXPECT_EQ(written_at, c.written);
    EXPECT_EQ(failed_at, c.failed);
  } else {
    EXPECT_GE(written_at, c.written);
    EXPECT_GE(failed_at, c.failed);
  }
  // The clock never moved: a window was ended by the flush, not waited out.
  EXPECT_GE(written_at + failed_at, static_cast<std::uint64_t>(c.taken_before));
  probe_->release();
  ASSERT_TRUE(eventually([&] { return ledger_->settled(); }));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Flush, RecorderFlushTest,
    ::testing::Values(
        //        name                                     window cap hold   before                  taken after end   answers written failed exact
        FlushCase{"QueuedRowsAreCommittedFirst",           0ms,   64, true,  {0, 1, 2},              3,    0,    false, true,  3,      0,     true},
        FlushCase{"RowsQueuedAfterItAreNotWaitedFor",      0ms,   64, true,  {0},                    1,    5,    false, true,  1,      0,     true},
        FlushCase{"ItEndsABatchWindowEarly",               1h,    64, false, {0, 1},                 2,    0,    false, true,  2,      0,     true},
        FlushCase{"ARefusingQueueStillAnswers",            0ms,   4,  true,  {0, 1, 2, 3, 4, 5, 6},  5,    0,    false, true,  5,      0,     true},
        FlushCase{"AFailedBatchAnswersOnceItsRowsAreLost", 0ms,   64, true,  {0, 1, 1},              3,    0,    false, true,  1,      2,     true},
        FlushCase{"AfterTheWriterEndedItFailsAtOnce",      0ms,   64, false, {0},                    1,    0,    true,  false, 0,      0,     false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The producers' handle flushes the same way: a window of an hour is not waited out.
TEST_F(RecorderTest, TheHandlesFlushAnswersOnceItsRowsAreWritten) {
  rt::CancellationToken token;
  options_.batch_limit = 100;
  options_.batch_window = 1h;
  options_.clock = rt::steady_monotonic_clock();
  auto recorder = spawn_recorder<Row>(options_, probe_->writer(), token, runtime_.executor());
  for (int id = 0; id < 20; ++id) EXPECT_TRUE(recorder->record(Row{id, "x"}));
  auto flushed = runtime_.block_on(recorder->flush());
  EXPECT_TRUE(flushed);
  EXPECT_EQ(recorder->ledger().written, 20u);
  EXPECT_EQ(probe_->stored(), 20);
  token.cancel();
  runtime_.block_on(recorder->wait_stopped());
  auto late = runtime_.block_on(recorder->flush());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "channel closed");
}

// The standard batch write routes each row to its statement and keeps all or nothing.
TEST(WriteRowsTest, EachRowRunsItsOwnStatementInOneTransaction) {
  char tmpl[] = "/tmp/hz-write-rows-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const stdfs::path dir = tmpl;
  auto c = Connection::open((dir / "t.sqlite").string());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec("CREATE TABLE a(v INTEGER PRIMARY KEY); CREATE TABLE b(v INTEGER)"));
  const std::string_view statements[] = {"INSERT INTO a VALUES(?)", "INSERT INTO b VALUES(?)"};
  auto bind = [](std::span<Statement> st, const int& v) -> Result<> {
    Statement& s = st[v % 2 == 0 ? 0 : 1];
    if (auto b = s.bind_all(v); !b) return b;
    return s.run();
  };
  auto count = [&](const char* sql) {
    auto st = c->prepare(sql);
    EXPECT_TRUE(st && *st->step());
    return st->column<std::int64_t>(0).value_or(-1);
  };
  const int good[] = {2, 3, 4, 5, 7};
  ASSERT_TRUE(write_rows<int>(*c, statements, std::span<const int>(good), bind));
  EXPECT_EQ(count("SELECT COUNT(*) FROM a"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM b"), 3);
  EXPECT_FALSE(c->in_transaction());
  // A row that fails takes the whole batch with it, rows before it in both tables too.
  const int bad[] = {9, 6, 2};
  auto r = write_rows<int>(*c, statements, std::span<const int>(bad), bind);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "step: UNIQUE constraint failed: a.v");
  EXPECT_EQ(count("SELECT COUNT(*) FROM a"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM b"), 3);
  EXPECT_FALSE(c->in_transaction());
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace foundation::sqlite
