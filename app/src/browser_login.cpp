#include "app/src/browser_login.h"

#include "foundation/src/net/url.h"
#include "platform/browser.h"

namespace app {

BrowserOpener default_browser_opener() {
  return [](const std::string& url) { return platform::open_in_browser(url).has_value(); };
}

std::expected<void, std::string> open_official_login_url(std::string_view url,
                                                         const OfficialLogin& login,
                                                         const BrowserOpener& opener) {
  auto parsed = foundation::net::parse_url(url);
  if (!parsed) return std::unexpected(std::string("Invalid login URL"));
  const bool official = parsed->scheme == "https" && parsed->host == login.host &&
                        parsed->path == login.path && parsed->username.empty() &&
                        parsed->password.empty() && !parsed->port;
  if (!official) {
    return std::unexpected("Only the official " + std::string(login.label) +
                           " login URL can be opened");
  }
  // The parsed form: scheme and host as checked, the default port dropped.
  std::string text = "https://" + parsed->host + parsed->target();
  if (parsed->fragment) text += "#" + *parsed->fragment;
  if (!opener || !opener(text)) {
    return std::unexpected(std::string("Unable to open the default browser"));
  }
  return {};
}

}  // namespace app
