/*
 * Connects the desktop commands and the start-up hooks to the parts that implement them. The hooks
 * register the shared states, and the command handlers look a state up again on each call, so a
 * handler can be installed whether or not its state exists yet. Handlers that read log files pass
 * their work to the blocking pool and await it, while the others run directly and turn their
 * result into a JSON reply or an error text. The handlers keep a reference to the App, which must
 * outlive the dispatcher that holds them.
 */
#include "app/src/components.h"

#include "app/src/app_settings.h"
#include "app/src/automation/commands.h"
#include "app/src/automation/state.h"
#include "app/src/broker_commands.h"
#include "app/src/browser_login.h"
#include "app/src/log_commands.h"
#include "app/src/runtime_state.h"
#include "app/src/updates/updates.h"
#include "foundation/src/log/log.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/logging/logging.h"

#include <nlohmann/json.hpp>

namespace app {
namespace {

namespace rt = foundation::runtime;
using nlohmann::json;

// An empty list becomes an empty JSON array, not null, so the page can tell "nothing logged" from
// a failure, which travels as the error text.
CommandResult lines_reply(std::expected<std::vector<std::string>, std::string> lines) {
  if (!lines) return std::unexpected(std::move(lines.error()));
  return json(std::move(*lines));
}

}  // namespace

void register_builtin_commands(Dispatcher& d, App& app) {
  // Captures the App by reference and is itself copied into the handlers below; each call gives
  // the state managed at that moment, or null.
  auto runtime = [&app] { return app.states.get<RuntimeState>(); };

  d.on("get_zoom_level", [](const CommandCall&) -> CommandResult { return get_zoom_level(); });
  d.on("set_zoom_level", [](const CommandCall& call) -> CommandResult {
    auto zoom = set_zoom_level(call.app, call.args.number("level"));
    if (!zoom) return std::unexpected(std::move(zoom.error()));
    return *zoom;
  });

  // The log commands read files: they run on the blocking pool, off the main thread.
  d.on_task("get_log_dates", [](CommandCall) -> rt::Task<CommandResult> {
    // The folder is looked up before the hop to the pool and moved into the work, which then owns
    // what it reads.
    auto work = [logs = zerodha_backend::logging::backend_logs_dir()] {
      return lines_reply(log_dates(logs));
    };
    co_return co_await rt::spawn_blocking(std::move(work));
  });
  d.on_task("get_logs_for_date", [](CommandCall call) -> rt::Task<CommandResult> {
    // The date is copied out of the arguments here, so the work on the pool thread does not touch
    // the shared argument values.
    auto work = [logs = zerodha_backend::logging::backend_logs_dir(),
                 date = call.args.text("date")] { return lines_reply(logs_for_date(logs, date)); };
    co_return co_await rt::spawn_blocking(std::move(work));
  });
  d.on_task("get_backend_logs", [](CommandCall) -> rt::Task<CommandResult> {
    auto work = [logs = zerodha_backend::logging::backend_logs_dir()] {
      // The clock is read when the work runs, so a call queued just before the date changes reads
      // the new day's log. The cast fixes the tick to nanoseconds, since system_clock's own tick
      // differs between standard libraries.
      const auto now =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      return lines_reply(logs_for_date(logs, log_date_text(now)));
    };
    co_return co_await rt::spawn_blocking(std::move(work));
  });

  d.on("backend_get_status", [runtime](const CommandCall&) -> CommandResult {
    auto state = runtime();
    // With no state yet the page gets a normal status with a null error, not a failed call.
    if (!state) return json{{"error", nullptr}};
    return backend_get_status(*state);
  });
  d.on("backend_retry", [&app, runtime](const CommandCall& call) -> CommandResult {
    auto state = runtime();
    if (!state) return json(nullptr);
    return backend_retry(app, call, state);
  });

  d.on("open_kite_login", [](const CommandCall& call) -> CommandResult {
    // The endpoints are a temporary that lives until the end of this full expression, so the view
    // of the login address stays valid during the check.
    auto opened =
        open_official_login_url(call.args.text("url"), kKiteLogin, default_browser_opener(),
                                zerodha_backend::kite::kite_endpoints_from_environment().login_url);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return json(nullptr);
  });
  d.on("open_fyers_login", [](const CommandCall& call) -> CommandResult {
    auto opened = open_fyers_login_page(call.args.text("url"), default_browser_opener());
    if (!opened) return std::unexpected(std::move(opened.error()));
    return json(nullptr);
  });

  using BrokerCommand = CommandResult (*)(App&, const CommandCall&, RuntimeState&);
  // Adapts a broker function to the dispatcher's signature. The null test happens here once, which
  // is why the broker functions can take RuntimeState by reference.
  auto broker_command = [&app, runtime](BrokerCommand command) {
    return [&app, runtime, command](const CommandCall& call) -> CommandResult {
      auto state = runtime();
      if (!state) return std::unexpected(std::string("Unable to locate local app data."));
      return command(app, call, *state);
    };
  };
  d.on("broker_info", broker_command(&broker_info));
  d.on("broker_edit_info", broker_command(&broker_edit_info));
  d.on("broker_save", broker_command(&broker_save));
  d.on("broker_select", broker_command(&broker_select));

  updates::register_update_commands(d, app);
  // Automation gets a lookup function instead of the state itself, for the same reason as
  // `runtime` above.
  automation::register_automation_commands(
      d, [&app] { return app.states.get<automation::Automation>(); });
}

Components default_components() {
  Components c;
  c.register_states = [](ManagedStates& states) {
    // Both states must be managed before the hooks and commands that look them up can do their
    // work; until then those take their no-state branch.
    states.manage(new_runtime_state());
    states.manage(automation::new_automation_state());
  };
  c.init_logging = [](const std::filesystem::path& logs) {
    return zerodha_backend::logging::init_backend_logging(logs, false);
  };
  c.apply_saved_zoom = [](App& app) { apply_saved_zoom(app.shell); };
  c.start_backend = [](App& app) {
    if (auto state = app.states.get<RuntimeState>()) start_backend(app, state);
  };
  c.stop_backend = [](App& app) {
    auto state = app.states.get<RuntimeState>();
    if (!state) return;
    // The back end is stopped while the state still has its shell, and the shell is detached only
    // afterwards.
    stop_backend(*state);
    state->detach_shell();  // the window shell ends with the event loop
  };
  c.register_commands = register_builtin_commands;
  return c;
}

}  // namespace app
