#include "app/src/backend_task.h"

#include "app/src/automation/runtime_loop.h"

#include "foundation/src/log/log.h"
#include "foundation/src/net/server.h"
#include "fyers-backend/src/lib/settings.h"
#include "platform/paths.h"
#include "quennovar-backend/src/adapters/dhan.h"
#include "quennovar-backend/src/adapters/fyers.h"
#include "quennovar-backend/src/adapters/kotak.h"
#include "quennovar-backend/src/api/local_server.h"
#include "zerodha-backend/src/logging/logging.h"

#include <nlohmann/json.hpp>

#include <variant>
#include <vector>

namespace app {

namespace rt = foundation::runtime;
namespace adapters = quennovar_backend::adapters;

namespace {

using Outcome = std::optional<std::string>;  // the run's error text, none for a clean stop
using ServerOutcome = std::optional<std::expected<void, std::string>>;

// Runs the local server and keeps what it returned.
rt::Task<void> keep_outcome(std::shared_ptr<ServerOutcome> slot,
                            rt::Task<std::expected<void, std::string>> server) {
  auto outcome = co_await std::move(server);
  *slot = std::move(outcome);
}

using SecretRegistrations = std::vector<zerodha_backend::logging::SecretRegistration>;

// The run's credentials are redacted from the logs while the registrations live (the run).
SecretRegistrations register_credential_secrets(const Credentials& credentials) {
  SecretRegistrations held;
  if (!zerodha_backend::logging::backend_logging_initialized()) return held;
  const auto fields = credential_fields(credentials.broker());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The Fyers redirect URI is an address the user registered, not a secret.
    if (fields[i].name == "redirect_uri") continue;
    held.push_back(zerodha_backend::logging::hold_secret(credentials.values()[i]));
  }
  return held;
}

// The broker's adapter, or the text that ends the run.
std::expected<std::unique_ptr<adapters::BrokerAdapter>, std::string> build_adapter(
    const BackendRun& run, const std::filesystem::path& broker_dir) {
  const Credentials& c = run.profile->credentials;
  switch (run.broker) {
    case Broker::Zerodha: {
      if (!platform::create_private_folders(broker_dir / "sessions")) {
        return std::unexpected(std::string("Unable to create Kite session directory."));
      }
      auto settings = zerodha_start_settings(c, broker_dir, run.port);
      return run.state->launch.zerodha(std::move(settings));
    }
    case Broker::Kotak: {
      auto config = revud_iri_diradad::desktop_kotak_config(
          std::string(c.get("consumer_key")), std::string(c.get("mobile_number")),
          std::string(c.get("ucc")), std::string(c.get("totp_secret")), std::string(c.get("mpin")),
          run.local_data_dir, run.port);
      SignInReporter reporter(Broker::Kotak, run.state);
      return adapters::make_kotak_adapter(std::move(config),
                                          [reporter](bool success) { reporter.report(success); });
    }
    case Broker::Dhan: {
      // The back end's own settings, so a saved profile that no longer passes, or a bad endpoint
      // setting, ends the start with the back end's text.
      auto settings = dhan_backend::lib::dhan_config_from_credentials(
          c.get("client_id"), c.get("pin"), c.get("totp_secret"), broker_dir);
      if (!settings) return std::unexpected(std::move(settings.error()));
      SignInReporter reporter(Broker::Dhan, run.state);
      return adapters::make_dhan_adapter(std::move(*settings),
                                         [reporter](bool success) { reporter.report(success); });
    }
    case Broker::Fyers: {
      // As for Dhan: the back end's own check and endpoint settings end a start that cannot run.
      auto settings = fyers_backend::lib::fyers_config_from_credentials(
          std::string(c.get("app_id")),
          foundation::crypto::WipedString(std::string(c.get("app_secret"))),
          std::string(c.get("client_id")), std::string(c.get("redirect_uri")), broker_dir);
      if (!settings) return std::unexpected(std::move(settings.error()));
      SignInReporter reporter(Broker::Fyers, run.state);
      return adapters::make_fyers_adapter(std::move(*settings),
                                          [reporter](bool success) { reporter.report(success); });
    }
  }
  return std::unexpected(std::string("Unable to create broker data directory."));
}

// Steps up to the end of serving; yields the run's outcome. `secrets` keeps the credentials'
// registrations for the caller, which drops them once the run has ended.
rt::Task<Outcome> prepare_and_serve(BackendRun& run, SecretRegistrations& secrets) {
  if (!run.socket.local_port()) co_return std::string("Unable to read the backend port");
  const auto broker_dir = run.local_data_dir / "data" / std::string(broker_key(run.broker));
  if (!platform::create_private_folders(broker_dir)) {
    co_return std::string("Unable to create broker data directory.");
  }
  secrets = register_credential_secrets(run.profile->credentials);
  auto adapter = build_adapter(run, broker_dir);
  run.profile.reset();  // the adapter holds its own copies; the profile's are wiped here
  if (!adapter) co_return std::move(adapter.error());

  auto ex = co_await rt::asio::this_coro::executor;
  auto listener = foundation::net::Listener::adopt(ex, run.socket.fd());
  if (!listener) co_return std::string("Unable to start the shared backend listener");
  (void)run.socket.release();  // the listener owns the descriptor now

  auto slot = std::make_shared<ServerOutcome>();
  auto server = rt::spawn(
      ex, keep_outcome(slot, quennovar_backend::api::run_local_server(
                                 std::move(*listener), run.session_token, std::move(*adapter),
                                 run.cancel, run.state->launch.server)));
  auto first = co_await rt::race(server.join(), run.shutdown.changed());
  if (first.index() == 1) {
    // Shutdown (or the signal's sender is gone): stop the servers and wait for them.
    run.cancel.cancel();
  }
  // Once the server task has ended (a join that raced may already have taken its empty
  // result), its outcome is in the slot.
  if (!server.is_finished()) {
    auto joined = co_await server.join();
    (void)joined;
  }
  if (!slot->has_value()) co_return std::string("Broker backend task failed");
  if (!**slot) co_return std::move((*slot)->error());
  co_return std::nullopt;
}

}  // namespace

zerodha_backend::app::ZerodhaSettings zerodha_start_settings(
    const Credentials& credentials, const std::filesystem::path& broker_dir, std::uint16_t port) {
  zerodha_backend::app::ZerodhaSettings s;
  s.interest_rate = 0.06;
  s.login_redirect_url = std::string(kKiteLoginRedirectUrl);
  s.data_dir = broker_dir;
  s.api_key = std::string(credentials.get("api_key"));
  s.api_secret = std::string(credentials.get("api_secret"));
  s.bind_address = {"127.0.0.1", port};
  s.session_dir = broker_dir / "sessions";
  return s;
}

rt::Task<void> run_broker_backend(BackendRun run) {
  std::shared_ptr<RuntimeState> state = run.state;
  state->emit_backend_log("Starting broker backend");
  // The automation engine runs beside the back end for as long as this run serves.
  automation::RuntimeOptions loop_options;
  const auto automation_loop =
      rt::spawn(co_await rt::asio::this_coro::executor,
                automation::run_automation_runtime(
                    run.session_token, run.local_data_dir, run.automation, run.port,
                    static_cast<std::uint8_t>(run.broker), std::move(loop_options)));
  SecretRegistrations secrets;
  Outcome outcome = co_await prepare_and_serve(run, secrets);
  run.socket.close();
  run.profile.reset();

  // The loop (and with it its market socket task) is gone before the session is invalidated, so
  // nothing it does lands after the invalidation.
  automation_loop.abort();
  (void)co_await automation_loop.join();
  automation::invalidate_automation_session(*run.automation);
  if (outcome) {
    foundation::log::error(kBackendLogTarget, "Broker backend stopped",
                           {foundation::log::text("operation", "backend_startup"),
                            foundation::log::text("broker", std::string(broker_key(run.broker))),
                            foundation::log::text("error", *outcome)});
    state->set_error(*outcome);
    state->emit_backend_log(*outcome);
  }
  secrets.clear();  // the run's credentials are no longer redacted
  std::lock_guard lk(state->running_mu);
  state->running = false;
}

}  // namespace app
