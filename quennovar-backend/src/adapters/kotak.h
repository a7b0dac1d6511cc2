// quennovar_backend::adapters kotak: the Kotak back end behind the front door.
//
// `KotakAdapter` owns the Kotak configuration the desktop shell filled from the saved profile
// and the shell's sign-in reporter, and starts the in-process Kotak back end with them, handing
// it the shutdown handle's limiter. Kotak has no browser-login callback. A start failure reaches
// the front door as its message alone ("failed to open tick storage"), never its cause. The back
// end's start returns the broker-neutral `BrokerRuntime` itself; its router is served only
// through the front door's session gate.
//
// Thread safety: an adapter is used by one task; see runtime.h.
#pragma once

#include "quennovar-backend/src/adapters/runtime.h"
#include "revud-iri-diradad/src/lib/config.h"
#include "revud-iri-diradad/src/lib/start.h"

#include <memory>

namespace quennovar_backend::adapters {

class KotakAdapter final : public BrokerAdapter {
 public:
  KotakAdapter(revud_iri_diradad::KotakConfig config,
               revud_iri_diradad::lib::SignInReporter sign_in_reporter);

  [[nodiscard]] BrokerKind kind() const override { return BrokerKind::Kotak; }
  [[nodiscard]] std::optional<std::uint16_t> callback_port() const override { return std::nullopt; }
  // Errors: the Kotak start's message.
  [[nodiscard]] foundation::runtime::Task<std::expected<BrokerRuntime, std::string>> start(
      ShutdownHandle handle) override;

 private:
  revud_iri_diradad::KotakConfig config_;
  revud_iri_diradad::lib::SignInReporter sign_in_reporter_;
};

[[nodiscard]] std::unique_ptr<BrokerAdapter> make_kotak_adapter(
    revud_iri_diradad::KotakConfig config, revud_iri_diradad::lib::SignInReporter sign_in_reporter);

}  // namespace quennovar_backend::adapters
