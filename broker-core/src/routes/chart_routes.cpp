/*
 * Turns a chart request's path token and query into typed values, and turns recorded history into
 * one JSON array. A history read goes through the recorder in order: flush, the incomplete check,
 * then the store read on the blocking pool. A failure at any of these steps ends as a plain text
 * for the route's error reply.
 */
#include "broker-core/src/routes/chart_routes.h"

#include "foundation/src/net/extract.h"
#include "foundation/src/time/time.h"

#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace broker_core::routes {

namespace rt = foundation::runtime;
namespace ftime = foundation::time;
using nlohmann::json;

namespace {

std::optional<std::uint32_t> unsigned_number(std::string_view text) {
  auto parsed = foundation::net::parse_query_value<std::uint32_t>(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The read's outcome; none when the job did not complete.
using ReadOutcome = std::optional<std::expected<std::vector<json>, charts::ChartError>>;

}  // namespace

std::expected<CandleQuery, std::string> parse_candle_query(std::string_view token,
                                                           const QueryMap& query) {
  CandleQuery out;
  const auto parsed = unsigned_number(token);
  if (!parsed) return std::unexpected(std::string("Invalid chart instrument"));
  out.token = *parsed;
  // An absent interval keeps the struct's default of 1; one that is present but does not parse
  // refuses the whole request.
  if (auto it = query.find("interval"); it != query.end()) {
    const auto interval = unsigned_number(it->second);
    if (!interval) return std::unexpected(std::string("Invalid candle interval"));
    out.interval = *interval;
  }
  out.start_date = query_text(query, "start_date");
  out.end_date = query_text(query, "end_date");
  // Exact match: "True" or "1" leaves fresh false.
  out.fresh = query_text(query, "fresh") == "true";
  return out;
}

std::expected<std::uint32_t, std::string> parse_chart_token(std::string_view text) {
  const auto parsed = unsigned_number(text);
  if (!parsed) return std::unexpected(std::string("Invalid chart token"));
  return *parsed;
}

// The query's date is returned unchecked, so "date=" yields the empty text and not today.
std::string recorded_history_day(const QueryMap& query, const rt::Clock& clock) {
  if (auto it = query.find("date"); it != query.end()) return it->second;
  return ftime::format_date(ftime::ist_date(clock.now()));
}

// `kind` and `lost_text` are views that are still used after a suspension, so the caller must keep
// their characters alive until the task ends.
rt::Task<std::expected<json, std::string>> read_recorded_history(
    std::shared_ptr<const charts::ChartRecorder> recorder, std::string_view kind, std::string key,
    std::string day, std::string_view lost_text) {
  auto flushed = co_await charts::flush_chart_recorder(recorder);
  if (!flushed) co_return std::unexpected(charts::api_error_text(flushed.error()));
  if (recorder->store.history_incomplete()) {
    co_return std::unexpected(std::string(kChartRecordingIncompleteText));
  }
  // The job owns its key and day and holds its own store value, as it runs on another thread;
  // `kind` stays a view.
  auto job = [store = recorder->store, kind, key = std::move(key),
              day = std::move(day)]() -> ReadOutcome {
    try {
      return charts::read_chart_records(store, kind, key, day);
    } catch (...) {
      // An exception becomes an empty outcome, which the coroutine reports as `lost_text`.
      return std::nullopt;
    }
  };
  ReadOutcome read = co_await rt::spawn_blocking(std::move(job));
  // Two layers to unwrap: an empty optional means the read did not complete, while an error inside
  // it is the store's own answer.
  if (!read) co_return std::unexpected(std::string(lost_text));
  if (!*read) co_return std::unexpected(charts::api_error_text(read->error()));
  // Moved, not copied: a day of ticks is tens of thousands of records.
  json records(json::value_t::array);
  auto& items = records.get_ref<json::array_t&>();
  items.reserve((*read)->size());
  std::move((*read)->begin(), (*read)->end(), std::back_inserter(items));
  co_return records;
}

json chart_reply(std::string_view member, json value) {
  json body = json::object();
  body[std::string(member)] = std::move(value);
  body["success"] = true;
  return body;
}

}  // namespace broker_core::routes
