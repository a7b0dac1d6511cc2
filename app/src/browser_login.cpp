/*
 * Takes a login address from the page and hands it to a browser opener only when it is the
 * broker's own page or the login page of a configured loopback host. The Fyers entry point looks
 * up its configured base and then uses the general check. That check parses the address, decides,
 * rebuilds the text from the parsed parts and calls the opener last, so a refused address starts
 * nothing. No state is kept between calls.
 */
#include "app/src/browser_login.h"

#include "foundation/src/net/url.h"
#include "fyers-backend/src/lib/settings.h"
#include "platform/browser.h"

#include <string>

namespace app {

BrowserOpener default_browser_opener() {
  return [](const std::string& url) { return platform::open_in_browser(url).has_value(); };
}

namespace {

bool no_user(const foundation::net::Url& u) {
  return u.username.empty() && u.password.empty();
}

}  // namespace

std::expected<void, std::string> open_official_login_url(std::string_view url,
                                                         const OfficialLogin& login,
                                                         const BrowserOpener& opener,
                                                         std::string_view configured_base) {
  auto parsed = foundation::net::parse_url(url);
  if (!parsed) return std::unexpected(std::string("Invalid login URL"));
  // The host is compared whole, so a longer name that merely begins or ends with the official one
  // is refused.
  const bool official = parsed->scheme == "https" && parsed->host == login.host &&
                        parsed->path == login.path && no_user(*parsed) && !parsed->port;
  // The configured login address of a local stand-in (a fake broker on this machine): its own
  // login page, at exactly its scheme, host and port, and nothing else.
  bool configured_loopback = false;
  if (!official && !configured_base.empty()) {
    auto base = foundation::net::parse_url(configured_base);
    // `base` comes first because the later tests dereference it. Two absent ports compare equal,
    // so a base without a port accepts only an address without one.
    configured_loopback = base && foundation::net::url_host_is_loopback(configured_base) &&
                          no_user(*base) && (base->scheme == "http" || base->scheme == "https") &&
                          parsed->scheme == base->scheme && parsed->host == base->host &&
                          parsed->port == base->port && parsed->path == login.path &&
                          no_user(*parsed);
  }
  if (!official && !configured_loopback) {
    return std::unexpected("Only the official " + std::string(login.label) +
                           " login URL can be opened");
  }
  // The parsed form: scheme and host as checked, the default port dropped.
  std::string text = parsed->scheme + "://" + parsed->host +
                     (parsed->port ? ":" + std::to_string(*parsed->port) : std::string()) +
                     parsed->target();
  if (parsed->fragment) text += "#" + *parsed->fragment;
  // Calling an empty std::function would throw, so it is tested first and reported like an opener
  // that returned false.
  if (!opener || !opener(text)) {
    return std::unexpected(std::string("Unable to open the default browser"));
  }
  return {};
}

std::expected<void, std::string> open_fyers_login_page(std::string_view url,
                                                       const BrowserOpener& opener) {
  auto endpoints = fyers_backend::lib::fyers_endpoints_from_environment();
  // The view passed below points into `endpoints`, which must therefore outlive the call.
  return open_official_login_url(
      url, kFyersLogin, opener,
      endpoints ? std::string_view(endpoints->rest_base_url) : std::string_view());
}

}  // namespace app
