// The CPR route: floor-pivot levels from an index's last daily candle before today.
#include "zerodha-backend/src/market/chart_routes.h"

#include "foundation/src/time/time.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/market/storage.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace zerodha_backend::market {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace ftime = foundation::time;
using error::api_error_response;

namespace {

using TokenResult = std::expected<std::uint32_t, ApiError>;

}  // namespace

// Finds the index's token on the blocking pool, fetches its recent daily candles from Kite and
// computes the levels from the newest one. The session generation taken at the start is checked
// again at the end.
rt::Task<net::Response> zerodha_cpr_handler(app::ZerodhaState state, net::Request request) {
  std::optional<auth::SessionToken> session;
  if (state.kite_session) session = state.kite_session->session_access_token();
  if (!session) co_return api_error_response(ApiError::unauthorized());
  const std::uint64_t generation = session->generation;
  // Only the generation is needed from here on, so the copy of the access token is dropped before
  // the first await.
  session.reset();

  const std::string index(request.param("index").value_or(""));
  if (std::find(std::begin(kChainUnderlyings), std::end(kChainUnderlyings), index) ==
      std::end(kChainUnderlyings)) {
    co_return api_error_response(ApiError::input("Unsupported CPR underlying"));
  }

  // An exception from the store becomes a Storage error with a fixed text, while an error the
  // lookup returns keeps its own.
  auto lookup = [path = state.instruments_path, index]() -> TokenResult {
    try {
      return find_index_instrument_token(InstrumentStore(path), index);
    } catch (...) {
      return std::unexpected(ApiError::storage("CPR instrument lookup failed"));
    }
  };
  TokenResult token = co_await rt::spawn_blocking(std::move(lookup));
  if (!token) co_return api_error_response(std::move(token.error()));

  const ftime::Date today = ftime::ist_date(state.clock->now());
  // On 15 March this asks for 1 to 14 March. Ending yesterday keeps today's unfinished candle out,
  // and the two weeks reach back past weekends and holidays.
  std::string first = ftime::format_date(ftime::add_days(today, -14));
  std::string last = ftime::format_date(ftime::add_days(today, -1));
  auto candles =
      co_await fetch_kite_history(state, *token, std::move(first), std::move(last), 1440, false);
  if (!candles) co_return api_error_response(std::move(candles.error()));

  nlohmann::json body = nlohmann::json::object();
  body["success"] = true;
  // No candle is still a success, with null levels and a message.
  if (candles->empty()) {
    body["cpr"] = nullptr;
    body["message"] = "No previous trading-day candle available";
  } else {
    // Taking the last element relies on the candles being in ascending time order.
    const Candle& c = candles->back();
    const CprLevels v = cpr_levels(c.high, c.low, c.close);
    body["cpr"] = broker_core::market::cpr_levels_json(v);
    // Rounds milliseconds down to seconds even before 1970: -1500 gives -1 by division, then -2 by
    // the correction.
    const auto seconds = c.timestamp / 1000 - (c.timestamp % 1000 < 0 ? 1 : 0);
    // Uses the Indian date because midnight in India is 18:30 UTC of the day before, so a UTC date
    // would be one day early.
    body["source_date"] = ftime::format_date(ftime::ist_date(ftime::from_unix_seconds(seconds)));
  }
  // Built under the session lock: a logout or new login during the request yields no levels.
  auto reply = state.kite_session->check_session_generation(
      generation, [&body] { return net::Response::json(200, body); });
  if (!reply) co_return api_error_response(std::move(reply.error()));
  co_return std::move(*reply);
}

}  // namespace zerodha_backend::market
