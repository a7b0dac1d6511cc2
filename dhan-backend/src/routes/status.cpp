/*
 * Builds the health, session and feed status replies from the state and, for the market one, from
 * the request's context. Each value is read on its own, so a reply is not one atomic snapshot: a
 * feed flag may change between two reads.
 */
#include "dhan-backend/src/routes/status.h"

#include "broker-core/src/routes/market_routes.h"

#include <mutex>

namespace dhan_backend::routes {

namespace rt = foundation::runtime;

// Replies are built member by member: an initializer list builds every pair as an array first,
// which costs a request more than the rest of the frame.

nlohmann::json dhan_health_reply() {
  nlohmann::json reply(nlohmann::json::value_t::object);
  reply["broker"] = "dhan";
  reply["success"] = true;
  return reply;
}

rt::Task<nlohmann::json> dhan_session_status(lib::SharedDhanState state) {
  const auto session = co_await client::dhan_current_session(state->client);
  const bool logged_in = session.has_value();
  nlohmann::json reply(nlohmann::json::value_t::object);
  reply["credentials_configured"] = true;
  // The session is read only behind the logged_in test, because without one there is no profile to
  // look at.
  reply["data_active"] = logged_in && lib::dhan_data_plan_active(session->profile);
  reply["error"] = lib::dhan_last_error(*state);
  reply["logged_in"] = logged_in;
  reply["restoring_session"] = !logged_in;
  reply["success"] = true;
  reply["user_id"] = logged_in ? nlohmann::json(state->settings().client_id) : nlohmann::json();
  co_return reply;
}

nlohmann::json dhan_market_status(const DhanRouteContext& context) {
  const lib::DhanState& state = *context.state;
  broker_core::routes::MarketReadiness readiness;
  {
    // The block ends the lock at once, so the settings and feed flag are read without it.
    std::lock_guard subscriptions_lock(state.subscriptions_mutex);
    readiness.has_subscriptions = !state.subscriptions.empty();
  }
  readiness.data_active = lib::dhan_data_plan_active(context.session.profile);
  readiness.instrument_count = context.catalog_size;
  readiness.ready = context.catalog_size > 0;
  readiness.user_id = state.settings().client_id;
  readiness.ws_connected = state.market_feed_connected.load();
  return broker_core::routes::market_status_reply(readiness);
}

nlohmann::json dhan_trading_health(const lib::DhanState& state) {
  // The ids are fetched before the block below takes the trading lock, since that lookup takes the
  // same lock itself.
  const auto ids = lib::dhan_pending_unknown_ids(state);
  bool synced = false;
  {
    std::lock_guard trading_lock(state.trading_mutex);
    synced = state.book.synced;
  }
  // A live order feed over an unsynced book counts as not connected. Pending ids do not affect
  // this flag; they are reported beside it.
  const bool connected = state.order_feed_connected.load() && synced;
  nlohmann::json reply(nlohmann::json::value_t::object);
  reply["connected"] = connected;
  reply["pending_unknown"] = ids.size();
  reply["pending_unknown_ids"] = ids;
  reply["snapshot_mode"] = "stream";
  reply["success"] = true;
  reply["synced"] = synced;
  reply["ws_connected"] = connected;
  return reply;
}

}  // namespace dhan_backend::routes
