// revud_iri_diradad::market::storage recorder: the feed's ticks and ATM straddle samples on
// their way into `ticks.db`.
//
// The SFeed consumer hands every tick row and straddle sample to `kotak_record`, which never
// waits for the disk: the recorder is foundation's batched recorder
// (foundation/src/sqlite/recorder.h) with a queue of 16,384 rows, writing batches of at most
// 1,000 rows or 200 ms (counted from a batch's first row), each in one transaction through
// `kotak_write_records`. The file, its tables and its rollback journal are the store's own; only
// the commit granularity is the recorder's: a crash loses at most the rows queued and the batch
// being written, about 200 ms of ticks.
//
// A row that is lost (the queue full or closed, or its batch failed) marks its stored time in
// the store's lost spans of its table, so a read of ticks or samples over that time is refused
// with the gap error (store.h) instead of showing a history with a silent hole. The losses are
// logged by the recorder, never on the consumer's path: WARN "tick recorder queue full; recorded
// history incomplete" once per stall with its `lost` count, ERROR "failed to persist ticks;
// recorded history incomplete" per failed batch with `lost` and `error`, under the target
// "revud_iri_diradad::market::storage".
//
// The recorder stops when its token is cancelled (the back end's shutdown does that once the
// consumer has ended) after writing everything queued.
//
// Thread safety: the handle may be used from any task or thread at once.
#pragma once

#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/sqlite/recorder.h"
#include "revud-iri-diradad/src/market/storage/store.h"

#include <chrono>
#include <cstddef>
#include <memory>

namespace revud_iri_diradad::market::storage {

inline constexpr std::size_t kTickRecorderQueue = 16'384;
inline constexpr std::size_t kTickRecorderBatch = 1'000;
inline constexpr std::chrono::milliseconds kTickRecorderWindow{200};

// The recorder's batching; tests change it.
struct KotakRecorderSettings {
  std::size_t queue_capacity = kTickRecorderQueue;
  std::size_t batch_limit = kTickRecorderBatch;
  std::chrono::milliseconds batch_window = kTickRecorderWindow;
  std::shared_ptr<const foundation::runtime::MonotonicClock> clock =
      foundation::runtime::steady_monotonic_clock();
};

// The producers' handle.
class KotakTickRecorder {
 public:
  KotakTickRecorder(KotakTickStore store,
                    std::shared_ptr<const foundation::sqlite::Recorder<KotakRecord>> rows)
      : store_(std::move(store)), rows_(std::move(rows)) {}

  // Queues the row without waiting; a refused row marks its time as lost.
  void record(KotakRecord row) const;
  // What the recorder has taken, written and lost so far.
  [[nodiscard]] const foundation::sqlite::RecorderLedger& ledger() const { return rows_->ledger(); }
  // Completes once everything queued is written and the recorder has ended.
  [[nodiscard]] foundation::runtime::Task<void> wait_stopped() const {
    return rows_->wait_stopped();
  }

 private:
  KotakTickStore store_;
  std::shared_ptr<const foundation::sqlite::Recorder<KotakRecord>> rows_;
};

// Starts the recorder of `store` on `executor` and returns its handle at once.
[[nodiscard]] std::shared_ptr<const KotakTickRecorder> kotak_spawn_tick_recorder(
    KotakTickStore store, foundation::runtime::CancellationToken token,
    foundation::runtime::Executor executor, KotakRecorderSettings settings = {});

// Queues a tick row or a sample; a null recorder (a state built without a start) drops it.
void kotak_record(const std::shared_ptr<const KotakTickRecorder>& recorder, KotakRecord row);

}  // namespace revud_iri_diradad::market::storage
