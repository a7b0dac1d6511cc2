// quennovar_backend::adapters pending: the adapter of the broker whose back end is not part of
// this build yet (Fyers).
//
// Each reports its kind and callback port like the finished adapter will, so the launcher and
// the desktop shell treat it the same way, and its start fails with a text naming the broker,
// which the shell shows as the back end's failure. No back end is faked.
//
// Thread safety: see runtime.h.
#pragma once

#include "quennovar-backend/src/adapters/runtime.h"

#include <memory>
#include <string_view>

namespace quennovar_backend::adapters {

class PendingBrokerAdapter final : public BrokerAdapter {
 public:
  PendingBrokerAdapter(BrokerKind kind, std::optional<std::uint16_t> callback_port)
      : kind_(kind), callback_port_(callback_port) {}

  [[nodiscard]] BrokerKind kind() const override { return kind_; }
  [[nodiscard]] std::optional<std::uint16_t> callback_port() const override {
    return callback_port_;
  }
  // Always fails with "<Broker> backend is not available in this build."
  [[nodiscard]] foundation::runtime::Task<std::expected<BrokerRuntime, std::string>> start(
      ShutdownHandle handle) override;

 private:
  BrokerKind kind_;
  std::optional<std::uint16_t> callback_port_;
};

// "Kotak backend is not available in this build." and the same for Dhan and Fyers (and Zerodha,
// which is always built).
[[nodiscard]] std::string backend_unavailable_text(BrokerKind kind);

// The port written in the authority of a Fyers redirect URI, when the URI parses as a URL and
// names one explicitly; nullopt otherwise.
[[nodiscard]] std::optional<std::uint16_t> fyers_callback_port(std::string_view redirect_uri);

// The callback port comes from the saved redirect URI.
[[nodiscard]] std::unique_ptr<BrokerAdapter> make_fyers_adapter(std::string_view redirect_uri);

}  // namespace quennovar_backend::adapters
