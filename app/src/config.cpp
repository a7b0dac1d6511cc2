/*
 * Builds the program's fixed settings and derives the window shell's configuration from them. The
 * settings, the permission policy and the content-security policy are each made on first use and
 * then shared by reference for the rest of the run. The permission policy is compiled from the
 * capabilities in the settings, so asking for it builds the settings first. The shell
 * configuration takes copies of these values, and the standalone command check consults the same
 * policy.
 */
#include "app/src/config.h"

#include "platform/paths.h"

#include <cstdlib>

#ifndef HZ_UPDATER_PUBLIC_KEY
// Used only when the build does not define the macro itself.
#define HZ_UPDATER_PUBLIC_KEY ""
#endif

namespace app {

const AppConfig& app_config() {
  // A function-local static is initialised once even when several threads arrive together, so no
  // lock is needed and the returned reference stays valid.
  static const AppConfig config = [] {
    AppConfig c;
    c.identity = {
        .product_name = "Halvex Zurove",
        .version = "0.1.2",
        .identifier = platform::kAppIdentifier,
        .description = "Halvex Zurove - Trading Terminal",
        .package_name = "halvex-zurove",
    };
    c.windows.push_back(platform::shell::WindowConfig{
        .label = "main",
        .url = "/",
        .title = "Halvex Zurove",
        .width = 1600,
        .height = 940,
        .min_width = 1280,
        .min_height = 720,
        .center = true,
        .visible = false,  // the set-up shows it once the instance lock is held
        .resizable = true,
    });
    // The main window and the detached chart windows get the core defaults; nothing else.
    c.capabilities.push_back(platform::shell::Capability{
        .identifier = "default",
        .windows = {"main", "chart-*"},
        .permissions = {"core:default"},
    });
    c.updater = {.public_key = HZ_UPDATER_PUBLIC_KEY,
                 .require_signed_version = true,
                 .install_mode = "passive"};
    return c;
  }();
  return config;
}

namespace {

const platform::shell::PermissionPolicy& policy() {
  static const platform::shell::PermissionPolicy p = [] {
    auto built = platform::shell::PermissionPolicy::build(app_config().capabilities);
    // The capabilities are fixed at build time and covered by the tests; an error here is a
    // programming mistake.
    if (!built) std::abort();
    return *built;
  }();
  return p;
}

}  // namespace

bool shell_command_allowed(std::string_view command, std::string_view label) {
  return policy().allows(command, label);
}

const std::string& content_security_policy() {
  // The literals join into one string, so each directive but the last needs its closing semicolon;
  // without it the next directive would be read as more sources of the previous one.
  static const std::string csp =
      "default-src 'self'; "
      "script-src 'self'; "
      "style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; "
      "font-src 'self' data:; "
      "media-src 'self' data: blob:; "
      "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*; "
      "object-src 'none'; "
      "base-uri 'self'; "
      "form-action 'self'; "
      "frame-ancestors 'none'";
  return csp;
}

platform::shell::ShellConfig shell_config(std::filesystem::path web_data_dir) {
  const auto& c = app_config();
  platform::shell::ShellConfig s;
  s.product_name = std::string(c.identity.product_name);
  s.version = std::string(c.identity.version);
  s.identifier = std::string(c.identity.identifier);
  s.windows = c.windows;
  s.policy = policy();
  // Only the address is stored, so the table must live as long as the shell that uses this
  // configuration.
  s.assets = &embedded_frontend();
  s.web_data_dir = std::move(web_data_dir);
  s.content_security_policy = content_security_policy();
  return s;
}

}  // namespace app
