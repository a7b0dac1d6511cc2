// app: the desktop program's start, set-up and exit.
//
// `run` builds the application (the built-in configuration and the embedded front end, on a
// thread with an 8 MiB stack), registers the shared states, installs the command dispatcher
// and runs the window shell's event loop on the calling thread until the program exits. The
// window shell is the GTK window when a display is present and the build has it, otherwise (or
// with --browser) the browser shell, which prints the address to open on standard output.
//
// The set-up, run once when the event loop is ready and the windows exist (hidden): resolve the
// local application-data folder, take the single-instance lock (waiting up to 3 s for a
// process that is ending), start the daily log files, log the start, show the main window,
// apply the saved zoom and start the back end. Any failure before the window is shown ends the
// program with its text on standard error; the back end's failures do not (they are kept for
// the status command).
//
// Restart: when a command asks the shell to restart, the event loop ends, the back end is told
// to stop, and the program image is started again in place with the same arguments (the
// browser shell hands its address on, so open pages reconnect); the new image waits for the
// instance lock like any other start.
//
// The pieces that later parts of the program provide (the back end's lifecycle, its commands,
// the zoom setting, the shared states) come through `Components`.
//
// Thread safety: run, the set-up, the exit handling and every command that runs at once are on
// the main thread.
#pragma once

#include "app/src/dispatcher.h"
#include "foundation/src/runtime/sync.h"
#include "platform/shell/shell.h"

#include <any>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

namespace app {

// The log target of the desktop program's own start-up events.
inline constexpr std::string_view kLogTarget = "halvex_zurove_lib";

// Shared states kept for the whole process and handed to commands by type. Each type is
// registered once.
class ManagedStates {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    const std::type_index key(typeid(T));
    for (const auto& [k, v] : states_) {
      if (k == key) return false;
    }
    states_.emplace_back(key, std::move(state));
    return true;
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    const std::type_index key(typeid(T));
    for (const auto& [k, v] : states_) {
      if (k == key) return std::any_cast<std::shared_ptr<T>>(v);
    }
    return nullptr;
  }
  // The registered types, in registration order.
  [[nodiscard]] std::vector<std::type_index> types() const {
    std::vector<std::type_index> out;
    for (const auto& [k, v] : states_) out.push_back(k);
    return out;
  }

 private:
  std::vector<std::pair<std::type_index, std::any>> states_;
};

// The application as the set-up, the exit handling and the components see it.
struct App {
  platform::shell::AppHandle* shell = nullptr;  // while the event loop runs
  ManagedStates states;
  std::filesystem::path local_data_dir;  // resolved by the set-up
};

// Keeps update installations from overlapping.
struct InstallLock {
  foundation::runtime::AsyncMutex mutex;
};

// The parts of the program provided by other components. Each may be left empty.
struct Components {
  // Registers the shared states, in their order.
  std::function<void(ManagedStates&)> register_states;
  // Installs command implementations.
  std::function<void(Dispatcher&, App&)> register_commands;
  // Starts the daily log files in the given folder.
  std::function<std::expected<void, std::string>(const std::filesystem::path& logs)> init_logging;
  std::function<void(App&)> apply_saved_zoom;
  // Starts the back end; reports nothing (its failures are kept for the status command).
  std::function<void(App&)> start_backend;
  // Tells the back end to stop; does not wait.
  std::function<void(App&)> stop_backend;
};

// What this build provides (components.cpp).
[[nodiscard]] Components default_components();

struct RunOptions {
  bool force_browser = false;  // --browser
  // The program's arguments, for a relaunch (argv[0] first).
  std::vector<std::string> argv;
  Components components = default_components();
  // Browser shell: where the address goes (standard output when empty).
  std::function<void(const std::string& url)> announce;
  // Called on the main thread once the set-up has succeeded (tests).
  std::function<void(platform::shell::AppHandle&)> on_ready;
  // Relaunch in place when a restart is asked for (off in tests: run then returns).
  bool relaunch = true;
};

struct RunResult {
  int exit_code = 0;
  std::optional<std::string> error;  // the text that ended the program, if any
  bool restart_requested = false;
  std::optional<std::string> resume_state;  // the browser shell's, for the next image
};

// The local application-data folder, or "Unable to locate local app data.".
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_local_data_dir();

// Takes the single-instance lock in `folder`, with the texts the user sees.
[[nodiscard]] std::expected<void, std::string> acquire_instance_lock(
    const std::filesystem::path& folder);

// The set-up hook (see the top).
[[nodiscard]] std::expected<void, std::string> setup_app(App& app, const Components& components);

// The run-event handler: on exit the back end is told to stop.
void on_run_event(App& app, const Components& components, platform::shell::RunEvent event);

// Builds and runs the application; returns when the event loop has ended.
[[nodiscard]] RunResult run(RunOptions options);

// The process entry: parses the command line, runs, relaunches when asked; yields the exit code.
[[nodiscard]] int main_entry(int argc, char** argv);

}  // namespace app
