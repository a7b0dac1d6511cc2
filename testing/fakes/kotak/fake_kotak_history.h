// The fake Kotak's historical candles: GET /market-data/1.0/historical/details on the
// FakeKotak's own address.
//
// It behaves as a peer:
//   - `authorization` must be the account's consumer key, else 401 with a JSON message;
//   - a request without one of `neosymbol`, `fromdate`, `todate`, `interval` answers 400 with a
//     `fault` message;
//   - otherwise it answers the replies queued with `enqueue`, once each in order, then the
//     standing one (`set_reply`, `set_candles`), by default {"data": {"candles": []}, "status":
//     "success"}.
// Kotak publishes no sample of this reply; tests script its shapes with `history_row` and
// `history_reply`: status texts in any letter case or missing, rows in any order, rows of five,
// six or seven values, times with +05:30 or +0530, daily candles stamped at Indian midnight.
// Every request is recorded with its query pairs as sent (`calls`).
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/net/url.h"
#include "testing/fakes/fake_server.h"
#include "testing/fakes/kotak/fake_kotak.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes::kotak {

inline constexpr std::string_view kHistoryPath = "/market-data/1.0/historical/details";

// [time, open, high, low, close, volume] as Kotak writes a candle.
[[nodiscard]] nlohmann::json history_row(std::string_view time, double open, double high,
                                         double low, double close, double volume);
// {"data": {"candles": rows}, "status": status}.
[[nodiscard]] nlohmann::json history_reply(nlohmann::json rows,
                                           std::string_view status = "success");

struct HistoryCall {
  std::string target;                 // as received, query included
  std::optional<std::string> query;   // the raw query text
  foundation::net::QueryPairs pairs;  // decoded, in the order sent
  foundation::net::Headers headers;

  // The first value of `key`, decoded.
  [[nodiscard]] std::optional<std::string> value(std::string_view key) const;
};

class FakeKotakHistory {
 public:
  // Installs the route on `kotak`'s server.
  explicit FakeKotakHistory(FakeKotak& kotak);
  ~FakeKotakHistory();
  FakeKotakHistory(const FakeKotakHistory&) = delete;
  FakeKotakHistory& operator=(const FakeKotakHistory&) = delete;

  // The standing reply: `body` as a 200 JSON reply.
  void set_reply(nlohmann::json body);
  // The standing reply: history_reply(rows).
  void set_candles(nlohmann::json rows);
  // A one-time reply, served before the standing one.
  void enqueue(FakeReply reply);

  [[nodiscard]] std::vector<HistoryCall> calls() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace testing::fakes::kotak
