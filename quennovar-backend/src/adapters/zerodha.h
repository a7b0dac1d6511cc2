// quennovar_backend::adapters zerodha: the Zerodha back end behind the front door.
//
// `ZerodhaAdapter` owns the Zerodha start settings the desktop shell made from the saved profile
// and starts the in-process Zerodha back end with them, handing it the shutdown handle's limiter.
// The back end's start returns the broker-neutral `BrokerRuntime` itself.
//
// Thread safety: an adapter is used by one task; see runtime.h.
#pragma once

#include "quennovar-backend/src/adapters/runtime.h"
#include "zerodha-backend/src/lib/start.h"

namespace quennovar_backend::adapters {

class ZerodhaAdapter final : public BrokerAdapter {
 public:
  explicit ZerodhaAdapter(zerodha_backend::app::ZerodhaSettings settings);
  // With the services to plug into the back end (tests; the program uses the built-in ones).
  ZerodhaAdapter(zerodha_backend::app::ZerodhaSettings settings,
                 zerodha_backend::lib::BackendServices services);

  [[nodiscard]] BrokerKind kind() const override { return BrokerKind::Zerodha; }
  [[nodiscard]] std::optional<std::uint16_t> callback_port() const override { return std::nullopt; }
  // Errors: the Zerodha start's own failure text.
  [[nodiscard]] foundation::runtime::Task<std::expected<BrokerRuntime, std::string>> start(
      ShutdownHandle handle) override;

 private:
  zerodha_backend::app::ZerodhaSettings settings_;
  zerodha_backend::lib::BackendServices services_;
};

}  // namespace quennovar_backend::adapters
