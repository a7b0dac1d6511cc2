// The fake Fyers' history service, GET /data/history on the FakeFyers it is installed on (behind
// its session check), in the shape of Fyers' data API: {"candles": [[t, o, h, l, c, v, oi], ...],
// "code": 200, "message": "", "s": "ok"}.
//
// A request must carry the query keys of the published sample
// (fixtures/history_request_url.txt: `symbol`, `resolution`, `date_format`, `range_from`,
// `range_to`, `cont_flag`) plus `oi_flag`, nothing else, with `date_format` "1", else Fyers'
// input error (HTTP 400, code -50). Every request's query pairs are recorded, in arrival order.
//
// Candles come from a generator over the requested days, both ends included, Monday to Friday:
// "D" gives one candle per day at 00:00 Indian time; a number of minutes gives candles of that
// width from 09:15 to 15:30 Indian time (09:00 to 23:30 for MCX:, CDS: and BCD: symbols). Prices
// walk from 100 in steps fixed by the symbol and the candle's time, so the same request gives the
// same candles; the seventh value (open interest) only with `oi_flag` "1".
//
// Faults: `script` answers the next request (after it is recorded) with a given reply instead,
// in order, one reply per request: invalid candles (`fyers_candles_reply`), a failed chunk
// (`fyers_error`), a slow answer (`fyers_held`).
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "testing/fakes/fyers/fake_fyers.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes::fyers {

inline constexpr std::string_view kHistoryPath = "/data/history";

class FakeHistory {
 public:
  explicit FakeHistory(FakeFyers& fyers);

  // The reply of the next request not yet scripted for.
  void script(FakeReply reply);
  // A reply held until `gate` opens, generated from its request when it arrives.
  void hold_next(std::shared_ptr<FakeGate> gate);

  // The query pairs of every request, in arrival order.
  [[nodiscard]] std::vector<std::map<std::string, std::string>> requests() const;

  // The generator's candles for one request's query pairs (none for one it cannot read).
  [[nodiscard]] static nlohmann::json generated_candles(
      const std::map<std::string, std::string>& query);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Fyers' success envelope around `candles` (any JSON value, taken as given).
[[nodiscard]] FakeReply fyers_candles_reply(nlohmann::json candles);

}  // namespace testing::fakes::fyers
