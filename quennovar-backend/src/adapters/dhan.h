// quennovar_backend::adapters dhan: the Dhan back end behind the front door.
//
// `DhanAdapter` owns the Dhan settings the desktop shell built from the saved profile and the
// shell's sign-in reporter, and starts the in-process Dhan back end with them, handing it the
// shutdown handle's limiter (the per-second slot of its orders). Dhan has no browser login, so
// there is no callback port. A start failure reaches the front door as its text ("Unable to
// create Dhan data directory"). The back end's runtime converts to the broker-neutral
// `BrokerRuntime`; its router is served only through the front door's session gate.
//
// Thread safety: an adapter is used by one task; see runtime.h.
#pragma once

#include "dhan-backend/src/lib/settings.h"
#include "dhan-backend/src/lib/tasks.h"
#include "quennovar-backend/src/adapters/runtime.h"

#include <memory>

namespace quennovar_backend::adapters {

class DhanAdapter final : public BrokerAdapter {
 public:
  DhanAdapter(dhan_backend::lib::DhanSettings settings,
              dhan_backend::lib::SignInReporter sign_in_reporter);

  [[nodiscard]] BrokerKind kind() const override { return BrokerKind::Dhan; }
  [[nodiscard]] std::optional<std::uint16_t> callback_port() const override { return std::nullopt; }
  // Errors: the Dhan start's text.
  [[nodiscard]] foundation::runtime::Task<std::expected<BrokerRuntime, std::string>> start(
      ShutdownHandle handle) override;

 private:
  dhan_backend::lib::DhanSettings settings_;
  dhan_backend::lib::SignInReporter sign_in_reporter_;
};

[[nodiscard]] std::unique_ptr<BrokerAdapter> make_dhan_adapter(
    dhan_backend::lib::DhanSettings settings, dhan_backend::lib::SignInReporter sign_in_reporter);

}  // namespace quennovar_backend::adapters
