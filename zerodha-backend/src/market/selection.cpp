/*
 * Decides which option chain is followed and turns that choice into instrument tokens by scanning
 * the master rows handed in. A selection is validated first, then each row is matched against it,
 * and the tokens of the matching rows come out in master order. Separate helpers pick the nearest
 * expiry for a default selection, read index prices from the quote cache and narrow a chain to
 * strikes near the spot. Nothing is stored between calls.
 */
#include "zerodha-backend/src/market/selection.h"

#include "foundation/src/time/time.h"
#include "zerodha-backend/src/market/storage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace zerodha_backend::market {

namespace ftime = foundation::time;

namespace {

bool is_chain_underlying(std::string_view u) {
  return std::find(std::begin(kChainUnderlyings), std::end(kChainUnderlyings), u) !=
         std::end(kChainUnderlyings);
}

}  // namespace

ChainKey chain_key(const SubscriptionSelection& s) {
  return {s.underlying, s.expiry, s.exchange};
}

bool is_option_type(std::string_view t) {
  return t == "CE" || t == "PE";
}

std::optional<std::string> nearest_expiry(const std::vector<MasterInstrument>& rows,
                                          std::string_view underlying, std::string_view exchange,
                                          std::string_view today) {
  std::optional<std::string_view> best;
  for (const auto& r : rows) {
    // These cheap tests come first; has_underlying runs only for a row that would improve the
    // result.
    if (!r.expiry || r.exchange != exchange || !is_option_type(r.instrument_type)) continue;
    const std::string_view expiry = *r.expiry;
    // Expiries compare as text, which is date order for the YYYY-MM-DD form. Today itself still
    // counts. With today the 10th and expiries on the 9th, 30th and 16th of one month, the 9th is
    // skipped, the 30th taken, then replaced by the 16th.
    if (expiry < today || (best && !(expiry < *best))) continue;
    if (has_underlying(r, underlying)) best = expiry;
  }
  if (!best) return std::nullopt;
  // The best expiry is a view into the rows, so the caller gets its own copy.
  return std::string(*best);
}

std::optional<std::string> nearest_expiry_at(const std::vector<MasterInstrument>& rows,
                                             std::string_view underlying, std::string_view exchange,
                                             foundation::runtime::SystemTime now) {
  // The date is taken in Indian time, so the day changes at midnight there and not at midnight
  // UTC.
  const std::string today = ftime::format_date(ftime::ist_date(now));
  return nearest_expiry(rows, underlying, exchange, today);
}

std::optional<SubscriptionSelection> default_nifty_selection(
    const std::vector<MasterInstrument>& rows, foundation::runtime::SystemTime now) {
  auto expiry = nearest_expiry_at(rows, "NIFTY", "NFO", now);
  if (!expiry) return std::nullopt;
  return SubscriptionSelection{"NIFTY", std::move(*expiry), "NFO", std::nullopt, std::nullopt};
}

std::map<std::string, double> collect_index_spots(const std::vector<MasterInstrument>& rows,
                                                  const QuoteCache& quotes) {
  std::map<std::string, double> out;
  for (const auto& r : rows) {
    if (r.segment != "INDICES") continue;
    auto u = underlying_of_instrument(r);
    if (!u) continue;
    const Tick* tick = quotes.tick(r.instrument_token);
    if (!tick) continue;
    out.insert_or_assign(std::string(*u), tick->last_price);
  }
  return out;
}

std::map<std::string, nlohmann::json> collect_index_spot_values(
    const std::vector<MasterInstrument>& rows, const QuoteCache& quotes) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& [underlying, price] : collect_index_spots(rows, quotes)) {
    // JSON has no form for NaN or infinity. Storing null keeps the underlying's key in the result.
    out.emplace(underlying, std::isfinite(price) ? nlohmann::json(price) : nlohmann::json());
  }
  return out;
}

std::expected<void, ApiError> validate_subscription_selection(const SubscriptionSelection& s) {
  // Expiry and exchange are not judged here; a value that no row carries ends as the no-match
  // error of resolve_selection_tokens.
  const bool bad = !is_chain_underlying(s.underlying) ||
                   (s.strike_min && !std::isfinite(*s.strike_min)) ||
                   (s.strike_max && !std::isfinite(*s.strike_max)) ||
                   (s.strike_min && s.strike_max && *s.strike_min > *s.strike_max);
  if (bad) return std::unexpected(ApiError::input("Invalid subscription selection"));
  return {};
}

bool instrument_matches_selection(const MasterInstrument& r, const SubscriptionSelection& s) {
  if (!r.expiry || *r.expiry != s.expiry || r.exchange != s.exchange) return false;
  // A row without a strike never matches, even when the selection has no bounds.
  if (!is_option_type(r.instrument_type) || !r.strike) return false;
  if (s.strike_min && *r.strike < *s.strike_min) return false;
  if (s.strike_max && *r.strike > *s.strike_max) return false;
  return has_underlying(r, s.underlying);
}

std::expected<std::vector<std::uint32_t>, ApiError> resolve_selection_tokens(
    const std::vector<MasterInstrument>& rows, const SubscriptionSelection& s) {
  if (auto valid = validate_subscription_selection(s); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  std::vector<std::uint32_t> tokens;
  for (const auto& r : rows) {
    if (instrument_matches_selection(r, s)) tokens.push_back(r.instrument_token);
  }
  if (tokens.empty()) {
    return std::unexpected(
        ApiError::input("No instruments match the selection in the current master"));
  }
  return tokens;
}

StrikeWindow strike_window(const SubscriptionSelection& s, double reference_spot) {
  // The selection's own bounds can only narrow the ten percent band. A spot of 20000 gives 18000
  // to 22000; strike_min 19000 raises the lower end to 19000, while strike_min 23000 leaves 23000
  // to 22000, which is empty.
  StrikeWindow w{0.9 * reference_spot, 1.1 * reference_spot};
  if (s.strike_min) w.lower = std::max(w.lower, *s.strike_min);
  if (s.strike_max) w.upper = std::min(w.upper, *s.strike_max);
  return w;
}

}  // namespace zerodha_backend::market
