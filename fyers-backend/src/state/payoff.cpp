/*
 * Turns the cached trading book, catalog and quotes into one request for broker core's payoff
 * model and returns the model's answer as JSON. Positions are walked twice: once to choose an
 * expiry when the caller gave none, then again to build the legs, because the spot, the synthetic
 * forward and the leg filter all need the expiry settled first. Whatever the model needs is
 * gathered into the request while the locks are held, so the calculation itself runs without them.
 */
#include "fyers-backend/src/state/payoff.h"

#include "broker-core/src/payoff/payoff.h"
#include "foundation/src/json/members.h"
#include "fyers-backend/src/state/book.h"
#include "fyers-backend/src/state/lookups.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace fyers_backend::state {

namespace payoff = broker_core::payoff;
using foundation::json::find_member;
using nlohmann::json;

namespace {

constexpr std::size_t kPayoffIntervals = 1000;

// The instrument a row names by a non-negative JSON integer `exchange_instrument_id`.
std::optional<market::Instrument> row_instrument(const FyersCatalog& catalog, const json& row) {
  const json* id = find_member(row, "exchange_instrument_id");
  if (id == nullptr || !id->is_number_integer()) return std::nullopt;
  // A JSON integer may be held as signed and still be non-negative, so the sign is tested instead
  // of refusing signed storage.
  if (!id->is_number_unsigned() && id->get<std::int64_t>() < 0) return std::nullopt;
  const auto token = id->get<std::uint64_t>();
  // Checked before the narrowing cast: 4294967296 would otherwise become token 0 and name another
  // instrument.
  if (token > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto found = fyers_find_instrument(catalog, static_cast<std::uint32_t>(token));
  if (!found) return std::nullopt;
  return std::move(*found);
}

// Two absent expiries count as equal, while an absent one never equals an empty text.
bool same_expiry(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

bool is_option(const market::Instrument& instrument) {
  return instrument.option == "CE" || instrument.option == "PE";
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> whole_net_quantity(const json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    // 9223372036854775807 passes; 9223372036854775808 is refused, as the cast below would make it
    // negative. A float such as 75.0 was already refused above.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(n);
  }
  return value->get<std::int64_t>();
}

// Expects an instrument that is a future or an option: whatever is neither FUT nor PE comes out as
// a call, so callers filter first.
payoff::LegKind leg_kind(const market::Instrument& instrument) {
  if (instrument.kind.starts_with("FUT")) return payoff::LegKind::Fut;
  return instrument.option == "PE" ? payoff::LegKind::Pe : payoff::LegKind::Ce;
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> fyers_build_payoff(
    const FyersState& state, std::string_view underlying, std::optional<std::string> expiry) {
  payoff::PayoffRequest request;
  request.underlying = std::string(underlying);
  request.intervals = kPayoffIntervals;
  {
    std::lock_guard trading_lock(state.trading_mu);
    const FyersTradingBook& book = state.trading;
    if (!book.synced) return std::unexpected(std::string(kFyersPayoffNotSynced));
    // Holding this pointer keeps the records alive for `index`, which points into them, even if a
    // new catalog is installed meanwhile.
    const auto catalog = fyers_catalog_snapshot(state);
    std::lock_guard quotes_lock(state.quotes_mu);
    const auto& quotes = state.quotes;

    if (!expiry) {
      for (const auto& row : book.positions) {
        const auto instrument = row_instrument(*catalog, row);
        if (!instrument || instrument->underlying != underlying || !instrument->expiry) {
          continue;
        }
        // The expiries are compared as text and the smallest wins. Net quantity is not looked at,
        // so a closed position can decide the expiry too.
        if (!expiry || *instrument->expiry < *expiry) expiry = instrument->expiry;
      }
    }
    // May still be absent when no position of the underlying has an expiry; the filters below then
    // match only instruments without one.
    request.expiry = expiry;

    const market::Instrument* index = nullptr;
    for (const auto& record : catalog->records) {
      if (record.underlying == underlying && record.segment == "IDX_I") {
        index = &record;
        break;
      }
    }
    if (index != nullptr) {
      // A stale price is still used as the spot and only flagged on the next line. With no index
      // record or no tick the spot stays unset, and the forward is then not computed.
      if (const auto* tick = quotes.tick(index->token)) request.spot = tick->last_price;
      request.quotes_stale = !quotes.is_quote_fresh(index->token);
    }

    if (request.spot) {
      std::vector<payoff::ForwardQuote> forward_quotes;
      for (const auto& record : catalog->records) {
        if (record.underlying != underlying || !same_expiry(record.expiry, expiry) ||
            !is_option(record) || !record.strike) {
          continue;
        }
        const auto* tick = quotes.tick(record.token);
        // Unlike the spot, a stale option quote is left out altogether, so old premiums cannot
        // shift the forward.
        if (tick == nullptr || !quotes.is_quote_fresh(record.token)) continue;
        forward_quotes.push_back(
            {*record.strike, tick->last_price,
             record.option == "CE" ? payoff::QuoteKind::Call : payoff::QuoteKind::Put});
      }
      request.model_underlying = payoff::synthetic_forward(*request.spot, forward_quotes);
    }

    for (const auto& row : book.positions) {
      const auto instrument = row_instrument(*catalog, row);
      if (!instrument) {
        // Without an instrument the row's underlying is unknown, so an open row might belong to
        // this payoff and fails the whole request. A row whose quantity reads as zero is skipped.
        if (fyers_number_or_zero(find_member(row, "net_qty")) != 0.0) {
          return std::unexpected(std::string(kFyersPayoffMetadataMissing));
        }
        continue;
      }
      if (instrument->underlying != underlying || !same_expiry(instrument->expiry, expiry)) {
        continue;
      }
      // Comes before the quantity check, so a bad quantity on, say, a share of the same name does
      // not fail the payoff.
      if (!is_option(*instrument) && !instrument->kind.starts_with("FUT")) continue;
      const auto net = whole_net_quantity(find_member(row, "net_qty"));
      // Only an unreadable quantity is an error; zero goes on as a leg, which carries the booked
      // profit of a closed position.
      if (!net) return std::unexpected(std::string(kFyersPayoffBadQuantity));

      payoff::PayoffPosition leg;
      leg.symbol = instrument->symbol;
      leg.exchange = instrument->exchange;
      if (const json* product = find_member(row, "product_type");
          product != nullptr && product->is_string()) {
        leg.product = product->get<std::string>();
      }
      leg.expiry = instrument->expiry.value_or("");
      leg.strike = instrument->strike.value_or(0.0);
      leg.kind = leg_kind(*instrument);
      leg.net_qty = *net;
      leg.multiplier = fyers_number_or_zero(find_member(row, "multiplier"));
      leg.avg_price = fyers_number_or_zero(find_member(row, "entry_price"));
      leg.booked_pnl = fyers_number_or_zero(find_member(row, "realized_mtm"));
      leg.lot_size = instrument->lot;
      if (const auto* tick = quotes.tick(instrument->token)) leg.quote = tick->last_price;
      leg.quote_stale = !quotes.is_quote_fresh(instrument->token);
      request.positions.push_back(std::move(leg));
    }
  }
  auto result = payoff::compute_payoff(std::move(request), state.clock->now());
  if (!result) return std::unexpected(std::move(result.error()));
  return payoff::payoff_response_to_json(*result);
}

}  // namespace fyers_backend::state
