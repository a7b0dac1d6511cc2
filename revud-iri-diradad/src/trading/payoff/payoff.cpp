/*
 * Answers a payoff request by joining the user's positions with registry data and live prices,
 * then handing the result to the shared model. Control runs from the route through the query
 * reader into one coroutine, which fetches the positions, settles the expiry, reads the spot,
 * gathers option quotes for a forward and turns matching positions into legs. The expiry must be
 * settled before quotes and legs are chosen, since both are filtered by it. One registry snapshot
 * serves the whole request, so every lookup sees the same instruments.
 */
#include "revud-iri-diradad/src/trading/payoff/payoff.h"

#include "broker-core/src/payoff/payoff.h"
#include "foundation/src/net/extract.h"
#include "foundation/src/text/ascii.h"
#include "revud-iri-diradad/src/kotak/rest.h"
#include "revud-iri-diradad/src/market/broadcast/events.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/trading/position_context/position_context.h"

#include <nlohmann/json.hpp>

#include <array>
#include <span>
#include <utility>
#include <vector>

namespace revud_iri_diradad::trading::payoff {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace model = broker_core::payoff;
namespace reg = market::registry;
using foundation::text::iequals;
using market::routes::PositionRow;
using nlohmann::json;

namespace {

// Matches by name ignoring case, or by both names mapping to the same canonical index symbol. A
// name without a canonical symbol can match only by its text, because two empty results are not
// treated as equal.
bool of_underlying(const reg::KotakInstrument& row, std::string_view underlying) {
  if (!row.instrument_name) return false;
  if (iequals(*row.instrument_name, underlying)) return true;
  const auto mine = reg::kotak_canonical_index_symbol(*row.instrument_name);
  const auto wanted = reg::kotak_canonical_index_symbol(underlying);
  return mine && wanted && *mine == *wanted;
}

// Compares the optionals themselves: when no expiry was chosen, only instruments without an expiry
// match, rather than instruments of every expiry.
bool of_expiry(const reg::KotakInstrument& row, const std::optional<std::string>& expiry) {
  return row.expiry == expiry;
}

// An expiry in the query wins and the held positions are then not consulted. Otherwise the
// registry picks one from the segment and token pairs of the held rows, and the result is empty
// when it finds none.
std::optional<std::string> chosen_expiry(const PayoffQuery& query,
                                         const reg::InstrumentRegistry& registry,
                                         const std::vector<PositionRow>& rows) {
  if (query.expiry) return reg::kotak_normalize_expiry(*query.expiry, "nse_fo");
  std::vector<reg::PositionInstrument> held;
  held.reserve(rows.size());
  for (const auto& row : rows) held.push_back({row.exchange_segment, row.instrument_token});
  auto nearest = reg::kotak_nearest_position_expiry(registry, held, query.underlying);
  if (!nearest) return std::nullopt;
  return std::move(nearest->second);
}

// Everything other than exactly "CE" or "PE", including a missing option type, becomes the futures
// kind.
model::LegKind leg_kind(const std::optional<std::string>& option_type) {
  if (option_type == "CE") return model::LegKind::Ce;
  if (option_type == "PE") return model::LegKind::Pe;
  return model::LegKind::Fut;
}

// The position row supplies quantities and amounts, the instrument supplies strike, expiry and
// kind, and the market state supplies the price. The caller must have matched the row and the
// instrument already.
model::PayoffPosition leg_of(const PositionRow& row, const reg::KotakInstrument& instrument,
                             const market::broadcast::MarketState& market) {
  model::PayoffPosition leg;
  leg.quote = market.kotak_last_price(row.exchange_segment, row.instrument_token);
  leg.symbol = row.trading_symbol;
  leg.exchange = row.exchange_segment;
  leg.product = row.product_type;
  leg.expiry = instrument.expiry.value_or("");
  leg.strike = instrument.strike_price.value_or(0.0);
  leg.net_qty = row.net_qty;
  // Multiplier and lot size are floored at one, so a 0 does not wipe out the leg's value: 0 gives
  // 1.0 and 25 gives 25.0.
  leg.multiplier = row.multiplier < 2 ? 1.0 : static_cast<double>(row.multiplier);
  leg.lot_size = row.market_lot < 2 ? 1 : row.market_lot;
  const auto booked =
      model::booked_pnl(row.net_qty, leg.multiplier, row.buy_qty, row.sell_qty, row.buy_amount,
                        row.sell_amount, row.entry_price, row.realized_mtm.value_or(0.0));
  leg.avg_price = booked.entry_price;
  leg.booked_pnl = booked.booked;
  // A stale price is still passed on in the leg; this flag is what tells the model about it.
  leg.quote_stale = !market.kotak_quote_is_fresh(row.exchange_segment, row.instrument_token);
  leg.kind = leg_kind(instrument.option_type);
  return leg;
}

// Wraps a finished response in a task, so the route's lambda has the same return type on its
// refusal path as on its normal path.
rt::Task<net::Response> reply_with(net::Response reply) {
  co_return reply;
}

}  // namespace

std::expected<PayoffQuery, std::string> kotak_payoff_query_from_map(
    std::optional<std::string_view> query) {
  PayoffQuery q;
  // The fields are bound to the members of q, so a successful read has already filled q by the
  // time it is returned.
  const std::array<net::QueryField, 3> fields = {net::query_required("underlying", q.underlying),
                                                 net::query_optional("expiry", q.expiry),
                                                 net::query_optional("steps", q.steps)};
  auto read = net::read_query(query, std::span<const net::QueryField>(fields));
  if (!read) return std::unexpected(std::move(read.error()));
  return q;
}

rt::Task<net::Response> fetch_positions_with_payoff(lib::SharedKotakAppState state,
                                                    PayoffQuery query) {
  const auto& market = *state->market;
  // 1. One snapshot serves every lookup of this request.
  const auto registry = market.kotak_registry_snapshot();
  // Checked before anything is sent, because neither expiry nor legs can be resolved without the
  // registry.
  if (!registry) {
    co_return error::kotak_error_response(KotakError::payoff("Market registry not loaded"));
  }
  // 2-4.
  const std::string base = co_await kotak::kotak_session_base_url(state->positions_rest);
  auto reply =
      co_await kotak::kotak_send_request(state->positions_rest, base + std::string(kPositionsPath));
  if (!reply) co_return error::kotak_error_response(std::move(reply.error()));
  auto parsed = position_context::kotak_position_rows_of_reply(market, std::move(*reply));
  if (!parsed) co_return error::kotak_error_response(std::move(parsed.error()));
  const auto rows = std::move(*parsed);
  // 5.
  model::PayoffRequest request;
  request.underlying = query.underlying;
  request.expiry = chosen_expiry(query, *registry, rows);
  request.intervals = query.steps ? static_cast<std::size_t>(*query.steps) : kDefaultPayoffSteps;
  // 6. Only a known index has a spot.
  if (const auto index = reg::kotak_index_feed_key(query.underlying)) {
    request.spot = market.kotak_last_price(index->first, index->second);
    request.quotes_stale = !market.kotak_quote_is_fresh(index->first, index->second);
  }
  // 7-8.
  if (request.spot) {
    std::vector<model::ForwardQuote> quotes;
    for (const auto& row : registry->rows) {
      // The forward is built from calls and puts only. Each must have a strike, belong to the
      // chosen underlying and expiry, and have a fresh price; a row failing any test is passed
      // over without an error.
      if (row.option_type != "CE" && row.option_type != "PE") continue;
      if (!row.strike_price || !of_underlying(row, query.underlying)) continue;
      if (!of_expiry(row, request.expiry)) continue;
      if (!market.kotak_quote_is_fresh(row.exchange_segment, row.instrument_token)) continue;
      const auto price = market.kotak_last_price(row.exchange_segment, row.instrument_token);
      if (!price) continue;
      quotes.push_back({*row.strike_price, *price,
                        row.option_type == "CE" ? model::QuoteKind::Call : model::QuoteKind::Put});
    }
    request.model_underlying = model::synthetic_forward(*request.spot, quotes);
  }
  // 9.
  for (const auto& row : rows) {
    // The pointer refers into the snapshot, which the local registry handle keeps alive until the
    // coroutine ends.
    const auto* instrument =
        reg::kotak_registry_by_token(*registry, row.exchange_segment, row.instrument_token);
    if (instrument == nullptr) {
      // An open position that cannot be identified might belong to this underlying, so leaving it
      // out could give a wrong payoff. The request fails instead.
      if (row.net_qty != 0) {
        co_return error::kotak_error_response(
            KotakError::payoff("Position metadata missing; refresh master"));
      }
      continue;
    }
    // Positions closed during the day are not filtered here: a row with zero net quantity still
    // becomes a leg and brings its booked profit or loss.
    if (!of_underlying(*instrument, query.underlying) || !of_expiry(*instrument, request.expiry)) {
      continue;
    }
    request.positions.push_back(leg_of(row, *instrument, market));
  }
  // 10-11.
  auto result = model::compute_payoff(std::move(request), market.clock().now());
  if (!result) co_return error::kotak_error_response(KotakError::payoff(std::move(result.error())));
  co_return net::Response::json(200, model::payoff_response_to_json(*result));
}

net::Handler kotak_payoff_route(lib::SharedKotakAppState state) {
  // The closure keeps its own state handle and passes a copy to each request, so the coroutine can
  // outlive the call that started it.
  return [state = std::move(state)](net::Request request) {
    auto query = kotak_payoff_query_from_map(request.query());
    if (!query) return reply_with(net::query_rejection(query.error()));
    return fetch_positions_with_payoff(state, std::move(*query));
  };
}

}  // namespace revud_iri_diradad::trading::payoff
