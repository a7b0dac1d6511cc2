/*
 * Fetches historical candles over REST and turns the reply into candles in time order. The request
 * coroutine waits for the session's base URL, builds the query URL and awaits the JSON reply,
 * which candles_of then unwraps. All rows are decoded before the first timestamp is converted, so
 * a malformed row is reported ahead of a bad time. No state is kept between calls.
 */
#include "revud-iri-diradad/src/kotak/rest/historical.h"

#include "foundation/src/json/decode.h"
#include "foundation/src/net/url.h"
#include "foundation/src/text/ascii.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace revud_iri_diradad::kotak {

namespace fjson = foundation::json;
namespace ftime = foundation::time;
namespace net = foundation::net;
namespace rt = foundation::runtime;

}  // namespace revud_iri_diradad::kotak

// Stands ahead of kotak_read_historical_rows because decoding a vector of rows needs it, and a
// specialization must be declared before its first use. It has to be written in a namespace that
// encloses foundation::json, hence the module's namespace is closed above and reopened below.
template <>
struct foundation::json::Decoder<revud_iri_diradad::kotak::HistoricalRow> {
  static std::expected<revud_iri_diradad::kotak::HistoricalRow, DecodeError> decode(
      const Value& v) {
    constexpr std::string_view kName = "tuple struct HistoricalRow";
    if (v.kind() != Value::Kind::Array) return std::unexpected(v.invalid_type(kName));
    if (v.size() < 6 || v.size() > 7) {
      return std::unexpected(v.custom("invalid length " + std::to_string(v.size()) + ", expected " +
                                      std::string(kName) + " with 7 elements"));
    }
    revud_iri_diradad::kotak::HistoricalRow row;
    auto time = v.element(0).as<std::string>();
    if (!time) return std::unexpected(std::move(time.error()));
    row.time = std::move(*time);
    // The pointers follow the positions in the row: numbers[i] receives element i + 1, so open
    // comes from element 1 and volume from element 5. Reordering this list would mix up the values
    // without any error.
    double* numbers[] = {&row.open, &row.high, &row.low, &row.close, &row.volume};
    for (std::size_t i = 0; i < 5; ++i) {
      auto n = v.element(i + 1).as<double>();
      if (!n) return std::unexpected(std::move(n.error()));
      *numbers[i] = *n;
    }
    // The size test comes first so that element 6 is not asked for in a six-value row.
    row.has_extra = v.size() == 7 && !v.element(6).is_null();
    return row;
  }
};

namespace revud_iri_diradad::kotak {

std::expected<std::vector<HistoricalRow>, std::string> kotak_read_historical_rows(
    const nlohmann::json& candles) {
  auto rows = fjson::decode_json<std::vector<HistoricalRow>>(candles);
  if (!rows) return std::unexpected(rows.error().text());
  return std::move(*rows);
}

std::expected<KotakCandle, KotakError> kotak_candle_from_row(const HistoricalRow& row) {
  auto instant = ftime::parse_rfc3339(row.time);
  if (!instant) {
    // Kotak also writes the offset without a colon (+0530), which RFC 3339 does not allow.
    auto parsed = ftime::parse_pattern(row.time, "%Y-%m-%dT%H:%M:%S%.f%z");
    if (!parsed) {
      return std::unexpected(KotakError::kotak("invalid candle timestamp: " + parsed.error()));
    }
    // For "2024-01-15T09:15:00+0530" the civil time is 09:15 and the offset 19800 seconds, which
    // gives 03:45 UTC. A parse that yields no offset is taken as UTC.
    instant = ftime::to_instant(parsed->civil, parsed->offset.value_or(std::chrono::seconds{0}));
    if (!instant) {
      return std::unexpected(KotakError::kotak("invalid candle timestamp: " + instant.error()));
    }
  }
  return KotakCandle{
      ftime::unix_millis(*instant), row.open, row.high, row.low, row.close, row.volume};
}

namespace {

bool is_success(const nlohmann::json& status) {
  if (!status.is_string()) return false;
  return foundation::text::iequals(status.get_ref<const std::string&>(), "success");
}

std::expected<std::vector<KotakCandle>, KotakError> candles_of(const nlohmann::json& reply) {
  const nlohmann::json* status = nullptr;
  const nlohmann::json* fault = nullptr;
  const nlohmann::json* candles = nullptr;
  // A reply that is not an object leaves all three pointers null and so ends in the generic
  // failure below, as does an object with neither a status nor a fault message.
  if (reply.is_object()) {
    if (auto it = reply.find("status"); it != reply.end()) status = &*it;
    if (auto it = reply.find("fault"); it != reply.end()) fault = &*it;
    if (auto data = reply.find("data"); data != reply.end() && data->is_object()) {
      if (auto it = data->find("candles"); it != data->end()) candles = &*it;
    }
  }
  if (!status || !is_success(*status)) {
    if (fault && fault->is_object()) {
      if (auto m = fault->find("message"); m != fault->end() && m->is_string()) {
        return std::unexpected(KotakError::kotak(m->get<std::string>()));
      }
    }
    return std::unexpected(KotakError::kotak("historical candle request failed"));
  }
  static const nlohmann::json kNull;
  // Missing candles are read as JSON null, so they fail in the row reader with its type error
  // rather than passing as an empty list.
  auto rows = kotak_read_historical_rows(candles ? *candles : kNull);
  if (!rows)
    return std::unexpected(KotakError::kotak("invalid historical candles: " + rows.error()));
  std::vector<KotakCandle> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto candle = kotak_candle_from_row(row);
    if (!candle) return std::unexpected(std::move(candle.error()));
    out.push_back(*candle);
  }
  // The sort has to precede std::unique, which compares only neighbours: times 2, 1, 2 become 1,
  // 2, 2 and then 1, 2.
  std::stable_sort(out.begin(), out.end(), [](const KotakCandle& a, const KotakCandle& b) {
    return a.timestamp < b.timestamp;
  });
  // std::unique keeps the first of each run, which the stable sort left in the reply's order.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const KotakCandle& a, const KotakCandle& b) {
                          return a.timestamp == b.timestamp;
                        }),
            out.end());
  return out;
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine frame across both awaits.
// The client is needed twice, so it is moved only into the second call.
rt::Task<std::expected<std::vector<KotakCandle>, KotakError>> kotak_fetch_historical_candles(
    KotakRestClient client, std::string symbol, ftime::Date from, ftime::Date to,
    std::string interval) {
  std::string base = co_await kotak_session_base_url(client);
  if (base.empty()) {
    co_return std::unexpected(KotakError::auth("Kotak session has no market-data base URL"));
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + std::string(kHistoricalPath);
  // Only the base and path are checked here, before the query is added, so a failure points at the
  // session's URL and not at the symbol or interval.
  if (auto parsed = net::parse_url(url); !parsed) {
    co_return std::unexpected(
        KotakError::kotak("invalid historical data URL: " + parsed.error().message));
  }
  url += '?';
  // Encoding is needed because the symbol contains a '|', which goes out as %7C.
  url += net::form_encode_pairs({{"neosymbol", std::move(symbol)},
                                 {"fromdate", ftime::format_date(from)},
                                 {"todate", ftime::format_date(to)},
                                 {"interval", std::move(interval)}});
  auto reply = co_await kotak_get_json(std::move(client), std::move(url));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return candles_of(*reply);
}

}  // namespace revud_iri_diradad::kotak
