// app settings: the page zoom of the main window, kept in `app_settings.json` in the
// application's roaming data folder as pretty JSON {"zoom": <number>}.
//
// The zoom is always clamped to 0.25..5.0; a missing file or key means 1.0, and an unreadable
// or unparsable file reads as 1.0 for `get_zoom_level` and the start-up (the next
// `set_zoom_level` replaces it). Writes go to a side file that is synced and renamed over the
// target, so a crash never leaves a torn file. Unknown keys are ignored and not written back.
//
// Thread safety: no lock guards the file; the last write wins. The commands run on the main
// thread (set_zoom applies the zoom to the window "main").
#pragma once

#include "app/src/app.h"

#include <expected>
#include <filesystem>
#include <string>

namespace app {

inline constexpr double kMinZoom = 0.25;
inline constexpr double kMaxZoom = 5.0;

struct AppSettings {
  double zoom = 1.0;
};

[[nodiscard]] double clamp_zoom(double level);

// The roaming folder (created with its parents) joined with app_settings.json. Errors: "Failed
// to resolve app data dir: <error>", "Failed to create app data dir <path>: <error>".
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_settings_path();
// Errors: those of the path; "Failed to read settings <path>: <error>"; "Failed to parse
// settings <path>: <error>".
[[nodiscard]] std::expected<AppSettings, std::string> read_app_settings();
// The file's text for `settings` (two-space indentation, no final line break).
[[nodiscard]] std::string app_settings_text(const AppSettings& settings);

// The commands and the start-up step.
[[nodiscard]] double get_zoom_level();
[[nodiscard]] std::expected<double, std::string> set_zoom_level(platform::shell::AppHandle* shell,
                                                                double level);
void apply_saved_zoom(platform::shell::AppHandle* shell);

}  // namespace app
