// revud_iri_diradad::market::routes router: the Kotak back end's /api/market routes, the query
// records they read and the segment search that places a bare instrument token.
//
// `kotak_market_router` registers eighteen paths with nineteen method handlers, in this order:
// GET /status, POST /auth/refresh, POST /master/generate, GET /master/status,
// GET /master/underlyings, GET /master/expiries, GET /master/strikes, POST /quotes,
// GET /subscriptions, POST /subscriptions, POST /pins, POST /option-chain/select,
// GET /option-chain, GET /option-chain/contracts, GET /chart/instruments,
// GET /chart/ticks/:token, GET /chart/ohlc/:token, GET /cpr/:index, GET /atm-straddle/history.
//
// Queries: `kotak_read_query<Q>` reads the request's query string into a query record (form
// decoding; keys outside the record skipped; a key met twice refused as "duplicate field `k`";
// the first required key missing, in declaration order, as "missing field `k`"; a number or
// boolean that does not read by the reader's own message). A refusal is the plain-text 400
// "Failed to deserialize query string: " + message, answered before the handler's own work.
// A record declares its fields with an overload of `kotak_query_fields`.
//
// Replies are nlohmann::json objects (keys in ascending byte order, floats with a fraction,
// non-finite floats as null); failures go through error::kotak_error_response.
//
// Thread safety: the router holds no state of its own and takes no lock; its handler may be
// called from any number of tasks at once.
#pragma once

#include "foundation/src/net/extract.h"
#include "foundation/src/net/http.h"
#include "foundation/src/net/router.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/market/registry.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace revud_iri_diradad::market::routes {

// --- query records

struct ExpiriesQuery {
  std::string underlying;
  std::string exchange_segment;
};

struct StrikesQuery {
  std::string underlying;
  std::string expiry;
  std::string exchange_segment;
};

struct ContractsQuery {
  std::string underlying;
  std::string expiry;
};

struct ChartTicksQuery {
  std::optional<std::string> date;
};

struct ChartOhlcQuery {
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  // Decimal digits with an optional leading "+", at most 4294967295.
  std::optional<std::uint32_t> interval;
  std::optional<std::string> underlying;
  // Exactly "true" or "false"; false when missing.
  bool spot = false;
};

struct StraddleHistoryQuery {
  std::string underlying;
  std::string expiry;
  std::optional<std::string> date;
};

// The names the trading half reads them by.
using TicksQuery = ChartTicksQuery;
using OhlcQuery = ChartOhlcQuery;

// The fields of each record, in declaration order, bound to `q` (which must outlive the read).
[[nodiscard]] std::array<foundation::net::QueryField, 2> kotak_query_fields(ExpiriesQuery& q);
[[nodiscard]] std::array<foundation::net::QueryField, 3> kotak_query_fields(StrikesQuery& q);
[[nodiscard]] std::array<foundation::net::QueryField, 2> kotak_query_fields(ContractsQuery& q);
[[nodiscard]] std::array<foundation::net::QueryField, 1> kotak_query_fields(ChartTicksQuery& q);
[[nodiscard]] std::array<foundation::net::QueryField, 5> kotak_query_fields(ChartOhlcQuery& q);
[[nodiscard]] std::array<foundation::net::QueryField, 3> kotak_query_fields(
    StraddleHistoryQuery& q);

// The record read from a query string (without "?"; none reads as empty), or the refusal's
// message ("missing field `underlying`").
template <class Q>
[[nodiscard]] std::expected<Q, std::string> kotak_query_from_map(
    std::optional<std::string_view> query) {
  Q q;
  auto fields = kotak_query_fields(q);
  auto read =
      foundation::net::read_query(query, std::span<const foundation::net::QueryField>(fields));
  if (!read) return std::unexpected(std::move(read.error()));
  return q;
}

// The record read from the request's query, or the 400 plain-text refusal to answer.
template <class Q>
[[nodiscard]] std::expected<Q, foundation::net::Response> kotak_read_query(
    const foundation::net::Request& request) {
  auto q = kotak_query_from_map<Q>(request.query());
  if (!q) return std::unexpected(foundation::net::query_rejection(q.error()));
  return std::move(*q);
}

// --- token segment search

// "nse_cm", "nse_fo", "bse_cm", "bse_fo": the segments a bare token is looked up in, in order.
inline constexpr std::array<std::string_view, 4> kTokenSearchSegments = {"nse_cm", "nse_fo",
                                                                         "bse_cm", "bse_fo"};

// Where a search over kTokenSearchSegments stands; starts at the first segment.
struct KotakTokenSegmentSearch {
  std::size_t next = 0;
};

// The next segment, from the search's position on, under which `registry` knows `token`, or
// none when the list is exhausted. The position moves past every segment tried, the one
// returned included, so a second call continues after the first hit.
[[nodiscard]] std::optional<std::string_view> kotak_next_token_segment(
    KotakTokenSegmentSearch& search, const registry::InstrumentRegistry& registry,
    std::string_view token);

// --- replies and the router

// The market routes over `state`, to be nested under /api/market.
[[nodiscard]] foundation::net::Router kotak_market_router(lib::SharedKotakAppState state);

}  // namespace revud_iri_diradad::market::routes
