/*
 * Answers the read routes for positions, trades and holdings. A position refresh reseeds the
 * shared position context, turns it into JSON rows, publishes two events and hands rows and
 * revision to the requests that share the read. The local route converts a snapshot of the same
 * context with the same row converter, so both answers have one shape. Trades and holdings bypass
 * the context and relay the broker's reply. Exit bookkeeping hangs on the refresh: a count taken
 * before the fetch bounds what is cleared after it.
 */
#include "revud-iri-diradad/src/trading/positions/positions.h"

#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/kotak/rest.h"
#include "revud-iri-diradad/src/market/routes/position.h"
#include "revud-iri-diradad/src/module_events/events.h"
#include "revud-iri-diradad/src/trading/exits/exits.h"
#include "revud-iri-diradad/src/trading/position_context/position_context.h"
#include "revud-iri-diradad/src/trading/routes/reply.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace revud_iri_diradad::trading::positions {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using nlohmann::json;

namespace {

net::Response positions_reply(json rows, std::uint64_t revision) {
  json body = json::object();
  body["success"] = true;
  body["data"] = std::move(rows);
  body["positions_revision"] = revision;
  return net::Response::json(200, body);
}

void publish(const module_events::ModuleChannel& channel, std::string_view event, json data) {
  // Nobody listening is not an error: the relay subscribes for the back end's whole life.
  (void)channel.send(module_events::kotak_event_message(event, std::move(data)));
}

// `path` is a view kept across the first co_await, so its text must outlive the task; both callers
// pass constants with static storage.
rt::Task<net::Response> pass_through(lib::SharedKotakAppState state, std::string_view path) {
  const std::string base = co_await kotak::kotak_session_base_url(state->rest);
  auto reply = co_await kotak::kotak_send_request(state->rest, base + std::string(path));
  co_return routes::kotak_data_reply(std::move(reply));
}

// Exits recorded without an order number up to now; none when the registry is busy.
std::optional<std::uint64_t> exits_recorded(lib::KotakTradingState& trading) {
  // An empty result is not the same as 0: it means the count could not be read, and the caller
  // then skips the clearing altogether.
  auto guard = trading.exit_registry.mutex.try_lock();
  if (!guard) return std::nullopt;
  return trading.exit_registry.value.recorded;
}

}  // namespace

rt::Task<std::expected<KotakPublishedPositions, KotakError>> kotak_refresh_positions(
    lib::SharedKotakAppState state) {
  // Sync lock, fetch, account id, replace and snapshot: the lock is gone before anything is
  // published.
  auto seeded = co_await position_context::kotak_seed_position_context(state->trading);
  if (!seeded) co_return std::unexpected(std::move(seeded.error()));
  json rows = market::routes::kotak_position_rows_json(seeded->positions);
  // Both events take copies, because the rows are still needed for the result and are moved out
  // only in the return.
  publish(state->trading_events, "position", rows);
  publish(state->trading_events, "position_snapshot",
          json{{"revision", seeded->revision}, {"positions", rows}});
  co_return KotakPublishedPositions{std::move(rows), seeded->revision};
}

rt::Task<net::Response> kotak_positions_handler(lib::SharedKotakAppState state) {
  using Flight = decltype(lib::KotakAppState::positions_read);
  // The captured `state` lives in the lambda object, not in the coroutine frame, so `start` has to
  // stay alive until the task it returned has ended.
  Flight::Start start = [state]() -> rt::Task<lib::KotakPositionsRefresh> {
    // Whatever an exit of unknown outcome did before this read began, the fresh position shows.
    const auto recorded_before = exits_recorded(*state->trading);
    auto refreshed = co_await kotak_refresh_positions(state);
    // If three exits were recorded when the read began and a fourth is added during the fetch, 3
    // is passed on: the fetched position may predate the fourth.
    if (refreshed && recorded_before) {
      if (auto held = state->trading->exit_registry.mutex.try_lock()) {
        trading::exits::kotak_clear_unknown_exits(state->trading->exit_registry.value,
                                                  *recorded_before);
      }
    }
    co_return refreshed;
  };
  auto shared =
      co_await state->positions_read.run({}, state->tasks, "positions read", std::move(start));
  // The refresh ended without an answer: the back end is stopping.
  if (!shared)
    co_return error::kotak_error_response(KotakError::kotak("Positions refresh interrupted"));
  // The outer layer tells whether the shared run finished, the inner one whether the refresh
  // succeeded; both are checked before the rows are touched.
  if (!*shared) co_return error::kotak_error_response(std::move(shared->error()));
  co_return positions_reply(std::move((*shared)->rows), (*shared)->revision);
}

rt::Task<net::Response> kotak_local_positions_handler(lib::SharedKotakAppState state) {
  bool signed_in = false;
  {
    // The inner block ends the session's read lock before the snapshot is awaited; only the flag
    // is carried out.
    auto session = co_await state->session->read();
    signed_in = !session->token.empty();
  }
  if (!signed_in) co_return net::Response::json(200, json{{"success", false}});
  auto snapshot = co_await position_context::position_context_snapshot(state->trading);
  co_return positions_reply(market::routes::kotak_position_rows_json(snapshot.positions),
                            snapshot.revision);
}

rt::Task<net::Response> kotak_trades_handler(lib::SharedKotakAppState state) {
  co_return co_await pass_through(std::move(state), kTradesPath);
}

rt::Task<net::Response> kotak_holdings_handler(lib::SharedKotakAppState state) {
  co_return co_await pass_through(std::move(state), kHoldingsPath);
}

}  // namespace revud_iri_diradad::trading::positions
