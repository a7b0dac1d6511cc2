#include "quennovar-backend/src/adapters/fyers.h"

#include "foundation/src/net/url.h"

#include <charconv>

namespace quennovar_backend::adapters {

namespace rt = foundation::runtime;
namespace fyers = fyers_backend::lib;

namespace {

// The explicit port text of a URL's authority ("" when it names none).
std::string_view authority_port(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return {};
  if (const auto bracket = rest.rfind(']'); bracket != std::string_view::npos && bracket > colon) {
    return {};  // the colon belongs to an IPv6 address
  }
  return rest.substr(colon + 1);
}

}  // namespace

std::optional<std::uint16_t> fyers_callback_port(std::string_view redirect_uri) {
  auto url = foundation::net::parse_url(redirect_uri);
  if (!url) return std::nullopt;
  if (url->port) return url->port;
  // The parser drops a port equal to the scheme's default; an explicit one still counts.
  const auto text = authority_port(redirect_uri);
  std::uint16_t port = 0;
  const auto* end = text.data() + text.size();
  if (text.empty() || std::from_chars(text.data(), end, port).ptr != end) return std::nullopt;
  return url->port_or_default();
}

FyersAdapter::FyersAdapter(fyers::FyersSettings settings, fyers::FyersSignInReporter reporter)
    : settings_(std::move(settings)),
      sign_in_reporter_(std::move(reporter)),
      callback_port_(fyers_callback_port(settings_.redirect_uri)) {}

rt::Task<std::expected<BrokerRuntime, std::string>> FyersAdapter::start(ShutdownHandle handle) {
  // Named first: GCC 12 copies an aggregate temporary inside a co_await expression bit by bit.
  fyers::FyersSettings settings = std::move(settings_);
  auto started = co_await fyers::start_fyers_backend(std::move(settings), std::move(handle.limiter),
                                                     std::move(sign_in_reporter_));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return BrokerRuntime(std::move(*started));
}

std::unique_ptr<BrokerAdapter> make_fyers_adapter(fyers::FyersSettings settings,
                                                  fyers::FyersSignInReporter sign_in_reporter) {
  return std::make_unique<FyersAdapter>(std::move(settings), std::move(sign_in_reporter));
}

}  // namespace quennovar_backend::adapters
