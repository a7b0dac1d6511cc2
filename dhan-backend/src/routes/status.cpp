#include "dhan-backend/src/routes/status.h"

#include <mutex>

namespace dhan_backend::routes {

namespace rt = foundation::runtime;

nlohmann::json dhan_health_reply() {
  return nlohmann::json{{"broker", "dhan"}, {"success", true}};
}

rt::Task<nlohmann::json> dhan_session_status(lib::SharedDhanState state) {
  const auto session = co_await client::dhan_current_session(state->client);
  const bool logged_in = session.has_value();
  co_return nlohmann::json{
      {"credentials_configured", true},
      {"data_active", logged_in && lib::dhan_data_plan_active(session->profile)},
      {"error", lib::dhan_last_error(*state)},
      {"logged_in", logged_in},
      {"restoring_session", !logged_in},
      {"success", true},
      {"user_id", logged_in ? nlohmann::json(state->settings().client_id) : nlohmann::json()},
  };
}

nlohmann::json dhan_market_status(const DhanRouteContext& context) {
  const lib::DhanState& state = *context.state;
  bool has_subscriptions = false;
  {
    std::lock_guard subscriptions_lock(state.subscriptions_mutex);
    has_subscriptions = !state.subscriptions.empty();
  }
  return nlohmann::json{
      {"data_active", lib::dhan_data_plan_active(context.session.profile)},
      {"has_subscriptions", has_subscriptions},
      {"instrument_count", context.catalog_size},
      {"logged_in", true},
      {"ready", context.catalog_size > 0},
      {"success", true},
      {"user_id", state.settings().client_id},
      {"ws_connected", state.market_feed_connected.load()},
  };
}

nlohmann::json dhan_trading_health(const lib::DhanState& state) {
  const auto ids = lib::dhan_pending_unknown_ids(state);
  bool synced = false;
  {
    std::lock_guard trading_lock(state.trading_mutex);
    synced = state.book.synced;
  }
  const bool connected = state.order_feed_connected.load() && synced;
  return nlohmann::json{
      {"connected", connected},
      {"pending_unknown", ids.size()},
      {"pending_unknown_ids", ids},
      {"snapshot_mode", "stream"},
      {"success", true},
      {"synced", synced},
      {"ws_connected", connected},
  };
}

}  // namespace dhan_backend::routes
