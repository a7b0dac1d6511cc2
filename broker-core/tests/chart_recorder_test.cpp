// The chart recorder: batching, failures, stalls, draining on cancel, the stop signal.
#include "broker-core/src/charts/charts.h"

#include "broker-core/tests/charts_rig.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace broker_core::charts {
namespace {

using ApiError = ChartError;

namespace rt = foundation::runtime;
using charts_testing::atm_record;
using charts_testing::CaptureLogs;
using charts_testing::eventually;
using charts_testing::ms;
using charts_testing::StoreRig;

constexpr std::string_view kChainKey = "NIFTY:2026-12-31";

// A writer that records each batch's first `i` and size, can be held shut and can fail.
struct ProbeWriter {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::size_t>> batches;  // (first i, size)
  bool held = false;
  bool fail = false;
  bool entered = false;

  // The returned function keeps a pointer to this probe, so the probe must outlive the recorder
  // task that calls it.
  ChartBatchWriter writer() {
    return [this](const ChartStore& store, std::vector<ChartRecord> records) {
      std::unique_lock lk(mu);
      entered = true;
      // Wakes a test that waits for entered, so it can tell that the recorder has taken a batch
      // and is now inside the writer.
      cv.notify_all();
      cv.wait(lk, [this] { return !held; });
      // Noted before the failure check, so seen() also lists the batches that fail.
      batches.emplace_back(records.front().payload["i"].get<int>(), records.size());
      if (fail) return std::expected<void, ApiError>(std::unexpect, ApiError::storage("disk full"));
      // The real write runs without the lock, so seen() need not wait for the database. A batch
      // may therefore show in seen() before its rows are stored, which is why tests wait for
      // stored() separately.
      lk.unlock();
      return write_chart_batch(store, std::move(records));
    };
  }
  void release() {
    std::lock_guard lk(mu);
    held = false;
    cv.notify_all();
  }
  std::vector<std::pair<int, std::size_t>> seen() {
    std::lock_guard lk(mu);
    return batches;
  }
};

// Everything a recorder needs, wired by hand so that a test can hold the queue, the stop signal
// and the writer. The store and the probe are declared before the runtime and so are destroyed
// after it.
struct RecorderRig {
  // The recorder with the probe; `start` false leaves it unstarted so records can be queued first.
  explicit RecorderRig(bool start = true) {
    auto [tx, rx] = rt::mpsc::channel<ChartRecord>(kChartQueueCapacity);
    auto [stop_tx, stop_rx] = rt::watch::channel<bool>(false);
    losses = std::make_shared<ChartLosses>();
    recorder.emplace(ChartRecorder{std::move(tx), store.store, stop_rx, losses});
    receiver.emplace(std::move(rx));
    stop_sender.emplace(std::move(stop_tx));
    if (start) this->start();
  }
  // Cancels and then joins, so the task has finished before the probe and store it uses go away. A
  // held probe must be released first, as the join would otherwise wait for the writer.
  ~RecorderRig() {
    token.cancel();
    if (task) (void)runtime.block_on(task->join());
  }
  // Moves the receiver and the stop sender into the task, so it can be called only once per rig.
  void start() {
    task = rt::spawn(runtime.executor(),
                     run_chart_recorder(store.store, std::move(*receiver), token,
                                        std::move(*stop_sender), losses, probe.writer()));
  }
  // The number i is both the payload and the offset in milliseconds from base, so each record has
  // its own time and its place in the queue can be read back from the payload.
  void queue(int from, int count) {
    for (int i = from; i < from + count; ++i) {
      record_chart_event(*recorder, atm_record(std::string(kChainKey), base + i, {{"i", i}}));
    }
  }
  bool stopped() { return recorder->stopped.borrow(); }
  // The default day is that of base, where the records made by queue() fall.
  std::size_t stored(std::string_view day = "2026-12-16") {
    return static_cast<std::size_t>(
        store.scalar("SELECT COUNT(*) FROM chart_records WHERE day='" + std::string(day) + "'"));
  }

  StoreRig store;
  ProbeWriter probe;
  rt::Runtime runtime{2};
  rt::CancellationToken token;
  std::shared_ptr<ChartLosses> losses;
  std::optional<ChartRecorder> recorder;
  std::optional<rt::mpsc::Receiver<ChartRecord>> receiver;
  std::optional<rt::watch::Sender<bool>> stop_sender;
  std::optional<rt::JoinHandle<void>> task;
  std::int64_t base = ms("2026-12-16T03:45:00Z");
};

TEST(ChartRecorderTest, QueuedRecordsGoInBatchesOfAtMost512InQueueOrder) {
  // Queuing before the start makes the batches predictable: 1300 records give 512, 512 and 276.
  // With the recorder already running, it could take a first small batch while the rest were still
  // being queued.
  RecorderRig rig(false);
  rig.queue(0, 1300);
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.probe.seen().size() == 3; }));
  EXPECT_EQ(rig.probe.seen(),
            (std::vector<std::pair<int, std::size_t>>{{0, 512}, {512, 512}, {1024, 276}}));
  ASSERT_TRUE(eventually([&] { return rig.stored() == 1300; }));
  EXPECT_FALSE(rig.store.store.history_incomplete());
}

TEST(ChartRecorderTest, ALoneRecordIsWrittenAtOnce) {
  RecorderRig rig;
  rig.queue(7, 1);
  ASSERT_TRUE(eventually([&] { return rig.stored() == 1; }));
  EXPECT_EQ(rig.probe.seen(), (std::vector<std::pair<int, std::size_t>>{{7, 1}}));
}

TEST(ChartRecorderTest, FailedBatchesMarkTheHistoryAndLaterBatchesAreTried) {
  CaptureLogs logs;
  RecorderRig rig;
  rig.probe.fail = true;
  rig.queue(0, 1);
  // The second record is queued only after the first batch was seen, so the two cannot end up in
  // one batch.
  ASSERT_TRUE(eventually([&] { return rig.probe.seen().size() == 1; }));
  rig.queue(1, 1);
  ASSERT_TRUE(eventually([&] { return rig.probe.seen().size() == 2; }));
  // The log line is written after the writer has returned its error, so it may come later than the
  // batch shows in seen().
  ASSERT_TRUE(eventually([&] {
    return logs.with_message("Chart recording failed; history marked incomplete").size() == 2;
  }));
  EXPECT_TRUE(rig.store.store.history_incomplete());
  auto e = logs.with_message("Chart recording failed; history marked incomplete").front();
  EXPECT_EQ(e.level, foundation::log::Level::Error);
  EXPECT_EQ(e.target, "broker_core::charts");
  EXPECT_FALSE(rig.stopped());
}

TEST(ChartRecorderTest, ABatchWithAnUnrepresentableTimeWritesNothing) {
  CaptureLogs logs;
  // Left unstarted until all four records are queued, so the three good ones share a batch with
  // the bad one. None of them may be stored, as the batch is written whole or not at all.
  RecorderRig rig(false);
  rig.queue(0, 3);
  record_chart_event(
      *rig.recorder,
      atm_record(std::string(kChainKey), std::numeric_limits<std::int64_t>::max(), {{"i", 3}}));
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.store.store.history_incomplete(); }));
  EXPECT_EQ(rig.stored(), 0u);
  EXPECT_EQ(logs.with_message("Chart recording failed; history marked incomplete").size(), 1u);
}

TEST(ChartRecorderTest, AStallLosesTheOverflowAndLogsItOnceWithItsCount) {
  CaptureLogs logs;
  RecorderRig rig;
  {
    // The lock is needed because the writer reads held under the same mutex while waiting on the
    // condition variable.
    std::lock_guard lk(rig.probe.mu);
    rig.probe.held = true;
  }
  rig.queue(0, 1);  // the recorder takes it and waits in the writer
  {
    std::unique_lock lk(rig.probe.mu);
    // Waits until the first record has left the queue and is in the writer. Only then is the whole
    // capacity free, which makes the count of lost records exact.
    ASSERT_TRUE(
        rig.probe.cv.wait_for(lk, std::chrono::seconds(10), [&] { return rig.probe.entered; }));
  }
  rig.queue(1, kChartQueueCapacity + 10);  // 4,096 fit, 10 are lost
  // The gap is marked as soon as a record is refused, while the warning is still absent with the
  // writer held.
  EXPECT_TRUE(rig.store.store.history_incomplete());
  EXPECT_TRUE(logs.with_message("Chart recorder queue full; history marked incomplete").empty());
  rig.probe.release();
  // One record was in the writer and 4,096 were in the queue, so 4,097 are stored.
  ASSERT_TRUE(eventually([&] { return rig.stored() == kChartQueueCapacity + 1; }));
  auto warned = logs.with_message("Chart recorder queue full; history marked incomplete");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, foundation::log::Level::Warn);
  bool counted = false;
  for (const auto& f : warned[0].fields) {
    // The field holds text, so the count is compared as "10". All ten losses are reported in the
    // single warning.
    if (f.key == "lost") counted = f.value == "10";
  }
  EXPECT_TRUE(counted);
  // Writing went on; reading is refused.
  auto r = read_chart_records(rig.store.store, kChartKindAtm, kChainKey, "2026-12-16");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            ApiError::storage("Live chart recording encountered a gap. Restart the terminal before "
                              "collecting a fresh chart session."));
}

TEST(ChartRecorderTest, CancelWritesWhatIsQueuedThenSignalsAndRefusesMore) {
  RecorderRig rig;
  {
    std::lock_guard lk(rig.probe.mu);
    rig.probe.held = true;
  }
  rig.queue(0, 1);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(rig.probe.mu);
    return rig.probe.entered;
  }));
  rig.queue(1, 100);
  // Cancelled while the writer is held and 100 records wait, so the recorder has to drain them
  // after the release: 1 + 100 = 101 stored by the time of the stop signal.
  rig.token.cancel();
  rig.probe.release();
  rig.runtime.block_on(wait_for_stop_signal(*rig.recorder));
  EXPECT_TRUE(rig.stopped());
  EXPECT_EQ(rig.stored(), 101u);
  EXPECT_FALSE(rig.store.store.history_incomplete());
  // After the stop a record can no longer be written, and the attempt marks the history as
  // incomplete, which the full drain before it had not.
  rig.queue(200, 1);
  EXPECT_TRUE(rig.store.store.history_incomplete());
}

TEST(ChartRecorderTest, EndsWhenEveryProducerIsGone) {
  RecorderRig rig(false);
  rig.queue(0, 5);
  // Copied first, because the reset below destroys the recorder together with its own stop
  // receiver.
  auto stopped = rig.recorder->stopped;
  rig.recorder.reset();  // the only sender
  rig.start();
  rig.runtime.block_on(wait_for_stop_signal(stopped));
  EXPECT_TRUE(stopped.borrow());
  EXPECT_EQ(rig.stored(), 5u);
}

TEST(ChartRecorderTest, WaitEndsWhenTheTaskDiedWithoutSignalling) {
  auto [tx, rx] = rt::watch::channel<bool>(false);
  rt::Runtime runtime{1};
  auto waiter = rt::spawn(runtime.executor(), wait_for_stop_signal(rx));
  // Assigning an empty sender drops the one the waiter depends on. The value is still false, so
  // the wait must end on the closed channel and not on a true value.
  tx = rt::watch::Sender<bool>();  // the task's sender gone, never set
  auto joined = runtime.block_on(waiter.join());
  EXPECT_TRUE(joined.has_value());
}

TEST(ChartRecorderTest, SpawnedRecorderWritesAndDrainsOnCancel) {
  StoreRig store;
  rt::Runtime runtime{2};
  rt::CancellationToken token;
  auto recorder = spawn_chart_recorder(store.store, token, runtime.executor());
  for (int i = 0; i < 50; ++i) {
    record_chart_event(
        recorder, atm_record(std::string(kChainKey), ms("2026-12-16T04:00:00Z") + i, {{"i", i}}));
  }
  token.cancel();
  runtime.block_on(wait_for_stop_signal(*recorder));
  EXPECT_EQ(store.scalar("SELECT COUNT(*) FROM chart_records"), 50);
  // No recorder at all (a state built without a start): dropped, nothing marked.
  record_chart_event(std::shared_ptr<const ChartRecorder>(), atm_record("x", 1, {}));
}

// Through the recorder: what was recorded before a flush is read back after it, from the file.
TEST(ChartRecorderTest, AFlushAnswersAfterEveryRecordQueuedBeforeIt) {
  StoreRig store;
  rt::Runtime runtime{2};
  rt::CancellationToken token;
  auto recorder = spawn_chart_recorder(store.store, token, runtime.executor());
  const std::int64_t start = ms("2026-12-16T04:00:00Z");
  // With at most 512 records to a batch, 1,500 need three or more, so the flush has to outlast
  // several writes. They also fit in the queue's 4,096 places, so none is lost.
  for (int i = 0; i < 1500; ++i) {
    record_chart_event(recorder, atm_record(std::string(kChainKey), start + i, {{"i", i}}));
  }
  auto flushed = runtime.block_on(flush_chart_recorder(recorder));
  ASSERT_TRUE(flushed.has_value()) << flushed.error().text();
  // Read straight after the flush without polling: the flush's answer alone must mean that the
  // records are in the store.
  auto read = read_chart_records(store.store, kChartKindAtm, kChainKey, "2026-12-16");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_EQ(read->size(), 1500u);
  EXPECT_EQ(read->front()["i"], 0);
  EXPECT_EQ(read->back()["i"], 1499);
  token.cancel();
  // Waiting for the stop makes sure that the next flush meets a recorder that has ended, not one
  // still draining.
  runtime.block_on(wait_for_stop_signal(*recorder));
  // After the end, and without a recorder: refused at once.
  auto late = runtime.block_on(flush_chart_recorder(recorder));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), ChartError::storage("channel closed"));
  auto none = runtime.block_on(flush_chart_recorder(std::shared_ptr<const ChartRecorder>()));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ChartError::storage("channel closed"));
}

}  // namespace
}  // namespace broker_core::charts
