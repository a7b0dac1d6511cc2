// quennovar_backend::adapters fyers: the Fyers back end behind the front door.
//
// `FyersAdapter` owns the Fyers settings the desktop shell built from the saved profile and the
// shell's sign-in reporter, and starts the in-process Fyers back end with them, handing it the
// shutdown handle's limiter (the per-second slot of its orders). Its callback port is the port
// of the saved redirect URI, where the front door's callback listener takes Fyers' redirect. A
// start failure reaches the front door as its text alone ("Unable to create Fyers data
// directory"). The back end's runtime converts to the broker-neutral `BrokerRuntime`; its router
// is served only through the front door's session gate and the callback listener.
//
// Thread safety: an adapter is used by one task; see runtime.h.
#pragma once

#include "fyers-backend/src/lib/settings.h"
#include "fyers-backend/src/lib/start.h"
#include "quennovar-backend/src/adapters/runtime.h"

#include <memory>
#include <optional>
#include <string_view>

namespace quennovar_backend::adapters {

class FyersAdapter final : public BrokerAdapter {
 public:
  FyersAdapter(fyers_backend::lib::FyersSettings settings,
               fyers_backend::lib::FyersSignInReporter sign_in_reporter);

  [[nodiscard]] BrokerKind kind() const override { return BrokerKind::Fyers; }
  [[nodiscard]] std::optional<std::uint16_t> callback_port() const override {
    return callback_port_;
  }
  // Errors: the Fyers start's text.
  [[nodiscard]] foundation::runtime::Task<std::expected<BrokerRuntime, std::string>> start(
      ShutdownHandle handle) override;

 private:
  fyers_backend::lib::FyersSettings settings_;
  fyers_backend::lib::FyersSignInReporter sign_in_reporter_;
  std::optional<std::uint16_t> callback_port_;
};

// The port written in the authority of a Fyers redirect URI, when the URI parses as a URL and
// names one explicitly; nullopt otherwise.
[[nodiscard]] std::optional<std::uint16_t> fyers_callback_port(std::string_view redirect_uri);

[[nodiscard]] std::unique_ptr<BrokerAdapter> make_fyers_adapter(
    fyers_backend::lib::FyersSettings settings,
    fyers_backend::lib::FyersSignInReporter sign_in_reporter);

}  // namespace quennovar_backend::adapters
