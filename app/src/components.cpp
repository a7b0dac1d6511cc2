#include "app/src/components.h"

#include "foundation/src/log/log.h"

#include <nlohmann/json.hpp>

#ifdef HZ_HAVE_BACKEND_LOGGING
#include "zerodha-backend/src/logging/logging.h"
#endif

namespace app {
namespace {

void start_backend(App& app) {
  auto status = app.states.get<BackendStatus>();
  if (!status) return;
  status->set_error(std::string(kBackendUnavailable));
  foundation::log::info(kLogTarget, "Broker backend not started",
                        {{"operation", "backend_startup"}});
}

}  // namespace

Components default_components() {
  Components c;
  c.register_states = [](ManagedStates& states) {
    states.manage(std::make_shared<BackendStatus>());
  };
#ifdef HZ_HAVE_BACKEND_LOGGING
  c.init_logging = [](const std::filesystem::path& logs) {
    return zerodha_backend::logging::init_backend_logging(logs, false);
  };
#endif
  c.start_backend = start_backend;
  c.register_commands = [](Dispatcher& d, App& app) {
    d.on("backend_get_status", [&app](const CommandCall&) -> CommandResult {
      auto status = app.states.get<BackendStatus>();
      const auto error = status ? status->error() : std::nullopt;
      return nlohmann::json{{"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)}};
    });
    d.on("backend_retry", [&app](const CommandCall& call) -> CommandResult {
      if (call.window != "main") {
        return std::unexpected(std::string("Retry the broker backend from the main window."));
      }
      start_backend(app);
      return nlohmann::json(nullptr);
    });
  };
  return c;
}

}  // namespace app
