/*
 * Answers status and sign-in retry requests from the state the handlers share, without running a
 * store query here. The two status handlers take a read hold on the login session, copy what they
 * need into a JSON body and drop the hold before the reply is built. The retry handler keeps the
 * hold just long enough to note whether a token exists, then either refuses or wakes whoever waits
 * on the login retry signal.
 */
#include "revud-iri-diradad/src/market/routes/status.h"

#include "revud-iri-diradad/src/error/error.h"

#include <nlohmann/json.hpp>

namespace revud_iri_diradad::market::routes {

namespace net = foundation::net;
namespace rt = foundation::runtime;

namespace {
constexpr std::string_view kReconnectToReplace =
    "Reconnect the Kotak terminal to replace an existing session";
}  // namespace

rt::Task<net::Response> kotak_market_status_handler(lib::SharedKotakAppState state) {
  auto session = co_await state->session->read();
  const bool logged_in = !session->token.empty();
  std::string user_id = session->ucc;

  const bool ws_connected = lib::kotak_market_feed_connected(*state);
  const auto status = state->market->kotak_market_status_for_segment("nse_cm");
  // One snapshot answers both: it never changes once taken.
  const auto registry = state->market->kotak_registry_snapshot();
  // A null snapshot counts as zero instruments, so `ready` stays false instead of the handler
  // failing.
  const std::size_t count = registry ? registry->size() : 0;
  const bool has_subscriptions = !state->market->kotak_subscriptions().empty();

  nlohmann::json body = nlohmann::json::object();
  body["success"] = true;
  body["ready"] = count > 0;
  body["logged_in"] = logged_in;
  body["user_id"] = std::move(user_id);
  body["ws_connected"] = ws_connected;
  body["instrument_count"] = count;
  body["has_subscriptions"] = has_subscriptions;
  body["market_status"] = status ? status->message : std::string("unknown");
  // The body owns copies of everything by now, so writing out the reply does not keep a sign-in
  // waiting for the session.
  session.unlock();
  co_return net::Response::json(200, body);
}

rt::Task<net::Response> kotak_auth_status_handler(lib::SharedKotakAppState state) {
  auto session = co_await state->session->read();
  const bool logged_in = !session->token.empty();
  nlohmann::json body = nlohmann::json::object();
  body["success"] = true;
  body["logged_in"] = logged_in;
  body["credentials_configured"] = true;
  body["user_id"] = session->ucc;
  body["restoring_session"] = !logged_in;
  session.unlock();
  co_return net::Response::json(200, body);
}

rt::Task<net::Response> kotak_auth_refresh_handler(lib::SharedKotakAppState state) {
  bool has_session = false;
  {
    // The inner block ends the read hold before the answer is chosen; only the flag leaves it.
    auto session = co_await state->session->read();
    has_session = !session->token.empty();
  }
  // The stage is looked at only when no token is held, so a present session refuses whatever the
  // start-up is doing.
  if (has_session || state->market->startup_stage() != "idle") {
    co_return error::kotak_error_response(KotakError::input(std::string(kReconnectToReplace)));
  }
  // The start-up, waiting after a failed sign-in, tries again; a raise nobody waits for yet is
  // kept for its next wait.
  state->market->login_retry().notify_all();
  co_return net::Response::json(200, nlohmann::json{{"retrying", true}, {"success", true}});
}

}  // namespace revud_iri_diradad::market::routes
