// app config: the desktop program's built-in configuration, fixed when the program is built:
// its identity, the window opened at start, the permission policy for the window shell's own
// commands, the updater settings and the embedded front end. Nothing of it is read from disk or
// can be changed at run time.
//
// Thread safety: everything here is immutable and may be read from any thread.
#pragma once

#include "platform/shell/shell.h"

#include <string>
#include <string_view>
#include <vector>

namespace app {

struct Identity {
  std::string_view product_name;  // also the window and page title
  std::string_view version;       // semantic version, the updates commands' current version
  std::string_view identifier;    // names the local and roaming application-data folders
  std::string_view description;
  std::string_view package_name;
};

struct UpdaterSettings {
  // The minisign public key (base64 of the key file, 152 characters); a build setting, empty
  // when the build was given none (updates are then refused as unverifiable).
  std::string_view public_key;
  bool require_signed_version = true;  // the signature's trusted comment must name the version
  std::string_view install_mode = "passive";
};

struct AppConfig {
  Identity identity;
  std::vector<platform::shell::WindowConfig> windows;  // created at start, in this order
  std::vector<platform::shell::Capability> capabilities;
  UpdaterSettings updater;
};

[[nodiscard]] const AppConfig& app_config();

// The embedded front end: frontend/dist when it was built, else the placeholder page.
[[nodiscard]] const platform::shell::AssetTable& embedded_frontend();

// The permission check: true when the window shell's command `command` (`plugin:...|...`) may be
// invoked by the window labelled `label`.
[[nodiscard]] bool shell_command_allowed(std::string_view command, std::string_view label);

// The content-security policy pages are served with: the program's own origin, and the loopback
// API and socket addresses.
[[nodiscard]] const std::string& content_security_policy();

// The shell configuration built from all of the above. `web_data_dir` is where the web view
// keeps its storage (empty: in memory only).
[[nodiscard]] platform::shell::ShellConfig shell_config(std::filesystem::path web_data_dir);

}  // namespace app
