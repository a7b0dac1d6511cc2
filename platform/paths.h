// platform/paths: the per-user local and roaming application-data folders.
//
// The local folder is $XDG_DATA_HOME (default ~/.local/share) and the roaming folder is
// $XDG_CONFIG_HOME (default ~/.config), each joined with the application identifier. A variable
// that is unset, empty or not an absolute path is ignored, as the XDG base-directory rules say.
// The home folder is $HOME, else the password database's entry of the current user.
//
// Resolving never touches the disk; `ensure_data_folder` also creates the folder and its missing
// parents with mode 0700 (the folders hold credentials, keys and journals).
//
// Thread safety: every function may be called from any thread (the environment is only read).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The application identifier: it names the application-data folders. The built-in application
// configuration takes it from here, so that code which needs the folders without the
// configuration (the data-protection key, the saved broker session) finds the same ones.
inline constexpr std::string_view kAppIdentifier = "com.halvex.quennovar";

enum class DataFolder {
  kLocal,    // machine-local data: locks, logs, profiles, broker data, caches
  kRoaming,  // settings that would follow the user: app_settings.json
};

// The folder of `identifier` under the local or roaming base folder, not created. Errors (a text
// "what: detail"): no usable home folder when the XDG variable does not apply; an identifier that
// is not a single plain path component.
[[nodiscard]] std::expected<std::filesystem::path, std::string> data_folder(
    DataFolder which, std::string_view identifier = kAppIdentifier);

// As data_folder, then creates the folder and each missing parent (mode 0700). An existing
// folder is accepted as it is. Errors: those of data_folder, or "create folder: <path>: <reason>"
// (also when the path exists and is not a folder).
[[nodiscard]] std::expected<std::filesystem::path, std::string> ensure_data_folder(
    DataFolder which, std::string_view identifier = kAppIdentifier);

// Creates `folder` and its missing parents with mode 0700. Errors: "create folder: <path>:
// <reason>".
[[nodiscard]] std::expected<void, std::string> create_private_folders(
    const std::filesystem::path& folder);

}  // namespace platform
