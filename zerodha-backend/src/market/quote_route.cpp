// The quotes route: a one-off Kite quote for master instruments, independent of the ticks.
#include "zerodha-backend/src/market/chart_routes.h"

#include "foundation/src/net/extract.h"
#include "foundation/src/net/url.h"
#include "zerodha-backend/src/auth/session.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/market/storage.h"

#include <exception>

namespace zerodha_backend::market {

namespace rt = foundation::runtime;
namespace net = foundation::net;
using error::api_error_response;

namespace {

// The limit counts distinct tokens, because it is compared with the size of the parsed set: 600
// entries naming 200 different tokens pass.
constexpr std::size_t kMaxQuoteTokens = 500;

using LookupResult = std::expected<std::vector<app::MasterInstrument>, ApiError>;

// An optional single '+', then one or more ASCII digits, at most 4294967295.
std::optional<std::uint32_t> quote_token(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : piece) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    // Testing after each digit keeps the value under 2^32 before the next multiplication by ten,
    // so the 64-bit sum cannot overflow however long the piece is. 4294967296 is refused at its
    // last digit.
    if (value > 4294967295ULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Cuts the text at commas and lets quote_token judge each piece. An empty piece is refused, so "",
// "1,,2" and "5," all fail. The set sorts and drops repeats: "7,+3,7" gives {3, 7}.
std::expected<std::set<std::uint32_t>, ApiError> parse_quote_tokens(std::string_view text) {
  std::set<std::uint32_t> tokens;
  for (;;) {
    const auto comma = text.find(',');
    auto token = quote_token(text.substr(0, comma));
    if (!token) return std::unexpected(ApiError::input("Invalid quote token"));
    tokens.insert(*token);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return tokens;
}

rt::Task<net::Response> zerodha_quotes_handler(app::ZerodhaState state, net::Request request) {
  std::string text;
  if (auto read = net::query_from(request, net::query_required("tokens", text)); !read) {
    co_return std::move(read.error());
  }
  std::optional<auth::SessionToken> session;
  if (state.kite_session) session = state.kite_session->session_access_token();
  if (!session || !state.kite_client) co_return api_error_response(ApiError::unauthorized());
  // Only the generation number is kept across the waits below; the final check compares it with
  // the session of that moment.
  const std::uint64_t generation = session->generation;
  session.reset();

  auto tokens = parse_quote_tokens(text);
  if (!tokens) co_return api_error_response(std::move(tokens.error()));
  if (tokens->empty() || tokens->size() > kMaxQuoteTokens || tokens->contains(0)) {
    co_return api_error_response(ApiError::input("Quotes require 1\u2013500 master tokens"));
  }

  std::vector<std::uint32_t> ascending(tokens->begin(), tokens->end());
  // The closure owns copies of the path and the tokens because it runs on a blocking worker. The
  // catch turns an exception from the lookup into an ordinary storage error.
  auto lookup = [path = state.instruments_path, ascending]() -> LookupResult {
    try {
      return lookup_instruments_by_tokens(InstrumentStore(path), ascending);
    } catch (...) {
      return std::unexpected(ApiError::storage("Quote instrument lookup failed"));
    }
  };
  LookupResult rows = co_await rt::spawn_blocking(std::move(lookup));
  if (!rows) co_return api_error_response(std::move(rows.error()));
  // The lookup skips unknown tokens without an error. The tokens are distinct and each has one row
  // at most, so a shorter result means at least one is absent.
  if (rows->size() != ascending.size()) {
    co_return api_error_response(ApiError::input("Quote instrument absent from master"));
  }

  net::QueryPairs pairs;
  pairs.reserve(rows->size());
  // Kite takes one repeated "i" parameter per instrument, such as NSE:INFY. The encoding below
  // matters for symbols that contain reserved characters like "&".
  for (const auto& row : *rows) pairs.emplace_back("i", row.exchange + ":" + row.tradingsymbol);
  std::string path = "/quote?" + net::form_encode_pairs(pairs);
  kite::KiteClient client = *state.kite_client;
  auto data = co_await kite::kite_get_json(std::move(client), std::move(path));
  if (!data) co_return api_error_response(std::move(data.error()));

  // A quote fetched under a session that ended or was replaced meanwhile is never returned.
  auto reply = state.kite_session->check_session_generation(generation, [&data] {
    // The body is built inside the generation check, which receives the finished response as the
    // callback's result.
    nlohmann::json body = nlohmann::json::object();
    body["data"] = std::move(*data);
    body["success"] = true;
    return net::Response::json(200, body);
  });
  if (!reply) co_return api_error_response(std::move(reply.error()));
  co_return std::move(*reply);
}

}  // namespace zerodha_backend::market
