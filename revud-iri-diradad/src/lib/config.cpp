/*
 * Builds the back end's configuration from credentials, fixed values and environment overrides,
 * and implements the cell that shares the signed-in session. Readers either hold the lock through
 * a Read or take a snapshot, while a login replaces the whole session at once.
 */
#include "revud-iri-diradad/src/lib/config.h"

#include "foundation/src/net/url.h"

#include <cstdlib>

namespace revud_iri_diradad {

namespace rt = foundation::runtime;

namespace {

std::optional<std::string> env_text(const char* name) {
  return foundation::net::endpoint_override(name);
}

}  // namespace

KotakEndpoints kotak_endpoints_from_environment() {
  KotakEndpoints e;
  e.login_base_url = env_text("HALVEX_KOTAK_LOGIN_URL");
  e.base_url_override = env_text("HALVEX_KOTAK_API_URL");
  // This field is a plain string with a built-in default, so it is assigned only when the variable
  // is set; the optional fields pass absence on to their users.
  if (auto s = env_text("HALVEX_KOTAK_SFEED_URL")) e.sfeed_url = std::move(*s);
  e.order_feed_url_override = env_text("HALVEX_KOTAK_ORDER_FEED_URL");
  return e;
}

KotakConfig desktop_kotak_config(std::string consumer_key, std::string mobile_number,
                                 std::string ucc, std::string totp_secret, std::string mpin,
                                 const std::filesystem::path& local_data_dir, std::uint16_t port) {
  KotakConfig c;
  c.consumer_key = std::move(consumer_key);
  c.mobile_number = std::move(mobile_number);
  c.ucc = std::move(ucc);
  c.totp_secret = std::move(totp_secret);
  c.mpin = std::move(mpin);
  c.data_dir = local_data_dir / "data" / "kotak";
  c.api_port = port;
  c.ws_port = port;
  auto endpoints = kotak_endpoints_from_environment();
  c.login_base_url = std::move(endpoints.login_base_url);
  c.base_url_override = std::move(endpoints.base_url_override);
  c.default_sfeed_url = std::move(endpoints.sfeed_url);
  c.order_feed.url_override = std::move(endpoints.order_feed_url_override);
  return c;
}

// --- the cell

rt::Task<KotakSessionCell::Read> KotakSessionCell::read() const {
  // The guard moves into the Read together with a pointer into this cell, so the cell must outlive
  // the Read. A task that awaits store() while holding its own Read would wait for itself.
  auto guard = co_await lock_.read();
  co_return Read(std::move(guard), &session_);
}

rt::Task<KotakSession> KotakSessionCell::snapshot() const {
  auto guard = co_await lock_.read();
  // The copy is finished before the lock is released, so it cannot mix the fields of two sessions.
  KotakSession copy = session_;
  guard.unlock();
  co_return copy;
}

rt::Task<void> KotakSessionCell::store(KotakSession session) {
  auto guard = co_await lock_.write();
  session_ = std::move(session);
}

SharedKotakSession new_kotak_session_cell() {
  return std::make_shared<KotakSessionCell>();
}

}  // namespace revud_iri_diradad
