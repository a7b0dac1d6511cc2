// platform/shell: the window-and-web-view shell the desktop program runs in.
//
// One interface, two implementations:
//   - the window shell (GTK 3 + WebKitGTK 4.1, built when the libraries are found), used when a
//     display is present: one native window per label, the embedded front end served on the
//     `halvex://localhost/` scheme, every window sharing one web context and its storage;
//   - the browser shell, used without a display or when asked: the embedded front end is served
//     over HTTP on a loopback port and the command channel runs over a WebSocket on the same
//     origin, gated by a per-process token; the address to open is printed on standard output.
// Pages reach either through the same bridge script (platform/shell/bridge.js), which defines
// `window.__HALVEX__`; the wire texts are those of bridge_protocol.h.
//
// Windows have labels: `main` and the ones pages create (`chart-<uuid>`). The shell delivers the
// pages' command calls (`Invocation`) to the program one at a time on the main thread, carries
// events to every window or to one label, and applies its permission policy to its own commands
// (`plugin:...`, permissions.h); the program's commands are the program's business.
//
// Threads: `Shell::run` runs the event loop on the calling (main) thread until the program exits
// or restarts. The set-up hook, the run-event handler and every invocation run on that thread.
// `AppHandle` members are safe from any thread except where a comment says "main thread".
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "platform/shell/assets.h"
#include "platform/shell/permissions.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

// A window to create: from the configuration at start, or asked for by a page.
struct WindowConfig {
  std::string label;
  std::string url = "/";  // a path of the embedded front end ("/", "/chart-window?...")
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = true;
  bool visible = true;  // false: created hidden (show it with AppHandle::show_window)
  bool resizable = true;
};

struct ShellConfig {
  std::string product_name;           // window titles, the printed address line
  std::string version;                // plugin:app|version
  std::string identifier;             // plugin:app|identifier
  std::vector<WindowConfig> windows;  // created before the set-up hook runs
  PermissionPolicy policy;
  const AssetTable* assets = nullptr;
  // Where the window shell keeps the web context's storage (local storage, caches).
  std::filesystem::path web_data_dir;
  // The content-security policy every page is served with (empty: none).
  std::string content_security_policy;
};

class Page;  // one loaded document of a window (bridge.h)

// A streaming channel a command can post to: a page passes `{"__channel": id}` as an argument.
class Channel {
 public:
  Channel() = default;
  Channel(std::shared_ptr<Page> page, std::uint64_t id) : page_(std::move(page)), id_(id) {}
  // Sends one message to the page's channel callback. False when the page is gone.
  bool send(const nlohmann::json& payload) const;
  [[nodiscard]] std::uint64_t id() const { return id_; }
  [[nodiscard]] bool valid() const { return page_ != nullptr; }

 private:
  std::shared_ptr<Page> page_;
  std::uint64_t id_ = 0;
};

// The one reply of an invocation. Copies share one state; the first ok() or error() is sent and
// later ones are ignored. If every copy is dropped without a reply the page gets the error
// "The command ended without a reply". Safe from any thread (a task may reply later).
class Reply {
 public:
  Reply() = default;
  Reply(std::shared_ptr<Page> page, std::uint64_t id);
  void ok(const nlohmann::json& value) const;
  void error(std::string text) const;
  [[nodiscard]] bool sent() const;
  // The channel `id` of the calling page.
  [[nodiscard]] Channel channel(std::uint64_t id) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// One command call of a page.
struct Invocation {
  std::string command;
  std::shared_ptr<nlohmann::json> args;  // the argument object (empty when none was sent)
  std::string window;                    // the calling window's label
  Reply reply;
};

enum class ShellKind { kWindow, kBrowser };

using ListenId = std::uint64_t;

// The running shell, as the program's set-up, run-event handler and commands see it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  [[nodiscard]] virtual ShellKind kind() const = 0;
  [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
  [[nodiscard]] virtual std::vector<std::string> window_labels() const = 0;
  // The origins the pages are served from ("halvex://localhost", or the browser shell's
  // "http://127.0.0.1:<port>"): what the local API's origin checks must let through.
  [[nodiscard]] virtual std::vector<std::string> page_origins() const = 0;

  // Main thread. Shows a window created hidden. Errors: no such window.
  [[nodiscard]] virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  // Main thread. Sets the zoom factor of the window's page (1.0 is 100 %). Errors: no such
  // window.
  [[nodiscard]] virtual std::expected<void, std::string> set_zoom(std::string_view label,
                                                                  double factor) = 0;

  // Sends the event to every window listening for it / to the windows labelled `label`.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event,
                       const nlohmann::json& payload) = 0;
  // Native listeners for events the pages emit (`emit` or `emit_to` of any target). The handler
  // runs on the main thread with the payload and the emitting window's label.
  virtual ListenId listen(std::string event,
                          std::function<void(const nlohmann::json&, std::string_view)> h) = 0;
  virtual void unlisten(ListenId id) = 0;

  // Runs `fn` on the main thread (soon, after the current event).
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Ends the event loop; `Shell::run` then returns with `restart` set or not.
  virtual void request_restart() = 0;
  virtual void request_exit(int code = 0) = 0;

  // The shared asynchronous runtime, for commands that run as tasks.
  [[nodiscard]] virtual foundation::runtime::Executor executor() = 0;
};

enum class RunEvent {
  kExit,  // the event loop is about to end (last window closed, exit or restart requested)
};

struct ShellHandlers {
  // Runs once on the main thread after the configured windows exist (still hidden if so
  // configured). An error ends the program before any window is shown.
  std::function<std::expected<void, std::string>(AppHandle&)> setup;
  // The program's commands. Returns false when the name is not one of them (the shell then
  // answers "command <name> not found").
  std::function<bool(AppHandle&, Invocation&)> invoke;
  std::function<void(AppHandle&, RunEvent)> run_event;
};

struct RunOutcome {
  int exit_code = 0;
  bool restart = false;                    // the program asked to be started again
  std::optional<std::string> setup_error;  // the set-up failed with this text
  std::optional<std::string> start_error;  // the shell itself could not start
  // For a restart of the browser shell: what the next program image passes back in
  // BrowserShellOptions::resume_state, so the open pages reconnect to it.
  std::optional<std::string> resume_state;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Creates the windows, runs the set-up, then the event loop, on the calling thread.
  [[nodiscard]] virtual RunOutcome run(ShellHandlers handlers) = 0;
};

// True when this build has the window shell and a display can be opened. The window shell is a
// module loaded on first use when a display is present (window_module.h); nothing of the window
// toolkit is loaded before.
[[nodiscard]] bool window_shell_available();

// Why no window can be opened although a display is present: the window shell's module is
// missing or does not fit this program. nullopt otherwise (no display, a build without the
// window shell, or the module loaded).
[[nodiscard]] std::optional<std::string> window_shell_error();

// The window shell; nullptr when this build has none or its module did not load.
[[nodiscard]] std::unique_ptr<Shell> make_window_shell(ShellConfig config,
                                                       foundation::runtime::Runtime& runtime);

struct BrowserShellOptions {
  std::uint16_t port = 0;  // 0 picks a free port
  // Where the address line goes (standard output by default).
  std::function<void(const std::string& url)> announce;
  // Reuse this token instead of a fresh one.
  std::optional<std::string> token;
  // RunOutcome::resume_state of the image that asked for the relaunch: its port and token are
  // taken again (when the port is free), so the open pages reconnect and reload.
  std::optional<std::string> resume_state;
};

// The browser shell.
[[nodiscard]] std::unique_ptr<Shell> make_browser_shell(ShellConfig config,
                                                        foundation::runtime::Runtime& runtime,
                                                        BrowserShellOptions options = {});

}  // namespace platform::shell
