/*
 * Answers the HTTP routes about the master: its status and progress, a new generation, and lookups
 * of expiries, strikes, contracts and index instruments. The lookups hold the instrument list's
 * shared lock just while they copy what they need, then sort, fold and build the response without
 * it, so that an activation waiting for the write lock is not held up. Work on the store goes to a
 * blocking worker, and a generation goes to a task of its own. Failures become error responses,
 * and add_master_handlers registers the handlers by name.
 */
#include "zerodha-backend/src/market/master_routes.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/extract.h"
#include "foundation/src/text/ascii.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/market/maintenance.h"
#include "zerodha-backend/src/market/storage.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <shared_mutex>

namespace zerodha_backend::market {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using error::api_error_response;

namespace {

struct MasterQuery {
  std::string underlying;
  std::optional<std::string> exchange;
  std::optional<std::string> expiry;
};

// The error side is a finished response, so a handler can return it unchanged when the query does
// not parse.
std::expected<MasterQuery, net::Response> read_master_query(const net::Request& request) {
  MasterQuery q;
  auto read = net::query_from(request, net::query_required("underlying", q.underlying),
                              net::query_optional("exchange", q.exchange),
                              net::query_optional("expiry", q.expiry));
  if (!read) return std::unexpected(std::move(read.error()));
  return q;
}

// An exchange given in the query wins, even where it lists nothing for the underlying; the default
// applies only when the parameter is absent.
std::string chosen_exchange(const MasterQuery& q) {
  return q.exchange ? *q.exchange : std::string(default_exchange_for_underlying(q.underlying));
}

bool is_option(const app::MasterInstrument& r) {
  return r.instrument_type == "CE" || r.instrument_type == "PE";
}

// strike x 100 rounded half away from zero; NaN 0; saturating.
std::int64_t strike_key(double strike) {
  // NaN is caught first because it would pass both range tests below and reach the cast, which is
  // undefined for it.
  if (std::isnan(strike)) return 0;
  const double scaled = std::round(strike * 100.0);
  // The literal is 2 to the power 63, the first double above the 64-bit range. Casting it or
  // anything larger is undefined, so the range tests come before the cast. Within the range,
  // 22500.5 becomes 2250050.
  if (scaled >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

using foundation::text::upper_ascii;

}  // namespace

// Compares case-sensitively and answers NFO for every other text, which is why the contracts
// handler puts the name in upper case first.
std::string_view default_exchange_for_underlying(std::string_view underlying) {
  return (underlying == "SENSEX" || underlying == "BANKEX") ? "BFO" : "NFO";
}

// Yields one entry per matching option row, in row order and with repeats; the caller sorts and
// removes them after it has released the lock.
std::vector<std::string> matching_expiries(const std::vector<app::MasterInstrument>& rows,
                                           std::string_view underlying, std::string_view exchange) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (r.exchange != exchange || !is_option(r) || !r.expiry) continue;
    if (has_underlying(r, underlying)) out.push_back(*r.expiry);
  }
  return out;
}

std::vector<double> matching_strikes(const std::vector<app::MasterInstrument>& rows,
                                     std::string_view underlying, std::string_view exchange,
                                     const std::optional<std::string>& expiry) {
  std::vector<double> out;
  for (const auto& r : rows) {
    // The optionals are compared whole: without an expiry in the query, only rows that have no
    // expiry match, not the rows of all expiries. The instrument type is not tested, so any row
    // with a strike can count.
    if (r.exchange != exchange || !r.strike || r.expiry != expiry) continue;
    if (has_underlying(r, underlying)) out.push_back(*r.strike);
  }
  return out;
}

// Starts as an empty array rather than null, so a master without index rows gives an empty list.
// Index rows without a canonical underlying are left out.
nlohmann::json index_spot_records(const std::vector<app::MasterInstrument>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : rows) {
    if (r.segment != "INDICES") continue;
    auto u = underlying_of_instrument(r);
    if (!u) continue;
    out.push_back({{"instrumentId", r.instrument_token},
                   {"optionType", "SPOT"},
                   {"strike", "SPOT"},
                   {"underlying", std::string(*u)}});
  }
  return out;
}

rt::Task<net::Response> zerodha_market_status_handler(app::ZerodhaState state, net::Request) {
  auth::SessionIdentity identity;
  // Without a session the identity stays as constructed and the route still answers, so this
  // status can be asked for before a login.
  if (state.kite_session) identity = state.kite_session->session_identity();
  bool ready = false;
  {
    std::shared_lock lk(state.instruments->mu);
    // Ready means only that the list in memory holds rows; it says nothing about their age, which
    // the master status route lets a client judge.
    ready = !state.instruments->value.empty();
  }
  nlohmann::json body = {
      {"logged_in", identity.logged_in},
      {"ready", ready},
      {"success", true},
      {"user_id", foundation::json::text_or_null(identity.user_id)},
      {"ws_connected", state.market_connected && state.market_connected->load()}};
  co_return net::Response::json(200, body);
}

rt::Task<net::Response> zerodha_master_status_handler(app::ZerodhaState state, net::Request) {
  using ReadResult = std::expected<std::optional<MasterGeneration>, error::ApiError>;
  auto path = state.instruments_path;
  auto job = [path]() -> ReadResult {
    // An empty path and a thrown exception give the same error text, while an error returned by
    // the read itself is passed on as it is.
    if (path.empty()) return std::unexpected(error::ApiError::storage("Master status failed"));
    try {
      return read_master_generation(InstrumentStore(path));
    } catch (...) {
      return std::unexpected(error::ApiError::storage("Master status failed"));
    }
  };
  ReadResult read = co_await rt::spawn_blocking(std::move(job));
  if (!read) co_return api_error_response(std::move(read.error()));
  const auto& g = *read;
  // A store without a generation is a normal answer, not an error: exists is false, generation is
  // null and the count is 0.
  nlohmann::json body = {{"exists", g.has_value()},
                         {"generation", g ? master_generation_value(*g) : nlohmann::json(nullptr)},
                         {"instrument_count", g ? g->row_count : 0}};
  co_return net::Response::json(200, body);
}

rt::Task<net::Response> zerodha_master_progress_handler(app::ZerodhaState state, net::Request) {
  nlohmann::json copy;
  {
    // Copied under the mutex and serialised after it is released, so a slow response does not hold
    // up a run that wants to record its next step.
    std::lock_guard lk(state.master_progress->mu);
    copy = state.master_progress->value;
  }
  co_return net::Response::json(200, copy);
}

rt::Task<net::Response> zerodha_master_generate_handler(app::ZerodhaState state, net::Request) {
  // Its own task: the run ends as it would have even when this request goes away.
  auto ex = co_await rt::asio::this_coro::executor;
  auto run = spawn_master_generation(state, ex);
  // There are three outcomes. A failed join means the task gave no result, as with the empty
  // handle returned while the back end is stopping, and becomes a Storage error. Otherwise the
  // run's own error or its result is passed on.
  auto joined = co_await run.join();
  if (!joined) co_return api_error_response(error::ApiError::storage("Master save failed"));
  if (!*joined) co_return api_error_response(std::move(joined->error()));
  co_return net::Response::json(200, **joined);
}

// Lists the fixed names the code supports, whatever the current master contains, and so needs
// neither the state nor a lock.
rt::Task<net::Response> zerodha_master_underlyings_handler(app::ZerodhaState, net::Request) {
  nlohmann::json names = nlohmann::json::array();
  for (auto n : kChainUnderlyings) names.push_back(std::string(n));
  co_return net::Response::json(
      200, nlohmann::json{{"success", true}, {"underlyings", std::move(names)}});
}

rt::Task<net::Response> zerodha_master_expiries_handler(app::ZerodhaState state,
                                                        net::Request request) {
  auto q = read_master_query(request);
  if (!q) co_return std::move(q.error());
  const std::string exchange = chosen_exchange(*q);
  std::vector<std::string> expiries;
  {
    std::shared_lock lk(state.instruments->mu);
    expiries = matching_expiries(state.instruments->value, q->underlying, exchange);
  }
  // Sorting puts equal texts side by side, which unique relies on, as it removes only neighbouring
  // repeats. The order is that of the texts.
  std::sort(expiries.begin(), expiries.end());
  expiries.erase(std::unique(expiries.begin(), expiries.end()), expiries.end());
  co_return net::Response::json(
      200,
      nlohmann::json{{"expiries", expiries}, {"success", true}, {"underlying", q->underlying}});
}

rt::Task<net::Response> zerodha_master_strikes_handler(app::ZerodhaState state,
                                                       net::Request request) {
  auto q = read_master_query(request);
  if (!q) co_return std::move(q.error());
  const std::string exchange = chosen_exchange(*q);
  std::vector<double> strikes;
  {
    std::shared_lock lk(state.instruments->mu);
    strikes = matching_strikes(state.instruments->value, q->underlying, exchange, q->expiry);
  }
  // Also guards the calls to front() below, which need at least one strike.
  if (strikes.empty()) {
    co_return api_error_response(error::ApiError::input("No matching strikes in master"));
  }
  // Folded from the first value with a minimum and maximum that pass over NaN.
  double lo = strikes.front();
  double hi = strikes.front();
  // fmin and fmax return the other argument when one is NaN, so NaN, 100 and 200 give 100 and 200.
  // NaN remains only when every strike is NaN.
  for (double s : strikes) {
    lo = std::fmin(lo, s);
    hi = std::fmax(hi, s);
  }
  co_return net::Response::json(
      200,
      nlohmann::json{{"expiry", foundation::json::text_or_null(q->expiry)},
                     {"max", foundation::json::finite_or_null(hi)},
                     {"min", foundation::json::finite_or_null(lo)},
                     {"success", true},
                     {"underlying", q->underlying}});
}

rt::Task<net::Response> zerodha_option_chain_contracts_handler(app::ZerodhaState state,
                                                               net::Request request) {
  auto q = read_master_query(request);
  if (!q) co_return std::move(q.error());
  // Checked before the expiry, so a caller who is logged out and also left out the expiry is told
  // Unauthorized.
  const bool logged_in = state.kite_session && state.kite_session->session_identity().logged_in;
  if (!logged_in) co_return api_error_response(error::ApiError::unauthorized());
  const std::string underlying = upper_ascii(q->underlying);
  if (!q->expiry) co_return api_error_response(error::ApiError::input("An expiry is required"));
  // The exchange follows from the underlying alone here; one given in the query is not used.
  const std::string_view exchange = default_exchange_for_underlying(underlying);

  // The ordered map returns the rows by rising strike without a separate sort. Its integer keys
  // let strikes that differ only by a tiny rounding error share one row.
  std::map<std::int64_t, nlohmann::json> by_strike;
  {
    std::shared_lock lk(state.instruments->mu);
    for (const auto& r : state.instruments->value) {
      if (r.exchange != exchange || r.expiry != q->expiry || !r.strike || !is_option(r)) continue;
      if (!has_underlying(r, underlying)) continue;
      // The first contract of a strike creates the row and the second finds it: a call and a put
      // at 22500 both have the key 2250000. A strike with only a call has no put fields, and a
      // repeated contract overwrites the earlier one's fields.
      auto [it, fresh] = by_strike.try_emplace(strike_key(*r.strike));
      if (fresh) it->second = {{"strike", foundation::json::finite_or_null(*r.strike)}};
      const bool call = r.instrument_type == "CE";
      it->second[call ? "ce_id" : "pe_id"] = r.instrument_token;
      it->second[call ? "ce_lot" : "pe_lot"] = r.lot_size;
    }
  }
  nlohmann::json rows = nlohmann::json::array();
  // The keys served only for grouping and order. The rows are moved out, as the map is not used
  // again.
  for (auto& [key, row] : by_strike) rows.push_back(std::move(row));
  co_return net::Response::json(200, nlohmann::json{{"expiry", *q->expiry},
                                                    {"index", underlying},
                                                    {"rows", std::move(rows)},
                                                    {"success", true}});
}

rt::Task<net::Response> zerodha_chart_instruments_handler(app::ZerodhaState state, net::Request) {
  nlohmann::json records;
  {
    std::shared_lock lk(state.instruments->mu);
    // The records hold copies of the tokens and names, so they stay valid once the lock is
    // released and the master is replaced.
    records = index_spot_records(state.instruments->value);
  }
  co_return net::Response::json(200, nlohmann::json{{"spot_instruments", std::move(records)}});
}

// The keys are plain text, so renaming a function does not change the name it is registered under;
// a new handler has to be added here as well.
void add_master_handlers(lib::RouteHandlers& handlers) {
  handlers.set("zerodha_market_status_handler", zerodha_market_status_handler);
  handlers.set("zerodha_master_status_handler", zerodha_master_status_handler);
  handlers.set("zerodha_master_progress_handler", zerodha_master_progress_handler);
  handlers.set("zerodha_master_generate_handler", zerodha_master_generate_handler);
  handlers.set("zerodha_master_underlyings_handler", zerodha_master_underlyings_handler);
  handlers.set("zerodha_master_expiries_handler", zerodha_master_expiries_handler);
  handlers.set("zerodha_master_strikes_handler", zerodha_master_strikes_handler);
  handlers.set("zerodha_option_chain_contracts_handler", zerodha_option_chain_contracts_handler);
  handlers.set("zerodha_chart_instruments_handler", zerodha_chart_instruments_handler);
}

}  // namespace zerodha_backend::market
