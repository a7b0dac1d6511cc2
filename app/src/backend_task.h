// app back-end task: one back-end run, from start to end.
//
// `run_broker_backend` announces the start (`backend-log` "Starting broker backend"), prepares
// the broker's data folder `data/<broker>`, teaches the log redactor the credential texts,
// builds the broker's adapter with its start settings, releases the profile (its credentials
// are wiped; the adapter holds its own copies) and runs the local server on the reserved socket
// until the server ends or the shutdown signal arrives (then the run's token is cancelled and
// the server is waited for). At the end, whatever the reason: the automation session is
// invalidated; an error text is logged ("Broker backend stopped"), kept for
// `backend_get_status` and sent as `backend-log`; `running` goes back to false. A run stopped by
// the shutdown signal or its token ends without an error text.
//
// Every run spawns one automation runtime loop (automation/runtime_loop.h) right after announcing
// its start, with the run's token, local data folder, automation record, port and broker; once
// the local server has ended, the loop is aborted (its market socket task with it) and awaited
// before the automation session is invalidated.
//
// Thread safety: one task per run, on the shared runtime; see runtime_state.h for the locks.
#pragma once

#include "app/src/automation/state.h"
#include "app/src/broker_profile_store.h"
#include "app/src/runtime_state.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace app {

// Everything one run needs, owned by the task.
struct BackendRun {
  std::shared_ptr<RuntimeState> state;
  std::string session_token;
  std::filesystem::path local_data_dir;
  Broker broker = Broker::Zerodha;
  std::optional<SavedProfile> profile;
  std::shared_ptr<::app::automation::Automation> automation;
  LoopbackSocket socket;
  std::uint16_t port = 0;
  foundation::runtime::CancellationToken cancel;
  foundation::runtime::watch::Receiver<bool> shutdown;
};

inline constexpr std::string_view kKiteLoginRedirectUrl =
    "http://127.0.0.1:3000/api/auth/kite/callback";

[[nodiscard]] foundation::runtime::Task<void> run_broker_backend(BackendRun run);

// The Zerodha start settings of a run (the redirect URL, the data and session folders under
// `broker_dir`, the local API address on `port`, the rate 0.06 and copies of the key and secret).
[[nodiscard]] zerodha_backend::app::ZerodhaSettings zerodha_start_settings(
    const Credentials& credentials, const std::filesystem::path& broker_dir, std::uint16_t port);

}  // namespace app
