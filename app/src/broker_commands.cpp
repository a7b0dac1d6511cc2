/*
 * Answers the window commands that list, show, save and select broker profiles, each working on
 * the profile folder while holding `profile_lock`. Listing also gives entitled windows the port
 * and token of the local back end. Saving or selecting writes the active broker first and then
 * goes through one shared restart step, so the restarted program finds the new choice on disk.
 * Failures come back as error texts, except that an unreadable selection is reported as data when
 * listing and does not stop a save or a select.
 */
#include "app/src/broker_commands.h"

#include "app/src/automation/state.h"
#include "app/src/broker_profile_store.h"

#include "foundation/src/json/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace app {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Invalidate the automation session, stop the back end, ask for the restart.
void restart_for_new_selection(App& app, const CommandCall& call, RuntimeState& state) {
  // The session goes before the back end stops, so that work begun for the old broker finds a
  // changed generation. Without a registered automation record this step is skipped.
  if (auto shared = app.states.get<automation::Automation>()) {
    automation::invalidate_automation_session(*shared);
  }
  stop_backend(state);
  if (call.app) call.app->request_restart();
}

// The main window, and the chart windows the program itself opened: the shell creates a window
// for a page only at the chart-window route, so a `chart-` label it knows is one of those.
bool gets_connection(const CommandCall& call) {
  if (call.window == "main") return true;
  // The size test rejects a label that is the bare prefix, with nothing after it to name a chart.
  return call.window.starts_with(kChartWindowPrefix) &&
         call.window.size() > kChartWindowPrefix.size() && call.app != nullptr &&
         call.app->has_window(call.window);
}

}  // namespace

CommandResult broker_info(App& app, const CommandCall& call, RuntimeState& state) {
  std::lock_guard profile_lock(state.profile_lock);
  auto folder = broker_profiles_dir(app.local_data_dir);
  if (!folder) return std::unexpected(folder.error());
  std::optional<Broker> active;
  std::optional<std::string> selection_error;
  // A selection that cannot be read does not end the command: `active` stays empty, the text goes
  // out as `selection_error`, and the profiles are still listed.
  if (auto selected = read_active_broker(*folder); selected) {
    active = *selected;
  } else {
    selection_error = selected.error();
  }
  ordered_json profiles = ordered_json::array();
  bool active_saved = false;
  for (auto broker : kBrokers) {
    auto loaded = load_broker_profile(*folder, broker);
    // The load has three results: an error is "unreadable", a success holding no profile is
    // "missing", and a success holding one is "saved". One bad profile therefore leaves the other
    // rows intact.
    const char* status = !loaded ? "unreadable" : *loaded ? "saved" : "missing";
    if (active && *active == broker && loaded && *loaded) active_saved = true;
    profiles.push_back(ordered_json{{"broker", broker_key(broker)}, {"status", status}});
  }
  ordered_json connection = nullptr;
  // The connection stays null unless the active broker's own profile loaded, even if another
  // broker has a saved one.
  if (active_saved && gets_connection(call)) {
    // `reserved_mu` is taken while `profile_lock` is held; code needing both must keep this order,
    // or two threads could deadlock.
    std::lock_guard lk(state.reserved_mu);
    auto port = reserve_backend_port(state.reserved);
    if (!port) return std::unexpected(port.error());
    connection = ordered_json{{"port", *port}, {"token", state.session_token}};
  }
  // The reply is a record: its members go out in this order, not sorted.
  ordered_json reply = ordered_json::object();
  reply["active"] = active ? ordered_json(broker_key(*active)) : ordered_json(nullptr);
  reply["profiles"] = std::move(profiles);
  reply["selection_error"] =
      selection_error ? ordered_json(*selection_error) : ordered_json(nullptr);
  reply["connection"] = std::move(connection);
  return foundation::json::embed_record(reply);
}

CommandResult broker_edit_info(App& app, const CommandCall& call, RuntimeState& state) {
  if (call.window != "main") return std::unexpected(std::string(kEditFromMainWindow));
  std::lock_guard profile_lock(state.profile_lock);
  auto folder = broker_profiles_dir(app.local_data_dir);
  if (!folder) return std::unexpected(folder.error());
  const auto broker = broker_from_key(call.args.broker_key("broker"));
  if (!broker) return std::unexpected(std::string("unknown broker"));
  auto loaded = load_broker_profile(*folder, *broker);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(std::string("No saved credentials for this broker"));
  const auto fields = credential_fields(*broker);
  std::vector<std::string_view> shown;
  ordered_json saved_fields = ordered_json::array();
  for (const auto& f : fields) {
    saved_fields.push_back(f.name);
    // Secret fields are listed by name in `saved_fields`, but their values stay out of the reply.
    if (!f.secret) shown.push_back(f.name);
  }
  // An ordered object keeps insertion order, so sorting the names here is what sorts the members
  // of `values`.
  std::sort(shown.begin(), shown.end());
  ordered_json values = ordered_json::object();
  for (auto name : shown) values[std::string(name)] = std::string((*loaded)->credentials.get(name));
  ordered_json reply = ordered_json::object();
  reply["values"] = std::move(values);
  reply["saved_fields"] = std::move(saved_fields);
  return foundation::json::embed_record(reply);
}

CommandResult broker_save(App& app, const CommandCall& call, RuntimeState& state) {
  // The argument values are wiped by the dispatcher once the command has finished.
  if (call.window != "main") return std::unexpected(std::string(kEditFromMainWindow));
  auto credentials = read_credentials(call.args.object("credentials"));
  if (!credentials) {
    return std::unexpected(argument_error("broker_save", "credentials", credentials.error()));
  }
  std::lock_guard profile_lock(state.profile_lock);
  auto folder = broker_profiles_dir(app.local_data_dir);
  if (!folder) return std::unexpected(folder.error());
  auto selected = read_active_broker(*folder);
  auto saved = save_broker_profile(*folder, std::move(*credentials));
  if (!saved) return std::unexpected(saved.error());
  // With Kotak active, saving Dhan stores the profile and yields false, with no restart. Saving
  // Kotak, or saving with no readable selection, goes on to select and restart.
  if (selected && *selected && **selected != *saved) return json(false);
  if (auto written = write_active_broker(*folder, *saved); !written) {
    return std::unexpected(written.error());
  }
  restart_for_new_selection(app, call, state);
  return json(true);
}

CommandResult broker_select(App& app, const CommandCall& call, RuntimeState& state) {
  if (call.window != "main") return std::unexpected(std::string(kSwitchFromMainWindow));
  std::lock_guard profile_lock(state.profile_lock);
  auto folder = broker_profiles_dir(app.local_data_dir);
  if (!folder) return std::unexpected(folder.error());
  const auto broker = broker_from_key(call.args.broker_key("broker"));
  if (!broker) return std::unexpected(std::string("unknown broker"));
  auto selected = read_active_broker(*folder);
  // Choosing the broker already active changes nothing, which spares a running back end a needless
  // restart.
  if (selected && *selected && **selected == *broker) return json(nullptr);
  if (auto written = write_active_broker(*folder, *broker); !written) {
    return std::unexpected(written.error());
  }
  restart_for_new_selection(app, call, state);
  return json(nullptr);
}

}  // namespace app
