/*
 * Reads and writes the page zoom as a small JSON file and hands it to the window "main". A read
 * goes from path to text to parsed object to number, and its failures travel up as text. Setting
 * clamps first, writes the file next and touches the window last, so a failed write leaves the
 * window's zoom as it was. The getter and the start-up step turn a failed read into 1.0 instead of
 * reporting it.
 */
#include "app/src/app_settings.h"

#include "foundation/src/fs/fs.h"
#include "foundation/src/json/json.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace app {

double clamp_zoom(double level) {
  // NaN compares false with both bounds, so std::clamp would hand it back unchanged. Other values
  // go to the nearer bound: 9.0 gives 5.0 and 0.1 gives 0.25.
  if (std::isnan(level)) return 1.0;
  return std::clamp(level, kMinZoom, kMaxZoom);
}

std::expected<std::filesystem::path, std::string> app_settings_path() {
  auto folder = platform::data_folder(platform::DataFolder::kRoaming);
  if (!folder) return std::unexpected("Failed to resolve app data dir: " + folder.error());
  // Reads come through here too, so merely asking for the zoom creates the folder.
  if (auto made = platform::create_private_folders(*folder); !made) {
    return std::unexpected("Failed to create app data dir " + folder->string() + ": " +
                           made.error());
  }
  return *folder / "app_settings.json";
}

std::expected<AppSettings, std::string> read_app_settings() {
  auto path = app_settings_path();
  if (!path) return std::unexpected(path.error());
  auto text = foundation::fs::read_file(*path);
  if (!text) {
    if (text.error().code == foundation::fs::Error::Code::kNotFound) return AppSettings{};
    return std::unexpected("Failed to read settings " + path->string() + ": " +
                           text.error().message);
  }
  auto parsed = foundation::json::parse(*text);
  if (!parsed) {
    return std::unexpected("Failed to parse settings " + path->string() + ": " +
                           parsed.error().message);
  }
  AppSettings settings;
  if (!parsed->is_object()) {
    return std::unexpected("Failed to parse settings " + path->string() +
                           ": invalid type, expected struct AppSettings");
  }
  if (auto zoom = parsed->find("zoom"); zoom != parsed->end()) {
    if (!zoom->is_number()) {
      return std::unexpected("Failed to parse settings " + path->string() +
                             ": invalid type, expected f64");
    }
    // The number is kept as stored, even out of range; get_zoom_level clamps it.
    settings.zoom = zoom->get<double>();
  }
  return settings;
}

std::string app_settings_text(const AppSettings& settings) {
  return "{\n  \"zoom\": " + foundation::json::format_float(settings.zoom) + "\n}";
}

double get_zoom_level() {
  auto settings = read_app_settings();
  return settings ? clamp_zoom(settings->zoom) : 1.0;
}

std::expected<double, std::string> set_zoom_level(platform::shell::AppHandle* shell, double level) {
  const double zoom = clamp_zoom(level);
  auto path = app_settings_path();
  if (!path) return std::unexpected(path.error());
  auto written = foundation::fs::replace_file(*path, app_settings_text({zoom}));
  // A kSyncDir error does not stop the command: the zoom is still applied and returned. Other
  // write errors end it before the window is touched.
  if (!written && written.error().code != foundation::fs::Error::Code::kSyncDir) {
    return std::unexpected("Failed to write settings " + path->string() + ": " +
                           written.error().message);
  }
  if (shell && shell->has_window("main")) {
    if (auto applied = shell->set_zoom("main", zoom); !applied) {
      // The file already holds the new zoom here, so a later start uses it even though this call
      // reports an error.
      return std::unexpected("Failed to apply zoom: " + applied.error());
    }
  }
  return zoom;
}

void apply_saved_zoom(platform::shell::AppHandle* shell) {
  if (shell && shell->has_window("main")) (void)shell->set_zoom("main", get_zoom_level());
}

}  // namespace app
