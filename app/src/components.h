// app components: what this build provides to the start-up (app.h `Components`): the shared
// states (RuntimeState, automation::Automation), the daily log files, the saved zoom, the back
// end's start and stop, and the desktop commands (zoom, logs, back-end status and retry, browser
// logins, broker accounts, updates, automation).
//
// Thread safety: see the parts (runtime_state.h, broker_commands.h, ...).
#pragma once

#include "app/src/app.h"

namespace app {

// The commands this build implements, installed on `d` for `app`.
void register_builtin_commands(Dispatcher& d, App& app);

}  // namespace app
