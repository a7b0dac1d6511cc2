// fyers_backend::state lookups: the catalog lookup by instrument token, the terminal-status test
// of an order and the strikes of one option expiry.
//
// The lookup trusts the token index only after checking the record it names: an index that does
// not belong to its records (past their end, or naming a record of another token) costs a scan
// and never yields a wrong instrument.
//
// Thread safety: the lookup copies the catalog pointer under its lock and reads the immutable
// catalog outside it; the others are pure functions.
#pragma once

#include "fyers-backend/src/market/instrument.h"
#include "fyers-backend/src/state/state.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fyers_backend::state {

// The position of the record of `token` in `catalog`: the indexed one when it carries the token,
// else the first one that does; none when no record does. The tick path reads the record there by
// reference, which is what the copy below holds.
[[nodiscard]] std::optional<std::size_t> fyers_find_position(const FyersCatalog& catalog,
                                                             std::uint32_t token);

inline constexpr std::string_view kFyersInstrumentAbsent =
    "Fyers instrument is absent from the current catalog";

// The record of `token` in `catalog`, found as above. Error: kFyersInstrumentAbsent.
[[nodiscard]] std::expected<market::Instrument, std::string> fyers_find_instrument(
    const FyersCatalog& catalog, std::uint32_t token);

// The same in the state's installed catalog.
[[nodiscard]] std::expected<market::Instrument, std::string> fyers_catalog_instrument(
    const FyersState& state, std::uint32_t token);

// True exactly for an object whose `status` is the text "EXPIRED", "CANCELLED", "COMPLETE" or
// "REJECTED", byte for byte.
[[nodiscard]] bool fyers_order_is_terminal(const nlohmann::json& order);

// In catalog order, the strike of every record with a strike and an expiry whose `underlying`
// and `expiry` equal the query's (an absent parameter is the empty text).
[[nodiscard]] std::vector<double> fyers_chain_strikes(
    std::span<const market::Instrument> catalog, const std::map<std::string, std::string>& query);

}  // namespace fyers_backend::state
