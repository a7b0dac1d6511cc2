/*
 * Carries feed rows from producers to the tick store in batches and remembers the times of those
 * that did not arrive. A row goes into the queue through the handle, and the writer given to the
 * batched recorder passes each batch to the store. Rows can be lost at two points, a refused
 * enqueue or a failed batch, and both mark the same store cell, which range reads consult before
 * they query.
 */
#include "revud-iri-diradad/src/market/storage/recorder.h"

#include "revud-iri-diradad/src/error/error.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace revud_iri_diradad::market::storage {

namespace rt = foundation::runtime;
namespace sql = foundation::sqlite;

namespace {

// The two overloads give std::visit one name for the time of either record type.
rt::SystemTime stored_time(const KotakTickRow& row) {
  return row.time;
}
rt::SystemTime stored_time(const KotakStraddleSample& sample) {
  return sample.ts.time;
}

// The index is that of the alternative inside KotakRecord, with ticks first; kotak_write_records
// picks its INSERT by the same order, so the two must change together.
KotakLostSpans& lost_spans(StoreCell& cell, std::size_t table) {
  return table == 0 ? cell.lost_ticks : cell.lost_straddles;
}

// Marks the stored times of `rows` as lost, one span per table.
void mark_lost(StoreCell& cell, std::span<const KotakRecord> rows) {
  // Rows need not be in time order: times 10:00:00, 10:00:02 and 10:00:01 give the one span
  // 10:00:00 to 10:00:02. A table without rows in the batch keeps an empty optional and gets no
  // span.
  std::optional<std::pair<rt::SystemTime, rt::SystemTime>> spans[2];
  for (const auto& row : rows) {
    const rt::SystemTime t = std::visit([](const auto& r) { return stored_time(r); }, row);
    auto& span = spans[row.index()];
    if (!span) {
      span.emplace(t, t);
    } else {
      span->first = std::min(span->first, t);
      span->second = std::max(span->second, t);
    }
  }
  for (std::size_t table = 0; table < 2; ++table) {
    if (!spans[table]) continue;
    lost_spans(cell, table)
        .add(kotak_time_text(spans[table]->first), kotak_time_text(spans[table]->second));
  }
}

}  // namespace

void KotakTickRecorder::record(KotakRecord row) const {
  const std::size_t table = row.index();
  // The time is taken before the row is moved into the queue, since a refusal leaves nothing to
  // read it from.
  const rt::SystemTime t = std::visit([](const auto& r) { return stored_time(r); }, row);
  if (rows_->record(std::move(row))) return;
  std::string text = kotak_time_text(t);
  // A single lost row is a span whose two ends are equal.
  lost_spans(*store_.cell, table).add(text, text);
}

std::shared_ptr<const KotakTickRecorder> kotak_spawn_tick_recorder(KotakTickStore store,
                                                                   rt::CancellationToken token,
                                                                   rt::Executor executor,
                                                                   KotakRecorderSettings settings) {
  sql::RecorderOptions options;
  options.queue_capacity = settings.queue_capacity;
  options.batch_limit = settings.batch_limit;
  options.batch_window = settings.batch_window;
  options.clock = std::move(settings.clock);
  options.log_target = "revud_iri_diradad::market::storage";
  options.operation = "tick_recording";
  options.lost_message = "tick recorder queue full; recorded history incomplete";
  options.failed_message = "failed to persist ticks; recorded history incomplete";
  sql::BatchWriter<KotakRecord> write =
      [store](std::vector<KotakRecord>& rows) -> std::expected<void, std::string> {
    auto written = kotak_write_records(store, rows);
    if (written) return {};
    // The batch is one transaction, so a failure loses all its rows and the whole batch is marked
    // before the error goes back to the recorder.
    mark_lost(*store.cell, rows);
    return std::unexpected(error::kotak_error_display(written.error()));
  };
  auto rows = sql::spawn_recorder<KotakRecord>(std::move(options), std::move(write),
                                               std::move(token), std::move(executor));
  return std::make_shared<const KotakTickRecorder>(std::move(store), std::move(rows));
}

void kotak_record(const std::shared_ptr<const KotakTickRecorder>& recorder, KotakRecord row) {
  if (recorder) recorder->record(std::move(row));
}

}  // namespace revud_iri_diradad::market::storage
