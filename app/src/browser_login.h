// app browser login commands: `open_kite_login` and `open_fyers_login` open the broker's
// official login page in the user's default browser.
//
// Because a page asks for it and the command starts a program, only the exact official address
// is opened: scheme https, the broker's host, its login path, no user, password or port (a
// default port written out is dropped by the URL parser); the query and fragment are free.
// One exception lets a newcomer try the fake broker: when the broker's login address (for Fyers
// its API base, whose `/generate-authcode` is the login page) is configured to a loopback host
// (foundation::net::url_host_is_loopback), that host's login page, at the configured scheme and
// port and the broker's login path, may be opened too; no other address.
// The opener (xdg-open) is started from an argument vector, never through a shell.
//
// Thread safety: may be called from any thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace app {

struct OfficialLogin {
  std::string_view host;
  std::string_view path;
  std::string_view label;  // names the broker in the refusal
};

inline constexpr OfficialLogin kKiteLogin{"kite.zerodha.com", "/connect/login", "Kite"};
inline constexpr OfficialLogin kFyersLogin{"api-t1.fyers.in", "/api/v3/generate-authcode", "Fyers"};

// Starts the opener with the address; false when it cannot be started.
using BrowserOpener = std::function<bool(const std::string& url)>;

// The opener of this platform (platform/browser).
[[nodiscard]] BrowserOpener default_browser_opener();

// Checks `url` against `login` (and `configured_base`, the configured login address, when it
// names a loopback host) and opens it. Errors: "Invalid login URL", "Only the official <label>
// login URL can be opened", "Unable to open the default browser".
[[nodiscard]] std::expected<void, std::string> open_official_login_url(
    std::string_view url, const OfficialLogin& login, const BrowserOpener& opener,
    std::string_view configured_base = {});

// `open_official_login_url` for Fyers with the configured API base of
// fyers_endpoints_from_environment(); an invalid endpoint setting leaves only the official page.
[[nodiscard]] std::expected<void, std::string> open_fyers_login_page(std::string_view url,
                                                                     const BrowserOpener& opener);

}  // namespace app
