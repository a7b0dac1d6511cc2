// zerodha_backend::trading requests: the bodies and query strings of the market routes.
//
// The bodies skip unknown keys, except `PinRequest`, which refuses them; a known key given twice
// is refused; the positional form (an array of the field values) must hold every field. The
// query readers convert only `interval` and `fresh`; every other value is the decoded text.
//
// Thread safety: plain values; the functions are pure.
#pragma once

#include "foundation/src/json/decode.h"
#include "zerodha-backend/src/app/state.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerodha_backend::trading {

// --- market request bodies and queries

// Body of POST /api/market/option-chain/select. Unknown keys skipped; the positional form needs
// both elements.
struct SelectRequest {
  std::string underlying;             // required
  std::optional<std::string> expiry;  // none: the route chooses
  friend bool operator==(const SelectRequest&, const SelectRequest&) = default;
};

// Body of POST /api/market/subscriptions. Unknown keys skipped.
struct ReplaceRequest {
  std::vector<app::SubscriptionSelection> subscriptions;  // required
  friend bool operator==(const ReplaceRequest&, const ReplaceRequest&) = default;
};

// Body of POST /api/market/pins. Unknown keys refused.
struct PinRequest {
  std::string account_id;             // required
  std::string owner;                  // required
  std::vector<std::uint32_t> tokens;  // required
  friend bool operator==(const PinRequest&, const PinRequest&) = default;
};

// Query of GET /api/market/chart/ohlc/:token.
struct HistoryQuery {
  std::string start_date;      // required
  std::string end_date;        // required
  std::uint32_t interval = 1;  // minutes
  bool fresh = false;
  friend bool operator==(const HistoryQuery&, const HistoryQuery&) = default;
};

// Query of GET /api/market/chart/ticks/:token.
struct ChartDayQuery {
  std::string date;  // required; may be empty
  friend bool operator==(const ChartDayQuery&, const ChartDayQuery&) = default;
};

// Query of GET /api/market/atm-straddle/history.
struct StraddleHistoryQuery {
  std::string underlying;  // required
  std::string expiry;      // required
  std::optional<std::string> date;
  friend bool operator==(const StraddleHistoryQuery&, const StraddleHistoryQuery&) = default;
};

// Query of GET /api/auth/kite/callback.
struct KiteCallbackQuery {
  std::string state;          // required
  std::string request_token;  // required
  std::optional<std::string> status;
  friend bool operator==(const KiteCallbackQuery&, const KiteCallbackQuery&) = default;
};

// The query readers (the text after '?', none when the target has no query). Unknown keys are
// skipped however often they occur; a known key given twice, a missing required key or a value
// that does not convert is refused with the reader's message ("missing field `date`",
// "duplicate field `start_date`", ...), which the route answers with 400.
[[nodiscard]] std::expected<HistoryQuery, std::string> read_history_query(
    std::optional<std::string_view> query);
[[nodiscard]] std::expected<ChartDayQuery, std::string> read_chart_day_query(
    std::optional<std::string_view> query);
[[nodiscard]] std::expected<StraddleHistoryQuery, std::string> read_straddle_history_query(
    std::optional<std::string_view> query);
[[nodiscard]] std::expected<KiteCallbackQuery, std::string> read_kite_callback_query(
    std::optional<std::string_view> query);

}  // namespace zerodha_backend::trading

#define HZ_REQUEST_DECODER(T)                                    \
  template <>                                                    \
  struct foundation::json::Decoder<T> {                          \
    static std::expected<T, DecodeError> decode(const Value& v); \
  }

HZ_REQUEST_DECODER(zerodha_backend::trading::SelectRequest);
HZ_REQUEST_DECODER(zerodha_backend::trading::ReplaceRequest);
HZ_REQUEST_DECODER(zerodha_backend::trading::PinRequest);
HZ_REQUEST_DECODER(zerodha_backend::app::SubscriptionSelection);

#undef HZ_REQUEST_DECODER
