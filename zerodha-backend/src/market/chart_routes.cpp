/*
 * Serves recorded ticks and ATM straddle points from the chart store, and registers the chart
 * handlers. Both handlers here follow one path: check the request, note the session generation,
 * run the read as a guarded blocking job, then reply only if that generation still holds. The
 * generation must be taken before the read starts, or a login change during the read would go
 * unnoticed.
 */
#include "zerodha-backend/src/market/chart_routes.h"

#include "foundation/src/net/extract.h"
#include "foundation/src/time/time.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/market/storage.h"
#include "zerodha-backend/src/trading/requests.h"

#include <algorithm>
#include <exception>

namespace zerodha_backend::market {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace ftime = foundation::time;
using error::api_error_response;

namespace {

using ReadResult = std::expected<std::vector<nlohmann::json>, ApiError>;

// Empty both when no session object is configured and when nobody is logged in; the handlers
// answer either case as unauthorized.
std::optional<std::uint64_t> session_generation(const app::ZerodhaState& state) {
  if (!state.kite_session) return std::nullopt;
  auto session = state.kite_session->session_access_token();
  if (!session) return std::nullopt;
  return session->generation;
}

// The reply once the session is still the one the read started under.
net::Response reply_under_session(const app::ZerodhaState& state, std::uint64_t generation,
                                  std::string_view member, std::vector<nlohmann::json> records) {
  // kite_session is dereferenced untested because a generation can only come from
  // session_generation, which yields none without it. On a mismatch the records already read are
  // discarded.
  auto checked = state.kite_session->check_session_generation(generation);
  if (!checked) return api_error_response(std::move(checked.error()));
  nlohmann::json body = nlohmann::json::object();
  body[std::string(member)] = std::move(records);
  body["success"] = true;
  return net::Response::json(200, body);
}

// The read as a blocking job whose failure becomes a Storage error with its description.
template <class F>
auto guarded_read(F read) {
  // The job owns the read and whatever it captured, so it depends on nothing in the handler while
  // it runs on another thread. An error the read returns itself passes through unchanged; only
  // exceptions are turned into Storage errors.
  return [read = std::move(read)]() -> ReadResult {
    try {
      return read();
    } catch (const std::exception& e) {
      return std::unexpected(ApiError::storage(e.what()));
    } catch (...) {
      return std::unexpected(ApiError::storage("Chart history read failed"));
    }
  };
}

// A store that could not be opened at start leaves the routes without one.
ApiError missing_store() {
  return ApiError::storage("Chart store unavailable");
}

}  // namespace

// Goes through the instrument master because ticks are stored under a record key made from the
// instrument's row, not under the bare token.
ReadResult read_tick_history(const std::filesystem::path& instruments_path, const ChartStore& store,
                             std::uint32_t token, std::string_view day) {
  // The lookup takes a list of tokens, so the single token is passed as an array of one.
  const std::uint32_t tokens[] = {token};
  auto rows = lookup_instruments_by_tokens(InstrumentStore(instruments_path), tokens);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::unexpected(ApiError::input("Chart instrument absent from master"));
  return read_chart_records(store, kChartKindTick, chart_record_key(rows->front()), day);
}

rt::Task<net::Response> zerodha_chart_ticks_handler(app::ZerodhaState state, net::Request request) {
  auto token = path_token(request);
  // The error of path_token is already a complete reply and is returned as it is.
  if (!token) co_return std::move(token.error());
  auto query = trading::read_chart_day_query(request.query());
  if (!query) co_return net::query_rejection(query.error());
  const auto generation = session_generation(state);
  // Login is tested before the date, so a logged-out caller with a malformed date gets the
  // unauthorized error.
  if (!generation) co_return api_error_response(ApiError::unauthorized());
  if (!parse_chart_date(query->date)) {
    co_return api_error_response(ApiError::input("Expected YYYY-MM-DD date"));
  }
  if (!state.chart_store) co_return api_error_response(missing_store());

  // Captures copies of the path, store, token and day instead of references, since the job runs
  // outside this coroutine.
  auto job =
      guarded_read([path = state.instruments_path, store = *state.chart_store, token = *token,
                    day = query->date] { return read_tick_history(path, store, token, day); });
  ReadResult records = co_await rt::spawn_blocking(std::move(job));
  if (!records) co_return api_error_response(std::move(records.error()));
  co_return reply_under_session(state, *generation, "data", std::move(*records));
}

rt::Task<net::Response> zerodha_atm_straddle_history_handler(app::ZerodhaState state,
                                                             net::Request request) {
  auto query = trading::read_straddle_history_query(request.query());
  if (!query) co_return net::query_rejection(query.error());
  const auto generation = session_generation(state);
  if (!generation) co_return api_error_response(ApiError::unauthorized());
  // Only listed underlyings get as far as forming a store key, so an unknown name is an input
  // error and not an empty history.
  if (std::find(std::begin(kChainUnderlyings), std::end(kChainUnderlyings), query->underlying) ==
      std::end(kChainUnderlyings)) {
    co_return api_error_response(ApiError::input("Unsupported underlying"));
  }
  if (!parse_chart_date(query->expiry)) {
    co_return api_error_response(ApiError::input("Expected YYYY-MM-DD date"));
  }
  // The day follows Indian time, not UTC: at 20:00 UTC on 1 May it is already 01:30 on 2 May in
  // India, so 2 May is read.
  const std::string day =
      query->date ? *query->date : ftime::format_date(ftime::ist_date(state.clock->now()));
  if (!state.chart_store) co_return api_error_response(missing_store());

  // The key joins underlying and expiry with a colon, as in NIFTY:2025-01-30, and has to equal the
  // key the points were recorded under.
  auto job =
      guarded_read([store = *state.chart_store, key = query->underlying + ":" + query->expiry,
                    day] { return read_chart_records(store, kChartKindAtm, key, day); });
  ReadResult points = co_await rt::spawn_blocking(std::move(job));
  if (!points) co_return api_error_response(std::move(points.error()));
  co_return reply_under_session(state, *generation, "points", std::move(*points));
}

// The strings are what the route table looks up, so a renamed function must keep its string or the
// table must change with it.
void add_chart_handlers(lib::RouteHandlers& handlers) {
  handlers.set("zerodha_chart_ohlc_handler", zerodha_chart_ohlc_handler);
  handlers.set("zerodha_chart_ticks_handler", zerodha_chart_ticks_handler);
  handlers.set("zerodha_atm_straddle_history_handler", zerodha_atm_straddle_history_handler);
  handlers.set("zerodha_cpr_handler", zerodha_cpr_handler);
  handlers.set("zerodha_quotes_handler", zerodha_quotes_handler);
}

}  // namespace zerodha_backend::market
