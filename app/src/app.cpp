#include "app/src/app.h"

#include "app/src/config.h"
#include "foundation/src/fs/fs.h"
#include "foundation/src/log/log.h"
#include "platform/lock.h"
#include "platform/paths.h"
#include "platform/scheme.h"
#include "platform/shell/relaunch.h"

#include <pthread.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace app {
namespace {

namespace shell = platform::shell;

// Carries the browser shell's address from an image that asked for a relaunch to the next.
constexpr const char* kResumeVariable = "HALVEX_SHELL_RESUME";

// The browser shell's last port, kept in the local application-data folder. A page's storage
// (its settings, layout, the day's notifications) belongs to its origin, so the program serves
// from the same port at every start while that port is free.
constexpr const char* kBrowserPortFile = "browser-port";

std::optional<std::uint16_t> parse_port(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1024 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> read_browser_port(const std::filesystem::path& local) {
  auto text = foundation::fs::read_file(local / kBrowserPortFile, 16);
  if (!text) return std::nullopt;
  return parse_port(*text);
}

// Keeps the port this start serves on (from the page origin "http://127.0.0.1:<port>"); called
// with the instance lock held, so a second start that is about to give up never overwrites it.
void remember_browser_port(const std::filesystem::path& local, const shell::AppHandle& handle) {
  const auto origins = handle.page_origins();
  if (origins.empty()) return;
  const std::string_view origin = origins.front();
  const auto colon = origin.rfind(':');
  if (colon == std::string_view::npos || !origin.starts_with("http://127.0.0.1:")) return;
  const auto port = parse_port(origin.substr(colon + 1));
  if (!port || read_browser_port(local) == port) return;
  if (auto written = foundation::fs::replace_file(local / kBrowserPortFile, std::to_string(*port));
      !written) {
    foundation::log::warn(kLogTarget, "Unable to keep the browser port",
                          {{"operation", "browser_port_save"}});
  }
}

// The application context: the built-in configuration and the embedded front end. Built once
// on a thread of its own with an 8 MiB stack.
struct Context {
  shell::ShellConfig shell;
};

std::expected<Context, std::string> build_context(std::filesystem::path web_data_dir) {
  struct Job {
    std::filesystem::path web_data_dir;
    Context context;
  } job{std::move(web_data_dir), {}};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  }
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->context.shell = shell_config(j->web_data_dir);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_local_data_dir() {
  auto folder =
      platform::data_folder(platform::DataFolder::kLocal, app_config().identity.identifier);
  if (!folder) return std::unexpected(std::string("Unable to locate local app data."));
  return folder;
}

std::expected<void, std::string> acquire_instance_lock(const std::filesystem::path& folder) {
  auto locked = platform::acquire_instance_lock(folder);
  if (locked) return {};
  switch (locked.error().code) {
    case platform::LockError::Code::kCreateFolder:
      return std::unexpected(std::string("Unable to create local app data."));
    case platform::LockError::Code::kOpen:
      return std::unexpected(std::string("Unable to open the Halvex instance lock."));
    case platform::LockError::Code::kHeld:
    case platform::LockError::Code::kFailed:
      break;
  }
  return std::unexpected(std::string("Halvex Zurove is already running."));
}

std::expected<void, std::string> setup_app(App& app, const Components& components) {
  auto folder = resolve_local_data_dir();
  if (!folder) return std::unexpected(folder.error());
  app.local_data_dir = *folder;
  if (auto locked = acquire_instance_lock(*folder); !locked) return locked;
  if (components.init_logging) {
    if (auto logs = components.init_logging(*folder / "logs"); !logs) return logs;
  }
  foundation::log::info(kLogTarget, "Halvex Zurove desktop starting",
                        {{"operation", "desktop_startup"}});
  if (app.shell && app.shell->has_window("main")) (void)app.shell->show_window("main");
  if (components.apply_saved_zoom) components.apply_saved_zoom(app);
  // The local API lets the pages' own origin through (the browser shell serves them from its
  // loopback address rather than the custom scheme).
  if (app.shell) platform::set_served_page_origins(app.shell->page_origins());
  if (components.start_backend) components.start_backend(app);
  return {};
}

void on_run_event(App& app, const Components& components, shell::RunEvent event) {
  if (event == shell::RunEvent::kExit && components.stop_backend) components.stop_backend(app);
}

RunResult run(RunOptions options) {
  RunResult result;
  // The web view's storage lives in the local application-data folder; resolving it touches
  // nothing on disk, and the window shell loads no page before the set-up holds the lock.
  std::filesystem::path web_data;
  if (auto local =
          platform::data_folder(platform::DataFolder::kLocal, app_config().identity.identifier)) {
    web_data = *local / "webview";
  }
  auto context = build_context(web_data);
  if (!context) {
    result.exit_code = 1;
    result.error = context.error();
    return result;
  }

  App app;
  const Components& components = options.components;
  if (components.register_states) components.register_states(app.states);
  app.states.manage(std::make_shared<InstallLock>());
  Dispatcher dispatcher;
  if (components.register_commands) components.register_commands(dispatcher, app);

  foundation::runtime::Runtime runtime;
  std::unique_ptr<shell::Shell> window_shell;
  if (!options.force_browser) {
    if (shell::window_shell_available()) {
      window_shell = shell::make_window_shell(context->shell, runtime);
    } else if (auto failed = shell::window_shell_error()) {
      // A display is there but no window can be opened: say so rather than quietly serving a
      // browser nobody is looking for.
      result.exit_code = 1;
      result.error = *failed + "\nStart with --browser to use a web browser instead.";
      return result;
    }
  }
  bool browser_mode = false;
  if (!window_shell) {
    shell::BrowserShellOptions browser;
    browser.announce = options.announce;
    if (const char* resume = std::getenv(kResumeVariable)) {
      browser.resume_state = std::string(resume);
      ::unsetenv(kResumeVariable);
    } else if (auto local = resolve_local_data_dir()) {
      if (auto port = read_browser_port(*local)) browser.port = *port;
    }
    browser_mode = true;
    window_shell = shell::make_browser_shell(context->shell, runtime, std::move(browser));
  }
  if (!window_shell) {
    result.exit_code = 1;
    result.error = "error while building Halvex Zurove";
    return result;
  }

  shell::ShellHandlers handlers;
  handlers.setup = [&](shell::AppHandle& handle) -> std::expected<void, std::string> {
    app.shell = &handle;
    auto done = setup_app(app, components);
    if (done && browser_mode) remember_browser_port(app.local_data_dir, handle);
    if (done && options.on_ready) options.on_ready(handle);
    return done;
  };
  handlers.invoke = [&](shell::AppHandle& handle, shell::Invocation& call) {
    return dispatcher.dispatch(handle, call);
  };
  handlers.run_event = [&](shell::AppHandle&, shell::RunEvent event) {
    on_run_event(app, components, event);
  };
  const auto outcome = window_shell->run(std::move(handlers));
  app.shell = nullptr;

  if (outcome.start_error) {
    result.exit_code = 1;
    result.error = outcome.start_error;
  } else if (outcome.setup_error) {
    result.exit_code = 1;
    result.error = outcome.setup_error;
  } else {
    result.exit_code = outcome.exit_code;
    result.restart_requested = outcome.restart;
    result.resume_state = outcome.resume_state;
  }
  if (result.restart_requested && options.relaunch) {
    shell::EnvChanges env;
    if (result.resume_state) env.emplace_back(kResumeVariable, *result.resume_state);
    std::fflush(nullptr);
    const auto failed = shell::relaunch_self(options.argv, env);
    result.exit_code = 1;
    result.error = failed;
  }
  return result;
}

int main_entry(int argc, char** argv) {
  // A fixed threshold: large transient buffers (a downloaded master, its staging) go straight back
  // to the system when freed, instead of raising the threshold and staying in a worker's heap.
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  // A peer or a reader of the standard output that goes away must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  RunOptions options;
  for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--browser") {
      options.force_browser = true;
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "Usage: halvex-zurove [--browser]\n"
          "  --browser  serve the terminal to a web browser on this computer instead of opening\n"
          "             a window, and print the address to open\n");
      return 0;
    } else {
      std::fprintf(stderr, "halvex-zurove: unknown option %s (try --help)\n", argv[i]);
      return 2;
    }
  }
  auto result = run(std::move(options));
  if (result.error) std::fprintf(stderr, "%s\n", result.error->c_str());
  std::fflush(nullptr);
  // The back end's tasks are not waited for: the process ends with the event loop.
  std::_Exit(result.exit_code);
}

}  // namespace app
