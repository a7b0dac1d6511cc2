/*
 * Answers a quotes request by decoding its body, building one address from the listed instruments
 * and wrapping the JSON fetched from it. The handler settles refusals first, then awaits the
 * session's base URL, and only then builds the address and sends the GET.
 */
#include "revud-iri-diradad/src/market/routes/quotes.h"

#include "foundation/src/net/extract.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/kotak/rest.h"

#include <nlohmann/json.hpp>

namespace revud_iri_diradad::market::routes {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using nlohmann::json;

std::string kotak_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Plain char may be signed, so a UTF-8 byte such as 0xC3 could be negative and its shifted
    // value would index before kHex; the cast keeps both indexes in 0..15.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      // A percent sign is itself encoded, so text that is already escaped is escaped again: "%2F"
      // becomes "%252F".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Each part is encoded before joining, so a comma inside a token becomes %2C and can't pass for a
// separator. Pairs nse_cm/1 and nse_fo/2 give "nse_cm|1,nse_fo|2".
std::string kotak_quotes_url(std::string_view base_url, const QuotesRequest& request) {
  std::string url(base_url);
  url += kQuotesPath;
  for (std::size_t i = 0; i < request.instrument_tokens.size(); ++i) {
    const auto& t = request.instrument_tokens[i];
    if (i > 0) url += ',';
    url += kotak_path_segment(t.exchange_segment);
    url += '|';
    url += kotak_path_segment(t.instrument_token);
  }
  url += '/';
  url += kotak_path_segment(request.quote_type.empty() ? std::string_view("all")
                                                       : std::string_view(request.quote_type));
  return url;
}

rt::Task<net::Response> kotak_quotes_handler(lib::SharedKotakAppState state, net::Request request) {
  auto body = net::json_body<QuotesRequest>(request);
  // The error is already a complete response, so it is returned as it stands.
  if (!body) co_return std::move(body.error());
  if (body->instrument_tokens.empty()) {
    json refused = json::object();
    refused["success"] = false;
    refused["error"] = "instrument_tokens cannot be empty";
    co_return net::Response::json(200, refused);
  }
  const std::string base = co_await kotak::kotak_session_base_url(state->rest);
  auto reply = co_await kotak::kotak_get_json(state->rest, kotak_quotes_url(base, *body));
  if (!reply) co_return error::kotak_error_response(std::move(reply.error()));
  json out = json::object();
  out["success"] = true;
  out["data"] = std::move(*reply);
  co_return net::Response::json(200, out);
}

}  // namespace revud_iri_diradad::market::routes
