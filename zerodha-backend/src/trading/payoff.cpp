/*
 * Answers the payoff route by joining three sources: the synchronised positions, the instrument
 * master and the quote cache. The handler refuses bad input first, copies the positions under the
 * trading-state lock, reads the master on the blocking pool, and then lets build_payoff_request
 * shape the model's input under the quote-cache lock. The token generation read at the start ties
 * the run together: the book must belong to it, and payoff_reply checks it again before the result
 * goes out, because the login may change during the master read.
 */
#include "zerodha-backend/src/trading/payoff.h"

#include "foundation/src/net/extract.h"
#include "foundation/src/time/time.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/market/storage.h"
#include "zerodha-backend/src/market/ticker_session.h"
#include "zerodha-backend/src/trading/state.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace zerodha_backend::trading {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace payoff = broker_core::payoff;
using error::api_error_response;
using error::ApiError;

namespace {

// The match is exact and case-sensitive, against the same list of names that the option chain
// uses.
bool supported_underlying(std::string_view name) {
  for (auto u : market::kChainUnderlyings) {
    if (u == name) return true;
  }
  return false;
}

// An empty result makes build_payoff_request leave the position out without an error.
std::optional<payoff::LegKind> leg_kind(std::string_view type) {
  if (type == "CE") return payoff::LegKind::Ce;
  if (type == "PE") return payoff::LegKind::Pe;
  if (type == "FUT") return payoff::LegKind::Fut;
  return std::nullopt;
}

// Token, symbol and exchange must all agree; a row that matches on the token alone does not count.
// The result points into `master`, so it is valid only while that vector is unchanged.
const app::MasterInstrument* instrument_of(const std::vector<app::MasterInstrument>& master,
                                           const KitePosition& p) {
  for (const auto& row : master) {
    if (row.instrument_token == p.instrument_token && row.tradingsymbol == p.tradingsymbol &&
        row.exchange == p.exchange) {
      return &row;
    }
  }
  return nullptr;
}

// The query's expiry, else the smallest expiry among the positions' instruments of the
// underlying (flat positions included).
std::optional<std::string> resolve_expiry(const std::optional<std::string>& asked,
                                          const std::string& underlying,
                                          const std::vector<KitePosition>& positions,
                                          const std::vector<app::MasterInstrument>& master) {
  if (asked) return asked;
  std::optional<std::string> nearest;
  for (const auto& p : positions) {
    const auto* row = instrument_of(master, p);
    if (!row || row->name != underlying || !row->expiry) continue;
    // The comparison is on text, which is date order for YYYY-MM-DD: of 2025-02-27 and 2025-01-30
    // the second is kept.
    if (!nearest || *row->expiry < *nearest) nearest = row->expiry;
  }
  return nearest;
}

}  // namespace

std::expected<payoff::PayoffRequest, ApiError> build_payoff_request(
    const std::string& underlying, const std::optional<std::string>& expiry,
    const std::vector<KitePosition>& positions, const std::vector<app::MasterInstrument>& master,
    const app::ZerodhaState& state) {
  payoff::PayoffRequest request;
  request.underlying = underlying;
  // This must be settled before the loops below, since both the option quotes and the legs are
  // filtered by it.
  request.expiry = resolve_expiry(expiry, underlying, positions, master);
  request.intervals = kPayoffIntervals;

  const app::MasterInstrument* index = nullptr;
  for (const auto& row : master) {
    if (row.segment != "INDICES") continue;
    auto u = market::underlying_of_instrument(row);
    if (u && *u == underlying) {
      index = &row;
      break;
    }
  }

  // Held until the function returns, so the index, option and leg quotes are all read under one
  // hold and the tick pointers are used only under the lock.
  std::lock_guard lk(state.market_data->mu);
  const auto& quotes = state.market_data->quotes;
  if (index) {
    if (const auto* tick = quotes.tick(index->instrument_token)) request.spot = tick->last_price;
    request.quotes_stale = !quotes.is_quote_fresh(index->instrument_token);
  }
  // The forward is computed from the spot, so without a cached index price model_underlying is
  // left unset.
  if (request.spot) {
    std::vector<payoff::ForwardQuote> pairs;
    for (const auto& row : master) {
      if (row.name != underlying || row.expiry != request.expiry || !row.strike) continue;
      if (row.instrument_type != "CE" && row.instrument_type != "PE") continue;
      // Stale option prices are left out so that they cannot shift the forward.
      if (!quotes.is_quote_fresh(row.instrument_token)) continue;
      const auto* tick = quotes.tick(row.instrument_token);
      if (!tick) continue;
      pairs.push_back(
          {*row.strike, tick->last_price,
           row.instrument_type == "CE" ? payoff::QuoteKind::Call : payoff::QuoteKind::Put});
    }
    request.model_underlying = payoff::synthetic_forward(*request.spot, pairs);
  }

  for (const auto& p : positions) {
    const auto* row = instrument_of(master, p);
    if (!row) {
      // Without its row a position's underlying is unknown, so an open one fails the whole
      // request, even if it might belong to another index. A flat one is skipped.
      if (p.quantity != 0) {
        return std::unexpected(
            ApiError::sync("Payoff position metadata missing; refresh the master"));
      }
      continue;
    }
    if (row->name != underlying || row->expiry != request.expiry) continue;
    const auto kind = leg_kind(row->instrument_type);
    if (!kind) continue;
    // The buy and sell values go in divided by the multiplier, which is passed separately: a buy
    // value of 500000 with multiplier 100 goes in as 5000.
    const auto booked = payoff::booked_pnl(
        p.quantity, p.multiplier, p.buy_quantity, p.sell_quantity, p.buy_value / p.multiplier,
        p.sell_value / p.multiplier, p.average_price, p.realised);
    payoff::PayoffPosition leg;
    if (const auto* tick = quotes.tick(p.instrument_token)) leg.quote = tick->last_price;
    leg.symbol = p.tradingsymbol;
    leg.exchange = p.exchange;
    leg.product = p.product;
    leg.expiry = row->expiry.value_or("");
    leg.strike = row->strike.value_or(0.0);
    leg.net_qty = p.quantity;
    leg.multiplier = p.multiplier;
    leg.lot_size = row->lot_size;
    // The entry price comes from the booked_pnl split, not straight from the position's
    // average_price.
    leg.avg_price = booked.entry_price;
    leg.booked_pnl = booked.booked;
    leg.quote_stale = !quotes.is_quote_fresh(p.instrument_token);
    leg.kind = *kind;
    request.positions.push_back(std::move(leg));
  }
  return request;
}

std::expected<nlohmann::ordered_json, ApiError> payoff_reply(const app::ZerodhaState& state,
                                                             std::uint64_t generation,
                                                             const payoff::PayoffResult& result) {
  // The JSON is built inside the session's generation check, so a result computed for an earlier
  // login is answered with an error instead.
  if (!state.kite_session) return std::unexpected(ApiError::unauthorized());
  // Writing the record cannot fail: non-finite numbers become null and every text is kept.
  return state.kite_session->check_session_generation(
      generation, [&result] { return payoff::payoff_response_to_json(result); });
}

rt::Task<net::Response> zerodha_payoff_handler(app::ZerodhaState state, net::Request request) {
  std::string underlying;
  std::optional<std::string> expiry;
  auto read = net::query_from(request, net::query_required("underlying", underlying),
                              net::query_optional("expiry", expiry));
  // The query reader's error is already a complete response, so it is returned without
  // api_error_response.
  if (!read) co_return std::move(read.error());

  const auto token = state.kite_session ? state.kite_session->session_access_token() : std::nullopt;
  if (!token) co_return api_error_response(ApiError::unauthorized());
  const std::uint64_t generation = token->generation;
  if (!supported_underlying(underlying)) {
    co_return api_error_response(ApiError::input("Unsupported payoff underlying"));
  }
  if (expiry && !foundation::time::parse_date(*expiry)) {
    co_return api_error_response(ApiError::input("Expected YYYY-MM-DD date"));
  }

  std::vector<KitePosition> positions;
  {
    // The block ends the lock before the co_await below; the rest works on the copy. A book of
    // generation 6 is refused for a token of generation 7, even when it is marked synced.
    std::lock_guard lk(state.trading->mu);
    const auto& t = state.trading->value;
    if (!t.synced || t.book_generation != generation) {
      co_return api_error_response(ApiError::sync("Refresh positions before calculating payoff"));
    }
    positions = positions_list(t.positions);
  }

  using MasterRead = std::expected<std::vector<app::MasterInstrument>, ApiError>;
  // The job owns a copy of the path and touches no shared state. An empty path gives an empty
  // master, with which any open position ends in the metadata Sync error.
  auto job = [path = state.instruments_path]() -> MasterRead {
    if (path.empty()) return std::vector<app::MasterInstrument>{};
    try {
      return market::list_master_instruments(market::InstrumentStore(path));
    } catch (...) {
      return std::unexpected(ApiError::storage("Payoff metadata lookup failed"));
    }
  };
  MasterRead master = co_await rt::spawn_blocking(std::move(job));
  if (!master) co_return api_error_response(std::move(master.error()));

  auto built = build_payoff_request(underlying, expiry, positions, *master, state);
  if (!built) co_return api_error_response(std::move(built.error()));
  const auto now = app::now_of(state);
  auto result = payoff::compute_payoff(std::move(*built), now);
  // The model reports a refusal as plain text, which is passed on as an Input error.
  if (!result) co_return api_error_response(ApiError::input(std::move(result.error())));
  auto reply = payoff_reply(state, generation, *result);
  if (!reply) co_return api_error_response(std::move(reply.error()));
  co_return net::Response::json(200, *reply);
}

}  // namespace zerodha_backend::trading
