/*
 * Gets candles from the broker's chart API and checks them before use. dhan_fetch_chart_history
 * wraps the back end's state in a DhanHistorySource and gives it to the shared history routine,
 * which uses it for the session, instrument, interval, chunks, cache and clock. For each chunk,
 * fetch_chunk builds the body, sends it and passes the reply to dhan_parse_candles. Errors are
 * returned as texts, and the cache itself lives in the state, not here.
 */
#include "dhan-backend/src/history/history.h"

#include "broker-core/src/market/candle_history.h"

#include "dhan-backend/src/client/client.h"
#include "dhan-backend/src/client/sender.h"
#include "dhan-backend/src/lib/state.h"
#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace dhan_backend::history {

namespace rt = foundation::runtime;
namespace ftime = foundation::time;
namespace market = broker_core::market;
using nlohmann::json;

namespace {

// The pointer refers into the reply and is valid only while that reply lives. A missing key and a
// value that is not an array both give null.
const json* array_member(const json& reply, std::string_view key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_array()) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::string> dhan_chart_date_error(std::string_view text) {
  if (ftime::parse_date(text)) return std::nullopt;
  return std::string(kChartDateText);
}

std::optional<std::uint32_t> dhan_broker_interval(std::uint32_t minutes) {
  if (!market::is_supported_chart_interval(minutes)) return std::nullopt;
  // Has to come before the loop: 1440 is divisible by 60 and would otherwise be fetched as hourly
  // candles.
  if (minutes == kDailyInterval) return kDailyInterval;
  // Largest first, so the fewest candles are fetched for merging. 120 gives 60; 30 fails on 60 and
  // 25 and gives 15; 10 gives 5; 3 matches none and falls through to 1.
  for (std::uint32_t broker : {60u, 25u, 15u, 5u}) {
    if (minutes % broker == 0) return broker;
  }
  return 1;
}

// The end date is the day after the chunk's last day; the caller adds that day, and nothing here
// checks it.
json dhan_chart_request_body(const catalog::Instrument& instrument, std::uint32_t broker_interval,
                             std::string_view chunk_start, std::string_view day_after_chunk_end) {
  const bool daily = broker_interval == kDailyInterval;
  json body = json::object();
  body["securityId"] = std::to_string(instrument.security);
  body["exchangeSegment"] = instrument.segment;
  body["instrument"] = instrument.kind;
  if (daily) {
    body["expiryCode"] = 0;
  } else {
    body["interval"] = std::to_string(broker_interval);
  }
  // Open interest is requested for options only, that is calls (CE) and puts (PE).
  body["oi"] = instrument.option == "CE" || instrument.option == "PE";
  // Intraday requests carry a time of day and daily ones a bare date. An intraday chunk ending on
  // 31 January thus has a toDate of 1 February at 00:00:00, which takes in the whole last day.
  const std::string_view time = daily ? "" : " 00:00:00";
  body["fromDate"] = std::string(chunk_start) + std::string(time);
  body["toDate"] = std::string(day_after_chunk_end) + std::string(time);
  return body;
}

// Works on parallel arrays, where index i of each column belongs to timestamp i. One bad value
// rejects the whole reply, so no partial list is returned.
std::expected<std::vector<DhanCandle>, std::string> dhan_parse_candles(const json& reply) {
  using Out = std::expected<std::vector<DhanCandle>, std::string>;
  const auto fail = [](std::string_view text) { return Out(std::unexpect, std::string(text)); };
  const json* times = reply.is_object() ? array_member(reply, "timestamp") : nullptr;
  if (times == nullptr) return fail(kTimestampsMissingText);
  const std::size_t n = times->size();
  std::array<const json*, 5> columns{};
  constexpr std::array<std::string_view, 5> kNames{"open", "high", "low", "close", "volume"};
  for (std::size_t k = 0; k < kNames.size(); ++k) {
    columns[k] = array_member(reply, kNames[k]);
    // Equal lengths are what make the unchecked indexing in the loop below valid.
    if (columns[k] == nullptr || columns[k]->size() != n) return fail(kInconsistentLengthsText);
  }
  // Optional, and not held to the common length, which is why each read below checks the index
  // first.
  const json* oi = array_member(reply, "open_interest");

  std::vector<DhanCandle> candles;
  candles.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto seconds = market::finite_candle_number((*times)[i]);
    if (!seconds) return fail(kInvalidValueText);
    // Checked before the conversion to an integer, so zero, negative and too distant times never
    // reach the cast.
    if (*seconds <= 0.0 || *seconds > kLastCandleSecond) return fail(kInvalidTimestampText);
    std::array<double, 5> v{};
    for (std::size_t k = 0; k < v.size(); ++k) {
      const auto value = market::finite_candle_number((*columns[k])[i]);
      if (!value) return fail(kInvalidValueText);
      v[k] = *value;
    }
    const auto [open, high, low, close, volume] = v;
    // The open and the close must both lie between low and high: open 100, close 105 and high 104
    // fails because 105 is above the high. Zero prices and zero volume pass. High and close need
    // no sign check of their own, since both must be at least low, which is not negative.
    if (!(low <= high) || open < 0.0 || low < 0.0 || std::max(open, close) > high ||
        low > std::min(open, close) || volume < 0.0) {
      return fail(kInvalidOhlcText);
    }
    DhanCandle c;
    // Seconds become milliseconds, with any fraction of a millisecond cut off: 1700000000.5
    // becomes 1700000000500.
    c.timestamp = static_cast<std::int64_t>(*seconds * 1000.0);
    c.open = open;
    c.high = high;
    c.low = low;
    c.close = close;
    c.volume = volume;
    // Taken over as raw JSON without a number check; a row past the end of the column keeps the
    // candle's default.
    if (oi != nullptr && i < oi->size()) c.oi = (*oi)[i];
    candles.push_back(std::move(c));
  }
  market::sort_history_candles(candles);
  return candles;
}

namespace {

// Dhan's session, catalog and chart API under broker core's history request.
class DhanHistorySource {
 public:
  static constexpr std::string_view interval_text = kChartIntervalText;
  static constexpr std::string_view session_changed_text = kSessionChangedText;
  static constexpr std::string_view instrument_changed_text = kInstrumentChangedText;

  explicit DhanHistorySource(std::shared_ptr<const lib::DhanState> state)
      : state_(std::move(state)) {}

  // Returns only the generation number, so the caller can compare sessions without holding a
  // token.
  rt::Task<std::expected<std::uint64_t, std::string>> session_generation() {
    auto session = co_await client::dhan_current_session(state_->client);
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return session->session_generation;
  }  // the copy's token is wiped here

  [[nodiscard]] std::expected<catalog::Instrument, std::string> instrument(
      std::uint32_t token) const {
    return lib::dhan_catalog_instrument(*state_, token);
  }
  [[nodiscard]] std::optional<std::uint32_t> resolution(std::uint32_t interval) const {
    return dhan_broker_interval(interval);
  }
  [[nodiscard]] std::int64_t anchor_minute(const catalog::Instrument&) const {
    return market::kEquityAnchorMinute;
  }

  // chunk_end is the last day wanted, so one day is added for the body. The path and the body's
  // shape both depend on the same daily test and must agree.
  rt::Task<std::expected<std::vector<DhanCandle>, std::string>> fetch_chunk(
      const catalog::Instrument& instrument, std::uint32_t resolution, ftime::Date chunk_start,
      ftime::Date chunk_end) {
    const std::string path =
        resolution == kDailyInterval ? "/charts/historical" : "/charts/intraday";
    json body = dhan_chart_request_body(instrument, resolution, ftime::format_date(chunk_start),
                                        ftime::format_date(ftime::add_days(chunk_end, 1)));
    client::DhanRequest request(std::nullopt, client::DhanMethod::Post, state_->client, path,
                                std::move(body), std::nullopt, false);
    auto reply = co_await client::dhan_send_request(std::move(request));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return dhan_parse_candles(*reply);
  }

  // Hands out the cache in the shared state, so every source made from that state uses the same
  // entries.
  [[nodiscard]] DhanHistoryCache& cache() const { return state_->history; }
  [[nodiscard]] const foundation::runtime::MonotonicClock& clock() const {
    return *state_->client->limits.clock;
  }

 private:
  std::shared_ptr<const lib::DhanState> state_;
};

}  // namespace

// The source takes over the state pointer and so shares ownership of the cache and clock it hands
// out by reference.
rt::Task<std::expected<std::vector<DhanCandle>, std::string>> dhan_fetch_chart_history(
    std::shared_ptr<const lib::DhanState> state, std::string start_date, std::string end_date,
    std::uint32_t token, std::uint32_t interval, bool refresh) {
  return market::fetch_chart_history(DhanHistorySource(std::move(state)), token,
                                     std::move(start_date), std::move(end_date), interval, refresh);
}

}  // namespace dhan_backend::history
