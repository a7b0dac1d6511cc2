// app broker commands: the page's view of the broker accounts and the local API's address, and
// the editing, saving and switching of broker credentials.
//
//   broker_info       {active, profiles[4], selection_error, connection}; `connection` ({port,
//                     token}) only for the main window and the chart windows the program opened
//                     (`chart-` labels the shell knows), and only when the active broker's
//                     profile reads back and validates. The first call may reserve the port.
//   broker_edit_info  (main window) {values, saved_fields}: the saved non-secret values and the
//                     broker's field names.
// The two object replies are records (foundation::json::embed_record): written, their members
// come out in the order above, not sorted; read them back with embedded_record.
//   broker_save       (main window) stores the profile; when the saved broker is (or becomes)
//                     the active one: selects it, invalidates the automation session, stops the
//                     back end and asks the shell to restart the program. Replies whether the
//                     program is restarting.
//   broker_select     (main window) selects another broker and restarts the same way.
// Secrets never travel back to the page.
//
// Thread safety: main thread; each command holds RuntimeState's profile lock from the window
// check to its reply (then the reserved-listener lock, or the automation lock and the
// cancellation lock).
#pragma once

#include "app/src/app.h"
#include "app/src/runtime_state.h"

#include <memory>

namespace app {

inline constexpr std::string_view kEditFromMainWindow =
    "Edit broker credentials from the main window.";
inline constexpr std::string_view kChartWindowPrefix = "chart-";
inline constexpr std::string_view kSwitchFromMainWindow = "Switch brokers from the main window.";

[[nodiscard]] CommandResult broker_info(App& app, const CommandCall& call, RuntimeState& state);
[[nodiscard]] CommandResult broker_edit_info(App& app, const CommandCall& call,
                                             RuntimeState& state);
[[nodiscard]] CommandResult broker_save(App& app, const CommandCall& call, RuntimeState& state);
[[nodiscard]] CommandResult broker_select(App& app, const CommandCall& call, RuntimeState& state);

}  // namespace app
