/*
 * Provides an adapter whose start always fails with a text naming its broker, and the factory that
 * makes one for Fyers. The factory takes the callback port from the redirect URI, first through
 * the URL parser and then, if that gives no port, from the raw text.
 */
#include "quennovar-backend/src/adapters/pending.h"

#include "foundation/src/net/url.h"

#include <charconv>

namespace quennovar_backend::adapters {

namespace rt = foundation::runtime;

namespace {

std::string_view display_name(BrokerKind kind) {
  switch (kind) {
    case BrokerKind::Zerodha:
      return "Zerodha";
    case BrokerKind::Kotak:
      return "Kotak";
    case BrokerKind::Dhan:
      return "Dhan";
    case BrokerKind::Fyers:
      return "Fyers";
  }
  // Reached only for a value outside the four enumerators.
  return "Zerodha";
}

// The explicit port text of a URL's authority ("" when it names none).
std::string_view authority_port(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  // Cutting at the path, query or fragment first keeps a later '@' or ':' out of the searches
  // below.
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return {};
  // In "[::1]" the last colon comes before the bracket, so there is no port; in "[::1]:8080" it
  // comes after, which gives "8080".
  if (const auto bracket = rest.rfind(']'); bracket != std::string_view::npos && bracket > colon) {
    return {};  // the colon belongs to an IPv6 address
  }
  return rest.substr(colon + 1);
}

}  // namespace

std::string backend_unavailable_text(BrokerKind kind) {
  return std::string(display_name(kind)) + " backend is not available in this build.";
}

rt::Task<std::expected<BrokerRuntime, std::string>> PendingBrokerAdapter::start(ShutdownHandle) {
  co_return std::unexpected(backend_unavailable_text(kind_));
}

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

std::unique_ptr<BrokerAdapter> make_fyers_adapter(std::string_view redirect_uri) {
  return std::make_unique<PendingBrokerAdapter>(BrokerKind::Fyers,
                                                fyers_callback_port(redirect_uri));
}

}  // namespace quennovar_backend::adapters
