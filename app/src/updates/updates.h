// updates: the update commands of the desktop program: `updates_app_info`,
// `updates_list_versions`, `updates_check` and `updates_install`.
//
// The update service's base address, the updater's public key and the installation's folders
// are settings (`UpdateSettings::from_environment`): the built-in values, each overridable by an
// environment variable (HALVEX_UPDATES_URL, HALVEX_UPDATES_PUBLIC_KEY,
// HALVEX_UPDATES_INSTALL_DIR). The service must be an https:// origin; plain http is accepted
// only for a loopback host (a local stand-in).
//
// Installation: one at a time per process (InstallLock, taken without waiting), from the main
// window only. The package is downloaded, its signature verified, and only then is it unpacked
// over the installed program (platform/install.h); the program then restarts into the new one.
//
// Thread safety: the commands share nothing but the InstallLock; any number may run at once.
#pragma once

#include "app/src/app.h"
#include "app/src/updates/updater.h"
#include "app/src/updates/version.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace app::updates {

inline constexpr std::string_view kDefaultServiceUrl = "https://updates.halvex.app";

struct UpdateSettings {
  std::string base_url;  // without a trailing slash
  std::string public_key;
  bool require_signed_version = true;
  std::string current_version;
  std::string target;                 // "linux"
  std::string arch;                   // "x86_64", "aarch64"
  std::filesystem::path install_dir;  // the installed program's folder
  std::filesystem::path data_home;    // desktop entry and icons
  // Tests.
  std::string extra_ca_file;
  std::size_t chunk_bytes = std::size_t{4} << 20;
  foundation::runtime::Duration timeout = std::chrono::seconds(30);

  // The built-in configuration with the environment's overrides.
  [[nodiscard]] static UpdateSettings from_environment();
};

// The manifest endpoint: "<base>/api/update/{{target}}/{{arch}}/{{current_version}}", with
// "?version=<target>" when one is given. Errors: "Invalid updater endpoint: <reason>".
[[nodiscard]] std::expected<std::string, std::string> updater_endpoint(
    const UpdateSettings& settings, const std::optional<std::string>& target_version);

// The rule for a chosen target: the release is exactly the target (all five parts) and the
// target is not the installed version.
[[nodiscard]] bool accepts_target_version(const Version& target, const Version& installed,
                                          const Version& release);

// The replies.
[[nodiscard]] nlohmann::json updates_app_info(const UpdateSettings& settings);
[[nodiscard]] foundation::runtime::Task<CommandResult> updates_list_versions(
    UpdateSettings settings);
[[nodiscard]] foundation::runtime::Task<CommandResult> updates_check(
    UpdateSettings settings, std::optional<std::string> target_version);

// What `updates_install` does once the package is installed (restart into `program`).
using AfterInstall = std::function<void(const std::filesystem::path& program)>;

// Sends each DownloadEvent through `send`.
[[nodiscard]] foundation::runtime::Task<CommandResult> updates_install(
    UpdateSettings settings, std::shared_ptr<InstallLock> lock, std::string window,
    std::optional<std::string> target_version, std::function<void(const nlohmann::json&)> send,
    AfterInstall after_install);

// Installs the four commands on `d`.
void register_update_commands(Dispatcher& d, App& app);

}  // namespace app::updates
