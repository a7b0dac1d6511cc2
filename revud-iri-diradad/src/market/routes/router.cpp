/*
 * Assembles the router for the market routes, describes which query keys each query record reads,
 * and finds the segments that hold a bare token. Handlers come in two shapes, with and without the
 * request; the two `bind` overloads wrap both into the single handler type the router accepts,
 * each wrapper carrying its own copy of the state. The field lists are consumed by the query
 * reading templates in the header, which call the overload matching the record's type.
 */
#include "revud-iri-diradad/src/market/routes/router.h"

#include "revud-iri-diradad/src/market/pins/pins.h"
#include "revud-iri-diradad/src/market/routes/chain.h"
#include "revud-iri-diradad/src/market/routes/chart.h"
#include "revud-iri-diradad/src/market/routes/cpr.h"
#include "revud-iri-diradad/src/market/routes/master.h"
#include "revud-iri-diradad/src/market/routes/quotes.h"
#include "revud-iri-diradad/src/market/routes/status.h"
#include "revud-iri-diradad/src/market/routes/straddle.h"
#include "revud-iri-diradad/src/market/routes/subscriptions.h"

#include <nlohmann/json.hpp>

namespace revud_iri_diradad::market::routes {

namespace net = foundation::net;
namespace rt = foundation::runtime;

// The returned fields refer to members of `q`, so the read writes straight into the record. Their
// order decides which missing key is reported: with neither given, the message names `underlying`.
std::array<net::QueryField, 2> kotak_query_fields(ExpiriesQuery& q) {
  return {net::query_required("underlying", q.underlying),
          net::query_required("exchange_segment", q.exchange_segment)};
}

std::array<net::QueryField, 3> kotak_query_fields(StrikesQuery& q) {
  return {net::query_required("underlying", q.underlying), net::query_required("expiry", q.expiry),
          net::query_required("exchange_segment", q.exchange_segment)};
}

std::array<net::QueryField, 2> kotak_query_fields(ContractsQuery& q) {
  return {net::query_required("underlying", q.underlying), net::query_required("expiry", q.expiry)};
}

std::array<net::QueryField, 1> kotak_query_fields(ChartTicksQuery& q) {
  return {net::query_optional("date", q.date)};
}

// Optional fields stay empty when their key is missing, while `spot` keeps the record's own
// default, so a query with no keys at all is accepted.
std::array<net::QueryField, 5> kotak_query_fields(ChartOhlcQuery& q) {
  return {net::query_optional("start_date", q.start_date),
          net::query_optional("end_date", q.end_date), net::query_optional("interval", q.interval),
          net::query_optional("underlying", q.underlying), net::query_defaulted("spot", q.spot)};
}

std::array<net::QueryField, 3> kotak_query_fields(StraddleHistoryQuery& q) {
  return {net::query_required("underlying", q.underlying), net::query_required("expiry", q.expiry),
          net::query_optional("date", q.date)};
}

// The caller keeps the position between calls. For a token known under nse_fo and bse_fo, the
// first call returns "nse_fo" and leaves `next` at 2, the second returns "bse_fo" and leaves it at
// 4, and the third returns none.
std::optional<std::string_view> kotak_next_token_segment(KotakTokenSegmentSearch& search,
                                                         const registry::InstrumentRegistry& reg,
                                                         std::string_view token) {
  while (search.next < kTokenSearchSegments.size()) {
    // The position advances before the lookup, so a hit is passed as well as a miss; otherwise a
    // repeated call would return the same segment forever.
    const std::string_view segment = kTokenSearchSegments[search.next++];
    // The returned view points at a string literal, so it stays valid after the search and the
    // registry are gone.
    if (registry::kotak_registry_by_token(reg, segment, token)) return segment;
  }
  return std::nullopt;
}

namespace {

using StateOnly = rt::Task<net::Response> (*)(lib::SharedKotakAppState);
using WithRequest = rt::Task<net::Response> (*)(lib::SharedKotakAppState, net::Request);

// The handler's function type selects the overload, so a route needs no mark for whether it reads
// the request; here the request is dropped.
net::Handler bind(lib::SharedKotakAppState state, StateOnly handler) {
  // The stored state is copied into each call, not moved, because the same wrapper serves many
  // requests. The handler takes it by value and so has its own copy to keep while it is suspended.
  return [state = std::move(state), handler](net::Request) { return handler(state); };
}

net::Handler bind(lib::SharedKotakAppState state, WithRequest handler) {
  // The request belongs to this one call, so it can be moved on to the handler.
  return [state = std::move(state), handler](net::Request request) {
    return handler(state, std::move(request));
  };
}

}  // namespace

// Paths are relative to the prefix the router is nested under. `state` is copied for each
// registration, since moving it into one would leave the later ones without it.
net::Router kotak_market_router(lib::SharedKotakAppState state) {
  net::Router r;
  r.get("/status", bind(state, &kotak_market_status_handler));
  r.post("/auth/refresh", bind(state, &kotak_auth_refresh_handler));
  r.post("/master/generate", bind(state, &kotak_master_generate_handler));
  r.get("/master/status", bind(state, &kotak_master_status_handler));
  r.get("/master/underlyings", bind(state, &kotak_master_underlyings_handler));
  r.get("/master/expiries", bind(state, &kotak_master_expiries_handler));
  r.get("/master/strikes", bind(state, &kotak_master_strikes_handler));
  r.post("/quotes", bind(state, &kotak_quotes_handler));
  r.get("/subscriptions", bind(state, &kotak_get_subscriptions_handler));
  // Shares its path with the GET above; the method picks the handler.
  r.post("/subscriptions", bind(state, &kotak_update_subscriptions_handler));
  // This handler lives in the pins namespace but must match one of the two shapes above to bind.
  r.post("/pins", bind(state, &pins::kotak_pins_handler));
  r.post("/option-chain/select", bind(state, &kotak_option_chain_select_handler));
  r.get("/option-chain", bind(state, &kotak_option_chain_handler));
  r.get("/option-chain/contracts", bind(state, &kotak_option_chain_contracts_handler));
  r.get("/chart/instruments", bind(state, &kotak_chart_instruments_handler));
  r.get("/chart/ticks/:token", bind(state, &kotak_chart_ticks_handler));
  r.get("/chart/ohlc/:token", bind(state, &chart_ohlc_handler));
  r.get("/cpr/:index", bind(state, &kotak_cpr_handler));
  r.get("/atm-straddle/history", bind(state, &kotak_atm_straddle_history_handler));
  return r;
}

}  // namespace revud_iri_diradad::market::routes
