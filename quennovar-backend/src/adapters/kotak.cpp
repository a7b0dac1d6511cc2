/*
 * Hands the stored configuration and sign-in reporter, with the limiter from the shutdown handle,
 * to the Kotak start, and reduces a failure to its message.
 */
#include "quennovar-backend/src/adapters/kotak.h"

#include <nlohmann/json.hpp>

namespace quennovar_backend::adapters {

namespace rt = foundation::runtime;
namespace kotak = revud_iri_diradad::lib;

KotakAdapter::KotakAdapter(revud_iri_diradad::KotakConfig config,
                           kotak::SignInReporter sign_in_reporter)
    : config_(std::move(config)), sign_in_reporter_(std::move(sign_in_reporter)) {}

// Good for a single call, since the configuration and reporter are moved out of the adapter, which
// must outlive the task. Only the limiter is taken from the handle; its token is not passed
// separately.
rt::Task<std::expected<BrokerRuntime, std::string>> KotakAdapter::start(ShutdownHandle handle) {
  // Named first: GCC 12 copies an aggregate temporary inside a co_await expression bit by bit.
  revud_iri_diradad::KotakConfig config = std::move(config_);
  auto started = co_await kotak::kotak_start_backend(std::move(config), std::move(handle.limiter),
                                                     std::move(sign_in_reporter_));
  if (!started) co_return std::unexpected(std::move(started.error().message));
  co_return BrokerRuntime(std::move(*started));
}

std::unique_ptr<BrokerAdapter> make_kotak_adapter(revud_iri_diradad::KotakConfig config,
                                                  kotak::SignInReporter sign_in_reporter) {
  return std::make_unique<KotakAdapter>(std::move(config), std::move(sign_in_reporter));
}

}  // namespace quennovar_backend::adapters
